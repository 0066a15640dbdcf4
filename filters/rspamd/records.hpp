// What both rspamd sessions and the rspamd policy driver share: the request
// with its header envelope and message, the report that answers it, and the
// driver interfaces.
#pragma once

#include "foundation/memory/const_buffer.hpp"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::rspamd {

// ASCII case-insensitive; a name that is a prefix of another sorts first.
struct header_less_t {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
using header_map_t = std::multimap<std::string, std::string, header_less_t>;

// The first value received under name, or null.
const std::string* find_header(const header_map_t& headers, std::string_view name);

// "<a>" -> "a"; "<>" -> ""; anything else unchanged.
std::string strip_angle_brackets(const std::string& value);

struct request_t {
    request_t() = default;
    request_t(request_t&&) noexcept = default;
    request_t& operator=(request_t&&) noexcept = default;

    std::string command;
    header_map_t headers;
    ks::memory::const_buffer_t message;
};

struct symbol_t {
    std::string name;
    double score = 0.0;
    std::optional<std::string> description;
    std::vector<std::string> options;
};

struct report_t {
    bool is_spam = false;
    bool is_skipped = false;
    double score = 0.0;
    double required_score = 0.0;
    double reserved_score = 0.0;
    std::string action;
    std::vector<symbol_t> symbols;
};

// The callback runs once, from the event loop and never inside run; the
// owner may destroy the driver inside it. On failure the report is empty.
using driver_callback_t = std::function<void(std::exception_ptr, report_t)>;

class driver_t {
public:
    virtual ~driver_t() = default;
    virtual void run(driver_callback_t callback) = 0;
};

class driver_factory_t {
public:
    virtual ~driver_factory_t() = default;
    // May throw.
    virtual std::unique_ptr<driver_t> make_driver(request_t request, const std::string& log_prefix,
                                                  const std::string& id) = 0;
};

}  // namespace ks::rspamd
