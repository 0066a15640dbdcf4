// The body type that the HTTP rspamd session gives the HTTP request parser:
// the request body goes into the session's message buffer (normally an
// unnamed file in the spool directory), decompressed on arrival when its
// "Compression" field says zstd. Failures reach the parser as error codes.
#pragma once

#include "filters/rspamd/limits.hpp"
#include "foundation/decompressor.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/zx/scoped_fd.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace ks::rspamd {

struct http_body_t {
    class value_type {
    public:
        value_type(const std::string* id, zx::util::scoped_fd_t file) noexcept : id_(id), message_(std::move(file)) {}
        value_type(value_type&&) noexcept = default;
        value_type& operator=(value_type&&) noexcept = default;

        // From the request's header: the decompressor for "Compression: zstd".
        template <class Fields>
        void init(const Fields& fields, boost::system::error_code& ec)
        {
            const auto it = fields.find("Compression");
            if (it == fields.end())
                return;
            init_compression(std::string(it->value()), ec);
        }
        void append(const char* data, std::size_t size, boost::system::error_code& ec);
        void finish(boost::system::error_code& ec);
        ks::memory::const_buffer_t take_message();
        // The message as received or decompressed so far.
        std::size_t size() const noexcept { return message_.size(); }

        // The text of a failed finish: the body came whole but could not be
        // completed, so the request can still be answered.
        const std::string& finish_error() const noexcept { return finish_error_; }
        void set_max_size(std::size_t n) noexcept { max_size_ = n; }

    private:
        void init_compression(const std::string& value, boost::system::error_code& ec);
        void log_error(const std::string& text) const;
        void push(const char* data, std::size_t size, boost::system::error_code& ec);

        const std::string* id_;
        std::unique_ptr<ks::util::decompressor_t> decompressor_;
        ks::memory::buffer_t message_;
        std::size_t max_size_ = limits::max_message_size;
        std::string finish_error_;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>& header, value_type& body)
            : init_([&header, &body](boost::system::error_code& ec) { body.init(header, ec); }), body_(body)
        {}

        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec)
        {
            ec = {};
            init_(ec);
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec)
        {
            std::size_t total = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                const boost::asio::const_buffer b = *it;
                body_.append(static_cast<const char*>(b.data()), b.size(), ec);
                if (ec)
                    return 0;
                total += b.size();
            }
            return total;
        }

        void finish(boost::system::error_code& ec) { body_.finish(ec); }

    private:
        std::function<void(boost::system::error_code&)> init_;
        value_type& body_;
    };
};

}  // namespace ks::rspamd
