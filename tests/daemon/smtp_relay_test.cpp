// The SMTP entrance's next hop, read from smtp_sender_relay on every apply:
// an address text or a UNIX-domain path, and the configuration failures.
#include "daemon/inventory.hpp"
#include "daemon/quorad/tie.hpp"
#include "daemon/smtp.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/fork/cemetery.hpp"
#include "foundation/zx/error.hpp"

#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using local = boost::asio::local::stream_protocol;

// The tie must have a delegate to report to. This one drops what it is told, so an error on the
// tie cannot decide a row.
struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override {}
};

// What apply made of the relay: the endpoint's text, or the error's type and text.
std::string relay_of(ks::service::smtp_t& smtp)
{
    // Both kinds of failure become text with a prefix naming the exception type, so one string
    // comparison checks the type and the message together.
    try {
        smtp.apply();
        return ks::util::to_string(smtp.relay());
    } catch (const cf_exception_t& e) {
        return std::string("config error: ") + e.what();
    } catch (const boost::system::system_error& e) {
        // Takes the message of the code alone, since what() of a system_error may put context in
        // front of it.
        return std::string("system error: ") + e.code().message();
    }
}

TEST(SmtpEntrance, RelayFromTheConfiguration)
{
    // An empty relay function and one that does nothing are different cases: the first leaves the
    // field absent, the second leaves it present with neither address nor path.
    struct row_t {
        const char* name;
        std::function<void(zx::AnySocket&)> relay;  // empty: no smtp_sender_relay
        std::string want;
    };
    // One slash and 107 letters make 108 characters. A Linux socket path has room for 108 bytes
    // including the closing zero, so this is the shortest path that does not fit.
    const std::string long_path = "/" + std::string(107, 'x');
    const std::vector<row_t> rows{
        {"ipv4",
         [](zx::AnySocket& r) {
             r.mutable_ip()->set_address("127.0.0.2");
             r.mutable_ip()->set_port(2525);
         },
         "127.0.0.2:2525"},
        {"ipv6",
         [](zx::AnySocket& r) {
             r.mutable_ip()->set_address("::1");
             r.mutable_ip()->set_port(26);
         },
         "[::1]:26"},
        // Never cut to its low 16 bits (another port).
        {"port above 65535",
         [](zx::AnySocket& r) {
             r.mutable_ip()->set_address("::1");
             // The sum is 65562, and its low 16 bits are 26, the valid port of the row above. A
             // cut would therefore pass unnoticed if only success were checked.
             r.mutable_ip()->set_port(65536 + 26);
         },
         "config error: smtp_sender_relay: port 65562 is out of range"},
        {"unix path", [](zx::AnySocket& r) { r.set_local("/run/next.sock"); }, "/run/next.sock"},
        {"host name",
         [](zx::AnySocket& r) {
             // Has the form of a name, not of an address, and the expected outcome is an error:
             // the relay setting is not looked up in DNS.
             r.mutable_ip()->set_address("relay.example");
             r.mutable_ip()->set_port(25);
         },
         "system error: Invalid argument"},
        {"path too long", [&](zx::AnySocket& r) { r.set_local(long_path); }, "system error: File name too long"},
        {"empty path", [](zx::AnySocket& r) { r.set_local(""); },
         "config error: SMTP: SenderRelay socket isn't specified"},
        {"neither set", [](zx::AnySocket&) {}, "config error: SMTP: SenderRelay socket isn't specified"},
        {"absent", nullptr, "config error: SMTP: SenderRelay socket isn't specified"},
    };
    for (const auto& row : rows) {
        boost::asio::io_context io;
        local::socket ours(io), theirs(io);
        // Gives the tie a real connected stream. The other end stays open until the row is over,
        // so the tie does not see its peer close.
        boost::asio::local::connect_pair(ours, theirs);
        null_delegate_t delegate;
        ks::quorad::tie_t tie(io, std::make_unique<ks::util::local_stream_socket_t>(std::move(ours)), delegate);
        zx::KestradConfig config;
        auto* ip = config.mutable_smtp_socket()->add_socket()->mutable_ip();
        ip->set_address("127.0.0.1");
        // Port 0 lets the kernel pick a free port, so the rows cannot collide with each other or
        // with a running server.
        ip->set_port(0);
        // Merely calling the mutable accessor would create the field, so the absent row must not
        // reach it.
        if (row.relay)
            row.relay(*config.mutable_smtp_sender_relay());
        unsigned revision = 0;
        ks::fork::cemetery_t cemetery(io);
        auto services = ks::service::make_services(io, config, tie, revision, cemetery);
        ks::service::smtp_t* smtp = nullptr;
        // The services come as one collection of different types; the cast finds the SMTP one. The
        // pointer does not own it and is good only until the services are destroyed below.
        for (const auto& s : services)
            if (auto* found = dynamic_cast<ks::service::smtp_t*>(s.get()))
                smtp = found;
        ASSERT_NE(smtp, nullptr);
        const auto got = relay_of(*smtp);
        EXPECT_EQ(got, row.want) << row.name << ": got " << got << ", want " << row.want;
        // Ends the services while the tie, configuration, cemetery and io_context they were built
        // with still exist.
        ks::service::inventory_builder_t::destroy_in_reverse(services);
    }
}

}  // namespace
