// The daemon's end of the control link to quorad: pulls the configuration,
// asks for sibling socket paths, reports state, statistics and incidents, and
// passes quorad's state notifications on. Every request kind has its own
// first-in first-out queue: quorad answers each kind in the order asked.
#pragma once

#include <boost/signals2/signal.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}
namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}
namespace zx {
class AppInfo;
class KestradAppInfo;
class KestradAppStat;
class KestradConfig;
class Kestrad2QuoradMessage;
class NetIncident;
}  // namespace zx
namespace ks::util {
class stream_socket_t;
}

namespace ks::quorad {

// The sibling daemons whose socket paths quorad supplies.
enum class sibling_t { ostrav, selvad, antispam, cantod, lirvex, mailq };
inline constexpr std::size_t sibling_count = 6;

class tie_t {
public:
    class delegate_t {
    public:
        // The link has failed and is closed; queued callbacks will never run.
        virtual void on_error(std::exception_ptr error) = 0;

    protected:
        ~delegate_t() = default;
    };

    // The message is a mutable reference into the received frame, valid
    // during the call only.
    using config_callback_t = std::function<void(zx::KestradConfig&, unsigned int)>;
    // Exactly one of error and path is meaningful; an empty error with an
    // empty path is possible (quorad answered EC_OK without a path).
    using socket_callback_t = std::function<void(std::exception_ptr, std::string)>;
    using appinfo_list_t = google::protobuf::RepeatedPtrField<zx::AppInfo>;
    using appinfo_signal_t = boost::signals2::signal<void(const appinfo_list_t&)>;

    // Takes the connected socket; reading starts at once.
    tie_t(boost::asio::io_context& io, std::unique_ptr<ks::util::stream_socket_t> socket, delegate_t& delegate);
    ~tie_t();
    tie_t(const tie_t&) = delete;
    tie_t& operator=(const tie_t&) = delete;

    // Queues one message as one frame; never waits. Dropped after a link failure.
    void send(const zx::Kestrad2QuoradMessage& message);

    void get_config(config_callback_t callback);

    void get_socket(sibling_t sibling, socket_callback_t callback);
    void get_ostrav_socket(socket_callback_t callback) { get_socket(sibling_t::ostrav, std::move(callback)); }
    void get_selvad_socket(socket_callback_t callback) { get_socket(sibling_t::selvad, std::move(callback)); }
    void get_antispam_socket(socket_callback_t callback) { get_socket(sibling_t::antispam, std::move(callback)); }
    void get_cantod_socket(socket_callback_t callback) { get_socket(sibling_t::cantod, std::move(callback)); }
    void get_lirvex_socket(socket_callback_t callback) { get_socket(sibling_t::lirvex, std::move(callback)); }
    void get_mailq_socket(socket_callback_t callback) { get_socket(sibling_t::mailq, std::move(callback)); }

    void send_info(const zx::KestradAppInfo& info, unsigned int revision);
    void send_stat(const zx::KestradAppStat& stat);
    void send_incident(const zx::NetIncident& incident);

    // Emitted for every state notification of quorad with its whole record list.
    appinfo_signal_t appinfo_signal;

private:
    class impl_t;
    friend class impl_t;

    void on_message(const char* data, std::size_t size);
    void on_error(std::exception_ptr error);
    void dispatch(const char* data, std::size_t size);

    delegate_t* delegate_;
    std::deque<config_callback_t> config_requests_;
    std::array<std::deque<socket_callback_t>, sibling_count> socket_requests_;
    // Declared last: destroyed first, so that no frame arrives into a half-gone tie.
    std::unique_ptr<impl_t> impl_;
};

}  // namespace ks::quorad
