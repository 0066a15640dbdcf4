/*
 * Turns the bytes of one packet into a typed command and renders such a command as a log line.
 * decode reads the code byte, then the matching case pulls its fields off one packet_reader_t in
 * wire order; a packet that ends too early surfaces as the reader's exception, so a caller gets a
 * whole command or none. Strings and lists are copied out of the packet, while the two body
 * commands keep views into it. log_text visits the variant and leaves the body bytes to body_text.
 */
#include "filters/milter/packet.hpp"

#include "filters/milter/packet_reader.hpp"
#include "filters/milter/protocol.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"

namespace ks::milter::packet {

namespace {

// Copies the characters, because the reader's views point into the packet and a command's strings
// may outlive it.
std::string take(std::string_view v)
{
    return std::string(v);
}

// Takes C strings until the packet is used up, so this has to be the last read of a command. Two
// NULs in a row give an empty argument, and trailing bytes without a NUL throw instead of being
// dropped.
std::vector<std::string> read_arguments(packet_reader_t& in)
{
    std::vector<std::string> out;
    while (!in.empty())
        out.push_back(take(in.read_cstring()));
    return out;
}

// The space goes between items only: an empty list gives an empty string, "A" and "B" give "A B".
std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0)
            out += ' ';
        out += items[i];
    }
    return out;
}

}  // namespace

command_t decode(const char* data, std::size_t size)
{
    packet_reader_t in(data, size);
    const char code = static_cast<char>(in.read_u8());
    switch (code) {
    case command::abort:
        return abort_t{};
    case command::body: {
        // A view of the rest, then consumed, so the cursor ends at the end.
        const auto rest = in.rest();
        return body_t{in.read_bytes(rest.size())};
    }
    case command::connect: {
        connect_t c;
        c.host = take(in.read_cstring());
        c.family = static_cast<char>(in.read_u8());
        // For 'U' nothing more is read, since a packet that ends after its family byte would make
        // these reads throw.
        if (c.family != family::unknown) {
            const std::uint16_t port = in.read_u16();
            c.address = take(in.read_cstring());
            // A local socket has no port; the two bytes are there all the same.
            if (c.family != family::local)
                c.port = port;
        }
        return c;
    }
    case command::macro: {
        macro_t m;
        m.code = static_cast<char>(in.read_u8());
        while (!in.empty()) {
            // Name and value are read in separate statements, because as arguments of one call
            // their order would be unspecified. A name without a value throws in the second read.
            std::string name = take(in.read_cstring());
            std::string value = take(in.read_cstring());
            m.macros.emplace_back(std::move(name), std::move(value));
        }
        return m;
    }
    case command::end_of_body: {
        // The last piece of the body may travel with this command; with no bytes after the code
        // the view is empty.
        const auto rest = in.rest();
        return end_of_body_t{in.read_bytes(rest.size())};
    }
    case command::helo:
        return helo_t{take(in.read_cstring())};
    case command::header: {
        header_t h;
        h.name = take(in.read_cstring());
        h.value = take(in.read_cstring());
        return h;
    }
    case command::mail: {
        mail_t m;
        // The sender is required, the arguments are not: "M<>", NUL, "SIZE=10", NUL gives the
        // sender "<>" and one argument.
        m.sender = take(in.read_cstring());
        m.arguments = read_arguments(in);
        return m;
    }
    case command::end_of_headers:
        return end_of_headers_t{};
    case command::optneg: {
        optneg_t o;
        // The three numbers take twelve bytes after the code; a shorter packet throws.
        o.version = in.read_u32();
        o.actions = in.read_u32();
        o.protocol = in.read_u32();
        return o;
    }
    case command::quit:
        return quit_t{};
    case command::rcpt: {
        rcpt_t r;
        r.recipient = take(in.read_cstring());
        r.arguments = read_arguments(in);
        return r;
    }
    case command::data:
        return data_t{};
    case command::unknown:
        // Postfix sends the command line as a C string; a packet without it
        // is taken as an empty line rather than refused.
        return unknown_t{in.empty() ? std::string() : take(in.read_cstring())};
    default:
        throw cf_proto_exception_t(zx::EC_UNEXPECTED_MESSAGE,
                                   std::string("Unknown milter command with code '") + code + "'");
    }
}

std::string body_text(std::string_view body, bool trace_content)
{
    if (trace_content)
        return std::string(body);
    return "<" + std::to_string(body.size()) + " bytes>";
}

namespace {

// Has one overload for each alternative of command_t, so std::visit stops compiling when an
// alternative is added without its line here. The trace flag matters to the two body commands
// only.
struct log_visitor_t {
    bool trace;

    std::string operator()(const abort_t&) const { return "--> SMFIC_ABORT"; }
    std::string operator()(const body_t& b) const { return "--> SMFIC_BODY body=" + body_text(b.data, trace); }
    std::string operator()(const connect_t& c) const
    {
        return "--> SMFIC_CONNECT hostname=" + c.host + " family=" + std::string(1, c.family) +
               " address=" + (c.address.empty() ? std::string("<none>") : c.address) +
               " port=" + (c.port ? std::to_string(*c.port) : std::string("<none>"));
    }
    // Pairs keep packet order, as in "a=1 b=2"; the code the macros belong to is not part of the
    // line.
    std::string operator()(const macro_t& m) const
    {
        std::string out = "--> SMFIC_MACRO ";
        for (std::size_t i = 0; i < m.macros.size(); ++i) {
            if (i != 0)
                out += ' ';
            out += m.macros[i].first + "=" + m.macros[i].second;
        }
        return out;
    }
    std::string operator()(const end_of_body_t& e) const
    {
        // Without data the field is left out, so the line does not read "body=<0 bytes>".
        if (e.data.empty())
            return "--> SMFIC_BODYEOB";
        return "--> SMFIC_BODYEOB body=" + body_text(e.data, trace);
    }
    std::string operator()(const helo_t& h) const { return "--> SMFIC_HELO helo=" + h.name; }
    std::string operator()(const header_t& h) const { return "--> SMFIC_HEADER " + h.name + "=" + h.value; }
    std::string operator()(const mail_t& m) const
    {
        return "--> SMFIC_MAIL sender=" + m.sender + " " + joined(m.arguments);
    }
    std::string operator()(const end_of_headers_t&) const { return "--> SMFIC_EOH"; }
    std::string operator()(const optneg_t& o) const
    {
        return "--> SMFIC_OPTNEG version=" + std::to_string(o.version) + " actions=" + std::to_string(o.actions) +
               " protocol=" + std::to_string(o.protocol);
    }
    std::string operator()(const quit_t&) const { return "--> SMFIC_QUIT"; }
    std::string operator()(const rcpt_t& r) const
    {
        return "--> SMFIC_RCPT recipient=" + r.recipient + " " + joined(r.arguments);
    }
    std::string operator()(const data_t&) const { return "--> SMFIC_DATA"; }
    std::string operator()(const unknown_t& u) const { return "--> SMFIC_UNKNOWN command=" + u.command; }
};

}  // namespace

std::string log_text(const command_t& command, bool trace_content)
{
    return std::visit(log_visitor_t{trace_content}, command);
}

}  // namespace ks::milter::packet
