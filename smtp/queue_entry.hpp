// The SMTP side of a message in its mail queue record: connection facts, sender and recipients
// turned into the queue's records and back. XFORWARD's name and ident have no place there.
#pragma once

#include "smtp/connect.hpp"
#include "smtp/envelope.hpp"

#include "mail_quarantine_entry.pb.h"

#include <string>
#include <vector>

namespace ks::smtp {

// A fresh record for the save step; message_size, due time and attempts are left to the store.
mq::Entry to_entry(const std::string& session_id, const connect_t& connect, const envelope_t& envelope);
// Throws boost::system::system_error when the stored address is neither IPv6 nor IPv4.
connect_t to_connect(const mq::SmtpConnect& connect);
envelope_t to_envelope(const mq::Entry& entry);
mq::SmtpSender to_sender(const mail_t& mail);
std::vector<mq::SmtpRecipient> to_recipients(const std::vector<rcpt_t>& recipients);

}  // namespace ks::smtp
