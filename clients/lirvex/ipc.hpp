// The message layer of the URL-category daemon's link: check requests out,
// results in, parsed strictly.
#pragma once

#include "foundation/ipc_link.hpp"
#include "foundation/ipc_message.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace lx {
class ClientMessage;
class DecodedUrl;
class UrlResult;
}  // namespace lx

namespace ks::lirvex {

class ipc_t final : private ks::util::ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual void on_check_url_response(std::uint32_t serial, lx::UrlResult result) = 0;
        // The link has ended and is closed (also after a frame that does not
        // parse or breaks the protocol); the delegate may destroy the ipc_t inside.
        virtual void on_error(std::exception_ptr error) = 0;

    protected:
        ~delegate_t() = default;
    };

    ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t* delegate);
    ~ipc_t();

    void send_check_url_request(std::uint32_t serial, const std::string& raw_url);
    void send_check_url_request(std::uint32_t serial, const lx::DecodedUrl& url,
                                const boost::optional<boost::asio::ip::address>& address);

private:
    void send(const lx::ClientMessage& message);
    void on_message(const char* data, std::size_t size) override;
    void on_error(std::exception_ptr error) override;
    void dispatch(const char* data, std::size_t size);

    std::unique_ptr<ks::util::ipc_link_t> link_;
    delegate_t* delegate_;
    ks::util::alive_flag_t alive_;  // last: cleared first
};

}  // namespace ks::lirvex
