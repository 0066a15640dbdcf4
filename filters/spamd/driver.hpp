// What the spamd session asks of its policy drivers: a verdict with a text
// (the report, or the message handed back), delivered once and later.
#pragma once

#include "filters/spamd/request.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace ks::spamd {

struct spam_status_t {
    bool is_spam = false;
    double score = 0.0;
    double threshold = 0.0;
};

// The callback runs once, from the event loop and never inside run: an empty
// error with the status and the text, or an error with the zero status and an
// empty text. The owner may destroy the driver inside it.
using driver_callback_t = std::function<void(std::exception_ptr, spam_status_t, std::string)>;

// CHECK, SYMBOLS, REPORT, REPORT_IFSPAM: the text is the report.
class report_driver_t {
public:
    virtual ~report_driver_t() = default;
    virtual void run(driver_callback_t callback) = 0;
};

// PROCESS, HEADERS: the text is the message.
class process_driver_t {
public:
    virtual ~process_driver_t() = default;
    virtual void run(driver_callback_t callback) = 0;
};

class driver_factory_t {
public:
    virtual ~driver_factory_t() = default;
    virtual std::unique_ptr<process_driver_t> make_process_driver(request_t request, const std::string& id) = 0;
    // May throw; the session answers EX_DATAERR then.
    virtual std::unique_ptr<report_driver_t> make_report_driver(request_t request, const std::string& id) = 0;
};

}  // namespace ks::spamd
