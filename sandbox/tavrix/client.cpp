/*
 * Runs the service's operations and progress streams on one event loop. An operation builds its
 * request and passes it to start(), which waits for a free slot and gets a connection; run() then
 * performs the exchange, parks the connection and hands the body to an adapter that parses it for
 * the caller. A progress stream goes from connecting through handshake and request to a read loop,
 * and leaves by end_subscription() or unsubscribe(). The lists and the slot counter are changed
 * without a lock, so calls and handlers must not run concurrently.
 */
#include "sandbox/tavrix/client.hpp"

#include "sandbox/tavrix/exchange.hpp"
#include "sandbox/tavrix/log.hpp"
#include "sandbox/tavrix/parse.hpp"
#include "sandbox/tavrix/requests.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <type_traits>

namespace zx::tavrix {

namespace {

using answer_t = std::function<void(const std::string&, std::exception_ptr)>;

// Adapts a typed completion to the raw body. Whatever parse_body or read throws reaches the caller
// as the error, together with a default-constructed Result, so Result must be default
// constructible.
template <typename Result, typename Read>
answer_t convert(api_callback_t<Result> on_result, Read read)
{
    return [on_result = std::move(on_result), read](const std::string& body, std::exception_ptr error) {
        if (error)
            return on_result(Result{}, error);
        Result result;
        std::exception_ptr failure;
        // Only the reading is guarded. If on_result were called in here, an exception of its own
        // would be caught and on_result called a second time.
        try {
            result = read(parse_body(body));
        } catch (...) {
            failure = std::current_exception();
        }
        // The caller's completion runs outside the protected block.
        if (failure)
            on_result(Result{}, failure);
        else
            on_result(std::move(result), nullptr);
    };
}

// The body is ignored, not parsed, so an empty or non-JSON answer to these operations is no
// failure.
answer_t no_result(api_callback_t<void> on_result)
{
    return [on_result = std::move(on_result)](const std::string&, std::exception_ptr error) { on_result(error); };
}

// A streamed body is read from its source as it is sent: once the exchange
// has begun, what was sent cannot be sent again.
template <typename Request>
constexpr bool streamed_body = std::is_same_v<typename Request::body_type, sample_upload_body_t>;

// A reused connection that the service had closed in the meantime. A close
// with TLS close notification before any byte of the answer is the HTTP
// parser's end_of_stream.
bool stale_connection(std::exception_ptr error)
{
    // The error must not be null, as rethrowing needs an exception. An api_error_t is a
    // std::system_error and not Boost's type, so it falls to the last branch: an HTTP status never
    // counts as a stale connection.
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        const auto ec = e.code();
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
               ec == boost::asio::error::broken_pipe || ec == boost::asio::ssl::error::stream_truncated ||
               ec == boost::beast::http::error::end_of_stream;
    } catch (...) {
        return false;
    }
}

}  // namespace

// One entry per request, whether waiting, connecting or in exchange. abandon is set only while an
// exchange runs and is empty otherwise.
struct client_t::call_t {
    std::function<void()> abandon;
};

client_t::client_t(boost::asio::io_context& io, connector_t& connector, std::chrono::milliseconds progress_idle)
    : io_(io),
      params_(std::make_shared<request_params_t>()),
      pool_(std::make_unique<connection_pool_t>(io, connector, max_idle_connections)),
      progress_idle_(progress_idle)
{}

// What the asynchronous steps of one stream share. Handlers hold it by shared pointer, so the
// buffers outlive the list entry while an operation still uses them. Wrapping through this object
// rather than the client lets one stream be silenced without touching the others.
struct client_t::progress_ctx_t : ks::util::callback_wrapper_t {
    explicit progress_ctx_t(boost::asio::io_context& io) : silence(io) {}
    std::unique_ptr<websocket_t> ws;
    std::string outgoing;
    boost::beast::flat_buffer buffer;
    boost::asio::steady_timer silence;
};

client_t::subscription_t::~subscription_t()
{
    if (!ctx)
        return;
    // Invalidated before the timer and the stream are stopped: the aborted operations still
    // complete, and their handlers hold an iterator to the entry that is going away.
    ctx->invalidate_callbacks();
    ctx->silence.cancel();
    if (ctx->ws) {
        try {
            ctx->ws->close();
        } catch (const std::exception&) {
            // Already closed: nothing to release.
        }
    }
}

client_t::~client_t()
{
    // Streams end first, then the client's own handlers are invalidated, and only then are
    // exchanges abandoned. In another order an abandoned exchange could reach its handler and
    // change calls_ during the loop. Requests still pending are therefore dropped without an
    // answer.
    subscriptions_.clear();
    invalidate_callbacks();
    for (auto& call : calls_)
        if (call->abandon)
            call->abandon();
}

void client_t::set_params(const params_t& params)
{
    // Parked connections belong to the former address and are dropped. A new object is made so
    // that a holder of the old pointer keeps the old host; with an unchanged address the shared
    // object is updated in place.
    if (params.address != params_->host) {
        pool_->clear();
        params_ = std::make_shared<request_params_t>();
    }
    params_->host = params.address;
    params_->user_agent = params.user_agent;
    // Without a key the value stays empty instead of being a bare "api-key " prefix.
    params_->authorization = params.api_key.empty() ? std::string() : "api-key " + params.api_key;
}

bool client_t::is_configured() const
{
    return !params_->host.empty();
}

void client_t::debug(const std::string& line) const
{
    if (util::get_log_level() <= 0)
        util::log(0, line);
}

// Registers the request and runs it, or queues it when all slots are taken. The request lives in a
// shared pointer because std::function needs a copyable closure, and because run() may need the
// request twice.
template <typename Request>
void client_t::start(Request request, answer_t on_answer)
{
    auto shared = std::make_shared<Request>(std::move(request));
    // Entered before a slot is free, so in_flight() counts waiting requests too. A list iterator
    // stays valid while other entries come and go, which lets the handlers carry it.
    auto position = calls_.insert(calls_.begin(), std::make_shared<call_t>());
    auto begin = [this, position, shared, on_answer] {
        ++running_;
        // The handler is built before get() tells whether the connection was parked, so the flag
        // is shared. For a parked one get() posts the handler, hence the flag is written before it
        // is read; for a fresh one it is false from the start.
        auto reused = std::make_shared<bool>(false);
        auto connected = wrap([this, position, shared, on_answer, reused](
                                  std::unique_ptr<util::stream_socket_t> connection, std::exception_ptr error) {
            // The entry and the slot are given back before the answer, and no member is touched
            // after it, as the caller's completion may do anything with the client.
            if (error) {
                calls_.erase(position);
                release_slot();
                return on_answer({}, error);
            }
            run(position, shared, std::move(connection), *reused, on_answer);
        });
        // A streamed body goes on a fresh connection: on a parked one that
        // the service closed meanwhile it would fail part-way, and it cannot
        // be sent again.
        if constexpr (streamed_body<Request>)
            pool_->connect(std::move(connected));
        else
            *reused = pool_->get(std::move(connected));
    };
    // running_ is raised in begin, not here, so a queued request takes no slot: with 32 running,
    // the 33rd waits.
    if (running_ < max_connections)
        begin();
    else
        waiting_.push_back(std::move(begin));
}

// Starts at most one request, the longest waiting. With 32 running and 3 waiting, running_ falls
// to 31, the next one raises it to 32, and 2 stay queued. The entry is popped before it runs, so a
// nested call finds the queue in order.
void client_t::release_slot()
{
    --running_;
    if (!waiting_.empty() && running_ < max_connections) {
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next();
    }
}

template <typename Request>
void client_t::run(std::list<std::shared_ptr<call_t>>::iterator position, std::shared_ptr<Request> request,
                   std::unique_ptr<util::stream_socket_t> connection, bool reused, answer_t on_answer)
{
    using body_t = typename Request::body_type;
    auto exchange = std::make_shared<api::util::exchange_t<body_t>>(std::move(connection), *request);
    // A weak reference, so that the entry in calls_ does not keep a finished exchange and its
    // connection alive.
    std::weak_ptr<api::util::exchange_t<body_t>> weak = exchange;
    (*position)->abandon = [weak] {
        if (auto e = weak.lock())
            e->abandon();
    };
    exchange->start(wrap([this, position, request, reused,
                          on_answer](std::unique_ptr<util::stream_socket_t> back, api::util::response_t response,
                                     std::exception_ptr error, api::util::outcome_t outcome) {
        (*position)->abandon = nullptr;
        // Repeated only if the body can be sent again, the connection was parked, no answer had
        // begun and the error means a closed connection. The retry asks for a new connection,
        // since another parked one could be just as stale, and passes reused as false, so a second
        // failure goes to the caller.
        if (!streamed_body<Request> && error && reused && !outcome.answered && stale_connection(error)) {
            pool_->connect(wrap([this, position, request, on_answer](std::unique_ptr<util::stream_socket_t> fresh,
                                                                     std::exception_ptr failure) {
                if (failure) {
                    calls_.erase(position);
                    release_slot();
                    return on_answer({}, failure);
                }
                run(position, request, std::move(fresh), false, on_answer);
            }));
            // The entry and the slot stay with the request during the retry; releasing them here
            // would release them twice.
            return;
        }
        calls_.erase(position);
        // Parked first, so the next waiting request takes this connection.
        if (back)
            pool_->put(std::move(back));
        release_slot();
        on_answer(response.body(), error);
    }));
}

client_t::subscription_id_t client_t::subscribe_to_progress(const analysis_id_t& analysis,
                                                             progress_callback_t callback)
{
    debug("Tavrix: subscribe to progress for " + analysis.value);
    const subscription_id_t id = ++last_subscription_;
    auto entry = subscriptions_.insert(subscriptions_.begin(),
                                       subscription_t{id, std::make_shared<progress_ctx_t>(io_), std::move(callback)});
    auto ctx = entry->ctx;
    // The limit starts before connecting, so a connection or handshake that hangs also ends the
    // subscription after progress_idle.
    watch_silence(entry);
    pool_->connect_ws(
        ctx->wrap([this, entry, id = analysis.value](std::unique_ptr<websocket_t> ws, std::exception_ptr error) {
            on_ws_connected(entry, id, std::move(ws), error);
        }));
    return id;
}

// Erasing the entry runs its destructor, which closes the stream. Ended subscriptions have left
// the list, so their ids match nothing.
void client_t::unsubscribe(subscription_id_t id)
{
    for (auto entry = subscriptions_.begin(); entry != subscriptions_.end(); ++entry) {
        if (entry->id == id) {
            entry->ctx->invalidate_callbacks();
            subscriptions_.erase(entry);
            return;
        }
    }
}

void client_t::watch_silence(subscription_list_t::iterator entry)
{
    auto& timer = entry->ctx->silence;
    // Setting a new expiry cancels the pending wait, whose handler then gets an error code and
    // does nothing. Only a wait that runs its full time ends the stream.
    timer.expires_after(progress_idle_);
    // The handler holds no reference to the context that owns the timer.
    timer.async_wait(entry->ctx->wrap([this, entry](const boost::system::error_code& ec) {
        if (!ec)
            end_subscription(entry, nullptr);
    }));
}

void client_t::on_ws_connected(subscription_list_t::iterator entry, std::string analysis,
                               std::unique_ptr<websocket_t> ws, std::exception_ptr error)
{
    if (error)
        return end_subscription(entry, error);
    auto ctx = entry->ctx;
    ctx->ws = std::move(ws);
    // A handshake failure is reported as an error even if the peer merely closed; from the write
    // on, on_ws_error() treats a close as a normal end.
    ctx->ws->async_handshake(
        api::util::targets::ws_progress, params_, ctx->wrap([this, entry, ctx, analysis](boost::system::error_code ec) {
            if (ec)
                return end_subscription(entry, std::make_exception_ptr(boost::system::system_error(ec)));
            // The id is written as a JSON string, escaped.
            ctx->outgoing = nlohmann::json{{"analysis_id", analysis}}.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace);
            // The text is kept in the context because the buffer must stay valid until the write
            // completes. Reading starts only after that.
            ctx->ws->async_write({boost::asio::buffer(ctx->outgoing)},
                                 ctx->wrap([this, entry, ctx](boost::system::error_code ec, std::size_t) {
                                     if (ec)
                                         return on_ws_error(entry, ec);
                                     receive(entry);
                                 }));
        }));
}

// Reads one message piece by piece, reports it and calls itself for the next. Pieces of 700 and
// 300 bytes gather in the buffer; the second completes the message, and 1000 bytes are parsed and
// then consumed.
void client_t::receive(subscription_list_t::iterator entry)
{
    auto ctx = entry->ctx;
    ctx->ws->async_read_some(ctx->buffer,
                             ctx->wrap([this, entry, ctx](boost::system::error_code ec, bool complete, std::size_t) {
                                 if (ec)
                                     return on_ws_error(entry, ec);
                                 // Restarted for partial data as well, so a long message that
                                 // keeps arriving is not taken for silence.
                                 watch_silence(entry);
                                 if (!complete)
                                     return receive(entry);
                                 const std::size_t size = ctx->buffer.size();
                                 progress_report_t report;
                                 try {
                                     const auto* data = static_cast<const char*>(ctx->buffer.data().data());
                                     report = nlohmann::json::parse(data, data + size).get<progress_report_t>();
                                 } catch (...) {
                                     return end_subscription(entry, std::current_exception());
                                 }
                                 entry->callback(report, nullptr);
                                 // The callback may have unsubscribed or destroyed the client, and
                                 // then entry is gone. The context is held by this handler and can
                                 // still be asked.
                                 if (!ctx->callbacks_valid())
                                     return;
                                 ctx->buffer.consume(size);
                                 receive(entry);
                             }));
}

// A close or a dropped connection gives a null error, other codes are passed on. The end of the
// stream thus does not tell whether the analysis has finished.
void client_t::on_ws_error(subscription_list_t::iterator entry, boost::system::error_code ec)
{
    namespace ws = boost::beast::websocket;
    const bool closed = ec == ws::error::closed || ec == boost::asio::ssl::error::stream_truncated ||
                        ec == boost::asio::error::eof || ec == boost::asio::error::broken_pipe ||
                        ec == boost::asio::error::connection_reset;
    end_subscription(entry, closed ? nullptr : std::make_exception_ptr(boost::system::system_error(ec)));
}

// The callback is moved out because erasing destroys the entry, and it is called last, when the
// subscription has already left the list. It can therefore subscribe again at once.
void client_t::end_subscription(subscription_list_t::iterator entry, std::exception_ptr error)
{
    auto callback = std::move(entry->callback);
    entry->ctx->invalidate_callbacks();
    entry->ctx->silence.cancel();
    subscriptions_.erase(entry);
    if (callback)
        callback(boost::none, error);
}

// The reader moves into the request and is consumed by the sending, so a caller who wants another
// try needs a new reader.
void client_t::upload_sample(std::string file_name, std::unique_ptr<basic_reader_t<char>> reader,
                             api_callback_t<std::list<sample_t>> on_result)
{
    if (file_name.empty())
        file_name = "sample.dat";
    debug("Tavrix: upload sample " + file_name);
    start(api::make_upload_sample(*params_, file_name, std::move(reader)),
          convert<std::list<sample_t>>(std::move(on_result), [](const nlohmann::json& v) { return read_samples(v); }));
}

void client_t::start_analysis(const sample_id_t& sample, analysis_params_t&& params,
                              api_callback_t<analysis_t> on_result)
{
    debug("Tavrix: start analysis of sample " + sample.value);
    start(api::make_start_analysis(*params_, sample, std::move(params)),
          convert<analysis_t>(std::move(on_result), [](const nlohmann::json& v) { return v.get<analysis_t>(); }));
}

void client_t::restart_task(const task_id_t& task, api_callback_t<void> on_result)
{
    debug("Tavrix: restart task " + task.value);
    start(api::make_restart_task(*params_, task), no_result(std::move(on_result)));
}

void client_t::restart_analysis(const analysis_id_t& analysis, api_callback_t<void> on_result)
{
    debug("Tavrix: restart analysis " + analysis.value);
    start(api::make_restart_analysis(*params_, analysis), no_result(std::move(on_result)));
}

void client_t::remove_analysis(const analysis_id_t& analysis, api_callback_t<void> on_result)
{
    debug("Tavrix: delete analysis " + analysis.value);
    start(api::make_remove_analysis(*params_, analysis), no_result(std::move(on_result)));
}

void client_t::platforms(api_callback_t<std::list<platform_t>> on_result)
{
    debug("Tavrix: get platforms list");
    start(api::make_platforms(*params_),
          convert<std::list<platform_t>>(std::move(on_result),
                                         [](const nlohmann::json& v) { return read_list<platform_t>(v); }));
}

void client_t::get_task(const task_id_t& task, api_callback_t<task_t> on_result)
{
    debug("Tavrix: get task " + task.value);
    start(api::make_get_task(*params_, task),
          convert<task_t>(std::move(on_result), [](const nlohmann::json& v) { return task_from_endpoint(v); }));
}

void client_t::get_sample(const sample_id_t& sample, api_callback_t<sample_t> on_result)
{
    debug("Tavrix: get sample " + sample.value);
    start(api::make_get_sample(*params_, sample),
          convert<sample_t>(std::move(on_result), [](const nlohmann::json& v) { return v.get<sample_t>(); }));
}

void client_t::get_analysis(const analysis_id_t& analysis, api_callback_t<analysis_t> on_result)
{
    debug("Tavrix: get analysis " + analysis.value);
    start(api::make_get_analysis(*params_, analysis),
          convert<analysis_t>(std::move(on_result), [](const nlohmann::json& v) { return v.get<analysis_t>(); }));
}

// If reading fails, on_result gets an empty list with the error, so the error must be checked
// before an empty list is taken to mean no formats.
void client_t::formats(api_callback_t<std::list<format_t>> on_result)
{
    debug("Tavrix: get formats list");
    start(api::make_formats(*params_), convert<std::list<format_t>>(std::move(on_result), [](const nlohmann::json& v) {
              return read_list<format_t>(v);
          }));
}

}  // namespace zx::tavrix
