// What a hook saw of its message, condensed after the hook ended: the text of
// the driver's log line, the one-word reason, the statistics event for cantod
// and the incident for quorad. Collecting starts nothing and never yields: it
// reads only what the script's own reads left cached in the script objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct lua_State;

namespace ca {
class MailEvent;
}
namespace zx {
class MailIncident;
class ScanReport;
class SpamReport;
}  // namespace zx
namespace ks::memory {
class const_buffer_t;
}
namespace zx::lua {
class registry_ref_t;
}

namespace ks::lua::kestrad {

class context_summary_t {
public:
    struct tavrix_counts_t {
        std::uint32_t total = 0;
        std::uint32_t neutral = 0;
        std::uint32_t suspicious = 0;
        std::uint32_t malware = 0;
        std::uint32_t with_errors = 0;
    };

    struct url_t {
        std::string url;
        std::string host;
        // Set only when the script had read the URL's categories (zx::UrlCategory numbers).
        std::optional<std::vector<int>> categories;
    };

    struct tavrix_task_t {
        std::string platform;
        std::string verdict;
        std::uint32_t maliciousness = 0;
        bool error = false;
    };

    struct part_t {
        std::string path;
        std::string content_type;
        std::optional<std::uint64_t> decoded_size;
        std::optional<std::string> attachment_name;
        std::shared_ptr<const zx::ScanReport> scan_report;
        std::vector<std::shared_ptr<const url_t>> urls;
        std::vector<tavrix_task_t> tavrix_tasks;
    };

    // Never fails: a failure ends the walk early and is logged as
    // "Context collector: ...". The stack of state is left as it was.
    static context_summary_t collect(lua_State* state, const zx::lua::registry_ref_t& ctx);

    // The size and Message-ID of the message as received, where no message
    // object was read: the hook failed before it read one, or at the parse
    // (a bound of the hook model). A summary that has them keeps its own.
    void keep_received(const ks::memory::const_buffer_t& message);

    void set_sender_hostname(std::string value) { sender_hostname = std::move(value); }
    void set_sender_ip(std::string value) { sender_ip = std::move(value); }
    void set_sender_port(std::uint16_t value) { sender_port = value; }
    void set_mail_from(std::string value) { mail_from = std::move(value); }
    void add_rcpt_to(std::string value) { rcpt_to.push_back(std::move(value)); }

    // The log text; prefix goes in front of the first segment. Empty when
    // nothing but counters would be written.
    std::string to_string(const char* prefix) const;
    // "threat", "url", "spam" or "".
    std::string deduce_reason() const;
    ca::MailEvent fill_mail_event() const;
    zx::MailIncident fill_mail_incident() const;

    std::optional<std::string> sender_hostname;
    std::optional<std::string> sender_ip;
    std::optional<std::uint16_t> sender_port;
    std::optional<std::string> mail_from;
    std::vector<std::string> rcpt_to;
    std::optional<std::string> message_id;
    std::optional<std::uint64_t> size;
    std::shared_ptr<const zx::SpamReport> spam_report;
    std::vector<std::shared_ptr<const zx::ScanReport>> threats;
    std::vector<std::shared_ptr<const url_t>> urls;
    std::vector<part_t> parts;
    std::uint32_t parts_total = 0;
    std::uint32_t parts_scanned = 0;
    std::uint32_t parts_with_errors = 0;
    std::uint32_t parts_infected = 0;
    std::uint32_t parts_clean = 0;
    std::uint32_t links_checked = 0;
    tavrix_counts_t analysis_counts;
    tavrix_counts_t task_counts;
};

// Base of the hook contexts that can add their envelope to a summary.
class collectable_t {
public:
    virtual ~collectable_t() = default;
    virtual void fill_summary(context_summary_t& summary) = 0;
};

}  // namespace ks::lua::kestrad
