/*
 * Takes a request body piece by piece into the message buffer. init_compression may set up a
 * decompressor from the header, append stores each piece raw or decompressed through push, finish
 * ends the stream, and take_message hands over the result. That order matters, because append
 * picks its path by whether a decompressor exists. Exceptions from decompression and from finish
 * become error codes.
 */
#include "filters/rspamd/http_body.hpp"

#include "foundation/ascii.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <vector>

namespace ks::rspamd {

void http_body_t::value_type::log_error(const std::string& text) const
{
    if (zx::util::get_log_level() <= zx::util::log_level_t::error)
        zx::util::log(zx::util::log_level_t::error, "Rspamd client " + (id_ ? *id_ : std::string()) + ": " + text);
}

void http_body_t::value_type::init_compression(const std::string& value, boost::system::error_code& ec)
{
    if (ks::util::iequals(value, "zstd")) {
        decompressor_ = ks::util::make_zstd_decompressor();
        return;
    }
    // An unknown or empty value refuses the request, so a body in another coding is not stored as
    // if it were plain.
    log_error("Invalid compression method: \"" + value + "\" instead of \"zstd\"");
    ec = boost::beast::http::error::bad_value;
}

void http_body_t::value_type::push(const char* data, std::size_t size, boost::system::error_code& ec)
{
    // Subtracting from the limit avoids overflow in a sum: with a limit of 100 and 90 bytes held,
    // 10 more pass and 11 fail. Decompressed bytes are what counts here.
    if (size > max_size_ - std::min(max_size_, message_.size())) {
        ec = boost::beast::http::error::body_limit;
        return;
    }
    message_.append(data, size, ec);
}

void http_body_t::value_type::append(const char* data, std::size_t size, boost::system::error_code& ec)
{
    if (!decompressor_) {
        push(data, size, ec);
        return;
    }
    try {
        std::vector<char> scratch(limits::decompress_chunk);
        while (size > 0) {
            const auto [consumed, produced] = decompressor_->decompress(data, size, scratch.data(), scratch.size());
            push(scratch.data(), produced, ec);
            if (ec)
                return;
            const std::size_t used = std::min(consumed, size);
            data += used;
            size -= used;
            // A step that neither consumes nor produces would repeat forever, so it ends as an
            // error in the handler below.
            if (used == 0 && produced == 0)
                throw std::runtime_error("Decompression error:stalled");
        }
    } catch (const std::exception& e) {
        log_error(std::string("Error while message processing: ") + e.what());
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_message);
    }
}

void http_body_t::value_type::finish(boost::system::error_code& ec)
{
    try {
        if (decompressor_)
            decompressor_->finish();
        message_.shrink_to_fit();
    } catch (const std::exception& e) {
        // The whole body has come: fail the read now with the text kept, so
        // the session answers instead of waiting for bytes that cannot help.
        finish_error_ = cf_exception_text(e);
        log_error(finish_error_);
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_message);
    }
}

ks::memory::const_buffer_t http_body_t::value_type::take_message()
{
    ks::memory::const_buffer_t taken(std::move(message_));
    // Leaves a fresh empty buffer instead of a moved-from one.
    message_ = ks::memory::buffer_t();
    return taken;
}

}  // namespace ks::rspamd
