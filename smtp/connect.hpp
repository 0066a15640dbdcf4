// What is known about the client side of one SMTP message: the connection's
// own facts (set at accept and by HELO/EHLO) or, for one transaction, the
// facts an upstream MTA reported with XFORWARD.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ks::smtp {

// Every fact is optional: absent means unknown.
struct connect_t {
    std::optional<std::string> name;                  // client host name (XFORWARD NAME only)
    std::optional<boost::asio::ip::address> address;  // IPv4, or IPv6 with its scope id
    std::optional<std::uint16_t> port;
    std::optional<std::string> proto;  // "SMTP" at accept; XFORWARD PROTO
    std::optional<std::string> helo;   // HELO/EHLO argument; XFORWARD HELO
    std::optional<std::string> ident;  // XFORWARD IDENT only
    // The facts came from XFORWARD; only such facts are passed on to the
    // next hop with the client's own XFORWARD.
    bool xforwarded = false;

    friend bool operator==(const connect_t&, const connect_t&) = default;
};

}  // namespace ks::smtp
