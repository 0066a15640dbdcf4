// Test tool: delivers one message through the SMTP sender service to a next
// hop given on the command line and prints the outcome, so that scripts can
// run the client against real SMTP servers. Log lines go to standard error.
//
//   smtp_client_deliver --connect=127.0.0.1:2525 --from=a@b --to=c@d --body=FILE
//       [--to=...] [--hostname=NAME] [--require-tls=always|if_supported|never]
//       [--ca=FILE] [--password-env=VAR] [--debug] [--trace-content]
//       [--xforward=NAME,ADDR,PORT,PROTO,HELO]
#include "daemon/smtp_sender.hpp"

#include "foundation/memory/buffer.hpp"
#include "foundation/zx/log.hpp"
#include "smtp/pipeline/send.hpp"

#include "kestrad_config.pb.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The result is main's exit status: 2 for unusable arguments, against 0 for any delivery outcome.
int usage(const std::string& why)
{
    std::cerr << "smtp_client_deliver: " << why << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // A multimap, because --to may be repeated.
    std::multimap<std::string, std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0)
            return usage("bad argument " + a);
        const auto eq = a.find('=');
        // Splits at the first equals sign, so a value may contain more of them. For "--to=a@b" eq
        // is 4 and substr(2, 2) gives "to"; "--debug" is stored with an empty value.
        args.emplace(a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2),
                     eq == std::string::npos ? "" : a.substr(eq + 1));
    }
    // The fallback applies when the option is absent; one given with an empty value yields that
    // empty value.
    auto one = [&](const std::string& key, const std::string& fallback = "") {
        auto it = args.find(key);
        return it == args.end() ? fallback : it->second;
    };
    if (!args.count("connect") || !args.count("to") || !args.count("body"))
        return usage("--connect, --to and --body are required");

    // Logs go to standard error, so standard output carries just the RESULT line for scripts to
    // read.
    zx::util::exchange_log_function([](zx::util::log_level_t level, const std::string& text) {
        std::cerr << "LOG " << static_cast<int>(level) << " " << text << std::endl;
    });
    zx::util::set_log_level(0);

    zx::KestradConfig config;
    config.set_hostname(one("hostname", "client.test"));
    config.set_ca_path(one("ca"));
    const auto tls = one("require-tls", "never");
    // Any text other than the two compared here selects NEVER.
    config.set_smtp_require_tls(tls == "always"         ? zx::KestradConfig::ALWAYS
                                : tls == "if_supported" ? zx::KestradConfig::IF_SUPPORTED
                                                        : zx::KestradConfig::NEVER);
    // These two switches count by presence; a value after them is not looked at.
    config.set_smtp_debug_ipc(args.count("debug") != 0);
    config.set_smtp_trace_content(args.count("trace-content") != 0);

    const auto connect_to = one("connect");
    // The last colon separates the port, so an IPv6 address works too: "::1:2525" gives "::1" and
    // 2525.
    const auto colon = connect_to.rfind(':');
    if (colon == std::string::npos)
        return usage("--connect=ADDRESS:PORT");
    // The address must be numeric, as make_address looks up no names; it throws on other text, as
    // std::stoi does on a port that is no number.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(connect_to.substr(0, colon)),
                                                  static_cast<unsigned short>(std::stoi(connect_to.substr(colon + 1))));

    auto envelope = std::make_shared<ks::smtp::envelope_t>();
    envelope->mail.sender = one("from");
    // Equal keys keep their insertion order in a multimap, so the recipients follow the order on
    // the command line.
    for (auto [it, end] = args.equal_range("to"); it != end; ++it) {
        // "address PARAM PARAM"
        std::vector<std::string> words;
        boost::split(words, it->second, boost::is_any_of(" "), boost::token_compress_on);
        // For "c@d NOTIFY=NEVER" the first word is the address and the rest become parameters. The
        // split yields at least one word, so front() is valid.
        ks::smtp::rcpt_t rcpt{words.front(), {std::next(words.begin()), words.end()}};
        envelope->recipients.push_back(std::move(rcpt));
    }
    std::ifstream in(one("body"), std::ios::binary);
    if (!in)
        return usage("cannot read the body");
    std::ostringstream content;
    // Inserting an empty file sets the stream's fail bit, but content.str() still returns the
    // empty text, so an empty body works.
    content << in.rdbuf();
    auto buffer = std::make_shared<ks::memory::buffer_t>();
    buffer->append(content.str());

    // Stays null without --xforward.
    std::shared_ptr<ks::smtp::connect_t> facts;
    if (args.count("xforward")) {
        std::vector<std::string> f;
        // Adjacent commas are not merged, so an empty field still counts: "n,a,25,,h" has five
        // fields.
        boost::split(f, one("xforward"), boost::is_any_of(","));
        if (f.size() != 5)
            return usage("--xforward=NAME,ADDR,PORT,PROTO,HELO");
        facts = std::make_shared<ks::smtp::connect_t>();
        facts->name = f[0];
        facts->address = boost::asio::ip::make_address(f[1]);
        facts->port = static_cast<std::uint16_t>(std::stoi(f[2]));
        facts->proto = f[3];
        facts->helo = f[4];
        facts->xforwarded = true;
    }
    // Stays unset without --password-env, which differs from an empty password.
    boost::optional<std::string> password;
    if (args.count("password-env")) {
        // The option names an environment variable, which keeps the password itself out of the
        // argument list.
        const char* value = std::getenv(one("password-env").c_str());
        if (!value)
            return usage("password variable not set");
        password = std::string(value);
    }

    boost::asio::io_context io;
    ks::service::smtp_sender_t sender(io, config);
    sender.apply();
    // Printed if io.run() runs out of work without the callback having been called.
    std::string result = "RESULT HANG";
    // The callback refers to result, which outlives it here because main waits in io.run() below.
    sender.send(endpoint, {std::make_shared<const std::string>("deliver-1"), facts, envelope, buffer}, password,
                [&](std::exception_ptr error) {
                    if (!error) {
                        result = "RESULT OK";
                        return;
                    }
                    // An exception_ptr can be examined just by rethrowing it, so the outcome is
                    // sorted by the catch clauses.
                    try {
                        std::rethrow_exception(error);
                    } catch (const ks::smtp::proc::partial_delivery_error_t& e) {
                        result = std::string("RESULT PARTIAL ") + e.what() + " [";
                        // The text ends in '[' before the first recipient, which therefore gets no
                        // space; later ones do, as in "[a@b c@d]".
                        for (const auto& r : e.deferred())
                            result += (result.back() == '[' ? "" : " ") + r.recipient;
                        result += "]";
                    } catch (const std::exception& e) {
                        result = std::string("RESULT ERROR ") + e.what();
                    }
                });
    io.run();
    std::cout << result << std::endl;
    // Also reached after a failed delivery, so a calling script must read the RESULT line and not
    // the exit status.
    return 0;
}
