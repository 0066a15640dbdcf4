// Byte values, action bits and limits of the mail filter protocol, shared by
// the packet codec, the wire layer and the session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ks::milter {

// Commands, MTA to filter.
namespace command {
inline constexpr char abort = 'A';
inline constexpr char body = 'B';
inline constexpr char connect = 'C';
inline constexpr char macro = 'D';
inline constexpr char end_of_body = 'E';
inline constexpr char helo = 'H';
inline constexpr char header = 'L';
inline constexpr char mail = 'M';
inline constexpr char end_of_headers = 'N';
inline constexpr char optneg = 'O';
inline constexpr char quit = 'Q';
inline constexpr char rcpt = 'R';
inline constexpr char data = 'T';
// An SMTP command the MTA did not recognise. Postfix sends it whenever the
// filter has not negotiated it away and expects a reply to each.
inline constexpr char unknown = 'U';
}  // namespace command

// Replies, filter to MTA.
namespace reply {
inline constexpr char add_recipient = '+';
inline constexpr char delete_recipient = '-';
inline constexpr char accept = 'a';
inline constexpr char replace_body = 'b';
inline constexpr char continue_ = 'c';
inline constexpr char discard = 'd';
inline constexpr char add_header = 'h';
inline constexpr char insert_header = 'i';
inline constexpr char change_header = 'm';
inline constexpr char reject = 'r';
inline constexpr char tempfail = 't';
inline constexpr char replycode = 'y';
inline constexpr char optneg = 'O';
}  // namespace reply

// Modification actions offered in option negotiation.
namespace action_bit {
inline constexpr std::uint32_t add_headers = 0x01;  // add and insert header fields
inline constexpr std::uint32_t change_body = 0x02;
inline constexpr std::uint32_t add_recipients = 0x04;
inline constexpr std::uint32_t delete_recipients = 0x08;
inline constexpr std::uint32_t change_headers = 0x10;
// The actions the session can use; the MTA's offer is masked with it.
inline constexpr std::uint32_t known = 0x1F;
}  // namespace action_bit

// Families of the CONNECT packet.
namespace family {
inline constexpr char unknown = 'U';
inline constexpr char local = 'L';
}  // namespace family

namespace limits {
// Largest body piece of one SMFIR_REPLBODY packet. Postfix refuses reply
// packets above twice this size (and drops the filter for them), so a
// replaced body goes out in pieces of this size, as body chunks come in.
inline constexpr std::size_t body_chunk = 65535;
// What one connection may make the session hold; a peer going beyond is
// broken or hostile and is dropped. Far above what an MTA sends: Postfix
// allows 1000 recipients and 10 MB messages.
inline constexpr std::size_t max_recipients = 65536;
inline constexpr std::size_t max_header_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_macros = 4096;  // names in one stage's map
// Largest packet taken from the MTA. Postfix's packets stay below 128 KiB
// (body chunks of 64 KiB, which it splits itself; macros and header fields
// are smaller). 1 MiB leaves room for an MTA with larger chunks, while one
// connection can no longer make the session hold the 64 MiB a frame length
// allows; a larger announced length ends the connection at once.
inline constexpr std::uint32_t max_packet_size = 1024 * 1024;
// Reply bytes waiting unsent above which the session takes no further
// packet until the MTA has read them: an MTA that sends commands and never
// reads makes the session wait, not grow. A replaced body queued at end of
// body may pass it; nothing is read after that until it is sent.
inline constexpr std::size_t max_queued_replies = 1024 * 1024;
// Time from connecting to the first packet, and from the first byte of a
// packet to its last. The MTA negotiates as soon as it connects and writes
// whole packets; Postfix gives up on a filter after 30 s (connect, commands)
// or 300 s (content), so it always ends a stalled exchange first.
inline constexpr std::chrono::seconds packet_time_limit{360};
// Time between packets. While the MTA receives a message body from its
// client it sends the filter nothing, and it bounds only each read of that
// transfer (Postfix: 300 s), so a slow client keeps a healthy connection
// quiet for long; two hours lets such mail through and still ends a
// connection the MTA has abandoned.
inline constexpr std::chrono::hours idle_time_limit{2};
}  // namespace limits

}  // namespace ks::milter
