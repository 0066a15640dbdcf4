// The sibling services scripts reach through the daemon: the URL-category
// check, the spam, virus and cure scans and the sandbox analysis. The Lua
// runtime's owner implements them and registers them in the state; the mail
// objects fetch them from the registry, start one operation per object and
// keep it with its outcome, so every reader shares one request.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "clients/lirvex/lirvex.hpp"
#include "clients/url/url.hpp"
#include "foundation/async_operation.hpp"
#include "foundation/basic_reader.hpp"
#include "foundation/memory/const_buffer.hpp"
#include "sandbox/analysis/cache.hpp"

struct lua_State;

namespace ase {
class ProtocolInfo;
}
namespace zx {
class ScanReport;
class SpamReport;
}  // namespace zx
namespace ks::smtp::proc {
class cache_factory_t;
}

namespace ks::lua::kestrad {

template <typename T>
using async_operation_t = ks::util::async_operation_t<T>;
template <typename T>
using operation_ptr_t = std::unique_ptr<async_operation_t<T>>;
using content_reader_t = std::unique_ptr<ks::util::basic_reader_t<char>>;

class url_checker_t {
public:
    using callback_t = std::function<void(std::exception_ptr, ks::lirvex::report_t)>;
    virtual void check(const ks::url::url_t& url, callback_t callback) = 0;

protected:
    ~url_checker_t() = default;
};

class spam_scanner_t {
public:
    // The range [start, end) of the message buffer, handed over as its descriptor.
    virtual operation_ptr_t<zx::SpamReport> scan_file(const ase::ProtocolInfo& info,
                                                      std::shared_ptr<const ks::memory::const_buffer_t> buffer,
                                                      std::size_t start, std::size_t end) = 0;
    // Bytes the caller keeps alive as long as the operation.
    virtual operation_ptr_t<zx::SpamReport> scan_bytes(const ase::ProtocolInfo& info, const char* data,
                                                       std::size_t size) = 0;

protected:
    ~spam_scanner_t() = default;
};

class virus_scanner_t {
public:
    virtual ~virus_scanner_t() = default;
    virtual operation_ptr_t<zx::ScanReport> scan(content_reader_t reader) = 0;
};

class healer_t {
public:
    struct innocent_t {};   // nothing to cure
    struct incurable_t {};  // a threat that cannot be cured
    using result_t = std::variant<std::string, innocent_t, incurable_t>;

    virtual ~healer_t() = default;
    virtual operation_ptr_t<result_t> cure(content_reader_t reader) = 0;
};

class tavrix_analyzer_t {
public:
    using results_t = std::vector<ks::tavrix::result_t>;

    virtual ~tavrix_analyzer_t() = default;
    // The factory, while it lives, gives the sandbox cache of the part at path.
    virtual operation_ptr_t<results_t> analyze(std::string file_name, content_reader_t content,
                                               std::weak_ptr<ks::smtp::proc::cache_factory_t> cache_factory,
                                               std::string path) = 0;
};

// The services a state reaches; a null pointer leaves its entry absent, and
// the objects then fail with "No ... found".
struct services_t {
    url_checker_t* url_checker = nullptr;
    spam_scanner_t* spam_scanner = nullptr;
    virus_scanner_t* virus_scanner = nullptr;
    healer_t* healer = nullptr;
    tavrix_analyzer_t* tavrix_analyzer = nullptr;
};

// Stores the pointers (borrowed) in the registry.
void set_services(lua_State* state, const services_t& services);

// Whether the sandbox refused the sample as nothing it recognises (HTTP 400 or 413).
bool is_nothing_recognized(const std::exception_ptr& error);

}  // namespace ks::lua::kestrad
