// The message layer of the scanning daemon's link: builds the client
// messages, parses every server message strictly (required fields per tag,
// no unknown tags) and hands it to the job layer.
#pragma once

#include "foundation/ipc_link.hpp"
#include "foundation/ipc_message.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace ov {
class ClientMessage;
class ScanOptions;
}  // namespace ov
namespace zx {
class Error;
class ScanReport;
enum Application : int;
}  // namespace zx

namespace ks::ostrav {

class ipc_t final : private ks::util::ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // Each is called from the receive path; the delegate may destroy the ipc_t inside.
        virtual void on_scan_response(std::uint32_t job_id, zx::ScanReport&& report) = 0;
        virtual void on_get_data_response(std::uint32_t job_id, std::uint64_t data_size) = 0;
        virtual void on_data_chunk(std::uint32_t job_id, std::string&& data) = 0;
        virtual void on_alarm(std::uint32_t job_id, zx::Error&& error) = 0;
        virtual void on_adjust_window(std::int32_t window_change) = 0;
        // The link has ended and is closed: a link error, a frame that does
        // not parse or breaks the protocol, or an exception out of a slot.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    ipc_t(std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t* delegate);
    ipc_t(const ipc_t&) = delete;
    ipc_t& operator=(const ipc_t&) = delete;
    ~ipc_t();

    void send_hello(zx::Application origin, std::uint32_t pid, bool flow_control);
    void send_init(std::uint32_t job_id);
    void send_data_chunk(std::uint32_t job_id, const std::string& data);
    void send_scan_request(std::uint32_t job_id, const ov::ScanOptions& options);
    void send_get_data_request(std::uint32_t job_id);
    void send_reset(std::uint32_t job_id);

private:
    void send(const ov::ClientMessage& message);
    void on_message(const char* data, std::size_t size) override;
    void on_error(std::exception_ptr error) override;
    void dispatch(const char* data, std::size_t size);

    std::unique_ptr<ks::util::ipc_link_t> link_;  // null after a link error
    delegate_t* delegate_;
    ks::util::alive_flag_t alive_;  // last: cleared first
};

}  // namespace ks::ostrav
