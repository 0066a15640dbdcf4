// The commands of the outbound SMTP client. Each renders its own wire text as
// a list of views into itself or static text; the sender writes them as one
// gather write and adds the line end. Nothing here masks secrets: the
// session's trace does that.
#pragma once

#include "smtp/connect.hpp"
#include "smtp/proto/extensions.hpp"

#include "foundation/basic_reader.hpp"

#include <boost/utility/string_view.hpp>

#include <array>
#include <bitset>
#include <list>
#include <memory>
#include <string>

namespace ks::util {
class raw_buffer_reader_t;
}

namespace ks::smtp::proto {

struct pieces_t {
    std::list<boost::string_view> pieces;
    // The command has no further text after these pieces.
    bool complete = true;
};

}  // namespace ks::smtp::proto

namespace ks::smtp::proto::cmd {

class basic_cmd_t {
public:
    explicit basic_cmd_t(boost::string_view name) : name(name) {}
    basic_cmd_t(const basic_cmd_t&) = delete;
    basic_cmd_t& operator=(const basic_cmd_t&) = delete;
    virtual ~basic_cmd_t() = default;
    // Called until it returns complete, and never again after that; the views
    // stay valid until the next call or the command's destruction.
    virtual pieces_t next_pieces() = 0;

    boost::string_view name;
};

class simple_cmd_t : public basic_cmd_t {
public:
    using basic_cmd_t::basic_cmd_t;
    pieces_t next_pieces() override { return {{name}, true}; }
};

class simple_arg_cmd_t : public basic_cmd_t {
public:
    simple_arg_cmd_t(boost::string_view name, boost::string_view separator, boost::string_view argument)
        : basic_cmd_t(name), separator(separator), argument(argument)
    {}
    pieces_t next_pieces() override { return {{name, separator, argument}, true}; }

    boost::string_view separator;
    boost::string_view argument;
};

// The argument views must outlive the command: the session keeps the strings.
struct ehlo_t : simple_arg_cmd_t {
    explicit ehlo_t(boost::string_view host) : simple_arg_cmd_t("EHLO", " ", host) {}
};
struct helo_t : simple_arg_cmd_t {
    explicit helo_t(boost::string_view host) : simple_arg_cmd_t("HELO", " ", host) {}
};
struct mail_from_t : simple_arg_cmd_t {
    explicit mail_from_t(boost::string_view path) : simple_arg_cmd_t("MAIL FROM", ":", path) {}
};
struct rcpt_to_t : simple_arg_cmd_t {
    explicit rcpt_to_t(boost::string_view path) : simple_arg_cmd_t("RCPT TO", ":", path) {}
};
struct starttls_t : simple_cmd_t {
    starttls_t() : simple_cmd_t("STARTTLS") {}
};
struct data_t : simple_cmd_t {
    data_t() : simple_cmd_t("DATA") {}
};
struct quit_t : simple_cmd_t {
    quit_t() : simple_cmd_t("QUIT") {}
};

// Passes the upstream client's facts on: every attribute the server
// announced, in bit order, absent facts as "[UNAVAILABLE]".
class xforward_t : public basic_cmd_t {
public:
    xforward_t(std::bitset<ext::xforward_t::attr_count> attrs, const connect_t& facts);
    pieces_t next_pieces() override;

    std::bitset<ext::xforward_t::attr_count> attrs;
    connect_t facts;
    std::string address_text;
    std::string port_text;
    // xtext forms of NAME, PROTO, HELO and IDENT.
    std::array<std::string, 4> xtext;
};

// The message, dot-stuffed, ended by the dot line (the sender adds its CR
// LF). Bytes that lie in memory already (a mapped message file) are sent
// from where they lie, in large steps; any other reader is copied chunk by
// chunk through two fixed buffers.
class message_body_t : public basic_cmd_t {
public:
    // Takes the reader and reads the first chunk at once. A reader that
    // throws fails the rendering step that reads.
    explicit message_body_t(std::unique_ptr<ks::util::basic_reader_t<char>> reader);
    // Hands both chunk buffers back for the next message.
    ~message_body_t() override;
    pieces_t next_pieces() override;

    std::unique_ptr<ks::util::basic_reader_t<char>> reader;
    // The same reader when its bytes can be sent in place; else null.
    ks::util::raw_buffer_reader_t* in_place = nullptr;
    std::unique_ptr<char[]> spare;  // the chunk to render next
    std::unique_ptr<char[]> data;   // the chunk the last pieces point into
    std::size_t filled = 0;         // bytes in spare
    bool at_line_start = true;
    bool empty = false;           // the message has no bytes at all
    bool ends_with_crlf = false;  // what was rendered so far ends with CR LF
    char last_byte = '\0';

private:
    // Appends the pieces of bytes to out and returns how many bytes they
    // cover: all of them, or fewer when max_dots dots have been stuffed (the
    // rest then begins with the next dot to stuff).
    std::size_t render(boost::string_view bytes, std::list<boost::string_view>& out, std::size_t max_dots);
    boost::string_view end_marker() const noexcept;
};

// AUTH PLAIN with the credentials as initial response (RFC 4954, RFC 4616):
// one round trip.
class auth_t : public basic_cmd_t {
public:
    auth_t(const std::string& user, const std::string& password);
    ~auth_t() override;
    pieces_t next_pieces() override { return {{name, " PLAIN ", response}, true}; }

    // Base64 of NUL user NUL password, without line breaks.
    std::string response;
};

// RFC 3461 xtext: "!" to "~" except "+" and "=" as they are, all else "+XX".
std::string to_xtext(boost::string_view text);

}  // namespace ks::smtp::proto::cmd
