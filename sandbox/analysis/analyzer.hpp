// The daemon's one entry to sandbox analysis: checks that the sandbox is
// enabled and configured, makes an analysis task per request, fetches the
// service's platforms once per request and decides for every uploaded sample
// whether, and on which platforms, it is analysed.
#pragma once

#include "sandbox/analysis/task.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace ks::tavrix {

// Compares the ASCII letters without regard to case, nothing else folded.
struct ascii_case_less_t {
    bool operator()(const std::string& a, const std::string& b) const;
};
using name_set_t = std::set<std::string, ascii_case_less_t>;

class analyzer_t : private ks::util::callback_wrapper_t {
public:
    struct settings_t {
        bool use = false;
        name_set_t platforms;              // os codes; "All" for every platform
        name_set_t file_formats;           // "All" for every format
        std::int64_t sample_run_time = 0;  // seconds
    };
    // Never 0 (end()); never given out twice, so a stale handle is harmless.
    using handle_t = std::uint64_t;

    analyzer_t(boost::asio::io_context& io, zx::tavrix::client_t& client, const settings_t& settings);

    // Empty when the sandbox may be used.
    std::exception_ptr check_config() const;
    // on_done is called once, later, never from inside start. The task, its
    // sample and its cache are released before on_done is called.
    handle_t start(std::string name, std::unique_ptr<util::basic_reader_t<char>> sample, std::unique_ptr<cache_t> cache,
                   done_t on_done);
    // Stops and forgets a task; on_done is then never called. end() and the
    // handle of a task that has answered are ignored.
    void cancel(handle_t handle);
    handle_t end() const noexcept { return 0; }

    boost::optional<zx::tavrix::analysis_params_t>
    make_analysis_params(const std::list<zx::tavrix::platform_t>& platforms, const zx::tavrix::sample_t& sample) const;

    std::size_t tasks() const noexcept { return tasks_.size(); }

private:
    boost::asio::io_context& io_;
    zx::tavrix::client_t& client_;
    const settings_t& settings_;
    std::map<handle_t, task_t> tasks_;
    handle_t last_task_ = 0;
};

}  // namespace ks::tavrix
