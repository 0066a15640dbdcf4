// Delivers one message to port 25 of a host name through the DNS resolver
// service and the SMTP sender, for the end-to-end test:
//   smtp_send_host RESOLV_CONF HOST
// Prints "delivered" or "error: " and the text done received.
#include <chrono>
#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "daemon/dns_resolver.hpp"
#include "daemon/smtp_sender.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/zx/error.hpp"
#include "kestrad_config.pb.h"

// Builds the resolver and the sender on one io_context, hands over a fixed message and turns the
// loop until the completion has run or a minute has passed. The exit status is 2 for wrong
// arguments and 1 when a service rejects its configuration. It is 0 in every other case, a failed
// delivery included, so a caller must read the printed line to learn the outcome.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: smtp_send_host RESOLV_CONF HOST\n";
        return 2;
    }
    boost::asio::io_context io;
    zx::KestradConfig config;
    config.set_hostname("kestrad.test");
    config.set_smtp_require_tls(zx::KestradConfig::NEVER);
    config.set_dns_resolver_conf_path(argv[1]);
    ks::service::dns_resolver_t dns(io, config);
    ks::service::smtp_sender_t sender(io, config);
    // The next hop is given as a name, and the sender reaches it through this connector. The
    // resolver is declared first, so it outlives the sender.
    sender.set_domain_connector(dns.connector());
    try {
        dns.apply();
        sender.apply();
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
    auto buffer = std::make_shared<ks::memory::buffer_t>();
    buffer->append(std::string_view("Subject: to a named host\r\n\r\nbody\r\n"));
    auto envelope = std::make_shared<ks::smtp::envelope_t>();
    envelope->mail.sender = "s@x.test";
    envelope->recipients = {{"r@y.test", {}}};
    bool done = false;
    sender.send(std::string(argv[2]), {std::make_shared<const std::string>("msg-host"), nullptr, envelope, buffer},
                boost::none, [&](std::exception_ptr error) {
                    done = true;
                    if (error)
                        std::cout << "error: " << cf_exception_ptr_text(error) << std::endl;
                    else
                        std::cout << "delivered" << std::endl;
                });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs in slices of at most 100 ms, so the deadline is looked at again even while no handler
    // comes due.
    while (!done && std::chrono::steady_clock::now() < end)
        io.run_one_for(std::chrono::milliseconds(100));
    if (!done)
        std::cout << "error: no outcome within 60 s" << std::endl;
    return 0;
}
