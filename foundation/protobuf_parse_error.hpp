// The error for a received protobuf message that does not parse or lacks a
// required field; its text is the message's full type name and the reason.
#pragma once

#include <stdexcept>
#include <string>

namespace ks::util {

class protobuf_parse_error_t : public std::runtime_error {
public:
    explicit protobuf_parse_error_t(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace ks::util
