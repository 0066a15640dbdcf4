// Limits and time limits of the inbound SMTP session, declared once.
#pragma once

#include <chrono>
#include <cstddef>

namespace ks::smtp::server {

// RFC 5321 4.5.3.1.4 allows 512 octets for a command line; upstream MTAs
// write longer XFORWARD lines and long addresses, so the bound is generous.
// A longer line is skipped without being stored and refused.
inline constexpr std::size_t default_max_line_length = 4096;

// RFC 5321 4.5.3.1.8 requires at least 100; the recipients beyond it are
// refused with a 452 reply, which clients retry in a later transaction.
inline constexpr std::size_t default_max_recipients = 1000;

// RFC 5321 4.5.3.2: the server waits 5 minutes for a command and 3 minutes
// for each block of the DATA body; 10 minutes for the dot line covers the
// wait for the DATA answer, which the pipeline gives once the message is stored.
// The command limit is a deadline for the whole line, counted from the end
// of the previous one: bytes that do not complete a line do not renew it,
// so a client sending a byte every few seconds cannot hold a session.
inline constexpr std::chrono::seconds default_command_timeout{300};
inline constexpr std::chrono::seconds default_data_block_timeout{180};
inline constexpr std::chrono::seconds default_answer_timeout{600};

// Slowest DATA transfer the session waits for, in bytes per second. Each
// read moves the body's deadline on by its size at this rate, at most to
// the block limit from now; a client that sends less runs out of time
// however often it sends. Postfix's smtpd uses the same default rate.
inline constexpr std::size_t min_data_rate = 500;

// Sessions open at once from one client address; one more is answered
// "421" and closed. Postfix's smtpd allows 50 per client, but the clients
// here are upstream MTAs relaying for many senders, and one Postfix runs up
// to 100 delivery processes by default, all of which may connect here.
// Clients on a UNIX-domain socket are not counted.
inline constexpr std::size_t max_sessions_per_client = 100;

// A session is answered "421" and closed after this many commands refused
// with a 5xx reply (unknown verbs, bad syntax, commands out of order), and
// when one more command arrives after this many that move no message (NOOP,
// RSET, HELO, EHLO, unknown verbs): a client probing or idling on purpose is
// not served for ever. Both counts start again with each message received.
// Postfix's smtpd uses the same two numbers for its hard error and junk
// command limits. A 4xx reply (too many recipients) is flow control, not an
// error of the client.
inline constexpr std::size_t default_max_errors = 20;
inline constexpr std::size_t default_max_junk_commands = 100;

// Replies waiting in the write queue before the session stops reading:
// keeps a pipelining client that never reads its replies from growing it.
inline constexpr std::size_t default_max_queued_replies = 100;

}  // namespace ks::smtp::server
