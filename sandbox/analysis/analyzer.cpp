/*
 * Runs sandbox analyses and decides which samples are analysed, and on which platforms. start
 * checks the settings, puts a task into tasks_ and asks the client for its platforms; their
 * arrival starts the task, which asks make_analysis_params about each sample. The entry in tasks_
 * owns the work and the handle merely names it. A task that ends is erased before on_done runs,
 * and cancel erases it without an answer.
 */
#include "sandbox/analysis/analyzer.hpp"

#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace ks::tavrix {

namespace {

// Independent of the locale; bytes outside A to Z stay as they are.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_all(const name_set_t& names)
{
    // The set ignores case, so "all" and "ALL" count as well.
    return names.count("All") != 0;
}

}  // namespace

bool ascii_case_less_t::operator()(const std::string& a, const std::string& b) const
{
    // "Win" and "WIN" are equivalent, so a set holds one of them and finds it by either. Comparing
    // as unsigned puts bytes above 127 after ASCII whether or not char is signed.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    });
}

analyzer_t::analyzer_t(boost::asio::io_context& io, zx::tavrix::client_t& client, const settings_t& settings)
    : io_(io), client_(client), settings_(settings)
{}

std::exception_ptr analyzer_t::check_config() const
{
    class bad_config_t : public cf_exception_t {
    public:
        explicit bad_config_t(const std::string& message)
            : cf_exception_t(cf_make_error_code(zx::EC_BAD_CONFIG), "Tavrix analyzer error: " + message)
        {}
    };
    if (!settings_.use)
        return std::make_exception_ptr(bad_config_t("Tavrix analysis is disabled"));
    if (!client_.is_configured())
        return std::make_exception_ptr(bad_config_t("Tavrix is used but not configured. Check Root config section"));
    return nullptr;
}

analyzer_t::handle_t analyzer_t::start(std::string name, std::unique_ptr<util::basic_reader_t<char>> sample,
                                       std::unique_ptr<cache_t> cache, done_t on_done)
{
    if (auto error = check_config()) {
        boost::asio::post(io_, wrap([on_done = std::move(on_done), error] { on_done({}, error); }));
        return end();
    }
    // Incremented before use: the first handle is 1, and 0 stays free for end().
    const handle_t handle = ++last_task_;
    // Map entries do not move, so the reference captured below holds until this task's own entry
    // is erased.
    auto& task =
        tasks_.try_emplace(handle, std::move(cache), client_, std::move(name), std::move(sample)).first->second;
    // A finished task holds the sample (for mail, a spool file's descriptor):
    // it goes before its owner hears the answer.
    auto answer = [this, handle, on_done = std::move(on_done)](std::vector<result_t> results, std::exception_ptr e) {
        tasks_.erase(handle);
        on_done(std::move(results), e);
    };
    // Bound to both the analyzer and the task, because the handler uses both and the task may be
    // cancelled first.
    client_.platforms(
        wrap(task.guard([this, &task, answer](std::list<zx::tavrix::platform_t> platforms,
                                                       std::exception_ptr e) {
            if (e) {
                // Guarded still: a task cancelled meanwhile never answers.
                boost::asio::post(io_, wrap(task.guard([answer, e] { answer({}, e); })));
                return;
            }
            // The platform list moves into the decision function and lives with the task, so one
            // fetch serves all its samples, also after a second upload.
            task.start([this, platforms = std::move(platforms)](
                           const zx::tavrix::sample_t& sample) { return make_analysis_params(platforms, sample); },
                       wrap(answer));
        })));
    return handle;
}

void analyzer_t::cancel(handle_t handle)
{
    // Destroying the task drops its watches, reader and cache. Erasing an absent key does nothing.
    tasks_.erase(handle);
}

// None means the sample is not analysed: its format is unknown or not wanted, or no platform is
// left.
boost::optional<zx::tavrix::analysis_params_t>
analyzer_t::make_analysis_params(const std::list<zx::tavrix::platform_t>& platforms,
                                 const zx::tavrix::sample_t& sample) const
{
    if (!sample.format_name)
        return boost::none;
    if (!has_all(settings_.file_formats) && settings_.file_formats.count(*sample.format_name) == 0)
        return boost::none;
    // Sorted and free of repeats, so platforms given as b, a, b become a, b. The cache finds a
    // kept analysis by equal parameters, and a varying order would miss it.
    std::set<std::string> selection;  // byte order, case-sensitive
    if (has_all(settings_.platforms)) {
        selection.insert(sample.platforms.begin(), sample.platforms.end());
    } else {
        // Settings name os codes while samples name platform codes, so the service's list
        // translates. With "win" in the settings, a platform with os_code "Win" and code "w10"
        // allows "w10".
        name_set_t allowed;
        for (const auto& p : platforms)
            if (settings_.platforms.count(p.os_code))
                allowed.insert(p.code);
        for (const auto& code : sample.platforms)
            if (allowed.count(code))
                selection.insert(code);
    }
    if (selection.empty())
        return boost::none;
    zx::tavrix::analysis_params_t params;
    params.sample_run_time = static_cast<std::uint32_t>(settings_.sample_run_time);
    params.platforms.assign(selection.begin(), selection.end());
    return params;
}

}  // namespace ks::tavrix
