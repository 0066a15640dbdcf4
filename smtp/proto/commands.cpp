#include "smtp/proto/commands.hpp"

#include "smtp/client/client_limits.hpp"

#include "foundation/buffer_reader.hpp"
#include "foundation/line_scan.hpp"

#include <mimetic/codec/base64.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace ks::smtp::proto::cmd {

namespace {

constexpr boost::string_view unavailable = "[UNAVAILABLE]";
constexpr boost::string_view attr_prefixes[ext::xforward_t::attr_count] = {
    "NAME=", "ADDR=", "PORT=", "PROTO=", "HELO=", "IDENT=", "SOURCE="};

}  // namespace

std::string to_xtext(boost::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= '!' && b <= '~' && b != '+' && b != '=') {
            out += c;
        } else {
            out += '+';
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    return out;
}

xforward_t::xforward_t(std::bitset<ext::xforward_t::attr_count> attrs, const connect_t& facts)
    : basic_cmd_t("XFORWARD"), attrs(attrs), facts(facts)
{}

pieces_t xforward_t::next_pieces()
{
    using ext_t = ext::xforward_t;
    pieces_t result{{name}, true};
    auto text_value = [this](std::size_t slot, const std::optional<std::string>& fact) -> boost::string_view {
        if (!fact)
            return unavailable;
        xtext[slot] = to_xtext(*fact);
        return xtext[slot];
    };
    for (std::size_t bit = 0; bit < ext_t::attr_count; ++bit) {
        if (!attrs.test(bit))
            continue;
        boost::string_view value = unavailable;
        switch (bit) {
        case ext_t::NAME:
            value = text_value(0, facts.name);
            break;
        case ext_t::ADDR:
            if (facts.address) {
                address_text =
                    facts.address->is_v4() ? facts.address->to_string() : "IPV6:" + facts.address->to_string();
                value = address_text;
            }
            break;
        case ext_t::PORT:
            if (facts.port) {
                port_text = std::to_string(*facts.port);
                value = port_text;
            }
            break;
        case ext_t::PROTO:
            value = text_value(1, facts.proto);
            break;
        case ext_t::HELO:
            value = text_value(2, facts.helo);
            break;
        case ext_t::IDENT:
            value = text_value(3, facts.ident);
            break;
        default:  // SOURCE: not known here
            break;
        }
        result.pieces.emplace_back(" ");
        result.pieces.push_back(attr_prefixes[bit]);
        result.pieces.push_back(value);
    }
    return result;
}

namespace {

// Two chunk buffers go with every message sent. A few are kept for the next
// messages: the allocator would otherwise tidy its whole free list each time
// a block this large is freed.
class chunk_pool_t {
public:
    std::unique_ptr<char[]> take()
    {
        if (free_.empty())
            return std::make_unique_for_overwrite<char[]>(client::body_chunk_size);
        auto chunk = std::move(free_.back());
        free_.pop_back();
        return chunk;
    }
    void give(std::unique_ptr<char[]> chunk)
    {
        if (chunk && free_.size() < kept)
            free_.push_back(std::move(chunk));
    }

private:
    static constexpr std::size_t kept = 32;
    std::vector<std::unique_ptr<char[]>> free_;
};

chunk_pool_t& chunk_pool()
{
    thread_local chunk_pool_t pool;
    return pool;
}

}  // namespace

message_body_t::message_body_t(std::unique_ptr<ks::util::basic_reader_t<char>> reader)
    : basic_cmd_t(""), reader(std::move(reader))
{
    in_place = dynamic_cast<ks::util::raw_buffer_reader_t*>(this->reader.get());
    if (in_place) {
        empty = in_place->unread().empty();
        return;
    }
    spare = chunk_pool().take();
    data = chunk_pool().take();
    filled = this->reader->read(spare.get(), client::body_chunk_size);
    empty = filled == 0;
}

message_body_t::~message_body_t()
{
    chunk_pool().give(std::move(spare));
    chunk_pool().give(std::move(data));
}

std::size_t message_body_t::render(boost::string_view bytes, std::list<boost::string_view>& out, std::size_t max_dots)
{
    std::size_t dots = 0;
    if (at_line_start && bytes.front() == '.') {
        out.emplace_back(".");
        ++dots;
    }
    // A dot at the start was handled above; the others follow an LF.
    std::size_t from = 0;
    std::size_t end = bytes.size();
    for (std::size_t at = 0;;) {
        const char* lf = ks::util::find_dot_line(bytes.data() + at, bytes.size() - at);
        if (lf == nullptr)
            break;
        at = static_cast<std::size_t>(lf - bytes.data()) + 1;
        if (dots == max_dots) {
            end = at;  // the next step starts with this dot, at a line start
            break;
        }
        out.push_back(bytes.substr(from, at - from));
        out.emplace_back(".");
        ++dots;
        from = at;  // the dot itself goes out with the next piece
    }
    bytes = bytes.substr(0, end);
    out.push_back(bytes.substr(from));
    at_line_start = bytes.back() == '\n';
    ends_with_crlf =
        bytes.size() >= 2 ? bytes.substr(bytes.size() - 2) == "\r\n" : bytes.front() == '\n' && last_byte == '\r';
    last_byte = bytes.back();
    return end;
}

pieces_t message_body_t::next_pieces()
{
    pieces_t result{{}, false};
    if (in_place) {
        const auto rest = in_place->unread();
        if (!rest.empty())
            in_place->skip(render(boost::string_view(rest.data(), std::min(rest.size(), client::in_place_body_step)),
                                  result.pieces, client::in_place_max_dots));
        if (in_place->unread().empty()) {
            result.pieces.emplace_back(end_marker());
            result.complete = true;
        }
        return result;
    }
    // The pieces of the previous step have been written: its buffer is free.
    std::swap(spare, data);
    if (filled == 0) {
        result.pieces.emplace_back(end_marker());
        result.complete = true;
        return result;
    }
    render(boost::string_view(data.get(), filled), result.pieces, static_cast<std::size_t>(-1));
    filled = reader->read(spare.get(), client::body_chunk_size);
    if (filled == 0) {
        result.pieces.emplace_back(end_marker());
        result.complete = true;
    }
    return result;
}

boost::string_view message_body_t::end_marker() const noexcept
{
    // A message that ends its last line (every message received over SMTP
    // does) needs only the dot line: it reaches the next hop byte for byte.
    // Otherwise the last line is ended first; a bare LF does not end it, as
    // the end of data is CR LF "." CR LF.
    return ends_with_crlf || empty ? boost::string_view(".") : boost::string_view("\r\n.");
}

auth_t::auth_t(const std::string& user, const std::string& password) : basic_cmd_t("AUTH")
{
    std::string plain;
    plain.reserve(user.size() + password.size() + 2);
    plain += '\0';
    plain += user;
    plain += '\0';
    plain += password;
    mimetic::Base64::Encoder encoder(0);  // 0: no line breaks
    encoder.process(plain.begin(), plain.end(), std::back_inserter(response));
    OPENSSL_cleanse(plain.data(), plain.size());
}

auth_t::~auth_t()
{
    OPENSSL_cleanse(response.data(), response.size());
}

}  // namespace ks::smtp::proto::cmd
