// The message layer of the anti-spam engine's link: upload and report
// requests out, report answers in, parsed strictly.
#pragma once

#include "clients/antispam/local_ipc_link.hpp"
#include "foundation/ipc_message.hpp"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <string>

namespace ase {
class ClientMessage;
class ProtocolInfo;
}  // namespace ase
namespace zx {
class Error;
class SpamReport;
}  // namespace zx

namespace ks::antispam {

class ipc_t final : private local_ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_spam_report(std::uint32_t serial, zx::SpamReport&& report) = 0;
        virtual void on_spam_error(std::uint32_t serial, zx::Error&& error) = 0;
        // The link has ended and is closed; the delegate may destroy the ipc_t inside.
        virtual void on_error(std::exception_ptr error) = 0;
    };

    ipc_t(boost::asio::local::stream_protocol::socket&& socket, delegate_t* delegate);
    ~ipc_t() override;

    void send_upload_chunk(std::uint32_t serial, const std::string& chunk);
    void send_upload_file(std::uint32_t serial, std::shared_ptr<const zx::util::scoped_fd_t> fd, std::size_t file_start,
                          std::size_t file_end);
    void send_get_spam_report_request(std::uint32_t serial, boost::optional<ase::ProtocolInfo> info,
                                      boost::optional<std::string> message);

private:
    void send(const ase::ClientMessage& message, std::shared_ptr<const zx::util::scoped_fd_t> fd = nullptr);
    void on_message(const char* data, std::size_t size) override;
    void on_error(std::exception_ptr error) override;
    void dispatch(const char* data, std::size_t size);

    std::unique_ptr<local_ipc_link_t> link_;  // null after a link error
    delegate_t* delegate_;
    ks::util::alive_flag_t alive_;  // last: cleared first
};

}  // namespace ks::antispam
