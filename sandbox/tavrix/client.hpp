// The asynchronous client of the sandbox-analysis service: ten operations
// over its HTTPS API, each answered once on the event loop with its parsed
// result or an error. Requests reuse parked connections; one that fails on a
// reused connection before any answer runs again on a fresh one. An upload
// streams its sample, so it always takes a fresh connection and runs once.
#pragma once

#include "sandbox/tavrix/connection_pool.hpp"
#include "sandbox/tavrix/limits.hpp"
#include "sandbox/tavrix/model.hpp"
#include "sandbox/tavrix/request_params.hpp"

#include "foundation/zx/callback_wrapper.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace zx::tavrix {

namespace detail {
template <typename Result>
struct api_callback_traits_t {
    using api_callback_t = std::function<void(Result, std::exception_ptr)>;
};
template <>
struct api_callback_traits_t<void> {
    using api_callback_t = std::function<void(std::exception_ptr)>;
};
}  // namespace detail

template <typename Result>
using api_callback_t = typename detail::api_callback_traits_t<Result>::api_callback_t;

class client_t : private zx::util::callback_wrapper_t {
public:
    struct params_t {
        std::string address;
        std::string user_agent;
        std::string api_key;
    };

    static constexpr unsigned max_idle_connections = limits::parked_connections;
    // Exchanges that run at once; further requests wait for a connection to
    // come free, so a burst of analyses does not open a TLS connection each.
    static constexpr std::size_t max_connections = 32;

    // A progress stream silent for progress_idle ends as if the service had
    // closed it.
    client_t(boost::asio::io_context& io, connector_t& connector,
             std::chrono::milliseconds progress_idle = limits::progress_idle);
    ~client_t();

    void set_params(const params_t& params);
    bool is_configured() const;

    void upload_sample(std::string file_name, std::unique_ptr<basic_reader_t<char>> reader,
                       api_callback_t<std::list<sample_t>> on_result);
    void start_analysis(const sample_id_t& sample, analysis_params_t&& params, api_callback_t<analysis_t> on_result);
    void restart_task(const task_id_t& task, api_callback_t<void> on_result);
    void restart_analysis(const analysis_id_t& analysis, api_callback_t<void> on_result);
    void remove_analysis(const analysis_id_t& analysis, api_callback_t<void> on_result);
    void platforms(api_callback_t<std::list<platform_t>> on_result);
    void get_task(const task_id_t& task, api_callback_t<task_t> on_result);
    void get_sample(const sample_id_t& sample, api_callback_t<sample_t> on_result);
    void get_analysis(const analysis_id_t& analysis, api_callback_t<analysis_t> on_result);
    void formats(api_callback_t<std::list<format_t>> on_result);

    using progress_callback_t = std::function<void(boost::optional<progress_report_t>, std::exception_ptr)>;
    // Never 0; never given out twice.
    using subscription_id_t = std::uint64_t;
    // The progress stream of one analysis: the callback gets every report,
    // then once no report with the end's error (none when the service closed
    // the stream or it stayed silent too long). Never again after that, nor
    // after unsubscribe, nor after the client is gone.
    subscription_id_t subscribe_to_progress(const analysis_id_t& analysis, progress_callback_t callback);
    // Ends a subscription at once, its callback not called; the stream's
    // connection is closed. An id that has ended already is ignored.
    void unsubscribe(subscription_id_t id);
    std::size_t subscriptions() const noexcept { return subscriptions_.size(); }

    // Exchanges under way (for the owner's teardown checks and tests).
    std::size_t in_flight() const noexcept { return calls_.size(); }
    std::size_t waiting() const noexcept { return waiting_.size(); }
    connection_pool_t& pool() noexcept { return *pool_; }
    boost::asio::io_context& io() noexcept { return io_; }

private:
    struct call_t;
    struct progress_ctx_t;
    struct subscription_t {
        subscription_id_t id;
        std::shared_ptr<progress_ctx_t> ctx;
        progress_callback_t callback;
        ~subscription_t();
    };
    using subscription_list_t = std::list<subscription_t>;

    void on_ws_connected(subscription_list_t::iterator entry, std::string analysis, std::unique_ptr<websocket_t> ws,
                         std::exception_ptr error);
    void receive(subscription_list_t::iterator entry);
    // (Re)starts the silence limit of a subscription.
    void watch_silence(subscription_list_t::iterator entry);
    void on_ws_error(subscription_list_t::iterator entry, boost::system::error_code ec);
    void end_subscription(subscription_list_t::iterator entry, std::exception_ptr error);

    template <typename Request>
    void start(Request request, std::function<void(const std::string& body, std::exception_ptr)> on_answer);
    template <typename Request>
    void run(std::list<std::shared_ptr<call_t>>::iterator position, std::shared_ptr<Request> request,
             std::unique_ptr<util::stream_socket_t> connection, bool reused,
             std::function<void(const std::string&, std::exception_ptr)> on_answer);

    void debug(const std::string& line) const;
    // One exchange is over: the next waiting request may run.
    void release_slot();

    boost::asio::io_context& io_;
    std::list<std::shared_ptr<call_t>> calls_;
    std::shared_ptr<request_params_t> params_;
    std::unique_ptr<connection_pool_t> pool_;
    subscription_list_t subscriptions_;
    subscription_id_t last_subscription_ = 0;
    std::chrono::milliseconds progress_idle_;
    std::size_t running_ = 0;
    std::list<std::function<void()>> waiting_;
};

}  // namespace zx::tavrix
