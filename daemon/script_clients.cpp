/*
 * Gives Lua scripts access to the scanning and lookup services through one object. A scan creates
 * an operation, starts the request with the operation's own callback and returns the operation to
 * the caller; the callback later fills in error or result and calls complete. Dropping an
 * unfinished operation cancels its request at the service. Lookups and URL checks have no such
 * operation and pass the caller's callback straight on.
 */
#include "daemon/script_clients.hpp"

#include "foundation/zx/callback_wrapper.hpp"
#include "foundation/zx/error.hpp"
#include "sandbox/analysis/analyzer.hpp"
#include "smtp/pipeline/driver.hpp"

#include <boost/optional/optional.hpp>

namespace ks::service {

namespace {

// Holds one antispam request. The serial number is present only while the request is under way,
// and this is how the destructor knows whether there is something to cancel.
class async_spam_scan_t final : public ks::util::async_operation_t<zx::SpamReport>,
                                public zx::util::callback_wrapper_t {
public:
    explicit async_spam_scan_t(ks::antispam::antispam_t& client) : client_(client) {}
    ~async_spam_scan_t() override
    {
        if (serial_)
            client_.cancel(*serial_);
    }

    ks::antispam::antispam_t::spam_callback_t completion()
    {
        return wrap([this](std::exception_ptr e, zx::SpamReport report) {
            // Forgotten first, because the request is over and a destructor running from here on
            // must not cancel it. complete comes last, once error or result is in place for
            // whoever it wakes.
            serial_.reset();
            if (e)
                error = cf_prefixed("Antispam: ", e);
            else
                result = std::make_shared<zx::SpamReport>(std::move(report));
            complete();
        });
    }
    void started(std::uint32_t serial)
    {
        // The completion may have run already (never inside the call today, but cheap to respect).
        if (!error && !result)
            serial_ = serial;
    }

private:
    ks::antispam::antispam_t& client_;
    boost::optional<std::uint32_t> serial_;
};

// Holds one scan by the ostrav scanner for any result type. What a report means is left to finish,
// which must set result on every path: started takes an operation with neither error nor result
// for one still running.
template <typename T>
class async_scan_t final : public ks::util::async_operation_t<T>, public zx::util::callback_wrapper_t {
public:
    using finish_t = std::function<void(async_scan_t&, zx::ScanReport, boost::optional<std::list<std::string>>)>;

    async_scan_t(ks::ostrav::blob_scanner_t& scanner, finish_t finish) : scanner_(scanner), finish_(std::move(finish))
    {}
    ~async_scan_t() override
    {
        if (task_)
            scanner_.cancel(*task_);
    }

    ks::ostrav::blob_scanner_t::scan_callback_t completion()
    {
        return wrap([this](std::exception_ptr e, zx::ScanReport report, boost::optional<std::list<std::string>> data) {
            task_.reset();
            // The base class depends on T, so its members are found only through this.
            if (e)
                this->error = cf_prefixed("Ostrav: ", e);
            else
                finish_(*this, std::move(report), std::move(data));
            this->complete();
        });
    }
    void started(ks::ostrav::blob_scanner_t::task_handle_t task)
    {
        // A scan that finished inside the call has set one of the two already; storing its handle
        // then would make the destructor cancel a finished task.
        if (!this->error && !this->result)
            task_ = task;
    }

private:
    ks::ostrav::blob_scanner_t& scanner_;
    finish_t finish_;
    boost::optional<ks::ostrav::blob_scanner_t::task_handle_t> task_;
};

// One sandbox analysis: asks the queued entry for the part's cache first,
// then runs the analyzer's task; dropping it cancels the task.
class async_analysis_t final : public ks::util::async_operation_t<ks::lua::kestrad::tavrix_analyzer_t::results_t>,
                               public zx::util::callback_wrapper_t {
public:
    // analyzer_.end() stands for having no task, both before start and after completion, so
    // dropping an operation that still waits for its cache cancels nothing at the analyzer.
    explicit async_analysis_t(ks::tavrix::analyzer_t& analyzer) : analyzer_(analyzer), task_(analyzer.end()) {}
    ~async_analysis_t() override
    {
        if (task_ != analyzer_.end())
            analyzer_.cancel(task_);
    }

    void start(std::string name, std::unique_ptr<ks::util::basic_reader_t<char>> content,
               std::unique_ptr<ks::tavrix::cache_t> cache)
    {
        task_ = analyzer_.start(std::move(name), std::move(content), std::move(cache),
                                wrap([this](std::vector<ks::tavrix::result_t> results, std::exception_ptr e) {
                                    task_ = analyzer_.end();
                                    if (e)
                                        error = e;
                                    else
                                        result =
                                            std::make_shared<std::vector<ks::tavrix::result_t>>(std::move(results));
                                    complete();
                                }));
    }
    // Ends the operation without a task, for failures found before the analyzer has taken the
    // work.
    void fail(std::exception_ptr e)
    {
        error = std::move(e);
        complete();
    }

private:
    ks::tavrix::analyzer_t& analyzer_;
    ks::tavrix::analyzer_t::handle_t task_;
};

}  // namespace

// One object fills all five service roles. The scripts' side receives plain pointers, so this
// object must live for as long as scripts may call it.
void script_clients_t::lend_to_scripts(lua_State* state)
{
    ks::lua::kestrad::set_services(state, {this, this, this, this, this});
}

// Has four ways out: no analyzer, a faulty analyzer configuration, a start without a cache, and a
// start delayed until the cache arrives. In each of them the caller gets an operation, and the
// first two return it with its error already set.
std::unique_ptr<ks::util::async_operation_t<script_clients_t::results_t>>
script_clients_t::analyze(std::string file_name, std::unique_ptr<ks::util::basic_reader_t<char>> content,
                          std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory, std::string path)
{
    if (analyzer_ == nullptr) {
        // With no analyzer there is nothing to cancel, so the plain base operation will do.
        auto op = std::make_unique<ks::util::async_operation_t<results_t>>();
        op->error = std::make_exception_ptr(std::runtime_error("Tavrix: no sandbox analyzer"));
        return op;
    }
    auto op = std::make_unique<async_analysis_t>(*analyzer_);
    // Checked before the cache is requested and before the content is moved, so a faulty
    // configuration sets nothing in motion.
    if (auto e = analyzer_->check_config()) {
        op->fail(e);
        return op;
    }
    // The factory is held weakly, so it may be gone by now. The analysis then runs at once with a
    // null cache, and an exception from start goes directly to the caller.
    auto factory = cache_factory.lock();
    if (!factory) {
        op->start(std::move(file_name), std::move(content), nullptr);
        return op;
    }
    // The reader waits in the handler until the entry hands over the cache.
    auto pending = std::make_shared<std::unique_ptr<ks::util::basic_reader_t<char>>>(std::move(content));
    // The callback needs a plain pointer because op itself is returned to the caller before the
    // cache arrives. The content sits behind a shared_ptr because a lambda that captured the
    // unique_ptr directly could not be copied.
    auto* self = op.get();
    factory->make_cache(std::move(path), self->wrap([self, pending, name = std::move(file_name)](
                                                        std::unique_ptr<ks::tavrix::cache_t> cache) mutable {
        // Runs from the event loop: a failure to start ends the operation instead.
        try {
            self->start(std::move(name), std::move(*pending), std::move(cache));
        } catch (const std::exception&) {
            self->fail(std::current_exception());
        }
    }));
    return op;
}

bool has_threats(const zx::ScanReport& report)
{
    return ks::ostrav::has_threats(report);
}

void script_clients_t::check(const ks::url::url_t& url,
                             std::function<void(std::exception_ptr, ks::lirvex::report_t)> callback)
{
    lirvex_.check(url, std::move(callback));
}

std::unique_ptr<ks::util::async_operation_t<zx::SpamReport>>
script_clients_t::scan_file(const ase::ProtocolInfo& info, std::shared_ptr<const ks::memory::const_buffer_t> buffer,
                            std::size_t start, std::size_t end)
{
    auto op = std::make_unique<async_spam_scan_t>(antispam_);
    // completion is evaluated as an argument, before the request exists; started then records the
    // serial that the call returns. The buffer is handed over with its shared ownership.
    op->started(antispam_.get_spam_report_of_file(info, ks::memory::shared_file(std::move(buffer)), start, end,
                                                  op->completion()));
    return op;
}

std::unique_ptr<ks::util::async_operation_t<zx::SpamReport>>
script_clients_t::scan_bytes(const ase::ProtocolInfo& info, const char* data, std::size_t size)
{
    auto op = std::make_unique<async_spam_scan_t>(antispam_);
    op->started(antispam_.get_spam_report(info, data, size, op->completion()));
    return op;
}

std::unique_ptr<ks::util::async_operation_t<zx::ScanReport>>
script_clients_t::scan(std::unique_ptr<ks::util::basic_reader_t<char>> reader)
{
    // Only the report matters here, so any data that comes with it is ignored.
    auto op = std::make_unique<async_scan_t<zx::ScanReport>>(
        scanner_, [](auto& self, zx::ScanReport report, boost::optional<std::list<std::string>>) {
            self.result = std::make_shared<zx::ScanReport>(std::move(report));
        });
    op->started(scanner_.scan(std::move(reader), scan_options_, op->completion()));
    return op;
}

std::unique_ptr<ks::util::async_operation_t<cure_result_t>>
script_clients_t::cure(std::unique_ptr<ks::util::basic_reader_t<char>> reader)
{
    // Sorts the answer into three outcomes. A report without threats gives innocent_t, even if
    // data came along; threats with data give the cured content; threats without data give
    // incurable_t.
    auto op = std::make_unique<async_scan_t<cure_result_t>>(
        scanner_, [](auto& self, zx::ScanReport report, boost::optional<std::list<std::string>> data) {
            if (!has_threats(report)) {
                self.result = std::make_shared<cure_result_t>(innocent_t{});
            } else if (data) {
                // The content comes in pieces that are joined in list order: "ab" and "cd" become
                // "abcd". Only the presence of the list counts, so an empty list yields an empty
                // string as the cured content, not incurable_t.
                std::string cured;
                for (const auto& piece : *data)
                    cured += piece;
                self.result = std::make_shared<cure_result_t>(std::move(cured));
            } else {
                self.result = std::make_shared<cure_result_t>(incurable_t{});
            }
        });
    // Differs from scan in the options, which are kept separately for curing, and in how the
    // answer is read.
    op->started(scanner_.scan(std::move(reader), cure_options_, op->completion()));
    return op;
}

// No operation is returned, so unlike with the scans the caller gets nothing here by which to
// cancel the request.
void script_clients_t::lookup(std::string type, std::string tag, ks::selvad::selvad_t::parameters_t parameters,
                              ks::selvad::selvad_t::lookup_callback_t callback)
{
    selvad_.lookup(std::move(type), std::move(tag), std::move(parameters), std::move(callback));
}

void script_clients_t::check(std::string type, std::string tag, std::string value,
                             ks::selvad::selvad_t::parameters_t parameters,
                             ks::selvad::selvad_t::check_callback_t callback)
{
    selvad_.check(std::move(type), std::move(tag), std::move(value), std::move(parameters), std::move(callback));
}

}  // namespace ks::service
