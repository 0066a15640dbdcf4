// Mail queue stand-in: keeps queue entries and their messages on disk for the daemon's mail
// queue client (small messages inside the journal, larger ones as files), over the descriptor-passing link (4-byte host-order frames, SCM_RIGHTS).
// Test and demo infrastructure: durable (group-committed fsync), deterministic, scriptable faults.
//
//   mailq --socket PATH --dir DIR [--control PATH] [--no-sync] [--quiet] [--compact-at BYTES]
//   mailq --dir DIR --list            print the stored entries and exit
//
// Control socket (default PATH.ctl): one command per line, answered by lines ending in "ok" or "error: ...".
//   alarm KIND [CODE [TEXT]]   next request of KIND is answered with ALARM
//   delay KIND MS              next answer of KIND is held back MS milliseconds
//   drop KIND                  next request of KIND closes the link instead of being answered
//   nofd                       next GET_ENTRY_RESPONSE goes out without its descriptor
//   garbage KIND               next answer of KIND is bytes that do not parse
//   wrong-serial KIND          next answer of KIND carries a serial nobody asked for
//   wrong-kind KIND            next answer of KIND carries another answer's tag
//   flush STATUS [TS...]       QUEUE_CHANGE_NOTIFICATION to subscribed links (keys with the given times)
//   store-state PATH           STORE_STATE_NOTIFICATION to every link
//   list                       one line per entry
//   remove ID                  removes entry ID and its message (durably, before the answer)
//   links                      open links, subscribed links, requests served per kind
//   refuse ID                  every GET_ENTRY of entry ID is answered with ALARM EC_IO_ERROR, until clear-faults
//   clear-faults
// KIND is get, put, update, remove or ids. SIGUSR1 prints the entries to standard output.

#include "error.pb.h"
#include "mail_quarantine_entry.pb.h"
#include "mail_quarantine_kestrad_ipc.pb.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using In = mq::Kestrad2MailQuarantineMessage;
using Out = mq::MailQuarantine2KestradMessage;

namespace {

// Upper bound on the length field of an incoming frame, 67108864 bytes. handle_frames closes the
// link on anything larger, which bounds how much one link can make the server buffer for a frame
// and keeps the length in range for the int that ParseFromArray takes.
constexpr std::uint32_t max_frame = 64u * 1024 * 1024;
// Page size for a key listing whose request carries no limit of its own.
constexpr std::size_t default_page = 1000;

// The handlers do nothing but set these flags, since little else is allowed inside a signal
// handler. run() looks at them at the top of each loop turn and does the real work there.
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t list_requested = 0;

void on_stop(int)
{
    stop_requested = 1;
}
void on_list(int)
{
    list_requested = 1;
}

// Prints the text of the current errno, so it belongs right after the failing call; a caller that
// finds an error by itself sets errno first, as listen_on does for a long path. The process ends
// without committing, so requests of the current batch are lost, but their answers have not been
// sent either.
[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "mailq stand-in: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Taken from the steady clock, so a change of the wall clock neither stretches nor cuts a delay.
// The values mean something only in comparison with each other inside this process.
std::int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A failed flush ends the process instead of being retried: the kernel may already have given up
// the dirty pages, and a second call could then succeed without the data being on disk.
void sync_or_die(int fd, const std::string& what)
{
    if (::fdatasync(fd) != 0)
        die("fdatasync " + what);
}

// A new or renamed file survives a crash only when the directory holding its name has been flushed
// too; syncing the file itself does not promise that.
void sync_dir(const fs::path& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        die("open " + dir.string());
    if (::fsync(fd) != 0)
        die("fsync " + dir.string());
    ::close(fd);
}

// Digest of the file at path, or of content when no path is given.
std::string sha256_of(const fs::path* path, const std::string& content = {})
{
    // The descriptor doubles as the choice of source: it stays -1 when the caller gave content. A
    // file that cannot be opened yields "-" rather than an error, so a listing still shows its
    // entry.
    int fd = -1;
    if (path != nullptr && (fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        return "-";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    if (fd >= 0) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
        ::close(fd);
    } else {
        EVP_DigestUpdate(ctx, content.data(), content.size());
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    // Room for two hex digits and the terminating zero that snprintf writes: byte 10 becomes "0a",
    // and the 32 digest bytes become 64 characters.
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// Copies exactly size bytes from the start of src into a new file and returns it open for the
// commit to sync; -1 when src is shorter.
int copy_message(int src, const fs::path& dst, std::uint64_t size)
{
    // O_TRUNC lets the copy reuse a name left behind by an interrupted one. The descriptor handed
    // back is the caller's to close.
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        die("create " + dst.string());
    std::uint64_t done = 0;
    std::vector<char> buf;
    while (done < size) {
        // The source offset is given explicitly on each call. A descriptor passed over a socket
        // shares its file position with the sender, so relying on that position could start in the
        // middle of the message.
        loff_t in_off = static_cast<loff_t>(done);
        ssize_t n = ::copy_file_range(src, &in_off, out, nullptr, size - done, 0);
        // The kernel cannot copy directly between some pairs of files, for example across file
        // systems on some kernels. Those errors fall back to a read and write of at most 65536
        // bytes for this round. The read starts at done, which is also where out's own position
        // stands, so the two methods can alternate within one copy.
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EBADF || errno == EOPNOTSUPP)) {
            buf.resize(65536);
            n = ::pread(src, buf.data(), std::min<std::uint64_t>(buf.size(), size - done), static_cast<off_t>(done));
            if (n > 0 && ::write(out, buf.data(), static_cast<std::size_t>(n)) != n)
                die("write " + dst.string());
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the source ended before size bytes were there. The partial file is removed,
        // so a failed copy leaves nothing under the message's name.
        if (n <= 0) {
            ::close(out);
            ::unlink(dst.c_str());
            return -1;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return out;
}

// Reads exactly size bytes from the start of src; false when src is shorter.
bool read_message(int src, std::uint64_t size, std::string& out)
{
    // The full size is allocated before the first read, so callers check it first; both pass at
    // most inline_limit. After a false return, out holds a partly filled buffer and must not be
    // used.
    out.resize(size);
    std::uint64_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(src, out.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Syncs the files concurrently: the file system commits concurrent flushes together, so a batch
// of new messages costs about one flush instead of one each.
void sync_all(const std::vector<int>& fds)
{
    // One file is flushed on the calling thread, which spares starting a thread for the common
    // batch of a single large message.
    if (fds.size() == 1) {
        sync_or_die(fds[0], "message file");
        return;
    }
    constexpr std::size_t max_threads = 16;
    std::vector<std::thread> threads;
    // Shared work counter: each next++ hands out one index exactly once, so no file is synced
    // twice and a slow flush does not hold up the others. With 40 files, 16 threads start and take
    // the remaining 24 as they become free.
    std::atomic<std::size_t> next{0};
    std::size_t n = std::min(max_threads, fds.size());
    for (std::size_t t = 0; t < n; ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < fds.size();)
                sync_or_die(fds[i], "message file");
        });
    // The locals are captured by reference and commit() closes the descriptors right after this
    // returns, so each thread has to be finished first.
    for (auto& t : threads)
        t.join();
}

// ---------------------------------------------------------------------------------------------
// Durable store: an append-only journal of whole entry states, which also holds the content of
// small messages; larger messages are files of their own. A small message thus costs no file
// creation, no directory sync and no unlink: one journal sync commits it with its entry.

constexpr std::uint64_t inline_limit = 128 * 1024;
// By default the journal is rewritten once it is this large and mostly records of entries long gone.
constexpr std::uint64_t default_compact_at = 64u * 1024 * 1024;

// The status is kept beside the entry because it arrives as a separate request field, leads the
// index key and has its own place in a journal record.
struct stored_t {
    mq::Status status;
    mq::Entry entry;
};

// The changing methods update the maps at once and add records to pending_; nothing is durable
// until commit(). Lookups therefore see changes that a crash could still undo, and a caller must
// commit before it tells anyone that a change was made. There is no locking: one thread uses the
// store, and the threads of sync_all touch descriptors only.
class store_t {
public:
    // A read-only store only loads: the journal may belong to a running stand-in.
    store_t(fs::path dir, bool sync, bool read_only = false, std::uint64_t compact_at = default_compact_at)
        : dir_(std::move(dir)), sync_(sync), compact_at_(compact_at)
    {
        // Neither directories nor a journal descriptor are opened for writing here, and journal_
        // stays -1, so a read-only store must never be changed or committed.
        if (read_only) {
            load();
            return;
        }
        fs::create_directories(dir_ / "messages");
        // Loading must come before compacting: compact() writes out what the maps hold and deletes
        // message files they do not name, so on empty maps it would wipe the store.
        load();
        compact();
    }

    ~store_t()
    {
        if (journal_ >= 0)
            ::close(journal_);
    }

    const std::map<std::uint64_t, stored_t>& entries() const { return entries_; }
    // The pointer leads into the map. It stays valid until that entry is removed, but a later
    // set() on the same id changes what it points at, so callers copy what they still need
    // afterwards.
    const stored_t* find(std::uint64_t id) const
    {
        auto it = entries_.find(id);
        return it == entries_.end() ? nullptr : &it->second;
    }
    fs::path message_path(std::uint64_t id) const { return dir_ / "messages" / std::to_string(id); }

    // An open descriptor of the message of id (a memory file for a small one), -1 on failure.
    int open_message(std::uint64_t id) const
    {
        // The in-memory content is asked first. After a large message was replaced by a small one,
        // the old file may still exist until the commit, and it must not be served in its place.
        auto it = inline_.find(id);
        if (it == inline_.end())
            return ::open(message_path(id).c_str(), O_RDONLY | O_CLOEXEC);
        // Each call builds a fresh memory file, so a small message can be passed over the socket
        // just like a large one, and the receiver gets a copy that later updates do not touch.
        int fd = ::memfd_create("mailq-message", MFD_CLOEXEC);
        if (fd < 0)
            return -1;
        const std::string& content = it->second;
        for (std::size_t done = 0; done < content.size();) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fd);
                return -1;
            }
            done += static_cast<std::size_t>(n);
        }
        return fd;
    }

    std::string digest(std::uint64_t id) const
    {
        auto it = inline_.find(id);
        if (it != inline_.end())
            return sha256_of(nullptr, it->second);
        const fs::path path = message_path(id);
        return sha256_of(&path);
    }
    // An entry without a time counts as time 0 and so sorts ahead of timed entries of its status.
    // Inserting into and erasing from index_ both go through this function; if they disagreed, old
    // keys would stay in the index.
    std::uint64_t key_ts(const mq::Entry& e) const { return e.has_next_access_ts() ? e.next_access_ts() : 0; }

    // The counter only moves forward, so an id taken for a copy that then fails is skipped for the
    // rest of the run.
    std::uint64_t allocate_id() { return next_id_++; }

    // The message was copied to message_path(id) through file; the entry becomes durable, and
    // file is closed, at the next commit.
    void put(std::uint64_t id, mq::Status status, mq::Entry entry, int file)
    {
        // From here the store owns file. commit() syncs it, when syncing is on, before the record
        // naming it is written.
        dirty_files_.push_back(file);
        // An earlier request of this batch may have moved the message into the journal.
        std::erase(unlink_after_commit_, id);
        // An 'F' record is needed only when the message was in the journal until now. If entry 7
        // grows from 1000 to 200000 bytes, the journal gets F 7 and then S 7; without the F, a
        // later load would bring back the 1000 old bytes and prefer them to the file.
        if (drop_inline(id))
            append_record('F', id, mq::SMTP_FRESH, {});
        set(id, status, std::move(entry));
    }

    // A small message: its content goes into the journal ahead of its entry state.
    void put_inline(std::uint64_t id, mq::Status status, mq::Entry entry, std::string content)
    {
        // A known entry without inline content has a message file. Its removal waits until the
        // journal has been written, because until then a crash brings back the old entry, which
        // needs that file. A new id is in neither map, so nothing is queued for it.
        if (entries_.count(id) != 0 && inline_.count(id) == 0)
            unlink_after_commit_.push_back(id);  // it was a file of its own
        // For a new id, a journal that ends between the content and the state leaves content
        // without an entry, which load() discards. The other way round it would leave an entry
        // without its message.
        append_content(id, content);
        // The old content is taken out of the byte count before the new one is added: replacing
        // 1000 bytes by 400 changes inline_bytes_ by -600. Skipping this would let the count drift
        // upward and put off compaction.
        drop_inline(id);
        inline_bytes_ += content.size();
        inline_[id] = std::move(content);
        set(id, status, std::move(entry));
    }

    void set(std::uint64_t id, mq::Status status, mq::Entry entry)
    {
        // The old key has to be built from the stored state before that state is overwritten.
        // Otherwise the entry would stay listed under its former status or time as well.
        if (auto it = entries_.find(id); it != entries_.end())
            index_.erase({it->second.status, key_ts(it->second.entry), id});
        index_.insert({status, key_ts(entry), id});
        // The record carries the whole entry rather than a difference, so on load the last 'S' of
        // an id simply wins. It is serialized before the next line moves the entry away.
        append_record('S', id, status, entry);
        entries_[id] = stored_t{status, std::move(entry)};
    }

    void remove(std::uint64_t id)
    {
        auto it = entries_.find(id);
        if (it == entries_.end())
            return;
        // The index key is built from the map element, so it goes first; erasing the element makes
        // the iterator unusable.
        index_.erase({it->second.status, key_ts(it->second.entry), id});
        entries_.erase(it);
        append_record('R', id, mq::SMTP_FRESH, mq::Entry());
        // Dropping inline content is enough for a small message, since the 'R' record covers it on
        // load. A message file is unlinked after the commit, so that a crash before it still finds
        // the entry and its message together.
        if (!drop_inline(id))
            unlink_after_commit_.push_back(id);
    }

    // Keys of one status in (time, id) order; after (ts, id) when an id is given, else from ts on.
    std::vector<mq::QueueKey> keys(mq::Status status, std::optional<std::uint64_t> after_id, std::uint64_t ts,
                                   std::size_t limit) const
    {
        std::vector<mq::QueueKey> out;
        // Paging relies on key order, not on the last key still being there. With keys (50, 3),
        // (50, 8) and (60, 2) in one status, asking after time 50 and id 3 starts at (50, 8), even
        // if entry 3 has been removed meanwhile. Without an id, time 50 starts at (50, 3), since
        // ids begin at 1 and 0 sorts before them.
        auto it = after_id ? index_.upper_bound({status, ts, *after_id}) : index_.lower_bound({status, ts, 0});
        // The statuses share one ordered set, so the scan has to stop where the next status
        // begins. A limit of 0 gives an empty list.
        for (; it != index_.end() && std::get<0>(*it) == status && out.size() < limit; ++it) {
            mq::QueueKey k;
            k.set_entry_id(std::get<2>(*it));
            k.set_next_access_ts(std::get<1>(*it));
            out.push_back(k);
        }
        return out;
    }

    // Pending unlinks need no check of their own: each place that queues one also adds a journal
    // record.
    bool dirty() const { return !pending_.empty() || !dirty_files_.empty(); }

    // Group commit: message files, their directory, then the journal records that name them.
    void commit()
    {
        // The files and their names reach the disk before any record that mentions them. Writing
        // the journal first could leave a durable entry whose message is missing after a crash.
        if (sync_ && !dirty_files_.empty()) {
            sync_all(dirty_files_);
            sync_dir(dir_ / "messages");
        }
        for (int fd : dirty_files_)
            ::close(fd);
        dirty_files_.clear();
        if (!pending_.empty()) {
            const char* p = pending_.data();
            std::size_t left = pending_.size();
            // A write may take only part of the data, so the rest is sent again from where it
            // stopped. A record cut off by a crash in between is caught by its length and checksum
            // on load.
            while (left > 0) {
                ssize_t n = ::write(journal_, p, left);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    die("write journal");
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            journal_bytes_ += pending_.size();
            pending_.clear();
            // This flush is the point at which the batch counts as done. Everything before it can
            // still be lost in a crash, and the unlinks below must not run earlier.
            if (sync_)
                sync_or_die(journal_, "journal");
        }
        for (auto id : unlink_after_commit_)
            ::unlink(message_path(id).c_str());
        unlink_after_commit_.clear();
        // Live records are about the entry states plus the small messages' content.
        if (journal_bytes_ > compact_at_ && journal_bytes_ > 4 * (inline_bytes_ + 512 * entries_.size()))
            compact();
    }

    // Lets the update path in server_t sync its replacement file itself, which it has to do before
    // the rename and so before commit().
    bool sync() const { return sync_; }

private:
    // The integers are stored as they lie in memory, without padding, so a journal can be read
    // back only on a machine of the same byte order.
    static void put_u64(std::string& s, std::uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }
    static void put_u32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

    // FNV-1a over the bytes, with the product wrapping at 32 bits. It is there to notice torn or
    // damaged records. The cast to unsigned char matters: a byte of 0xff read as a negative char
    // would flip the upper 24 bits too.
    static std::uint32_t checksum(const char* p, std::size_t n)
    {
        std::uint32_t h = 2166136261u;
        for (std::size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
        return h;
    }

    // Record: u32 body length, u32 checksum, body = op, u64 id, u32 status, entry bytes.
    // op, id, a 32-bit value and the payload, behind their length and checksum.
    static std::string framed(char op, std::uint64_t id, std::uint32_t value, const std::string& payload)
    {
        // The fixed part of a body is 1 + 8 + 4 = 13 bytes, the number load() uses as its minimum
        // length and payload offset. A payload of 100 bytes gives a length field of 113 and a
        // record of 121 bytes with the two header words. The checksum covers the body, not the
        // length.
        std::string body(1, op);
        put_u64(body, id);
        put_u32(body, value);
        body += payload;
        std::string out;
        put_u32(out, static_cast<std::uint32_t>(body.size()));
        put_u32(out, checksum(body.data(), body.size()));
        return out + body;
    }

    static std::string record(char op, std::uint64_t id, mq::Status status, const mq::Entry& entry)
    {
        return framed(op, id, static_cast<std::uint32_t>(status), entry.SerializeAsString());
    }

    void append_record(char op, std::uint64_t id, mq::Status status, const mq::Entry& entry)
    {
        pending_ += record(op, id, status, entry);
    }

    // An 'M' record has no status, so the 32-bit field is filled with 0 and load() does not use
    // it.
    static std::string content_record(std::uint64_t id, const std::string& content)
    {
        return framed('M', id, 0, content);
    }

    void append_content(std::uint64_t id, const std::string& content) { pending_ += content_record(id, content); }

    // The result tells the caller where the message was: put() writes an 'F' record on true, and
    // remove() queues a file for unlinking on false.
    bool drop_inline(std::uint64_t id)
    {
        auto it = inline_.find(id);
        if (it == inline_.end())
            return false;
        inline_bytes_ -= it->second.size();
        inline_.erase(it);
        return true;
    }

    void load()
    {
        std::string data;
        {
            // A journal that cannot be opened leaves the data empty, which is how a new directory
            // starts out as an empty store.
            int fd = ::open((dir_ / "journal").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buf[65536];
                ssize_t n;
                while ((n = ::read(fd, buf, sizeof buf)) > 0)
                    data.append(buf, static_cast<std::size_t>(n));
                ::close(fd);
            }
        }
        std::size_t pos = 0;
        while (pos + 8 <= data.size()) {
            std::uint32_t len, sum;
            std::memcpy(&len, data.data() + pos, 4);
            std::memcpy(&sum, data.data() + pos + 4, 4);
            // A length under 13 would make len - 13 wrap around and the reads below run past the
            // record. In a writable store the constructor compacts right after this, which drops
            // the torn tail; appending behind it instead would hide the new records from the next
            // load, as it stops at the same place.
            if (len < 13 || pos + 8 + len > data.size() || checksum(data.data() + pos + 8, len) != sum)
                break;  // a torn tail from a crash: everything before it was committed
            const char* body = data.data() + pos + 8;
            std::uint64_t id;
            std::uint32_t status;
            std::memcpy(&id, body + 1, 8);
            std::memcpy(&status, body + 9, 4);
            if (body[0] == 'S') {
                mq::Entry e;
                if (!e.ParseFromArray(body + 13, static_cast<int>(len - 13)))
                    break;
                // The same rule as in set(): the key of the earlier state leaves the index before
                // the newer state replaces it, so replaying three states of one entry leaves one
                // key.
                if (auto it = entries_.find(id); it != entries_.end())
                    index_.erase({it->second.status, key_ts(it->second.entry), id});
                index_.insert({static_cast<mq::Status>(status), key_ts(e), id});
                entries_[id] = stored_t{static_cast<mq::Status>(status), std::move(e)};
            } else if (body[0] == 'R') {
                if (auto it = entries_.find(id); it != entries_.end()) {
                    index_.erase({it->second.status, key_ts(it->second.entry), id});
                    entries_.erase(it);
                }
            } else if (body[0] == 'M') {
                // Later content replaces earlier content of the same id. Whether an entry goes
                // with it is decided after the loop, since its 'S' record comes behind it.
                inline_[id].assign(body + 13, len - 13);
            } else if (body[0] == 'F') {
                // From this record on the message is a file of its own, and open_message() must no
                // longer find content in memory.
                inline_.erase(id);
            } else if (body[0] != 'N') {
                // An 'N' record does nothing but raise the id counter below. An unknown letter
                // stops the load at that record.
                break;
            }
            // Each record counts here, removals included, so an id seen in the journal is not
            // handed out again. An 'N' record with id 41 makes the next id at least 42.
            next_id_ = std::max(next_id_, id + 1);
            pos += 8 + len;
        }
        // Content whose entry was removed, or never committed.
        std::erase_if(inline_, [this](const auto& kv) { return entries_.count(kv.first) == 0; });
        // Summed up afresh, because the loop replaces and drops content without keeping the count.
        inline_bytes_ = 0;
        for (auto& [id, content] : inline_)
            inline_bytes_ += content.size();
    }

    // Rewrites the journal with the live entries and drops message files nobody names.
    void compact()
    {
        // The ids of removed entries vanish with their records, so the highest one handed out is
        // kept in an 'N' record. With next_id_ at 42 it stores 41, and a load continues at 42 even
        // if the last living entry is 12.
        std::string out = record('N', next_id_ - 1, mq::SMTP_FRESH, mq::Entry());
        for (auto& [id, s] : entries_) {
            if (auto it = inline_.find(id); it != inline_.end())
                out += content_record(id, it->second);
            out += record('S', id, s.status, s.entry);
        }
        // The new journal is built under another name and renamed over the old one, which swaps
        // them in one step: a crash leaves either the old journal or the new one, both complete.
        // It is flushed before the rename so that the final name cannot come to stand for data not
        // yet written.
        fs::path tmp = dir_ / "journal.new";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            die("write " + tmp.string());
        if (sync_)
            sync_or_die(fd, tmp.string());
        ::close(fd);
        fs::rename(tmp, dir_ / "journal");
        if (sync_)
            sync_dir(dir_);
        // The clean-up waits until the new journal is in place, since the old one might still
        // refer to these files.
        for (auto& f : fs::directory_iterator(dir_ / "messages")) {
            const std::string name = f.path().filename().string();
            char* end = nullptr;
            std::uint64_t id = std::strtoull(name.c_str(), &end, 10);
            // Three sorts of file go: names that are not plain numbers, such as a leftover
            // "12.new" where parsing stops at the dot, ids without an entry, and ids whose message
            // now lies in the journal.
            if (name.empty() || end == nullptr || *end != '\0' || entries_.count(id) == 0 || inline_.count(id) != 0)
                fs::remove(f.path());
        }
        // The open descriptor still refers to the replaced file. Without reopening, later records
        // would be appended to a file that no longer has a name and would be gone after a restart.
        if (journal_ >= 0)
            ::close(journal_);
        journal_ = ::open((dir_ / "journal").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (journal_ < 0)
            die("open journal");
        journal_bytes_ = out.size();
    }

    fs::path dir_;
    bool sync_;
    std::uint64_t compact_at_;
    int journal_ = -1;
    // The lowest id not handed out yet. It starts at 1, which leaves 0 free to mean no entry.
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, stored_t> entries_;
    // Ordered by status, then time, then id, so one range scan gives the due order within a
    // status. It must hold exactly one key for each element of entries_.
    std::set<std::tuple<mq::Status, std::uint64_t, std::uint64_t>> index_;
    // Encoded records in the order of the changes, waiting for the next commit().
    std::string pending_;
    std::vector<int> dirty_files_;                 // new message files, open until committed
    std::map<std::uint64_t, std::string> inline_;  // content of the small messages
    std::uint64_t inline_bytes_ = 0;
    // Journal size including dead records, compared by commit() with an estimate of the live ones.
    // With 1000 entries and no inline content, four times the estimate is 4 * 512 * 1000 = 2048000
    // bytes, so the default limit of 64 MiB decides. With 20 MiB of inline content the journal
    // must pass about 82 MiB, which avoids rewriting one that is mostly live.
    std::uint64_t journal_bytes_ = 0;
    std::vector<std::uint64_t> unlink_after_commit_;
};

// Reads the whole message to compute its digest, so listing a large queue costs as much reading as
// the queue holds. The main loop serves no link during that time.
std::string entry_line(const store_t& store, std::uint64_t id, const stored_t& s)
{
    std::ostringstream out;
    out << "entry " << id << " status=" << mq::Status_Name(s.status) << " attempts=" << s.entry.attempts()
        << " next=" << s.entry.next_access_ts() << " size=" << s.entry.message_size()
        << " session=" << (s.entry.has_session_id() ? s.entry.session_id() : "-") << " sender=<"
        << (s.entry.has_smtp_sender() ? s.entry.smtp_sender().sender() : "") << "> rcpt=";
    for (int i = 0; i < s.entry.smtp_recipient_size(); ++i)
        out << (i ? "," : "") << s.entry.smtp_recipient(i).recipient();
    if (s.entry.smtp_recipient_size() == 0)
        out << "-";
    out << " parts=" << s.entry.mime_part_size() << " sha256=" << store.digest(id);
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Faults, one-shot per request kind.

enum class kind_t { get, put, update, remove, ids, count };

// An unknown word gives no value, which control() turns into an error. The member count is not a
// name here; it only sizes the arrays that are indexed by kind.
std::optional<kind_t> kind_of(const std::string& s)
{
    static const std::map<std::string, kind_t> names = {{"get", kind_t::get},
                                                        {"put", kind_t::put},
                                                        {"update", kind_t::update},
                                                        {"remove", kind_t::remove},
                                                        {"ids", kind_t::ids}};
    auto it = names.find(s);
    if (it == names.end())
        return std::nullopt;
    return it->second;
}

// The code and text matter to alarm alone and delay_ms to delay alone. An alarm command without a
// code keeps the default given here.
struct fault_t {
    enum { alarm, delay, drop, nofd, garbage, wrong_serial, wrong_kind } what;
    zx::ErrorCode code = zx::EC_INVALID_OPERATION;
    std::string text;
    std::int64_t delay_ms = 0;
};

// ---------------------------------------------------------------------------------------------

struct answer_t {
    // Ready to send as it stands: length header and body on a daemon link, plain text on a control
    // link.
    std::string bytes;
    int fd = -1;  // passed with the frame and closed once sent
    std::int64_t due_ms = 0;
};

// Serves both kinds of connection. A link is closed by setting fd to -1, and the object stays in
// links_ until the end of the loop turn, so references held further up the call chain remain
// usable.
struct link_t {
    int fd = -1;
    bool control = false;
    bool subscribed = false;
    std::string in;
    std::deque<answer_t> out;  // in send order
    // Held apart from out, so answers to later requests can overtake a delayed one.
    std::vector<answer_t> delayed;
    // This and fd_sent describe the answer at the front of out and are reset together when it is
    // popped.
    std::size_t out_off = 0;  // bytes of out.front() already sent
    bool fd_sent = false;
    bool closing = false;                             // control: close once out is written
    // The offsets count from the start of in, so they have to be lowered whenever bytes are erased
    // there.
    std::vector<std::pair<std::size_t, int>> fds_in;  // (offset in `in` where its bytes began, descriptor)
};

// A single-threaded poll loop over all connections. Handlers change the store and queue their
// answers, while run() alone decides when to commit and when to write, and that keeps an answer
// from leaving before its change is durable.
class server_t {
public:
    server_t(store_t& store, std::string socket_path, std::string control_path, bool quiet)
        : store_(store), socket_path_(std::move(socket_path)), control_path_(std::move(control_path)), quiet_(quiet)
    {
        listen_fd_ = listen_on(socket_path_);
        control_fd_ = listen_on(control_path_);
    }

    void run()
    {
        while (!stop_requested) {
            // Printing happens here and not in the signal handler, because printf must not be
            // called from one.
            if (list_requested) {
                list_requested = 0;
                for (auto& [id, s] : store_.entries())
                    std::printf("%s\n", entry_line(store_, id, s).c_str());
                std::fflush(stdout);
            }
            // The entry at index i belongs to links_[i - 2]. That holds for the whole turn because
            // new links are appended behind the ones listed here and closed links are erased only
            // at the end. POLLOUT is asked for only while something is queued; otherwise an idle
            // link would wake the loop at once.
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}};
            for (auto& l : links_)
                fds.push_back({l->fd, static_cast<short>(POLLIN | (l->out.empty() ? 0 : POLLOUT)), 0});
            // Bounded so that a signal arriving just before poll is still seen soon.
            int timeout = 500;
            std::int64_t now = now_ms();
            // The nearest due time shortens the wait: an answer due in 120 ms gives 120, and one
            // already overdue gives 0, as a negative timeout would make poll wait without end.
            for (auto& l : links_)
                for (auto& a : l->delayed)
                    timeout =
                        static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(timeout, a.due_ms - now)));
            int n = ::poll(fds.data(), fds.size(), timeout);
            // A signal interrupted the wait, so the flags at the top of the loop are looked at
            // right away.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                die("poll");
            if (fds[0].revents & POLLIN)
                accept_on(listen_fd_, false);
            if (fds[1].revents & POLLIN)
                accept_on(control_fd_, true);
            // Read everything that is ready first, commit once, then answer: one fsync per batch.
            for (std::size_t i = 2; i < fds.size(); ++i) {
                link_t& l = *links_[i - 2];
                // Hang-up and error are reported without being asked for. Reading is what turns
                // them into an orderly close, after the requests already received have been
                // served.
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    read_from(l);
            }
            // This must stay ahead of the sending below: once a client has its answer, the change
            // has to survive a crash. Changes made through control commands are covered as well.
            if (store_.dirty())
                store_.commit();
            release_ready();
            // Sending is tried without waiting for poll to report room, since most answers fit at
            // once. What does not fit stays queued and is taken up on POLLOUT.
            for (auto& l : links_)
                if (l->fd >= 0 && !l->out.empty())
                    write_to(*l);
            // Answers that were never sent still own their descriptors, so those are closed before
            // the link object goes.
            std::erase_if(links_, [](const std::unique_ptr<link_t>& l) {
                if (l->fd >= 0)
                    return false;
                for (auto& a : l->out)
                    if (a.fd >= 0)
                        ::close(a.fd);
                for (auto& a : l->delayed)
                    if (a.fd >= 0)
                        ::close(a.fd);
                return true;
            });
        }
        unlink_socket(socket_path_);
        unlink_socket(control_path_);
    }

private:
    static void unlink_socket(const std::string& path)
    {
        // Only a socket is removed. A mistyped path that names an ordinary file or a symbolic link
        // is left alone, and bind then fails.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(path.c_str());
    }

    int listen_on(const std::string& path)
    {
        sockaddr_un addr{};
        // One byte of sun_path is needed for the terminating zero, so a path of exactly that size
        // is refused too. No system call has failed at this point, hence the errno set by hand for
        // die().
        if (path.size() >= sizeof addr.sun_path) {
            errno = ENAMETOOLONG;
            die("socket path " + path);
        }
        // A socket file left by an earlier run would make bind fail with "address already in use".
        unlink_socket(path);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
            die("listen on " + path);
        return fd;
    }

    void log(const std::string& line)
    {
        if (!quiet_)
            std::fprintf(stderr, "mailq stand-in: %s\n", line.c_str());
    }

    void accept_on(int listener, bool control)
    {
        // The listener does not block, so the loop takes all waiting connections and ends when
        // accept4 reports none.
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            auto l = std::make_unique<link_t>();
            l->fd = fd;
            l->control = control;
            if (!control) {
                ++links_opened_;
                log("link opened");
            }
            links_.push_back(std::move(l));
        }
    }

    void close_link(link_t& l, const char* why)
    {
        // A second close is ignored, so the first reason is the one that gets logged, and callers
        // need not check whether a handler has already closed the link.
        if (l.fd < 0)
            return;
        ::close(l.fd);
        l.fd = -1;
        if (!l.control)
            log(std::string("link closed: ") + why);
    }

    void read_from(link_t& l)
    {
        char buf[65536];
        for (;;) {
            // Space for four descriptors in one read. If more arrive, the kernel drops the excess
            // and sets MSG_CTRUNC, which is handled below.
            char cbuf[CMSG_SPACE(sizeof(int) * 4)];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = cbuf;
            msg.msg_controllen = sizeof cbuf;
            ssize_t n = ::recvmsg(l.fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            // Everything available has been read, so the buffered input can be handled.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) {
                // Requests that came whole before the end are served, as a
                // service would: a daemon killed right after it asked for a
                // removal has still asked for it.
                if (!l.control)
                    handle_frames(l);
                close_link(l, n == 0 ? "peer closed" : std::strerror(errno));
                drop_fds(l);
                return;
            }
            l.in.append(buf, static_cast<std::size_t>(n));
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    // The payload length divided by the size of an int: 8 bytes behind the header
                    // mean two descriptors. They are copied out with memcpy because that needs no
                    // alignment.
                    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; ++i) {
                        int fd;
                        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                        // A read stops after the bytes that carried a descriptor: it belongs
                        // to the frame of the last byte read.
                        l.fds_in.push_back({l.in.size() - 1, fd});
                    }
                }
            }
            // Some descriptors were lost, and there is no telling which frame they belonged to.
            // Serving the remaining requests could pair one with the wrong message or none, so the
            // link is closed and the descriptors that did arrive are released.
            if (msg.msg_flags & MSG_CTRUNC) {
                close_link(l, "control data truncated");
                drop_fds(l);
                return;
            }
        }
        if (l.control)
            handle_control(l);
        else
            handle_frames(l);
    }

    static void drop_fds(link_t& l)
    {
        for (auto& [off, fd] : l.fds_in)
            ::close(fd);
        l.fds_in.clear();
    }

    void handle_frames(link_t& l)
    {
        std::size_t pos = 0;
        // The descriptor is tested on each round because handling a request can close the link, as
        // the drop fault does; the frames behind it are then not served.
        while (l.fd >= 0 && l.in.size() - pos >= 4) {
            std::uint32_t len;
            std::memcpy(&len, l.in.data() + pos, 4);
            if (len == 0 || len > max_frame) {
                close_link(l, "invalid message size received");
                break;
            }
            // The frame is incomplete, so it stays in the buffer until the next read brings more.
            if (l.in.size() - pos - 4 < len)
                break;
            // A descriptor received with bytes of this frame goes with it.
            int fd = -1;
            std::size_t end = pos + 4 + len;
            for (auto it = l.fds_in.begin(); it != l.fds_in.end();) {
                // With a frame at position 0 and a body of 20 bytes, end is 24: a descriptor noted
                // at 23 belongs to it, one at 24 or later to a following frame. If several fall
                // into one frame, the last is used and the others are closed.
                if (it->first < end) {
                    if (fd >= 0)
                        ::close(fd);
                    fd = it->second;
                    it = l.fds_in.erase(it);
                } else {
                    ++it;
                }
            }
            In request;
            if (!request.ParseFromArray(l.in.data() + pos + 4, static_cast<int>(len))) {
                if (fd >= 0)
                    ::close(fd);
                close_link(l, "invalid message format");
                break;
            }
            // The request handler takes over fd and closes it on each of its paths.
            handle_request(l, request, fd);
            pos = end;
        }
        // All handled frames are cut off in one go, and the descriptor offsets move by the same
        // amount: after 24 bytes are removed, one noted at 30 stands at 6.
        l.in.erase(0, pos);
        for (auto& p : l.fds_in)
            p.first -= std::min(p.first, pos);
        if (l.fd < 0) {
            l.in.clear();
            drop_fds(l);
        }
    }

    // Queues the message and takes over fd; run() does the writing later. The delay counts from
    // now, not from the moment the request arrived.
    void send(link_t& l, const Out& m, int fd = -1, std::int64_t delay_ms = 0)
    {
        answer_t a;
        std::string body = m.SerializeAsString();
        std::uint32_t len = static_cast<std::uint32_t>(body.size());
        a.bytes.assign(reinterpret_cast<const char*>(&len), 4);
        a.bytes += body;
        a.fd = fd;
        if (delay_ms > 0) {
            a.due_ms = now_ms() + delay_ms;
            l.delayed.push_back(std::move(a));
        } else {
            l.out.push_back(std::move(a));
        }
    }

    void release_ready()
    {
        std::int64_t now = now_ms();
        for (auto& l : links_) {
            for (auto it = l->delayed.begin(); it != l->delayed.end();) {
                if (it->due_ms <= now) {
                    // A delayed answer joins the end of the queue, so it cannot break into one
                    // that is partly written.
                    l->out.push_back(std::move(*it));
                    it = l->delayed.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    void write_to(link_t& l)
    {
        while (!l.out.empty()) {
            answer_t& a = l.out.front();
            iovec iov{a.bytes.data() + l.out_off, a.bytes.size() - l.out_off};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            char cbuf[CMSG_SPACE(sizeof(int))];
            // The descriptor travels with the first payload byte, never with the length header.
            bool with_fd = a.fd >= 0 && !l.fd_sent && l.out_off >= 4;
            // While the header is unsent, the write is cut to end with it. A 50-byte answer with a
            // descriptor goes out as 4 bytes first and then 46 bytes together with the descriptor.
            if (a.fd >= 0 && !l.fd_sent && l.out_off < 4)
                iov.iov_len = 4 - l.out_off;
            if (with_fd) {
                std::memset(cbuf, 0, sizeof cbuf);
                msg.msg_control = cbuf;
                msg.msg_controllen = sizeof cbuf;
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(c), &a.fd, sizeof(int));
            }
            ssize_t n = ::sendmsg(l.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            // The socket is full. out_off and fd_sent keep the place, and the next turn with
            // POLLOUT continues from there.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n < 0) {
                close_link(l, std::strerror(errno));
                return;
            }
            // Set even when only part of the bytes went out, as the descriptor travelled with the
            // first of them. Without this the rest would carry it a second time.
            if (with_fd)
                l.fd_sent = true;
            l.out_off += static_cast<std::size_t>(n);
            if (l.out_off == a.bytes.size()) {
                // The receiver holds its own reference once the message is sent, so this copy can
                // be closed.
                if (a.fd >= 0)
                    ::close(a.fd);
                l.out.pop_front();
                l.out_off = 0;
                l.fd_sent = false;
            }
        }
        if (l.closing)
            close_link(l, "control done");
    }

    // Takes the oldest fault of this kind, one per request. It is used up even when it finds
    // nothing to change, for example nofd on a request that ends in an alarm.
    std::optional<fault_t> take_fault(kind_t k)
    {
        auto& q = faults_[static_cast<int>(k)];
        if (q.empty())
            return std::nullopt;
        fault_t f = q.front();
        q.pop_front();
        return f;
    }

    static Out alarm(std::uint32_t serial, zx::ErrorCode code, const std::string& text)
    {
        Out m;
        m.set_tag(Out::ALARM);
        m.set_serial(serial);
        m.mutable_error()->set_code(code);
        if (!text.empty())
            m.mutable_error()->set_what(text);
        return m;
    }

    void handle_request(link_t& l, const In& r, int fd)
    {
        // A subscription gets no answer, is not counted and uses up no fault.
        if (r.tag() == In::SUBSCRIBE_TO_QUEUE_CHANGES) {
            l.subscribed = true;
            if (fd >= 0)
                ::close(fd);
            return;
        }
        kind_t kind;
        switch (r.tag()) {
        case In::GET_ENTRY_REQUEST:
            kind = kind_t::get;
            break;
        case In::PUT_ENTRY_REQUEST:
            kind = kind_t::put;
            break;
        case In::UPDATE_ENTRY_REQUEST:
            kind = kind_t::update;
            break;
        case In::REMOVE_ENTRY_REQUEST:
            kind = kind_t::remove;
            break;
        // Any other tag is counted with the key listings; answer() then tells a real listing from
        // an unknown request and refuses the latter.
        default:
            kind = kind_t::ids;
            break;
        }
        ++served_[static_cast<int>(kind)];
        std::uint32_t serial = r.serial();
        auto fault = take_fault(kind);
        // Drop and alarm act before the store is touched, so the requested change does not happen.
        // The faults applied after answer() only spoil the reply: a put answered with a wrong
        // serial has still been stored.
        if (fault && fault->what == fault_t::drop) {
            if (fd >= 0)
                ::close(fd);
            close_link(l, "fault: drop");
            return;
        }
        if (fault && fault->what == fault_t::alarm) {
            if (fd >= 0)
                ::close(fd);
            send(l, alarm(serial, fault->code, fault->text));
            return;
        }
        // Checked behind the one-shot faults, so a scripted drop or alarm for this request comes
        // first.
        if (kind == kind_t::get && r.has_entry_id() && refused_.count(r.entry_id()) != 0) {
            if (fd >= 0)
                ::close(fd);
            send(l, alarm(serial, zx::EC_IO_ERROR, "entry " + std::to_string(r.entry_id()) + " is refused"));
            return;
        }
        std::int64_t delay = fault && fault->what == fault_t::delay ? fault->delay_ms : 0;
        int out_fd = -1;
        Out m = answer(r, kind, fd, out_fd);
        if (fault && fault->what == fault_t::nofd && out_fd >= 0) {
            ::close(out_fd);
            out_fd = -1;
        }
        if (fault && fault->what == fault_t::wrong_serial)
            m.set_serial(serial + 1000000);
        // The replacement tag always differs from the true one: a put answer turns into a key
        // listing, any other into a put answer. The second call, joined by a comma and so under
        // the same condition, marks the entry id as present with whatever value it has, 0 if none.
        // Alarms are left as they are.
        if (fault && fault->what == fault_t::wrong_kind && m.tag() != Out::ALARM)
            m.set_tag(m.tag() == Out::PUT_ENTRY_RESPONSE ? Out::GET_ENTRY_IDS_RESPONSE : Out::PUT_ENTRY_RESPONSE),
                m.set_entry_id(m.entry_id());
        // A well-formed frame of length 3 whose body cannot be parsed: all three bytes have the
        // continuation bit set, so the first protobuf number never ends. The stream stays in step
        // for the answers behind it.
        if (fault && fault->what == fault_t::garbage) {
            if (out_fd >= 0)
                ::close(out_fd);
            answer_t a;
            std::uint32_t len = 3;
            a.bytes.assign(reinterpret_cast<const char*>(&len), 4);
            a.bytes += "\xff\xff\xff";
            l.out.push_back(std::move(a));
            return;
        }
        send(l, m, out_fd, delay);
    }

    // Builds the answer; a descriptor received with the request is consumed here.
    Out answer(const In& r, kind_t kind, int fd, int& out_fd)
    {
        // Closes the request's descriptor on all the returns below, early errors included. What
        // the store keeps is a copy, never this descriptor.
        struct closer_t {
            int fd;
            ~closer_t()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } closer{fd};
        std::uint32_t serial = r.serial();
        Out m;
        m.set_serial(serial);
        switch (kind) {
        case kind_t::get: {
            const stored_t* s = r.has_entry_id() ? store_.find(r.entry_id()) : nullptr;
            if (s == nullptr)
                return alarm(serial, zx::EC_RECORD_NOT_FOUND, "no entry " + std::to_string(r.entry_id()));
            // Opened while the request is handled, so a removal later in the same batch does no
            // harm: an unlinked file stays readable through an open descriptor.
            out_fd = store_.open_message(r.entry_id());
            if (out_fd < 0)
                return alarm(serial, zx::EC_IO_ERROR, "cannot open message of entry " + std::to_string(r.entry_id()));
            m.set_tag(Out::GET_ENTRY_RESPONSE);
            m.set_entry_id(r.entry_id());
            m.set_status(s->status);
            *m.mutable_entry() = s->entry;
            return m;
        }
        case kind_t::put: {
            if (!r.has_status() || !r.has_entry())
                return alarm(serial, zx::EC_INVALID_ARGUMENT, "PUT_ENTRY_REQUEST needs status and entry");
            std::uint64_t size = r.entry().message_size();
            // An empty message needs no descriptor; any other size does.
            if (fd < 0 && size > 0)
                return alarm(serial, zx::EC_INVALID_ARGUMENT, "PUT_ENTRY_REQUEST without message file");
            // The limit itself still counts as small: 131072 bytes go into the journal, 131073
            // into a file. The content is read before an id is taken, so a short file changes
            // nothing in the store.
            if (size <= inline_limit) {
                std::string content;
                if (size > 0 && !read_message(fd, size, content))
                    return alarm(serial, zx::EC_UNEXPECTED_EOF, "message file is shorter than its size");
                std::uint64_t id = store_.allocate_id();
                store_.put_inline(id, r.status(), r.entry(), std::move(content));
                m.set_tag(Out::PUT_ENTRY_RESPONSE);
                m.set_entry_id(id);
                return m;
            }
            // Here the id comes first, because it names the file that the copy goes into.
            std::uint64_t id = store_.allocate_id();
            int file = copy_message(fd, store_.message_path(id), size);
            if (file < 0)
                return alarm(serial, zx::EC_UNEXPECTED_EOF, "message file is shorter than its size");
            store_.put(id, r.status(), r.entry(), file);
            m.set_tag(Out::PUT_ENTRY_RESPONSE);
            m.set_entry_id(id);
            return m;
        }
        case kind_t::update: {
            const stored_t* s = r.has_entry_id() ? store_.find(r.entry_id()) : nullptr;
            if (s == nullptr)
                return alarm(serial, zx::EC_RECORD_NOT_FOUND, "no entry " + std::to_string(r.entry_id()));
            // Working copies, so the stored entry keeps its state until the new one is handed over
            // whole.
            mq::Entry e = s->entry;
            mq::Status status = s->status;
            const mq::EntryUpdate& u = r.entry_update();
            // Kept aside until the other fields are merged, so the content and the final entry
            // state go into the journal in one step.
            std::optional<std::string> content;  // a new small message
            if (fd >= 0 && u.message_size() <= inline_limit) {
                content.emplace();
                if (u.message_size() > 0 && !read_message(fd, u.message_size(), *content))
                    return alarm(serial, zx::EC_UNEXPECTED_EOF, "message file is shorter than its size");
                e.set_message_size(u.message_size());
            } else if (fd >= 0) {
                std::uint64_t size = u.message_size();
                // Copied next to the old file, so a source that turns out too short leaves the old
                // message untouched. A "7.new" left by a crash is removed by the next compaction.
                fs::path tmp = store_.message_path(r.entry_id()).string() + ".new";
                int file = copy_message(fd, tmp, size);
                if (file < 0)
                    return alarm(serial, zx::EC_UNEXPECTED_EOF, "message file is shorter than its size");
                // Synced before it replaces the old file, so a crash leaves one or the other whole.
                if (store_.sync())
                    sync_or_die(file, tmp.string());
                fs::rename(tmp, store_.message_path(r.entry_id()));
                e.set_message_size(size);
                // Registers the new file under the old status; the set() further down then records
                // the merged fields. Both records belong to the same commit.
                store_.put(r.entry_id(), status, e, file);  // its directory is synced at the commit
            } else if (u.has_message_size()) {
                return alarm(serial, zx::EC_INVALID_ARGUMENT, "UPDATE_ENTRY_REQUEST with a size but no file");
            }
            // Only fields present in the update are taken over, so a missing one means no change
            // rather than zero.
            if (u.has_attempts())
                e.set_attempts(u.attempts());
            if (u.has_next_access_ts())
                e.set_next_access_ts(u.next_access_ts());
            if (u.has_status())
                status = u.status();
            if (u.has_smtp_sender())
                *e.mutable_smtp_sender() = u.smtp_sender();
            // A recipient list in an update is a verdict's replacement list.
            if (u.smtp_recipient_size() > 0)
                *e.mutable_smtp_recipient() = u.smtp_recipient();
            // Unlike the recipients, parts are added to those already stored, so sending the same
            // part twice stores it twice.
            for (auto& p : u.mime_part())
                *e.add_mime_part() = p;
            if (content)
                store_.put_inline(r.entry_id(), status, std::move(e), std::move(*content));
            else
                store_.set(r.entry_id(), status, std::move(e));
            m.set_tag(Out::UPDATE_ENTRY_RESPONSE);
            return m;
        }
        case kind_t::remove:
            // The store ignores an unknown id silently, so the check that lets the client hear of
            // it has to be here.
            if (!r.has_entry_id() || store_.find(r.entry_id()) == nullptr)
                return alarm(serial, zx::EC_RECORD_NOT_FOUND, "no entry " + std::to_string(r.entry_id()));
            store_.remove(r.entry_id());
            m.set_tag(Out::REMOVE_ENTRY_RESPONSE);
            return m;
        case kind_t::ids:
        default: {
            if (r.tag() != In::GET_ENTRY_IDS_REQUEST || !r.has_status())
                return alarm(serial, zx::EC_INVALID_ARGUMENT, "GET_ENTRY_IDS_REQUEST needs a status");
            // With an id, the id and time together name the last key the client has seen, and the
            // page starts behind it. Without one, the time alone is the lower bound.
            std::optional<std::uint64_t> after;
            if (r.has_entry_id())
                after = r.entry_id();
            std::size_t limit = r.has_limit() ? static_cast<std::size_t>(r.limit()) : default_page;
            m.set_tag(Out::GET_ENTRY_IDS_RESPONSE);
            for (auto& k : store_.keys(r.status(), after, r.next_access_ts(), limit))
                *m.add_queue_key_list() = k;
            return m;
        }
        }
    }

    void handle_control(link_t& l)
    {
        std::size_t nl;
        // One read may bring several commands; their replies are queued in the same order. A line
        // without its newline waits in the buffer.
        while ((nl = l.in.find('\n')) != std::string::npos) {
            std::string line = l.in.substr(0, nl);
            l.in.erase(0, nl + 1);
            std::string reply = control(line);
            answer_t a;
            a.bytes = reply;
            l.out.push_back(std::move(a));
        }
        // Commands take no descriptors, so any that were sent along are closed instead of piling
        // up.
        drop_fds(l);
    }

    std::string control(const std::string& line)
    {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd;
        // Leaves the word in arg, which the error reply quotes.
        auto kind_arg = [&]() -> std::optional<kind_t> {
            in >> arg;
            return kind_of(arg);
        };
        fault_t f{};
        if (cmd == "alarm" || cmd == "delay" || cmd == "drop" || cmd == "garbage" || cmd == "wrong-serial" ||
            cmd == "wrong-kind" || cmd == "nofd") {
            // nofd concerns message descriptors, which only get answers carry, so it takes no kind
            // from the command.
            auto k = cmd == "nofd" ? std::optional<kind_t>(kind_t::get) : kind_arg();
            if (!k)
                return "error: unknown kind " + arg + "\n";
            if (cmd == "alarm") {
                f.what = fault_t::alarm;
                std::string code;
                if (in >> code) {
                    zx::ErrorCode c;
                    // The name is tried first, then the number. "alarm get EC_IO_ERROR disk gone"
                    // gives that code and the text "disk gone"; a missing text stays empty, and
                    // the alarm then goes out without one.
                    if (zx::ErrorCode_Parse(code, &c))
                        f.code = c;
                    else if (zx::ErrorCode_IsValid(std::atoi(code.c_str())))
                        f.code = static_cast<zx::ErrorCode>(std::atoi(code.c_str()));
                    else
                        return "error: unknown error code " + code + "\n";
                    std::getline(in >> std::ws, f.text);
                }
            } else if (cmd == "delay") {
                f.what = fault_t::delay;
                if (!(in >> f.delay_ms))
                    return "error: delay needs milliseconds\n";
            } else if (cmd == "drop") {
                f.what = fault_t::drop;
            } else if (cmd == "nofd") {
                f.what = fault_t::nofd;
            } else if (cmd == "garbage") {
                f.what = fault_t::garbage;
            } else if (cmd == "wrong-serial") {
                f.what = fault_t::wrong_serial;
            } else {
                f.what = fault_t::wrong_kind;
            }
            // Faults of one kind queue up: two "drop get" commands hit the next two get requests.
            faults_[static_cast<int>(*k)].push_back(f);
            return "ok\n";
        }
        if (cmd == "refuse") {
            std::uint64_t id = 0;
            if (!(in >> id))
                return "error: refuse needs an entry id\n";
            refused_.insert(id);
            return "ok\n";
        }
        if (cmd == "clear-faults") {
            // Affects requests still to come. An answer already held back by a delay is sent at
            // its time all the same.
            for (auto& q : faults_)
                q.clear();
            refused_.clear();
            return "ok\n";
        }
        if (cmd == "flush") {
            std::string name;
            in >> name;
            mq::Status status;
            if (!mq::Status_Parse(name, &status))
                return "error: unknown status " + name + "\n";
            Out m;
            m.set_tag(Out::QUEUE_CHANGE_NOTIFICATION);
            m.set_status(status);
            std::uint64_t ts;
            while (in >> ts) {
                auto* k = m.add_queue_key_list();
                // The command gives times, not entries. No stored entry has id 0, so the key
                // points at none.
                k->set_entry_id(0);
                k->set_next_access_ts(ts);
            }
            int sent = 0;
            for (auto& l : links_)
                if (!l->control && l->subscribed && l->fd >= 0)
                    send(*l, m), ++sent;
            return "sent " + std::to_string(sent) + "\nok\n";
        }
        if (cmd == "store-state") {
            std::string path;
            in >> path;
            Out m;
            m.set_tag(Out::STORE_STATE_NOTIFICATION);
            m.set_store_path(path);
            for (auto& l : links_)
                if (!l->control && l->fd >= 0)
                    send(*l, m);
            return "ok\n";
        }
        if (cmd == "list") {
            std::string out;
            for (auto& [id, s] : store_.entries())
                out += entry_line(store_, id, s) + "\n";
            return out + "ok\n";
        }
        if (cmd == "remove") {
            // An administrator's way out for a message no hook run will ever let go.
            std::uint64_t id = 0;
            if (!(in >> id))
                return "error: remove needs an entry id\n";
            if (store_.find(id) == nullptr)
                return "error: no entry " + std::to_string(id) + "\n";
            // The reply is only queued here; run() commits before it writes, so the sender reads
            // it after the removal is durable.
            store_.remove(id);
            return "removed entry " + std::to_string(id) + "\nok\n";
        }
        if (cmd == "links") {
            int open = 0, subscribed = 0;
            // Open and subscribed count the daemon links alive now, while opened grows over the
            // whole run, so a reconnect shows up there.
            for (auto& l : links_)
                if (!l->control && l->fd >= 0)
                    ++open, subscribed += l->subscribed;
            std::ostringstream out;
            // The indexes follow the order of kind_t; a new kind placed in the middle would shift
            // the names printed here.
            out << "open=" << open << " subscribed=" << subscribed << " opened=" << links_opened_
                << " get=" << served_[0] << " put=" << served_[1] << " update=" << served_[2]
                << " remove=" << served_[3] << " ids=" << served_[4] << "\nok\n";
            return out.str();
        }
        return "error: unknown command " + cmd + "\n";
    }

    // Held by reference, so the store must outlive the server; main() creates it first.
    store_t& store_;
    std::string socket_path_;
    std::string control_path_;
    bool quiet_;
    int listen_fd_ = -1;
    int control_fd_ = -1;
    std::vector<std::unique_ptr<link_t>> links_;
    std::deque<fault_t> faults_[static_cast<int>(kind_t::count)];
    std::set<std::uint64_t> refused_;  // entries whose GET_ENTRY is refused for good
    std::uint64_t served_[static_cast<int>(kind_t::count)] = {};
    std::uint64_t links_opened_ = 0;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: mailq --socket PATH --dir DIR [--control PATH] [--no-sync] [--quiet] [--compact-at BYTES]\n"
                 "       mailq --dir DIR --list\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string socket_path, control_path, dir;
    bool sync = true, quiet = false, list = false;
    std::uint64_t compact_at = default_compact_at;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the option's value, so the loop does not take that value for an option. An
        // option at the end without one ends in usage().
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--socket")
            socket_path = value();
        else if (a == "--control")
            control_path = value();
        else if (a == "--dir")
            dir = value();
        else if (a == "--no-sync")
            sync = false;
        else if (a == "--quiet")
            quiet = true;
        else if (a == "--list")
            list = true;
        else if (a == "--compact-at")
            compact_at = std::strtoull(value().c_str(), nullptr, 10);
        else
            usage();
    }
    if (dir.empty() || (!list && socket_path.empty()))
        usage();
    // Derived from the main socket, so "/tmp/q" gets "/tmp/q.ctl". With --list the result goes
    // unused.
    if (control_path.empty())
        control_path = socket_path + ".ctl";
    ::signal(SIGPIPE, SIG_IGN);
    // SA_RESTART is not set, so slow calls return EINTR when a signal arrives, which is why the
    // read and write loops above retry on it.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_list;
    sigaction(SIGUSR1, &sa, nullptr);

    // Listing passes true for read_only, so it can run beside a server on the same directory
    // without rewriting its journal.
    store_t store(dir, sync, list, compact_at);
    if (list) {
        for (auto& [id, s] : store.entries())
            std::printf("%s\n", entry_line(store, id, s).c_str());
        return 0;
    }
    // The sockets appear only after the journal has been loaded, so a client that can connect
    // meets a complete store.
    server_t server(store, socket_path, control_path, quiet);
    if (!quiet)
        std::fprintf(stderr, "mailq stand-in: listening on %s (control %s), %zu entries in %s\n", socket_path.c_str(),
                     control_path.c_str(), store.entries().size(), dir.c_str());
    server.run();
    return 0;
}
