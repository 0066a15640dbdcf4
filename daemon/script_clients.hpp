// What scripts reach of the sibling clients: the URL checker, the spam and
// virus scanners, the healer, the look-up delegate and the sandbox analyzer.
// The scans return an operation the script side keeps and waits on; dropping
// it cancels the request, and a late answer finds nothing to complete.
#pragma once

#include "clients/antispam/antispam.hpp"
#include "clients/lirvex/lirvex.hpp"
#include "clients/ostrav/blob_scanner.hpp"
#include "clients/selvad/selvad.hpp"
#include "lua/services.hpp"

#include "foundation/async_operation.hpp"
#include "foundation/basic_reader.hpp"
#include "foundation/memory/const_buffer.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>

struct lua_State;

namespace ks::tavrix {
class analyzer_t;
}

namespace ks::service {

using innocent_t = ks::lua::kestrad::healer_t::innocent_t;
using incurable_t = ks::lua::kestrad::healer_t::incurable_t;
using cure_result_t = ks::lua::kestrad::healer_t::result_t;

// Whether the report or any report nested in it lists a threat.
bool has_threats(const zx::ScanReport& report);

// Owned by the Lua runtime service, whose state dies first.
class script_clients_t final : public ks::lua::kestrad::url_checker_t,
                               public ks::lua::kestrad::spam_scanner_t,
                               public ks::lua::kestrad::virus_scanner_t,
                               public ks::lua::kestrad::healer_t,
                               public ks::lua::kestrad::tavrix_analyzer_t {
public:
    // The analyzer may be absent: analyses then fail.
    script_clients_t(ks::lirvex::lirvex_t& lirvex, ks::antispam::antispam_t& antispam,
                     ks::ostrav::blob_scanner_t& scanner, ks::selvad::selvad_t& selvad,
                     const ov::ScanOptions& scan_options, const ov::ScanOptions& cure_options,
                     ks::tavrix::analyzer_t* analyzer = nullptr)
        : lirvex_(lirvex),
          antispam_(antispam),
          scanner_(scanner),
          selvad_(selvad),
          scan_options_(scan_options),
          cure_options_(cure_options),
          analyzer_(analyzer)
    {}
    // Registers the services in the state.
    void lend_to_scripts(lua_State* state);

    // URL checker.
    void check(const ks::url::url_t& url,
               std::function<void(std::exception_ptr, ks::lirvex::report_t)> callback) override;
    // Spam scanner: a byte range of the message file, or bytes.
    std::unique_ptr<ks::util::async_operation_t<zx::SpamReport>>
    scan_file(const ase::ProtocolInfo& info, std::shared_ptr<const ks::memory::const_buffer_t> buffer,
              std::size_t start, std::size_t end) override;
    std::unique_ptr<ks::util::async_operation_t<zx::SpamReport>>
    scan_bytes(const ase::ProtocolInfo& info, const char* data, std::size_t size) override;
    // Virus scanner and healer.
    std::unique_ptr<ks::util::async_operation_t<zx::ScanReport>>
    scan(std::unique_ptr<ks::util::basic_reader_t<char>> reader) override;
    std::unique_ptr<ks::util::async_operation_t<cure_result_t>>
    cure(std::unique_ptr<ks::util::basic_reader_t<char>> reader) override;
    // Sandbox analyzer: with the queued entry's cache of the part when the factory lives.
    std::unique_ptr<ks::util::async_operation_t<results_t>>
    analyze(std::string file_name, std::unique_ptr<ks::util::basic_reader_t<char>> content,
            std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory, std::string path) override;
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
    ks::tavrix::analyzer_t* analyzer_;
};

}  // namespace ks::service
