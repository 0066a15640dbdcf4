/*
 * Converts the client facts and envelope of a mail transaction to mq messages and back. to_entry
 * builds a whole entry with the help of to_sender and to_recipients and stamps it with the current
 * time; to_connect and to_envelope read the parts back. An absent fact stays an unset field one
 * way and an empty optional the other, so it remains distinct from an empty value.
 */
#include "smtp/queue_entry.hpp"

#include "foundation/session_id.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

namespace ks::smtp {

mq::SmtpSender to_sender(const mail_t& mail)
{
    mq::SmtpSender out;
    out.set_sender(mail.sender);  // also the empty null sender: the field is required
    for (const auto& p : mail.esmtp)
        out.add_esmtp(p);
    return out;
}

std::vector<mq::SmtpRecipient> to_recipients(const std::vector<rcpt_t>& recipients)
{
    std::vector<mq::SmtpRecipient> out;
    out.reserve(recipients.size());
    for (const auto& r : recipients) {
        mq::SmtpRecipient& rec = out.emplace_back();
        rec.set_recipient(r.recipient);
        for (const auto& p : r.esmtp)
            rec.add_esmtp(p);
    }
    return out;
}

mq::Entry to_entry(const std::string& session_id, const connect_t& connect, const envelope_t& envelope)
{
    mq::Entry entry;
    entry.set_session_id(session_id);
    entry.set_received_ts(static_cast<std::uint64_t>(ks::util::now_seconds()));
    // Asking for the mutable part marks it as present, even when none of the facts below is known.
    mq::SmtpConnect* facts = entry.mutable_smtp_connect();
    if (connect.helo)
        facts->set_helo(*connect.helo);
    if (connect.address) {
        // Asio's text form: dotted quad, or IPv6 with "%scope" when scoped; never an "IPV6:" prefix.
        boost::system::error_code ec;
        std::string text =
            connect.address->is_v6() ? connect.address->to_v6().to_string(ec) : connect.address->to_v4().to_string(ec);
        if (ec)
            throw boost::system::system_error(ec);
        facts->set_address(text);
    }
    if (connect.port)
        facts->set_port(*connect.port);
    if (connect.proto)
        facts->set_proto(*connect.proto);
    *entry.mutable_smtp_sender() = to_sender(envelope.mail);
    // The loop keeps the returned vector alive until it ends, so its elements can be moved from.
    for (auto& r : to_recipients(envelope.recipients))
        *entry.add_smtp_recipient() = std::move(r);
    return entry;
}

connect_t to_connect(const mq::SmtpConnect& connect)
{
    connect_t out;
    if (connect.has_helo())
        out.helo = connect.helo();
    if (connect.has_proto())
        out.proto = connect.proto();
    if (connect.has_address()) {
        boost::system::error_code ec;
        // The stored text does not say which family it is, so IPv6 is tried first; a dotted quad
        // fails there and is parsed as IPv4. Text that is neither throws the error of the second
        // attempt.
        auto v6 = boost::asio::ip::make_address_v6(connect.address(), ec);
        if (!ec) {
            out.address = boost::asio::ip::address(v6);
        } else {
            auto v4 = boost::asio::ip::make_address_v4(connect.address(), ec);
            if (ec)
                throw boost::system::system_error(ec);
            out.address = boost::asio::ip::address(v4);
        }
    }
    // Keeps the low 16 bits: 65561 would come out as 25.
    if (connect.has_port())
        out.port = static_cast<std::uint16_t>(connect.port() & 0xffff);
    return out;
}

envelope_t to_envelope(const mq::Entry& entry)
{
    envelope_t out;
    // An entry without a sender part leaves out.mail as constructed and is not an error. The null
    // sender is different: to_sender stores it as a field that is set but empty.
    if (entry.has_smtp_sender()) {
        out.mail.sender = entry.smtp_sender().sender();
        out.mail.esmtp.assign(entry.smtp_sender().esmtp().begin(), entry.smtp_sender().esmtp().end());
    }
    for (const auto& r : entry.smtp_recipient())
        out.recipients.push_back(rcpt_t{r.recipient(), {r.esmtp().begin(), r.esmtp().end()}});
    return out;
}

}  // namespace ks::smtp
