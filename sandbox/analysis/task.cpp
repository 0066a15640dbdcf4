/*
 * Takes one sample through the sandbox and gives one answer for everything found in it.
 * task_t::start goes to check_kept or upload, which lead to on_upload, where each sample accepted
 * by decide_ gets a watch_analysis_t. A watch starts or resumes its analysis, follows it and calls
 * back with the finished analysis or an error. When the last watch is gone, finish hands over the
 * results. A failure ends the request, except that a kept sample or analysis unknown to the
 * service leads to one new upload.
 */
#include "sandbox/analysis/task.hpp"

#include "sandbox/tavrix/api_error.hpp"
#include "sandbox/tavrix/log.hpp"

#include "foundation/log_escape.hpp"

#include <functional>
#include <memory>

namespace ks::tavrix {

namespace {

// The service's answer that it does not know what was asked for.
bool not_found(std::exception_ptr error)
{
    // Rethrowing is how the type behind the pointer is found, so error must not be null. The
    // category is compared too, as 404 means "not found" only among HTTP codes.
    try {
        std::rethrow_exception(error);
    } catch (const zx::tavrix::api_error_t& e) {
        return e.code().category() == zx::tavrix::util::http_category() && e.code().value() == 404;
    } catch (...) {
        return false;
    }
}

std::string error_text(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unexpected exception";
    }
}

class wrapped_reader_t : public zx::tavrix::basic_reader_t<char> {
public:
    explicit wrapped_reader_t(std::unique_ptr<util::basic_reader_t<char>> reader) : reader_(std::move(reader)) {}
    std::size_t read(char* buffer, std::size_t size) override { return reader_ ? reader_->read(buffer, size) : 0; }

private:
    std::unique_ptr<util::basic_reader_t<char>> reader_;
};

}  // namespace

std::unique_ptr<zx::tavrix::basic_reader_t<char>> make_tavrix_reader(std::unique_ptr<util::basic_reader_t<char>> reader)
{
    return std::make_unique<wrapped_reader_t>(std::move(reader));
}

watch_analysis_t::watch_analysis_t(zx::tavrix::client_t& client, cache_t* cache, bool reuse_kept,
                                   zx::tavrix::sample_id_t sample, zx::tavrix::analysis_params_t params)
    : client_(client), cache_(cache), reuse_kept_(reuse_kept), sample_(std::move(sample)), params_(std::move(params))
{}

// A subscription of 0 means none. Since the destructor unsubscribes, removing a watch from
// watchers_ is enough to stop following its analysis.
watch_analysis_t::~watch_analysis_t()
{
    if (subscription_ != 0)
        client_.unsubscribe(subscription_);
}

void watch_analysis_t::start(callback_t callback)
{
    callback_ = std::move(callback);
    // A freshly uploaded sample comes with reuse_kept_ false and gets a new analysis; a kept one
    // goes straight to following the analysis stored for the same parameters, if there is one.
    if (cache_ && reuse_kept_) {
        if (auto kept = cache_->find_analysis(sample_, params_))
            return wait_analysis(*kept);
    }
    // A copy is sent, because on_analysis needs params_ again as the key for the cache.
    auto params = params_;
    client_.start_analysis(sample_, std::move(params),
                           wrap([this](zx::tavrix::analysis_t analysis, std::exception_ptr error) {
                               on_analysis(std::move(analysis), error);
                           }));
}

// Progress reports themselves are ignored. A call with neither report nor error marks the end of
// the stream, and the analysis is then fetched, as the stream does not carry it.
void watch_analysis_t::wait_analysis(zx::tavrix::analysis_id_t analysis)
{
    subscription_ = client_.subscribe_to_progress(
        analysis,
        wrap([this, analysis](boost::optional<zx::tavrix::progress_report_t> report, std::exception_ptr error) {
            if (report)
                return;
            subscription_ = 0;  // ended: nothing left to unsubscribe
            if (error)
                return fail(error);
            client_.get_analysis(analysis, wrap([this](zx::tavrix::analysis_t a, std::exception_ptr e) {
                                     on_analysis(std::move(a), e);
                                 }));
        }));
}

void watch_analysis_t::on_analysis(zx::tavrix::analysis_t analysis, std::exception_ptr error)
{
    if (error)
        return fail(error);
    // From here on the service has shown that it knows this analysis. on_failure uses this to tell
    // an analysis forgotten later from one never confirmed.
    known_ = true;
    // Stored while the analysis may still be running, so that a message processed again can follow
    // it. Later passes change nothing, since the cache keeps what it has.
    if (cache_)
        cache_->put_analysis({analysis.sample_id}, params_, {analysis.id});
    if (!analysis.is_finished()) {
        // Its stream ended early or not at all yet: follow it again after a
        // pause that grows, so a service that closes at once is not hammered.
        if (!pause_)
            pause_ = std::make_unique<boost::asio::steady_timer>(client_.io());
        pause_->expires_after(next_pause_);
        // The pause doubles up to resubscribe_last: a first pause p is followed by 2p, then 4p,
        // until the cap is reached.
        next_pause_ = std::min(next_pause_ * 2, resubscribe_last);
        const zx::tavrix::analysis_id_t id{analysis.id};
        pause_->async_wait(wrap([this, id](const boost::system::error_code& ec) {
            if (!ec)
                wait_analysis(id);
        }));
        return;
    }
    // Moved to a local first: the task's callback erases this watch from watchers_, so the
    // function must not live in the object it destroys, and no member may be touched after the
    // call.
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (callback)
        callback(std::move(analysis), nullptr);
}

void watch_analysis_t::fail(std::exception_ptr error)
{
    auto callback = std::move(callback_);
    callback_ = nullptr;
    if (callback)
        callback(zx::tavrix::analysis_t{}, error);
}

task_t::task_t(std::unique_ptr<cache_t> cache, zx::tavrix::client_t& client, std::string name,
               std::unique_ptr<util::basic_reader_t<char>> reader)
    : cache_(std::move(cache)), client_(client), name_(std::move(name)), reader_(std::move(reader))
{}

void task_t::start(decide_t decide, done_t on_done)
{
    decide_ = std::move(decide);
    on_done_ = std::move(on_done);
    boost::optional<std::list<zx::tavrix::sample_id_t>> kept;
    if (cache_)
        kept = cache_->get_samples();
    // An empty kept list counts as nothing kept and leads to an upload.
    if (kept && !kept->empty())
        return check_kept(*kept);
    upload();
}

void task_t::check_kept(const std::list<zx::tavrix::sample_id_t>& kept)
{
    // Every answer is awaited, so that nothing of this round is still on its
    // way when the sample is uploaded again.
    struct round_t {
        // Answers still to come. With three kept samples it goes 3, 2, 1, 0, and the answer that
        // brings it to 0 decides for the round.
        std::size_t left;
        std::list<zx::tavrix::sample_t> samples;
        std::exception_ptr failure;  // the first that is not "not found"
        std::exception_ptr unknown;
    };
    auto round = std::make_shared<round_t>();
    // Set to the full number before the first request, so that an early answer cannot end the
    // round while others are still to be asked.
    round->left = kept.size();
    for (const auto& id : kept)
        client_.get_sample(id, wrap([this, round](zx::tavrix::sample_t sample, std::exception_ptr e) {
                               if (!e)
                                   round->samples.push_back(std::move(sample));
                               else if (not_found(e))
                                   round->unknown = round->unknown ? round->unknown : e;
                               else
                                   round->failure = round->failure ? round->failure : e;
                               if (--round->left != 0)
                                   return;
                               // Another failure outranks "not found": if one sample is unknown
                               // and another request fails otherwise, the request ends without a
                               // new upload.
                               if (round->failure)
                                   return fail(round->failure);
                               if (round->unknown)
                                   return on_failure(round->unknown, false);
                               on_upload(std::move(round->samples), nullptr, true);
                           }));
}

void task_t::upload()
{
    // Tells on_failure that the samples are fresh. The name and reader are moved away below, so a
    // task can upload once; on_failure keeps to that by ending in fail whenever this is set.
    uploaded_ = true;
    client_.upload_sample(std::move(name_), make_tavrix_reader(std::move(reader_)),
                          wrap([this](std::list<zx::tavrix::sample_t> samples, std::exception_ptr e) {
                              on_upload(std::move(samples), e, false);
                          }));
}

void task_t::on_upload(std::list<zx::tavrix::sample_t> samples, std::exception_ptr error, bool from_cache)
{
    if (error)
        return fail(error);
    // The ids are collected before the loop below moves them out of the samples. After a second
    // upload they must replace the stale ones, which put_samples would keep.
    if (cache_ && !from_cache) {
        std::list<zx::tavrix::sample_id_t> ids;
        for (const auto& s : samples)
            ids.push_back({s.id});
        if (reuploaded_)
            cache_->replace_samples(ids);
        else
            cache_->put_samples(ids);
    }
    for (auto& sample : samples) {
        auto params = decide_ ? decide_(sample) : boost::none;
        if (!params)
            continue;
        // The list keeps position valid while other watches are erased; the callback needs it to
        // remove its own watch.
        auto position = watchers_.emplace(watchers_.begin(), client_, cache_.get(), from_cache,
                                          zx::tavrix::sample_id_t{std::move(sample.id)}, std::move(*params));
        position->start([this, position, name = sample.name](zx::tavrix::analysis_t analysis, std::exception_ptr e) {
            // Read before the erase, which destroys the watch.
            const bool known = position->known();
            watchers_.erase(position);
            if (e)
                return on_failure(e, known);
            // Results stand in the order in which the analyses finished, not in that of the
            // samples.
            results_.push_back({name, std::move(analysis)});
            if (watchers_.empty())
                finish(std::move(results_));
        });
    }
    // No sample was accepted, so no callback will come to finish the task: it ends here with an
    // empty result.
    if (watchers_.empty())
        finish({});
}

// Sorts out what a "not found" means. For kept samples it leads to a new upload; after an upload
// it ends the request, with the error itself if a first upload's analysis was known before,
// otherwise as not_analysable_t.
void task_t::on_failure(std::exception_ptr error, bool known)
{
    if (!not_found(error))
        return fail(error);
    // The first upload, analysed and then forgotten: a restarted service,
    // which the kept sample shows the next try.
    if (uploaded_ && known && !reuploaded_)
        return fail(error);
    if (uploaded_)
        return fail(std::make_exception_ptr(
            not_analysable_t("the sandbox does not know the sample it has taken: " + error_text(error))));
    if (zx::tavrix::util::get_log_level() <= 1) {
        try {
            zx::tavrix::util::log(1, "Tavrix: the sandbox does not know a kept sample or analysis (" +
                                         util::log_escape(error_text(error)) + "): uploading the sample again");
        } catch (const std::bad_function_call&) {
            // No sink: nothing is logged.
        }
    }
    // Analyses of the stale samples still running are dropped with them.
    watchers_.clear();
    // Results of the stale round go as well. If one of two kept samples had finished when the
    // other proved unknown, both come anew from the upload, and the first would be reported twice.
    results_.clear();
    reuploaded_ = true;
    upload();
}

void task_t::fail(std::exception_ptr error)
{
    // One failure ends the request; analyses still running are dropped.
    watchers_.clear();
    // Moved out and cleared before the call, so the answer is given at most once. The owner may
    // destroy the task inside done, hence nothing follows it.
    auto done = std::move(on_done_);
    on_done_ = nullptr;
    if (done)
        done({}, error);
}

// Taken by value, so the results no longer depend on the task, which done may destroy.
void task_t::finish(std::vector<result_t> results)
{
    auto done = std::move(on_done_);
    on_done_ = nullptr;
    if (done)
        done(std::move(results), nullptr);
}

}  // namespace ks::tavrix
