// One analysis request from the sample's bytes to its finished analyses:
// upload (or the samples a part kept), one watcher per accepted sample that
// starts or reuses an analysis and follows its progress, then one answer.
#pragma once

#include "sandbox/analysis/cache.hpp"
#include "sandbox/tavrix/client.hpp"

#include "foundation/basic_reader.hpp"
#include "foundation/callback_wrapper.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ks::tavrix {

using done_t = std::function<void(std::vector<result_t>, std::exception_ptr)>;

// The sample cannot be analysed: the service does not know a sample it has
// just taken. Trying again later would only meet the same answer.
class not_analysable_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
using decide_t = std::function<boost::optional<zx::tavrix::analysis_params_t>(const zx::tavrix::sample_t&)>;

// The pause before following an analysis again whose progress stream ended
// while it still ran; it doubles up to the last value.
inline constexpr std::chrono::milliseconds resubscribe_first{500};
inline constexpr std::chrono::milliseconds resubscribe_last{30000};

std::unique_ptr<zx::tavrix::basic_reader_t<char>>
make_tavrix_reader(std::unique_ptr<util::basic_reader_t<char>> reader);

class watch_analysis_t : private ks::util::callback_wrapper_t {
public:
    using callback_t = std::function<void(zx::tavrix::analysis_t, std::exception_ptr)>;

    // With reuse_kept, an analysis the cache kept for the sample is followed
    // instead of starting one.
    watch_analysis_t(zx::tavrix::client_t& client, cache_t* cache, bool reuse_kept, zx::tavrix::sample_id_t sample,
                     zx::tavrix::analysis_params_t params);
    watch_analysis_t(const watch_analysis_t&) = delete;
    watch_analysis_t& operator=(const watch_analysis_t&) = delete;
    // Its progress stream, if one is open, is closed with it.
    ~watch_analysis_t();

    void start(callback_t callback);
    // The service has answered with the analysis: it knew the sample then.
    bool known() const { return known_; }

private:
    void wait_analysis(zx::tavrix::analysis_id_t analysis);
    void on_analysis(zx::tavrix::analysis_t analysis, std::exception_ptr error);
    void fail(std::exception_ptr error);

    zx::tavrix::client_t& client_;
    cache_t* cache_;
    bool reuse_kept_;
    bool known_ = false;
    zx::tavrix::sample_id_t sample_;
    zx::tavrix::analysis_params_t params_;
    callback_t callback_;
    std::unique_ptr<boost::asio::steady_timer> pause_;
    std::chrono::milliseconds next_pause_ = resubscribe_first;
    zx::tavrix::client_t::subscription_id_t subscription_ = 0;
};

class task_t : private ks::util::callback_wrapper_t {
public:
    task_t(std::unique_ptr<cache_t> cache, zx::tavrix::client_t& client, std::string name,
           std::unique_ptr<util::basic_reader_t<char>> reader);

    void start(decide_t decide, done_t on_done);
    bool done() const noexcept { return !on_done_; }

    // Handler that does nothing once this task is gone.
    template <typename Handler>
    auto guard(Handler&& handler)
    {
        return wrap(std::forward<Handler>(handler));
    }

private:
    void check_kept(const std::list<zx::tavrix::sample_id_t>& kept);
    void upload();
    void on_upload(std::list<zx::tavrix::sample_t> samples, std::exception_ptr error, bool from_cache);
    // A sample or analysis the service does not know ("404"): what the part
    // kept is stale (the service was emptied or replaced) and the sample is
    // uploaded again, once; after an upload the sample cannot be analysed,
    // unless the service had started analysing it (known): then it was
    // restarted meanwhile, and the next try uploads the sample again.
    void on_failure(std::exception_ptr error, bool known);
    void fail(std::exception_ptr error);
    void finish(std::vector<result_t> results);

    std::unique_ptr<cache_t> cache_;
    zx::tavrix::client_t& client_;
    std::string name_;
    std::unique_ptr<util::basic_reader_t<char>> reader_;
    bool uploaded_ = false;  // the reader was read: no second upload
    bool reuploaded_ = false;  // what was kept was stale
    decide_t decide_;
    done_t on_done_;
    std::list<watch_analysis_t> watchers_;
    std::vector<result_t> results_;
};

}  // namespace ks::tavrix
