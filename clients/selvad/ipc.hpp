// The message layer of the look-up daemon's link: look-up and check requests
// out, their answers in; a frame that does not parse or breaks the protocol
// ends the link.
#pragma once

#include "foundation/ipc_link.hpp"
#include "foundation/ipc_message.hpp"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace sv {
class ClientMessage;
enum LookupType : int;
}  // namespace sv
namespace zx {
class Error;
}

namespace ks::selvad {

class ipc_t final : private ks::util::ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_lookup_response(std::uint32_t serial, std::vector<std::string> data) = 0;
        virtual void on_lookup_error(std::uint32_t serial, zx::Error error) = 0;
        virtual void on_check_response(std::uint32_t serial, bool result) = 0;
        virtual void on_check_error(std::uint32_t serial, zx::Error error) = 0;
        // The link has ended and is closed; the delegate may destroy the ipc_t inside.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t* delegate);
    ~ipc_t();

    void send_lookup_request(std::uint32_t serial, sv::LookupType type, const std::string& tag,
                             const boost::optional<std::string>& user, const boost::optional<std::string>& domain);
    void send_check_request(std::uint32_t serial, sv::LookupType type, const std::string& tag, const std::string& check,
                            const boost::optional<std::string>& user, const boost::optional<std::string>& domain);

private:
    void send(const sv::ClientMessage& message);
    void on_message(const char* data, std::size_t size) override;
    void on_error(std::exception_ptr error) override;
    void dispatch(const char* data, std::size_t size);

    std::unique_ptr<ks::util::ipc_link_t> link_;
    delegate_t* delegate_;
    ks::util::alive_flag_t alive_;  // last: cleared first
};

}  // namespace ks::selvad
