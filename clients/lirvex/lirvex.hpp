// The URL-category daemon's client: categories of one URL per request. Requests
// made while there is no link wait in a queue and get their serial when sent;
// every request fails when the link breaks; the link closes after a quiet spell.
#pragma once

#include "clients/lirvex/ipc.hpp"
#include "clients/url/url.hpp"
#include "foundation/guarded_timer.hpp"

#include "foundation/callback_wrapper.hpp"

#include "lirvex_client_ipc.pb.h"
#include "url_category.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/variant.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ks::lirvex {

inline constexpr std::chrono::seconds idle_timeout{180};

struct report_t {
    std::vector<zx::UrlCategory> categories;  // ascending, no duplicates
    boost::optional<std::string> piracy_legal_url;
};

class lirvex_t final : private ipc_t::delegate_t, public ks::util::callback_wrapper_t {
public:
    using callback_t = std::function<void(std::exception_ptr, report_t)>;

    class link_provider_t {
    public:
        virtual void get_lirvex_link(
            std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) = 0;

    protected:
        ~link_provider_t() = default;
    };

    struct decoded_url_t {
        std::string host;
        std::string path;
        std::vector<std::pair<std::string, std::string>> parameters;
        boost::optional<boost::asio::ip::address> address;
    };
    using request_t = boost::variant<std::string, decoded_url_t>;

    lirvex_t(boost::asio::io_context& io, link_provider_t* provider);
    lirvex_t(const lirvex_t&) = delete;
    lirvex_t& operator=(const lirvex_t&) = delete;
    ~lirvex_t();

    // The callback runs once, unless the client is destroyed first.
    void check(const ks::url::url_t& url, callback_t callback);
    void check(std::string raw_url, callback_t callback);

    bool linked() const { return ipc_ != nullptr; }
    std::size_t pending() const { return jobs_.size() + waiting_.size(); }
    void set_idle_timeout(std::chrono::steady_clock::duration timeout) { idle_timeout_ = timeout; }

private:
    std::uint32_t next_job_id();
    void send_request(request_t request, callback_t callback);
    void obtain_ipc();
    void on_link_obtained(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket);
    void drop_link(std::exception_ptr error);
    void start_idle_timer();
    void on_idle_timer(const boost::system::error_code& ec);

    void on_check_url_response(std::uint32_t serial, lx::UrlResult result) override;
    void on_error(std::exception_ptr error) override;

    ks::util::guarded_timer_t idle_timer_;
    link_provider_t* provider_;
    std::map<std::uint32_t, callback_t> jobs_;
    std::uint32_t counter_ = 0;
    std::vector<std::pair<request_t, callback_t>> waiting_;
    bool connecting_ = false;
    std::unique_ptr<ipc_t> ipc_;
    std::chrono::steady_clock::duration idle_timeout_ = idle_timeout;
};

}  // namespace ks::lirvex
