// A command-line front end of the resolver for the end-to-end tests:
//   dns_lookup [--conf FILE] [--port N] TYPE NAME...
// TYPE is a, aaaa, mx, ptr, txt or host. A NAME of "-" reads the names from
// standard input, one a line, each looked up when its line arrives (the same
// resolver, so its TCP connections are kept between them). One line per name:
//   NAME CODE COUNT ITEM|ITEM|... MILLISECONDS
// CODE is the DNS response code the front end reports (host: the error's
// category and value).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "dns/resolver/resolver.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

template <typename T>
std::string text_of(const T& v)
{
    if constexpr (std::is_same_v<T, std::string>)
        return v;
    else
        return v.to_string();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string conf = "/etc/resolv.conf";
    unsigned short port = 53;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc)
            return 2;
        if (!std::strcmp(argv[i], "--conf"))
            conf = argv[i + 1];
        else if (!std::strcmp(argv[i], "--port"))
            port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
        else
            return 2;
    }
    if (argc - i < 2) {
        std::fprintf(stderr, "usage: dns_lookup [--conf FILE] [--port N] TYPE NAME...\n");
        return 2;
    }
    const std::string type = argv[i++];
    boost::asio::io_context io;
    ks::dns::resolver_t resolver(io);
    try {
        resolver.set_config(ks::dns::load_config(conf));
    } catch (const std::exception& e) {
        std::cout << "config error: " << e.what() << std::endl;
        return 1;
    }
    resolver.set_port(port);
    std::vector<std::string> names(argv + i, argv + argc);
    const bool from_input = names.size() == 1 && names.front() == "-";
    std::string line;
    for (std::size_t n = 0; from_input || n < names.size(); ++n) {
        if (from_input && !std::getline(std::cin, line))
            break;
        const std::string name = from_input ? line : names[n];
        const auto start = clock_type::now();
        bool done = false;
        auto print = [&](const boost::system::error_code& ec, const auto& list) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
            done = true;
            std::cout << name << " " << (type == "host" ? std::string(ec.category().name()) + ":" : std::string())
                      << ec.value() << " " << list.size() << " ";
            for (std::size_t k = 0; k < list.size(); ++k)
                std::cout << (k ? "|" : "") << text_of(list[k]);
            std::cout << " " << ms << std::endl;
        };
        if (type == "a")
            resolver.resolve_a(name, [&](auto& ec, auto list) { print(ec, list); });
        else if (type == "aaaa")
            resolver.resolve_aaaa(name, [&](auto& ec, auto list) { print(ec, list); });
        else if (type == "mx")
            resolver.resolve_mx(name, [&](auto& ec, auto list) { print(ec, list); });
        else if (type == "ptr")
            resolver.resolve_ptr(name, [&](auto& ec, auto list) { print(ec, list); });
        else if (type == "txt")
            resolver.resolve_txt(name, [&](auto& ec, auto list) { print(ec, list); });
        else if (type == "host")
            resolver.resolve_host(name, [&](auto& ec, auto list) { print(ec, list); });
        else
            return 2;
        // Idle TCP connections keep timers armed; stop at the answer.
        io.restart();
        while (!done)
            io.run_one();
    }
    return 0;
}
