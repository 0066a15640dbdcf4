// The four sibling stand-ins driven by the real clients: what each finds, and
// the faults that the control file switches on while they run.
#include "clients/antispam/antispam.hpp"
#include "clients/lirvex/lirvex.hpp"
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/selvad/selvad.hpp"

#include "tests/clients/sibling_peer.hpp"

#include "error.pb.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ks::test::local;

const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string gtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// A stored (uncompressed) zip archive of the given members.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members)
{
    // One pass fills both: out takes each member's header and data, central collects the directory
    // records, which the format wants after all members.
    std::string out, central;
    // Zip numbers are little-endian, so they are written byte by byte, lowest first, whatever the
    // machine's own order.
    auto u16 = [](std::string& s, unsigned v) { s += char(v & 255), s += char(v >> 8 & 255); };
    auto u32 = [](std::string& s, unsigned long v) {
        for (int i = 0; i < 4; ++i)
            s += char(v >> (8 * i) & 255);
    };
    for (const auto& [name, data] : members) {
        const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
        // Noted before the header is written, because the directory record points at the header.
        // The first member is at 0; "a.txt" holding "fine" takes 30 + 5 + 4 bytes, so the next one
        // is at 39.
        const auto offset = out.size();
        // Signature, version needed, flags, method, time and date. Method 0 means stored, which is
        // why the compressed and plain sizes on the next line are equal.
        u32(out, 0x04034b50), u16(out, 10), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
        u32(out, crc), u32(out, data.size()), u32(out, data.size()), u16(out, name.size()), u16(out, 0);
        out += name + data;
        // The directory record repeats the values of the local header and must agree with them.
        // The zeros after the name length are extra field, comment, disk number and attributes,
        // and the offset closes the fixed part.
        u32(central, 0x02014b50), u16(central, 20), u16(central, 10), u16(central, 0), u16(central, 0);
        u16(central, 0), u16(central, 0), u32(central, crc), u32(central, data.size()), u32(central, data.size());
        u16(central, name.size()), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
        u32(central, 0), u32(central, offset);
        central += name;
    }
    // The directory's start has to be taken before it is appended, since the end record below
    // stores this position.
    const auto at = out.size();
    out += central;
    // The end record lets a reader find the directory: it gives the member count twice, for this
    // disk and in total, then the directory's size and start. The last zero says that no archive
    // comment follows.
    u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, members.size()), u16(out, members.size());
    u32(out, central.size()), u32(out, at), u16(out, 0);
    return out;
}

class standin_t {
public:
    standin_t(const std::string& name, std::vector<std::string> extra)
    {
        // The process id keeps test programs that run at the same time out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("ks_standin_" + name + "_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        socket_ = (dir_ / "s.sock").string();
        control_ = (dir_ / "faults.json").string();
        std::vector<std::string> args = {"/usr/bin/python3", std::string(KS_SOURCE_DIR) + "/standins/" + name,
                                         "--socket",         socket_,
                                         "--build",          KS_BINARY_DIR,
                                         "--control",        control_,
                                         "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers lead into the strings of args, so args must be complete by now and stay
        // unchanged until the spawn; the extra arguments are therefore added first.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // posix_spawn() finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        // Returns an error number, with 0 for success, and does not search PATH, so the
        // interpreter is named by its full path.
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the stand-in");
        if (!ks::test::wait_listening(pid_, socket_))
            throw std::runtime_error("the stand-in " + name + " did not start listening");
    }
    // The process is stopped and reaped before its directory goes, so it cannot write there during
    // the removal, and no zombie is left.
    ~standin_t()
    {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Replaces the whole set of faults, as opening the file truncates it. The temporary stream
    // closes at the end of the statement, so the text is written out before the caller starts its
    // next job.
    void faults(const std::string& json) { std::ofstream(control_) << json; }
    const std::string& socket() const { return socket_; }

    // A connected socket, or the error of the connect.
    local::socket connect(boost::asio::io_context& io)
    {
        local::socket s(io);
        s.connect(local::endpoint(socket_));
        return s;
    }

private:
    fs::path dir_;
    std::string socket_, control_;
    pid_t pid_ = -1;
};

// Shared part of the link providers below: each overrides the one request method of its client's
// interface and forwards it to connect(). Socket is the type that the interface hands over, which
// also selects how the connection is wrapped.
template <typename Base, typename Socket>
struct connector_t : Base {
    connector_t(boost::asio::io_context& io, standin_t& s) : io(io), standin(s) {}
    // Connects synchronously, so the callback runs before this returns, inside the client's own
    // request for a link.
    void connect(std::function<void(std::exception_ptr, std::unique_ptr<Socket>)> callback)
    {
        try {
            auto s = standin.connect(io);
            if constexpr (std::is_same_v<Socket, local::socket>)
                callback(nullptr, std::make_unique<local::socket>(std::move(s)));
            else
                callback(nullptr, std::make_unique<ks::util::local_stream_socket_t>(std::move(s)));
        } catch (...) {
            // A failed connect reaches the client through the callback, the same way as a link
            // that cannot be provided, and does not escape as an exception.
            callback(std::current_exception(), nullptr);
        }
    }
    boost::asio::io_context& io;
    standin_t& standin;
};

// Fills the ostrav client's interface with the stream-wrapped connection.
struct ostrav_link_t final : connector_t<ks::ostrav::ostrav_t::link_provider_t, ks::util::stream_socket_t> {
    using connector_t::connector_t;
    void
    get_ostrav_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> cb) override
    {
        connect(std::move(cb));
    }
};

TEST(standins, ostrav_finds_eicar_nested_items_markers_and_cures)
{
    standin_t standin("ostrav", {"--window", "65536"});
    boost::asio::io_context io;
    ostrav_link_t link(io, standin);
    ks::ostrav::ostrav_t client(io, zx::APP_KESTRAD, &link);
    ks::ostrav::blob_scanner_t scanner(client);
    struct row_t {
        const char* name;
        std::string data;
        bool cure;
        std::string want;  // a summary of the report
    };
    // In the zip row the two items are the members, and item1 is the second, eicar.com. The large
    // row is more than four times the 65536 given as the window, with the string at its very end,
    // so it is found only if the whole blob gets through.
    const std::vector<row_t> rows = {
        {"clean", "hello", false, "viruses=0 items=0 error=0 cured=0"},
        {"eicar", "x" + eicar + "y", false, "viruses=1 items=0 error=0 cured=0"},
        {"zip holding eicar", zip_of({{"a.txt", "fine"}, {"eicar.com", eicar}}), false,
         // Stored, so the archive's own bytes hold the string too.
         "viruses=1 items=2 error=0 cured=0 item1=EICAR-Test-File"},
        {"marker", "KS-SCAN-ERROR:SE_PASSWORD_PROTECTED", false, "viruses=0 items=0 error=21 cured=0"},
        {"cure", "x" + eicar + "y", true, "viruses=1 items=0 error=0 cured=1 data=xEICAR-CUREDy"},
        {"large", std::string(300000, 'z') + eicar, false, "viruses=1 items=0 error=0 cured=0"},
    };
    for (const auto& r : rows) {
        std::string got;
        ov::ScanOptions options;
        options.set_cure(r.cure);
        scanner.scan(boost::asio::buffer(r.data), options,
                     [&](std::exception_ptr e, zx::ScanReport rep, boost::optional<std::list<std::string>> data) {
                         // Error text comes first, so an unexpected failure shows up in the
                         // comparison. The summary is never empty, which lets the wait below use
                         // emptiness as "no answer yet".
                         got = ks::test::text_of(e) + "viruses=" + std::to_string(rep.virus_size()) +
                               " items=" + std::to_string(rep.item_size()) +
                               " error=" + std::to_string(rep.has_error() ? rep.error() : 0) +
                               " cured=" + std::to_string(rep.cured());
                         // Only the zip row meets this condition; it ties the find to the member
                         // that holds it.
                         if (rep.item_size() == 2 && rep.item(1).virus_size() == 1)
                             got += " item1=" + rep.item(1).virus(0).name();
                         if (data) {
                             got += " data=";
                             for (auto& p : *data)
                                 got += p;
                         }
                     });
        ks::test::run_until(io, [&] { return !got.empty(); });
        EXPECT_EQ(got, r.want) << r.name;
    }
    // Faults switched on while running: the client's error paths.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {R"({"alarm": true})", "scan refused"},
        {R"({"garbage": true})", "ov.ServerMessage: invalid message format"},
    };
    for (const auto& [json, want] : faults) {
        standin.faults(json);
        // Starts as a dash, because a success would give an empty string, and that must be
        // distinguishable from no answer at all.
        std::string got = "-";
        scanner.scan(boost::asio::buffer("x", 1), ov::ScanOptions(),
                     [&](std::exception_ptr e, zx::ScanReport, boost::optional<std::list<std::string>>) {
                         got = ks::test::text_of(e);
                     });
        ks::test::run_until(io, [&] { return got != "-"; });
        EXPECT_EQ(got, want) << json;
    }
    standin.faults(R"({"wrong_serial": true, "drop_after": 1})");
    std::string got = "-";
    scanner.scan(boost::asio::buffer("x", 1), ov::ScanOptions(),
                 [&](std::exception_ptr e, zx::ScanReport, boost::optional<std::list<std::string>>) {
                     got = ks::test::text_of(e);
                 });
    ks::test::run_until(io, [&] { return got != "-"; });
    // Searches for part of the text only, so any further detail in the read error does not matter.
    EXPECT_NE(got.find("read failed"), std::string::npos) << "an answer for another job is ignored; the drop fails it";
}

// This interface takes the plain local socket, so connector_t passes the connection on without the
// stream wrapper.
struct antispam_link_t final : connector_t<ks::antispam::antispam_t::link_provider_t, local::socket> {
    using connector_t::connector_t;
    void get_antispam_link(std::function<void(std::exception_ptr, std::unique_ptr<local::socket>)> cb) override
    {
        connect(std::move(cb));
    }
};

TEST(standins, antispam_reads_bytes_and_file_ranges)
{
    standin_t standin("antispam", {});
    boost::asio::io_context io;
    antispam_link_t link(io, standin);
    ks::antispam::antispam_t client(io, &link);
    // A writable array and not a pointer to a literal, because mkstemp() puts the chosen name into
    // it. The name is removed right after, and the file lives on through its descriptor alone.
    char name[] = "/tmp/ks_spam_XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    // The first header line is exactly 10 bytes and the marker starts at byte 14, so the row that
    // sends the range 0 to 10 cannot contain it.
    const std::string file = "Subject: x\r\n\r\n" + gtube + "\r\n";
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    // The file has no name any more and cannot be opened again, so the file rows all work from
    // this one shared descriptor.
    auto shared = std::make_shared<const zx::util::scoped_fd_t>(fd);
    struct row_t {
        const char* name;
        // Wraps the call to be made, so rows for bytes and for file ranges go through the same
        // loop. The closures refer to locals of this test and must not outlive it.
        std::function<void(ks::antispam::antispam_t::spam_callback_t)> start;
        std::string want;
    };
    const std::vector<row_t> rows = {
        {"gtube bytes", [&](auto cb) { client.get_spam_report(ase::ProtocolInfo(), gtube.data(), gtube.size(), cb); },
         "state=1 score=1000"},
        {"clean bytes", [&](auto cb) { client.get_spam_report(ase::ProtocolInfo(), "hi", 2, cb); }, "state=0 score=0"},
        {"file range with gtube",
         [&](auto cb) { client.get_spam_report_of_file(ase::ProtocolInfo(), shared, 0, file.size(), cb); },
         "state=1 score=1000"},
        {"file range without it",
         [&](auto cb) { client.get_spam_report_of_file(ase::ProtocolInfo(), shared, 0, 10, cb); }, "state=0 score=0"},
        {"range past the end",
         [&](auto cb) { client.get_spam_report_of_file(ase::ProtocolInfo(), shared, 0, file.size() + 1, cb); },
         "range 0-" + std::to_string(file.size() + 1) + " outside the file of " + std::to_string(file.size()) +
             " bytes"},
    };
    for (const auto& r : rows) {
        std::string got;
        r.start([&](std::exception_ptr e, zx::SpamReport rep) {
            // Either branch gives text, so a non-empty string means that the answer has come.
            got = e ? ks::test::text_of(e)
                    : "state=" + std::to_string(rep.score().state()) + " score=" + std::to_string(rep.score().score());
        });
        ks::test::run_until(io, [&] { return !got.empty(); });
        EXPECT_EQ(got, r.want) << r.name;
    }
    // The last row ended in an error, which makes this check meaningful.
    EXPECT_TRUE(client.linked()) << "an error answer keeps the link";
}

// Provides the lirvex client with a new stream-wrapped connection at each request.
struct lirvex_link_t final : connector_t<ks::lirvex::lirvex_t::link_provider_t, ks::util::stream_socket_t> {
    using connector_t::connector_t;
    void
    get_lirvex_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> cb) override
    {
        connect(std::move(cb));
    }
};

TEST(standins, lirvex_answers_from_its_host_table)
{
    standin_t standin("lirvex", {"--table", std::string(KS_SOURCE_DIR) + "/standins/tables/lirvex_hosts"});
    boost::asio::io_context io;
    lirvex_link_t link(io, standin);
    ks::lirvex::lirvex_t client(io, &link);
    // Categories are compared as vectors, so their order counts too. The last host must give an
    // empty list and no error.
    const std::vector<std::pair<std::string, std::vector<zx::UrlCategory>>> rows = {
        {"http://www.casino.example/play", {zx::LX_GAMBLING}},
        {"http://malware.example/", {zx::LX_INFECTION_SOURCE, zx::LX_BLACK_LIST}},
        {"http://fine.example/", {}},
    };
    for (const auto& [text, want] : rows) {
        const auto matches = ks::url::find_urls(text);
        // Stops the test unless exactly one URL was found, since only the first match is used.
        ASSERT_EQ(matches.size(), 1u);
        // A flag is needed here, because an empty category list is a valid answer and cannot mark
        // the end of the wait.
        bool done = false;
        client.check(ks::url::make_url(matches[0], text), [&](std::exception_ptr e, ks::lirvex::report_t r) {
            EXPECT_FALSE(e) << ks::test::text_of(e);
            EXPECT_EQ(r.categories, want) << text;
            done = true;
        });
        ks::test::run_until(io, [&] { return done; });
        // The other checks sit inside the callback; without this one, an answer that never came
        // would pass unnoticed.
        EXPECT_TRUE(done) << text;
    }
    // Written while the client is in use: the same client that was just served now has to report
    // the refusal.
    standin.faults(R"({"alarm": true})");
    std::string got;
    client.check("http://casino.example/",
                 [&](std::exception_ptr e, ks::lirvex::report_t) { got = ks::test::text_of(e); });
    ks::test::run_until(io, [&] { return !got.empty(); });
    EXPECT_NE(got.find("Not ready"), std::string::npos) << got;
}

// Provides the selvad client with its link, again as a wrapped stream.
struct selvad_link_t final : connector_t<ks::selvad::selvad_t::link_provider_t, ks::util::stream_socket_t> {
    using connector_t::connector_t;
    void
    get_selvad_link(std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> cb) override
    {
        connect(std::move(cb));
    }
};

TEST(standins, selvad_answers_from_its_list_table)
{
    standin_t standin("selvad", {"--table", std::string(KS_SOURCE_DIR) + "/standins/tables/selvad_lists"});
    boost::asio::io_context io;
    selvad_link_t link(io, standin);
    ks::selvad::selvad_t client(io, &link);
    // Filled in the order in which the answers come. The final comparison therefore also requires
    // that the four calls are answered in the order they were made.
    std::vector<std::string> got;
    // Records the error text followed by the number of values, so "2" means success with two
    // entries.
    client.lookup("redis", "blocked_domains", {}, [&](std::exception_ptr e, std::vector<std::string> v) {
        got.push_back(ks::test::text_of(e) + std::to_string(v.size()));
    });
    client.check("REDIS", "blocked_domains", "spam.example", {},
                 [&](std::exception_ptr e, bool b) { got.push_back(ks::test::text_of(e) + (b ? "yes" : "no")); });
    // A value that is not on the list is a plain "no" with no error text, unlike the list that
    // does not exist, asked for last.
    client.check("redis", "blocked_domains", "ok.example", {},
                 [&](std::exception_ptr e, bool b) { got.push_back(ks::test::text_of(e) + (b ? "yes" : "no")); });
    client.lookup("ldap", "nothing", {},
                  [&](std::exception_ptr e, std::vector<std::string>) { got.push_back(ks::test::text_of(e)); });
    // All four jobs are started before the loop runs here, so they are pending together.
    ks::test::run_until(io, [&] { return got.size() == 4; });
    EXPECT_EQ(got, (std::vector<std::string>{"2", "yes", "no", "no such list"}));
}

}  // namespace
