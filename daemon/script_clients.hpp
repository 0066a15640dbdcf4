// What scripts reach of the sibling clients: the URL checker, the spam and
// virus scanners, the healer and the look-up delegate. The scans return an
// operation the script side keeps and waits on; dropping it cancels the
// request, and a late answer finds nothing to complete.
#pragma once

#include "clients/antispam/antispam.hpp"
#include "clients/lirvex/lirvex.hpp"
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/selvad/selvad.hpp"

#include "foundation/basic_reader.hpp"
#include "foundation/const_buffer.hpp"

#include <boost/variant.hpp>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace ks::util {

// The result of a scan or cure as the script side sees it.
template <typename T>
class async_operation_t {
public:
    virtual ~async_operation_t() = default;

    // Calls every waiter in the order of addition. The list leaves the object
    // first, so a waiter may destroy the operation.
    void complete()
    {
        auto waiting = std::move(waiters);
        waiters.clear();
        for (auto& w : waiting)
            w();
    }

    std::exception_ptr error;
    std::shared_ptr<T> result;
    std::list<std::function<void()>> waiters;
};

} // namespace ks::util

namespace ks::service {

// The outcome of a cure: the cured object, nothing to cure, or a threat that
// could not be cured.
struct innocent_t {};
struct incurable_t {};
using cure_result_t = boost::variant<std::string, innocent_t, incurable_t>;

// Whether the report or any report nested in it lists a threat.
bool has_threats(const zx::ScanReport& report);

class script_clients_t {
public:
    script_clients_t(ks::lirvex::lirvex_t& lirvex, ks::antispam::antispam_t& antispam,
                     ks::ostrav::blob_scanner_t& scanner, ks::selvad::selvad_t& selvad,
                     const ov::ScanOptions& scan_options, const ov::ScanOptions& cure_options)
        : lirvex_(lirvex), antispam_(antispam), scanner_(scanner), selvad_(selvad), scan_options_(scan_options),
          cure_options_(cure_options)
    {
    }

    // URL checker.
    void check(const ks::url::url_t& url, std::function<void(std::exception_ptr, ks::lirvex::report_t)> callback);
    // Spam scanner: a byte range of the message file, or bytes.
    std::unique_ptr<ks::util::async_operation_t<zx::SpamReport>> scan_file(
        const ase::ProtocolInfo& info, std::shared_ptr<const ks::memory::const_buffer_t> buffer, std::size_t start,
        std::size_t end);
    std::unique_ptr<ks::util::async_operation_t<zx::SpamReport>> scan_bytes(const ase::ProtocolInfo& info,
                                                                              const char* data, std::size_t size);
    // Virus scanner and healer.
    std::unique_ptr<ks::util::async_operation_t<zx::ScanReport>> scan(
        std::unique_ptr<ks::util::basic_reader_t<char>> reader);
    std::unique_ptr<ks::util::async_operation_t<cure_result_t>> cure(
        std::unique_ptr<ks::util::basic_reader_t<char>> reader);
    // Look-up delegate.
    void lookup(std::string type, std::string tag, ks::selvad::selvad_t::parameters_t parameters,
                ks::selvad::selvad_t::lookup_callback_t callback);
    void check(std::string type, std::string tag, std::string value, ks::selvad::selvad_t::parameters_t parameters,
               ks::selvad::selvad_t::check_callback_t callback);

private:
    ks::lirvex::lirvex_t& lirvex_;
    ks::antispam::antispam_t& antispam_;
    ks::ostrav::blob_scanner_t& scanner_;
    ks::selvad::selvad_t& selvad_;
    const ov::ScanOptions& scan_options_;
    const ov::ScanOptions& cure_options_;
};

} // namespace ks::service
