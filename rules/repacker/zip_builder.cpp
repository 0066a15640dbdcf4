/*
 * Collects named buffers and writes them as a zip archive with libzip, entirely in memory. Adding
 * an entry only records its name, bytes, password and time; libzip comes in when save() runs,
 * which builds the archive in a memory source, closes it and reads the bytes back. Because save()
 * changes no member, entries can be added or filled between calls. Library errors go through
 * fail(), and the owning pointers release source and archive while the exception unwinds.
 */
#include "rules/repacker/zip_builder.hpp"

#include "error.pb.h"
#include "foundation/zx/error.hpp"

#include <zip.h>

#include <memory>

namespace {

constexpr char archive_comment[] = "Zarnex";
// Unix mode 0100644 (regular file, rw-r--r--) in the upper 16 bits.
constexpr zip_uint32_t unix_regular_file = 0100644u << 16;

// The library's message is copied into the text before the throw, since `error` may belong to an
// archive or source that unwinding frees.
[[noreturn]] void fail(const std::string& what, zip_error_t* error)
{
    std::string text = "zip archive: " + what;
    if (error != nullptr)
        text += ": " + std::string(zip_error_strerror(error));
    throw cf_exception_t(cf_make_error_code(zx::EC_UNEXPECTED_ERROR), text);
}

// Drops one reference; the source itself goes when the last reference does.
struct source_deleter_t {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
// Discards without writing, for every exit before a successful zip_close.
struct archive_deleter_t {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using source_ptr_t = std::unique_ptr<zip_source_t, source_deleter_t>;
using archive_ptr_t = std::unique_ptr<zip_t, archive_deleter_t>;

}  // namespace

zip_builder_t::zip_builder_t() : name_("unspecified.zip") {}

zip_builder_t::~zip_builder_t() = default;
zip_builder_t::zip_builder_t(zip_builder_t&&) noexcept = default;
zip_builder_t& zip_builder_t::operator=(zip_builder_t&&) noexcept = default;

void zip_builder_t::set_name(std::string name)
{
    name_ = std::move(name);
}

void zip_builder_t::set_password(std::string password)
{
    password_ = std::move(password);
}

std::string zip_builder_t::add_file(const std::string& entry_name, const void* data, std::size_t size)
{
    const std::size_t index = add_placeholder(entry_name);
    // An empty file needs no fill(): the placeholder already holds an empty string, and `data` may
    // then be null.
    if (size != 0)
        fill(index, std::string(static_cast<const char*>(data), size));
    return entries_[index].name;
}

std::size_t zip_builder_t::add_placeholder(const std::string& entry_name)
{
    // Password and time are fixed here, not in fill() or save(), so a later set_password() does
    // not reach this entry. Entries are only ever appended, which keeps the returned index valid.
    entries_.push_back(entry_t{names_.unique_name(entry_name), std::string(), password_, std::time(nullptr)});
    return entries_.size() - 1;
}

void zip_builder_t::fill(std::size_t index, std::string data)
{
    // Filling the same entry again replaces its bytes; an index out of range throws
    // std::out_of_range.
    entries_.at(index).data = std::move(data);
}

void zip_builder_t::save(std::string& out) const
{
    if (entries_.empty())
        return;

    zip_error_t error;
    zip_error_init(&error);
    source_ptr_t target(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!target)
        fail("cannot create buffer", &error);
    // The archive takes a reference of its own and drops it when closed; ours
    // keeps the written bytes readable afterwards.
    zip_source_keep(target.get());
    // `archive` is declared after `target`, so on an exception it is discarded first and gives up
    // its reference before ours is dropped.
    archive_ptr_t archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
    if (!archive) {
        zip_source_free(target.get());  // the reference the archive did not take
        fail("cannot create archive", &error);
    }

    // The length leaves out the terminating zero: the array has 7 bytes, the comment 6.
    if (zip_set_archive_comment(archive.get(), archive_comment, sizeof archive_comment - 1) < 0)
        fail("cannot set comment", zip_get_error(archive.get()));

    for (const auto& entry : entries_) {
        // The entry's bytes stay in `entries_` until zip_close has read them.
        zip_source_t* source = zip_source_buffer(archive.get(), entry.data.data(), entry.data.size(), 0);
        if (source == nullptr)
            fail("cannot add " + entry.name, zip_get_error(archive.get()));
        // Names are taken as UTF-8 when they are valid UTF-8, else as CP437.
        const zip_int64_t index = zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_GUESS);
        // A successful add hands the source to the archive. Only after a failed one does it still
        // belong to this code and have to be freed here.
        if (index < 0) {
            zip_source_free(source);
            fail("cannot add " + entry.name, zip_get_error(archive.get()));
        }
        const auto i = static_cast<zip_uint64_t>(index);
        // The chain stops at the first failing call, so the archive's error is the one that call
        // set.
        if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 0) < 0 ||
            zip_file_set_external_attributes(archive.get(), i, 0, ZIP_OPSYS_UNIX, unix_regular_file) < 0 ||
            zip_file_set_mtime(archive.get(), i, entry.mtime, 0) < 0)
            fail("cannot set up " + entry.name, zip_get_error(archive.get()));
        // Encryption is set entry by entry, so one archive can hold both plain and protected
        // files.
        if (entry.password &&
            zip_file_set_encryption(archive.get(), i, ZIP_EM_TRAD_PKWARE, entry.password->c_str()) < 0)
            fail("cannot encrypt " + entry.name, zip_get_error(archive.get()));
    }

    // Compression, encryption and writing happen here. On failure the archive stays open and its
    // deleter discards it; on success it is already freed, so the pointer must let go of it
    // without calling the deleter.
    if (zip_close(archive.get()) < 0)
        fail("cannot write archive", zip_get_error(archive.get()));
    archive.release();  // closed: freed by zip_close

    if (zip_source_open(target.get()) < 0)
        fail("cannot read archive", zip_source_error(target.get()));
    std::string bytes;
    // The size is found by seeking to the end and asking for the position; the second seek returns
    // to the start for reading.
    if (zip_source_seek(target.get(), 0, SEEK_END) < 0)
        fail("cannot read archive", zip_source_error(target.get()));
    const zip_int64_t size = zip_source_tell(target.get());
    if (size < 0 || zip_source_seek(target.get(), 0, SEEK_SET) < 0)
        fail("cannot read archive", zip_source_error(target.get()));
    bytes.resize(static_cast<std::size_t>(size));
    // A short read counts as a failure, so a truncated archive is not returned.
    if (size > 0 && zip_source_read(target.get(), bytes.data(), static_cast<zip_uint64_t>(size)) != size) {
        zip_source_close(target.get());
        fail("cannot read archive", zip_source_error(target.get()));
    }
    zip_source_close(target.get());
    // `out` is assigned only now, so an exception anywhere above leaves its old content in place.
    out = std::move(bytes);
}

std::string zip_builder_t::save() const
{
    std::string out;
    save(out);
    return out;
}
