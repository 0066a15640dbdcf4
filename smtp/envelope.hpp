// The mail transaction of one SMTP message: the sender and the recipients,
// each with the ESMTP parameter tokens that came with it.
#pragma once

#include <string>
#include <vector>

namespace ks::smtp {

// Parameters are whole tokens such as "BODY=8BITMIME", verbatim and in order.
using esmtp_params_t = std::vector<std::string>;

struct mail_t {
    std::string sender;  // brackets and quoting removed; empty for the null sender
    esmtp_params_t esmtp;

    friend bool operator==(const mail_t&, const mail_t&) = default;
};

struct rcpt_t {
    std::string recipient;  // brackets and quoting removed
    esmtp_params_t esmtp;

    friend bool operator==(const rcpt_t&, const rcpt_t&) = default;
};

struct envelope_t {
    mail_t mail;
    std::vector<rcpt_t> recipients;  // in the order of their RCPT commands; repeats allowed

    friend bool operator==(const envelope_t&, const envelope_t&) = default;
};

}  // namespace ks::smtp
