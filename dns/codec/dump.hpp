// Text dump of a DNS message or record for diagnostics: indented, labelled
// lines, names for numeric codes, hex dumps for byte strings.
#pragma once

#include <ostream>
#include <string>

#include "dns/codec/message.hpp"

namespace zx::dns {

std::ostream& print_message(std::ostream& out, const message_t& message, const std::string& prefix);
std::ostream& print_rrecord(std::ostream& out, const rrecord_t& record, const std::string& prefix);
std::ostream& print_hex(std::ostream& out, const bytes_t& bytes, const std::string& prefix);

std::ostream& print_number(std::ostream& out, std::uint64_t value);
std::ostream& print_rtype(std::ostream& out, rtype_t type);
std::ostream& print_rclass(std::ostream& out, rclass_t rclass);
std::ostream& print_ocode(std::ostream& out, edns::ocode_t code);
std::ostream& print_algorithm(std::ostream& out, std::uint8_t algorithm);

std::ostream& operator<<(std::ostream& out, const message_t& message);
std::ostream& operator<<(std::ostream& out, const rrecord_t& record);

}  // namespace zx::dns
