// Message layer of the mail queue client: builds and sends the requests, parses and checks every
// answer and notification of the mail queue service, and calls its delegate once per message.
#pragma once

#include "foundation/local_ipc_link.hpp"
#include "foundation/zx/scoped_fd.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace mq {
class Entry;
class EntryUpdate;
class QueueKey;
enum Status : int;
}  // namespace mq

namespace zx {
class Error;
}

namespace ks::mailq {

class ipc_t final : public ks::util::local_ipc_link_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_get_entry_response(std::uint32_t serial, mq::Entry&& entry, zx::util::scoped_fd_t&& fd) = 0;
        virtual void on_put_entry_response(std::uint32_t serial, std::uint64_t entry_id) = 0;
        virtual void on_update_entry_response(std::uint32_t serial) = 0;
        virtual void on_remove_entry_response(std::uint32_t serial) = 0;
        virtual void on_get_entry_ids_response(std::uint32_t serial, std::vector<mq::QueueKey> keys) = 0;
        virtual void on_queue_change_notification(mq::Status status, std::vector<mq::QueueKey> keys) = 0;
        virtual void on_store_state_notification(std::string store_path) = 0;
        virtual void on_alarm(std::uint32_t serial, const zx::Error& error) = 0;
        // The link has failed or sent something unacceptable; the delegate may destroy this object.
        virtual void on_link_error(std::exception_ptr error) = 0;
    };

    using fd_ptr_t = std::shared_ptr<const zx::util::scoped_fd_t>;

    ipc_t(boost::asio::local::stream_protocol::socket&& socket, delegate_t* delegate);
    ipc_t(const ipc_t&) = delete;
    ipc_t& operator=(const ipc_t&) = delete;
    ~ipc_t();

    void get_entry(std::uint32_t serial, std::uint64_t entry_id);
    void put_entry(std::uint32_t serial, mq::Status status, const mq::Entry& entry, fd_ptr_t fd);
    void update_entry(std::uint32_t serial, std::uint64_t entry_id, const mq::EntryUpdate& update, fd_ptr_t fd);
    void remove_entry(std::uint32_t serial, std::uint64_t entry_id);
    void get_entry_ids(std::uint32_t serial, mq::Status status, boost::optional<std::uint64_t> entry_id,
                       boost::optional<std::uint64_t> limit, boost::optional<std::uint64_t> next_access_ts);
    void subscribe_to_queue_changes();
    // Answers and notifications go to this delegate from now on.
    void set_delegate(delegate_t* delegate) noexcept { delegate_ = delegate; }

private:
    void on_sent() override {}
    void on_message(const char* data, std::size_t size, boost::optional<zx::util::scoped_fd_t>& fd) override;
    void on_error(std::exception_ptr error) override;

    template <typename Message>
    void send(const Message& message, fd_ptr_t fd);

    ks::util::local_ipc_link_t link_;
    delegate_t* delegate_;
};

}  // namespace ks::mailq
