// Decoding of one received milter packet into a typed command, and the text
// of its packet-log line. No I/O: the framed link splits the stream, this
// turns each frame into a command or refuses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ks::milter::packet {

struct abort_t {};
// Body bytes are views into the frame, valid while the frame is.
struct body_t {
    std::string_view data;
};
struct connect_t {
    std::string host;
    char family = 0;
    std::optional<std::uint16_t> port;  // absent for 'U' and 'L'
    std::string address;                // empty for 'U'
};
struct macro_t {
    char code = 0;
    std::vector<std::pair<std::string, std::string>> macros;  // packet order, duplicates kept
};
struct end_of_body_t {
    std::string_view data;
};
struct helo_t {
    std::string name;
};
struct header_t {
    std::string name;
    std::string value;
};
struct mail_t {
    std::string sender;  // as sent, angle brackets included
    std::vector<std::string> arguments;
};
struct end_of_headers_t {};
struct optneg_t {
    std::uint32_t version = 0;
    std::uint32_t actions = 0;
    std::uint32_t protocol = 0;
};
struct quit_t {};
struct rcpt_t {
    std::string recipient;
    std::vector<std::string> arguments;
};
struct data_t {};
// 'U': the SMTP command line the MTA did not recognise.
struct unknown_t {
    std::string command;
};

using command_t = std::variant<abort_t, body_t, connect_t, macro_t, end_of_body_t, helo_t, header_t, mail_t,
                               end_of_headers_t, optneg_t, quit_t, rcpt_t, data_t, unknown_t>;

// The command of one packet (size >= 1). Throws cf_proto_exception_t
// (EC_UNEXPECTED_MESSAGE) "Unknown milter command with code 'X'" for a byte
// outside the command table, and the reader's std::runtime_error for a
// packet that ends early. Bytes after the last field are ignored.
command_t decode(const char* data, std::size_t size);

// "--> SMFIC_..." as the packet log writes it; body bytes raw when
// trace_content is set, else "<n bytes>".
std::string log_text(const command_t& command, bool trace_content);

// The body as the packet log writes it.
std::string body_text(std::string_view body, bool trace_content);

}  // namespace ks::milter::packet
