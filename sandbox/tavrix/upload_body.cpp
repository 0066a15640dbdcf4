/*
 * Produces the multipart body of an upload piece by piece. The HTTP serializer calls the writer's
 * get repeatedly, and state_ leads it from the part header through the reader's data to the
 * closing delimiter. All pieces are built in the one buffer_, so a returned piece is valid only
 * until the next call.
 */
#include "sandbox/tavrix/upload_body.hpp"

#include <array>
#include <cerrno>
#include <random>

namespace zx::tavrix {

namespace {

constexpr std::size_t data_piece = 65536;
constexpr char boundary_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ=_";

// RFC 5987 attr-char.
const std::array<bool, 256>& attr_chars()
{
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        for (int c = 'A'; c <= 'Z'; ++c)
            t[c] = true;
        for (int c = 'a'; c <= 'z'; ++c)
            t[c] = true;
        for (int c = '0'; c <= '9'; ++c)
            t[c] = true;
        for (unsigned char c : std::string("!#$&+-.^_`|~"))
            t[c] = true;
        return t;
    }();
    return table;
}

// Completes the word "filename" that upload_part_header ends with. "a.txt" gives "=a.txt", while
// "a b.txt" gives "*=UTF-8''a%20b.txt". Encoding also covers quotes, CR and LF, so a name cannot
// end its header line early.
std::string file_name_parameter(const std::string& name)
{
    const auto& plain = attr_chars();
    bool all_plain = true;
    for (unsigned char c : name)
        all_plain = all_plain && plain[c];
    if (all_plain)
        return "=" + name;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "*=UTF-8''";
    for (unsigned char c : name) {
        if (plain[c]) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

}  // namespace

std::string make_boundary()
{
    // Boundaries need only be unlikely inside the sample, not secret.
    static std::random_device device;
    static std::minstd_rand engine([] {
        // The divisor is the engine's modulus, which keeps the seed within its range of states.
        auto seed = device() % 2147483647u;
        return seed == 0 ? 1u : seed;
    }());
    // Both bounds are inclusive and match the alphabet's 64 characters, leaving out the
    // terminating NUL.
    std::uniform_int_distribution<int> pick(0, 63);
    std::string boundary = "=-";
    for (int i = 0; i < 30; ++i)
        boundary += boundary_alphabet[pick(engine)];
    return boundary;
}

std::string upload_content_type(const std::string& boundary)
{
    // The quotes are required because the boundary contains '=', which a bare parameter value may
    // not.
    return "multipart/form-data; boundary=\"" + boundary + "\"";
}

std::string upload_part_header(const std::string& boundary, const std::string& file_name)
{
    return "\r\n--" + boundary +
           "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: form-data; name=file; filename" +
           file_name_parameter(file_name) + "\r\n\r\n";
}

boost::optional<std::pair<sample_upload_body_t::writer::const_buffers_type, bool>>
sample_upload_body_t::writer::get(boost::beast::error_code& ec)
{
    ec = {};
    switch (state_) {
    case state_t::part_header: {
        const std::string header = upload_part_header(body_.boundary, body_.file_name);
        buffer_.assign(header.begin(), header.end());
        state_ = state_t::data;
        return std::make_pair(boost::asio::const_buffer(buffer_.data(), buffer_.size()), true);
    }
    case state_t::data: {
        // Back to full size, as the part header left the buffer at its own length.
        buffer_.resize(data_piece);
        std::size_t n = 0;
        try {
            n = body_.reader ? body_.reader->read(buffer_.data(), buffer_.size()) : 0;
        } catch (const std::exception&) {
            // The serializer expects failures as error codes, so the exception ends here and its
            // text is dropped.
            ec = boost::beast::error_code(EINVAL, boost::system::system_category());
            return boost::none;
        }
        // A short read simply makes a shorter piece; the min keeps a reader's excessive count from
        // reaching past the buffer.
        if (n > 0)
            return std::make_pair(boost::asio::const_buffer(buffer_.data(), std::min(n, buffer_.size())), true);
        // At the end, or without a reader, the closing delimiter goes out in this same call, so no
        // empty piece is returned.
        state_ = state_t::closing;
        [[fallthrough]];
    }
    case state_t::closing: {
        const std::string closing = "\r\n--" + body_.boundary + "--\r\n";
        buffer_.assign(closing.begin(), closing.end());
        state_ = state_t::done;
        // False tells the serializer that this is the last piece.
        return std::make_pair(boost::asio::const_buffer(buffer_.data(), buffer_.size()), false);
    }
    case state_t::done:
        break;
    }
    return boost::none;
}

}  // namespace zx::tavrix
