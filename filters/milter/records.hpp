// What the milter session collects of a connection and a message and hands
// its driver stage by stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks::milter {

struct connect_info_t {
    std::string host;                   // the client's host name
    char family = 0;                    // the CONNECT packet's family character
    std::optional<std::uint16_t> port;  // absent when the packet has none
    std::string address;
};

// Addresses without their angle brackets.
struct mail_from_t {
    std::string sender;
    std::vector<std::string> arguments;  // ESMTP parameters
};

struct recipient_t {
    std::string address;
    std::vector<std::string> arguments;
};

struct header_t {
    std::string name;
    std::string value;
};

// A received MACRO packet's pairs are in packet order; the session's stored
// maps are sorted by name (byte-wise) and hold each name once.
using macro_map_t = std::vector<std::pair<std::string, std::string>>;

}  // namespace ks::milter
