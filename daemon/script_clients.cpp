#include "daemon/script_clients.hpp"

#include "foundation/error.hpp"

#include <boost/optional/optional.hpp>

namespace ks::service {

namespace {

std::exception_ptr prefixed(const char* prefix, const std::exception_ptr& e)
{
    return std::make_exception_ptr(cf_exception_t(cf_error_code_of_ptr(e), prefix + cf_exception_ptr_text(e)));
}

class async_spam_scan_t final : public ks::util::async_operation_t<zx::SpamReport>, public zx::util::callback_wrapper_t {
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
            serial_.reset();
            if (e)
                error = prefixed("Antispam: ", e);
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

template <typename T>
class async_scan_t final : public ks::util::async_operation_t<T>, public zx::util::callback_wrapper_t {
public:
    using finish_t = std::function<void(async_scan_t&, zx::ScanReport, boost::optional<std::list<std::string>>)>;

    async_scan_t(ks::ostrav::blob_scanner_t& scanner, finish_t finish) : scanner_(scanner), finish_(std::move(finish))
    {
    }
    ~async_scan_t() override
    {
        if (task_)
            scanner_.cancel(*task_);
    }

    ks::ostrav::blob_scanner_t::scan_callback_t completion()
    {
        return wrap([this](std::exception_ptr e, zx::ScanReport report, boost::optional<std::list<std::string>> data) {
            task_.reset();
            if (e)
                this->error = prefixed("Ostrav: ", e);
            else
                finish_(*this, std::move(report), std::move(data));
            this->complete();
        });
    }
    void started(ks::ostrav::blob_scanner_t::task_handle_t task)
    {
        if (!this->error && !this->result)
            task_ = task;
    }

private:
    ks::ostrav::blob_scanner_t& scanner_;
    finish_t finish_;
    boost::optional<ks::ostrav::blob_scanner_t::task_handle_t> task_;
};

} // namespace

bool has_threats(const zx::ScanReport& report)
{
    if (report.virus_size() > 0)
        return true;
    for (const auto& item : report.item())
        if (has_threats(item))
            return true;
    return false;
}

void script_clients_t::check(const ks::url::url_t& url,
                             std::function<void(std::exception_ptr, ks::lirvex::report_t)> callback)
{
    lirvex_.check(url, std::move(callback));
}

std::unique_ptr<ks::util::async_operation_t<zx::SpamReport>> script_clients_t::scan_file(
    const ase::ProtocolInfo& info, std::shared_ptr<const ks::memory::const_buffer_t> buffer, std::size_t start,
    std::size_t end)
{
    auto op = std::make_unique<async_spam_scan_t>(antispam_);
    op->started(antispam_.get_spam_report_of_file(info, ks::memory::shared_file(std::move(buffer)), start, end,
                                                  op->completion()));
    return op;
}

std::unique_ptr<ks::util::async_operation_t<zx::SpamReport>> script_clients_t::scan_bytes(
    const ase::ProtocolInfo& info, const char* data, std::size_t size)
{
    auto op = std::make_unique<async_spam_scan_t>(antispam_);
    op->started(antispam_.get_spam_report(info, data, size, op->completion()));
    return op;
}

std::unique_ptr<ks::util::async_operation_t<zx::ScanReport>> script_clients_t::scan(
    std::unique_ptr<ks::util::basic_reader_t<char>> reader)
{
    auto op = std::make_unique<async_scan_t<zx::ScanReport>>(
        scanner_, [](auto& self, zx::ScanReport report, boost::optional<std::list<std::string>>) {
            self.result = std::make_shared<zx::ScanReport>(std::move(report));
        });
    op->started(scanner_.scan(std::move(reader), scan_options_, op->completion()));
    return op;
}

std::unique_ptr<ks::util::async_operation_t<cure_result_t>> script_clients_t::cure(
    std::unique_ptr<ks::util::basic_reader_t<char>> reader)
{
    auto op = std::make_unique<async_scan_t<cure_result_t>>(
        scanner_, [](auto& self, zx::ScanReport report, boost::optional<std::list<std::string>> data) {
            if (!has_threats(report)) {
                self.result = std::make_shared<cure_result_t>(innocent_t{});
            } else if (data) {
                std::string cured;
                for (const auto& piece : *data)
                    cured += piece;
                self.result = std::make_shared<cure_result_t>(std::move(cured));
            } else {
                self.result = std::make_shared<cure_result_t>(incurable_t{});
            }
        });
    op->started(scanner_.scan(std::move(reader), cure_options_, op->completion()));
    return op;
}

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

} // namespace ks::service
