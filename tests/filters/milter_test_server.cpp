// A milter server for the end-to-end tests: the real session and wire layer
// behind a scripted driver, so that miltertest and Postfix can be run
// against the protocol half without a hook.
//
//   milter_test_server --listen 127.0.0.1:PORT | --listen /path/sock
//       [--answer STAGE=ACTION]... [--mod KIND:ARGS]... [--debug | --quiet]
//   STAGE  mail | recipients | headers | body | eob
//   ACTION accept | continue | discard | reject | tempfail | replycode:CODE:TEXT
//   KIND   addrcpt:ADDR | delrcpt:ADDR | addheader:NAME:VALUE |
//          chgheader:INDEX:NAME:VALUE | insheader:INDEX:NAME:VALUE | replbody:TEXT |
//          replbodyfile:PATH (in TEXT and VALUE, \n stands for CR LF)
// Prints "ready" once listening; log lines and driver calls go to stderr,
// except with --quiet (for bench/milter: only warnings and errors).
#include "foundation/client_pool.hpp"
#include "filters/milter/client.hpp"
#include "filters/milter/ipc.hpp"
#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/stream_acceptor.hpp"

#include "fake_driver.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <set>
#include <string>

namespace {

using namespace ks::test::milter;
using namespace ks::milter;

// Turns each backslash followed by n into CR LF and copies everything else. A backslash at the end
// or before another character stays as it is. There is no way to write a literal backslash and n:
// with two backslashes before the n, the first is copied and the second still pairs with the n.
std::string unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += "\r\n";
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Cuts at the first parts - 1 colons only, so the last field keeps its own: "addheader:X:a:b" in 3
// parts gives "addheader", "X" and "a:b". Too few colons throw; empty fields are let through.
std::vector<std::string> split(const std::string& s, std::size_t parts)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (out.size() + 1 < parts) {
        auto colon = s.find(':', at);
        if (colon == std::string::npos)
            break;
        out.push_back(s.substr(at, colon - at));
        at = colon + 1;
    }
    out.push_back(s.substr(at));
    if (out.size() != parts)
        throw std::runtime_error("bad argument: " + s);
    return out;
}

action_t parse_action(const std::string& s)
{
    if (s == "accept")
        return accept_t{};
    if (s == "continue")
        return continue_t{};
    if (s == "discard")
        return discard_t{};
    if (s == "reject")
        return reject_t{};
    if (s == "tempfail")
        return tempfail_t{};
    // Anything that is not a plain word must have three fields. An unknown word without colons
    // therefore throws inside split, and only one with two or more colons reaches the check below.
    auto p = split(s, 3);
    if (p[0] != "replycode" || p[1].size() != 3)
        throw std::runtime_error("bad action: " + s);
    replycode_t r;
    std::copy(p[1].begin(), p[1].end(), r.code);
    r.text = unescape(p[2]);
    return r;
}

// The kind is read first because it decides how many fields to split into, and so which field may
// contain colons.
modification_t parse_modification(const std::string& s)
{
    const std::string kind = s.substr(0, s.find(':'));
    if (kind == "addrcpt")
        return addrcpt_t{split(s, 2)[1]};
    if (kind == "delrcpt")
        return delrcpt_t{split(s, 2)[1]};
    if (kind == "replbody")
        return replbody_t{unescape(split(s, 2)[1])};
    if (kind == "replbodyfile") {
        // Binary mode and no unescape: the file's bytes become the new body unchanged, line ends
        // included.
        std::ifstream in(split(s, 2)[1], std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + s);
        return replbody_t{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    }
    if (kind == "addheader") {
        auto p = split(s, 3);
        return addheader_t{p[1], unescape(p[2])};
    }
    // The kinds left take an index, which is parsed before the kind is tested. An unknown kind
    // thus reaches the last throw only with four fields and a number in the second.
    auto p = split(s, 4);
    const auto index = static_cast<std::uint32_t>(std::stoul(p[1]));
    if (kind == "chgheader")
        return chgheader_t{index, p[2], unescape(p[3])};
    if (kind == "insheader")
        return insheader_t{index, p[2], unescape(p[3])};
    throw std::runtime_error("bad modification: " + s);
}

// A leading slash means a local socket path. Otherwise the last colon separates the port, so
// "::1:8025" gives address "::1" and port 8025. An empty string, as when --listen is not given,
// throws.
ks::util::stream_endpoint_t parse_endpoint(const std::string& s)
{
    if (!s.empty() && s[0] == '/')
        return boost::asio::local::stream_protocol::endpoint(s);
    const auto colon = s.rfind(':');
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(s.substr(0, colon)),
                                          static_cast<std::uint16_t>(std::stoul(s.substr(colon + 1))));
}

// Ties the parts together: the acceptor hands each connection to on_accept, which wraps the socket
// and puts a session into the pool. All sessions share one factory, hence one script and one list
// of recorded calls.
class server_t : public ks::util::stream_acceptor_t::delegate_t {
public:
    server_t(boost::asio::io_context& loop, const ks::util::stream_endpoint_t& at, driver_script_t script, bool quiet)
        : factory_(loop, std::move(script)), acceptor_(loop, this, {at}), quiet_(quiet)
    {
        // Leaves echo empty, which the factory's record() checks for; calls are still stored, just
        // not printed.
        if (quiet)
            return;
        factory_.echo = [](const std::string& line) { std::cerr << "driver: " << line << std::endl; };
        pool_.connected.connect([this] { std::cerr << "pool: " << pool_.size() << " connected" << std::endl; });
        pool_.disconnected.connect([this] { std::cerr << "pool: disconnected" << std::endl; });
    }

    void on_accept(ks::util::stream_acceptor_t::socket_t&& socket,
                   const ks::util::stream_acceptor_t::endpoint_t&) override
    {
        std::unique_ptr<ks::util::stream_socket_t> stream;
        // The pointer form of get yields null when the variant holds the other socket type, where
        // the reference form used below would throw.
        if (auto* tcp = boost::get<boost::asio::ip::tcp::socket>(&socket)) {
            if (!quiet_)
                std::cerr << "accepted: nodelay=" << tcp_nodelay(*tcp) << std::endl;
            stream = std::make_unique<ks::util::tcp_stream_socket_t>(std::move(*tcp));
        } else {
            stream = std::make_unique<ks::util::local_stream_socket_t>(
                std::move(boost::get<boost::asio::local::stream_protocol::socket>(socket)));
        }
        // Sessions are numbered from "1" in order of acceptance.
        pool_.emplace(std::move(stream), factory_, std::to_string(++sessions_));
    }

private:
    // Returns 0 or 1 for the option's state, or -1 if it could not be read.
    static int tcp_nodelay(boost::asio::ip::tcp::socket& s)
    {
        boost::asio::ip::tcp::no_delay option;
        boost::system::error_code ec;
        s.get_option(option, ec);
        return ec ? -1 : option.value();
    }

    // Keep this first: members are destroyed in reverse order, and drivers hold a reference to the
    // factory and write to it in their destructor, so it must outlive the pool's sessions.
    fake_factory_t factory_;
    ks::util::client_pool_t<client_t> pool_;
    ks::util::stream_acceptor_t acceptor_;
    int sessions_ = 0;
    bool quiet_;
};

}  // namespace

int main(int argc, char** argv)
{
    try {
        std::string listen;
        driver_script_t script;
        bool quiet = false;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Looks ahead before the option is known, giving an empty string at the end of the
            // line. Only the options that use it step i past it.
            const std::string value = i + 1 < argc ? argv[i + 1] : "";
            if (arg == "--listen") {
                listen = value, ++i;
            } else if (arg == "--answer") {
                // The first equals sign divides stage and action, so a reply text may contain more
                // of them. A repeated stage replaces the earlier answer, while --mod entries add
                // up in the order given.
                const auto eq = value.find('=');
                script.answers[value.substr(0, eq)] = parse_action(value.substr(eq + 1));
                ++i;
            } else if (arg == "--mod") {
                script.modifications.push_back(parse_modification(value));
                ++i;
            } else if (arg == "--debug") {
                ipc_t::debug_ipc = true;
            } else if (arg == "--quiet") {
                quiet = true;
            } else {
                throw std::runtime_error("unknown option " + arg);
            }
        }
        zx::util::exchange_log_function([](zx::util::log_level_t level, const std::string& text) {
            std::cerr << "log " << static_cast<int>(level) << ": " << text << std::endl;
        });
        // --debug wins over --quiet when both are given: the threshold is 0 with debug, 3 with
        // quiet alone and 1 with neither.
        zx::util::set_log_level(ipc_t::debug_ipc ? 0 : quiet ? 3 : 1);
        boost::asio::io_context loop;
        boost::asio::signal_set stop(loop, SIGTERM, SIGINT);
        // Stopping the loop makes run() return, so SIGTERM and SIGINT end in a normal exit with
        // status 0 and the server is destroyed before the loop it refers to.
        stop.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
        server_t server(loop, parse_endpoint(listen), std::move(script), quiet);
        // Comes after the server is built, so a bad endpoint fails without this line. endl flushes
        // it, which a script reading through a pipe depends on.
        std::cout << "ready" << std::endl;
        loop.run();
        return 0;
    } catch (const std::exception& e) {
        // Bad options and failed setup both end here, with status 1.
        std::cerr << "milter_test_server: " << e.what() << std::endl;
        return 1;
    }
}
