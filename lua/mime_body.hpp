// The content of one leaf part for scripts: as stored, decoded, as UTF-8 text,
// and its digests.
#pragma once

#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lua/gmime/gmime.hpp"
#include "lua/services.hpp"

struct lua_State;

namespace zx {
class ScanReport;
}

namespace ks::smtp::proc {
class cache_factory_t;
}

namespace ks::lua::kestrad {

class mime_body_t {
public:
    using factory_ptr_t = std::weak_ptr<ks::smtp::proc::cache_factory_t>;

    mime_body_t(GMimeObject* object, std::shared_ptr<const std::string> path, factory_ptr_t cache_factory);
    ~mime_body_t();

    GMimeObject* as_object() const noexcept { return object_.get(); }
    const std::shared_ptr<const std::string>& path() const noexcept { return path_; }
    // The part's file name, or its path when it has none: for log lines and samples.
    const std::string& display_name() const noexcept { return display_name_; }
    const factory_ptr_t& cache_factory() const noexcept { return cache_factory_; }
    bool text_failed() const noexcept { return text_failed_; }
    void set_text_failed() noexcept { text_failed_ = true; }

    using handler_t = std::function<void()>;
    using scan_t = async_operation_t<zx::ScanReport>;
    using cure_t = async_operation_t<healer_t::result_t>;
    using analysis_t = async_operation_t<tavrix_analyzer_t::results_t>;

    // Each starts its operation once per body, from the decoded content, then
    // adds the handler to its waiters. No service registered: a Lua error
    // ("No virus scanner found", "No healer found") or a std::runtime_error
    // ("No Tavrix analyzer found").
    void start_scan(lua_State* state, handler_t handler);
    void start_cure(lua_State* state, handler_t handler);
    void start_tavrix_analysis(lua_State* state, handler_t handler);

    bool scan_done() const noexcept { return scan_ && scan_->finished(); }
    std::exception_ptr scan_error() const { return scan_ ? scan_->error : nullptr; }
    std::shared_ptr<zx::ScanReport> scan_report() const { return scan_ ? scan_->result : nullptr; }
    bool cure_done() const noexcept { return cure_ && cure_->finished(); }
    std::exception_ptr cure_error() const { return cure_ ? cure_->error : nullptr; }
    std::shared_ptr<healer_t::result_t> cure_result() const { return cure_ ? cure_->result : nullptr; }
    bool tavrix_analysis_done() const noexcept { return analysis_ && analysis_->finished(); }
    std::exception_ptr tavrix_analysis_error() const { return analysis_ ? analysis_->error : nullptr; }
    std::shared_ptr<tavrix_analyzer_t::results_t> tavrix_results() const
    {
        return analysis_ ? analysis_->result : nullptr;
    }

private:
    ks::gmime::ref_t<GMimeObject> object_;
    std::shared_ptr<const std::string> path_;
    std::string display_name_;
    factory_ptr_t cache_factory_;
    bool text_failed_ = false;
    std::shared_ptr<scan_t> scan_;
    std::shared_ptr<cure_t> cure_;
    std::shared_ptr<analysis_t> analysis_;
};

// The name a scan report of the body at path carries: the file name, else
// "Root_part" for "/", else "Part" and "_" before each path component.
std::string report_object_name(GMimeObject* part, std::string_view path);

void push_mime_body(lua_State* state, std::shared_ptr<mime_body_t> body);

// The computed fields of a body object, as the hook API reference lists them.
std::vector<std::string> body_field_names();

}  // namespace ks::lua::kestrad
