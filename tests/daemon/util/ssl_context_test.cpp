// TLS context settings: TLS 1.2 only, checked against the openssl command
// line client, and the failures of the two factories.
#include "daemon/util/ssl_context.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/filesystem.hpp>
#include <boost/filesystem/exception.hpp>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

namespace fs = boost::filesystem;

// Builds TLS contexts from files made by the openssl command and checks which handshakes they
// allow and how the two factories fail. The suite setup writes a key, its self-signed certificate
// and an unrelated key into a temporary directory that the tests reach through a static pointer,
// and the tear-down removes it. In the handshake tests the server side runs in a thread of its
// own, because the client side blocks the test's thread, and its results are read after the join.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

class SslContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // unique_path replaces each % with a random hex digit, so test runs going on at the same
        // time do not share a directory.
        dir = new fs::path(fs::temp_directory_path() / fs::unique_path("ks-tls-%%%%%%"));
        fs::create_directories(*dir);
        // The -nodes option leaves the key without a passphrase, so nothing has to prompt for one
        // when the key is written or loaded.
        const std::string d = dir->string();
        // ECDSA P-256 keeps key generation fast; the second key does not match the certificate.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
            " -keyout " +
            d + "/key.pem -out " + d + "/cert.pem 2>&1");
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + d + "/other.pem 2>&1");
    }
    static void TearDownTestSuite()
    {
        fs::remove_all(*dir);
        delete dir;
    }
    static std::string file(const char* name) { return (*dir / name).string(); }

    static fs::path* dir;
};

// Null until SetUpTestSuite runs, so file() may be called from test bodies but not from static
// initialisers.
fs::path* SslContextTest::dir = nullptr;

TEST_F(SslContextTest, OnlyTls12Handshakes)
{
    auto ctx = ks::service::util::make_server_ssl_context(file("cert.pem"), file("key.pem"));
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The constructor already listens, so a client can
    // connect before the server thread reaches accept().
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();

    struct row_t {
        const char* name;
        const char* option;
        bool want_handshake;
    };
    const row_t rows[] = {
        {"TLS 1.3 refused", "-tls1_3", false},
        {"TLS 1.1 refused", "-tls1_1", false},
        {"TLS 1.2 with a SHA-1 suite refused", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},
        {"TLS 1.2 accepted", "-tls1_2", true},
    };
    // Each row is one server thread that accepts one connection, and one openssl client that makes
    // it.
    for (const auto& row : rows) {
        bool handshake_ok = false;
        std::string version;
        std::thread server([&] {
            boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, ctx);
            acceptor.accept(stream.lowest_layer());
            boost::system::error_code ec;
            stream.handshake(boost::asio::ssl::stream_base::server, ec);
            // Saved before shutdown() overwrites ec. The error-code overloads matter here: a
            // refused handshake is an expected result, and an exception leaving the thread
            // function would end the process.
            handshake_ok = !ec;
            if (handshake_ok)
                version = ::SSL_get_version(stream.native_handle());
            stream.shutdown(ec);
        });
        // With /dev/null as input the client meets end of file and quits after the handshake
        // instead of waiting for text to send. run() returns when it has exited.
        const std::string out =
            run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + row.option + " </dev/null 2>&1");
        server.join();
        EXPECT_EQ(handshake_ok, row.want_handshake) << row.name << "\n" << out;
        if (row.want_handshake) {
            EXPECT_EQ(version, "TLSv1.2") << row.name;
            EXPECT_NE(out.find("TLSv1.2"), std::string::npos) << row.name << "\n" << out;
        }
    }
}

TEST_F(SslContextTest, ClientContextSpeaksTls12ToTheServerContext)
{
    auto server_ctx = ks::service::util::make_server_ssl_context(file("cert.pem"), file("key.pem"));
    // The certificate is self-signed, so the same file serves as the CA that the client checks it
    // against.
    auto client_ctx = ks::service::util::make_client_ssl_context(file("cert.pem"));
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::system::error_code server_ec;
    std::thread server([&] {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, server_ctx);
        acceptor.accept(stream.lowest_layer());
        stream.handshake(boost::asio::ssl::stream_base::server, server_ec);
    });
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client(io, client_ctx);
    client.lowest_layer().connect(acceptor.local_endpoint());
    // Makes the handshake fail unless the server's certificate verifies, so success below also
    // shows that the CA file was loaded.
    client.set_verify_mode(boost::asio::ssl::verify_peer);
    boost::system::error_code ec;
    client.handshake(boost::asio::ssl::stream_base::client, ec);
    // server_ec is written by the thread without a lock; the join makes it fit to read.
    server.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(server_ec) << server_ec.message();
    EXPECT_STREQ(::SSL_get_version(client.native_handle()), "TLSv1.2");
}

TEST_F(SslContextTest, FactoryFailures)
{
    using ks::service::util::make_client_ssl_context;
    using ks::service::util::make_server_ssl_context;
    struct row_t {
        const char* name;
        std::function<void()> make;
        std::string want;  // in what(); empty: no failure
    };
    const row_t rows[] = {
        {"missing certificate", [] { make_server_ssl_context(file("none.pem"), file("key.pem")); },
         "use_certificate_chain_file"},
        {"key not matching the certificate", [] { make_server_ssl_context(file("cert.pem"), file("other.pem")); },
         "use_private_key_file"},
        {"empty CA path: system defaults", [] { make_client_ssl_context(""); }, ""},
        {"CA directory", [] { make_client_ssl_context(dir->string()); }, ""},
        {"CA file", [] { make_client_ssl_context(file("cert.pem")); }, ""},
        {"missing CA file", [] { make_client_ssl_context(file("none.pem")); }, "load_verify_file"},
    };
    for (const auto& row : rows) {
        try {
            row.make();
            EXPECT_TRUE(row.want.empty()) << row.name << ": no failure";
        } catch (const std::exception& e) {
            // Searching for an empty string succeeds at once, so the find() below would pass for a
            // row that wants no failure. This check catches that case.
            EXPECT_FALSE(row.want.empty()) << row.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(row.want), std::string::npos) << row.name << ": got " << e.what();
        }
    }
    // The table compares message text; here the exception's type and the path it carries are
    // checked.
    try {
        make_server_ssl_context(file("none.pem"), file("key.pem"));
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.path1().string(), file("none.pem"));
    } catch (...) {
        ADD_FAILURE() << "a missing certificate is a filesystem error";
    }
}

}  // namespace
