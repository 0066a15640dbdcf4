// The body of a sample upload: one multipart/form-data part named "file",
// streamed from the sample's reader in 64 KiB pieces with chunked coding, so
// neither the whole sample nor its size is ever needed. (4 KiB pieces cost
// four times the CPU per byte in TLS records and writes.)
#pragma once

#include "sandbox/tavrix/request_params.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>
#include <boost/optional.hpp>
#include <string>
#include <utility>
#include <vector>

namespace zx::tavrix {

struct sample_upload_body_t {
    struct value_type {
        std::string boundary;
        std::string file_name;  // UTF-8 bytes, sent as they are or percent-encoded
        std::shared_ptr<basic_reader_t<char>> reader;
    };

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, typename Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body)
        {}

        void init(boost::beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

    private:
        enum class state_t { part_header, data, closing, done };

        const value_type& body_;
        state_t state_ = state_t::part_header;
        std::vector<char> buffer_;
    };
};

// 32 characters: "=-" and 30 drawn from [0-9a-zA-Z=_].
std::string make_boundary();
// The Content-Type field value for a boundary.
std::string upload_content_type(const std::string& boundary);
// The part header of the upload, CR LF first, up to the blank line.
std::string upload_part_header(const std::string& boundary, const std::string& file_name);

}  // namespace zx::tavrix
