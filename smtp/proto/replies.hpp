// Typed replies of the outbound client: one class per command, so that the
// link hands each reply to the session operation that awaits it.
#pragma once

#include "smtp/proto/commands.hpp"
#include "smtp/proto/reply_parser.hpp"

#include <string>
#include <vector>

namespace ks::smtp::proto::reply {

class basic_reply_t {
public:
    virtual ~basic_reply_t() = default;
    // The wire form without the final line end; the views point into the reply.
    virtual pieces_t render() const = 0;
};

class multiline_reply_t : public basic_reply_t {
public:
    explicit multiline_reply_t(raw_reply_t&& raw) : code(raw.code), lines(std::move(raw.lines)) {}
    pieces_t render() const override;

    reply_code_t code;
    std::vector<std::string> lines;
};

struct greeting_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct ehlo_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct helo_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct xforward_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct starttls_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct auth_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct mail_from_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct rcpt_to_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct data_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct message_body_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};
struct quit_t : multiline_reply_t {
    using multiline_reply_t::multiline_reply_t;
};

}  // namespace ks::smtp::proto::reply
