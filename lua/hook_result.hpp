// Small helpers shared by the script objects and the policy drivers: the
// digest of a threat-scan report tree, the incident field of a hook's result,
// the incident message around a mail incident, short enum names, part paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scan_report.pb.h"

struct lua_State;

namespace google::protobuf {
class EnumDescriptor;
}
namespace zx {
class MailIncident;
class NetIncident;
}  // namespace zx

namespace ks::lua::kestrad {

struct scan_digest_t {
    const zx::Virus* worst_virus = nullptr;
    bool has_error = false;
    zx::ScanError worst_error = zx::ScanError();
    std::uint32_t virus_count = 0;
    std::uint32_t error_count = 0;
};

unsigned virus_type_weight(int type);
unsigned scan_error_weight(int error);

// The digest points into report, which must outlive it.
scan_digest_t digest_scan_report(const zx::ScanReport& report);
std::ostream& write_scan_digest(std::ostream& out, const scan_digest_t& digest);

// The hook's result is on top of the stack: its "incident" field, read raw
// (a string, or true unless the field holds false). The result stays.
std::variant<std::string, bool> parse_incident(lua_State* state);

zx::NetIncident wrap_mail_incident(const zx::MailIncident& incident);

// Enum number to lower-case name without its prefix (LX_ADULT_CONTENT: adult_content).
std::map<int, std::string> make_enum_name_map(const google::protobuf::EnumDescriptor* descriptor);

// The components of a part path ("/1/2/": 1, 2), views into text, read one
// at a time: a walk that stops at the first part missing reads no further
// into a path a hook made as long as its state allows.
class path_components_t {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;
        iterator() = default;
        explicit iterator(std::string_view rest) : rest_(rest) { next(); }
        std::string_view operator*() const noexcept { return current_; }
        iterator& operator++()
        {
            next();
            return *this;
        }
        iterator operator++(int)
        {
            iterator before = *this;
            next();
            return before;
        }
        bool operator==(const iterator& other) const noexcept
        {
            return current_.data() == other.current_.data() && current_.size() == other.current_.size();
        }

    private:
        void next()
        {
            const std::size_t start = rest_.find_first_not_of('/');
            if (start == std::string_view::npos) {
                current_ = {};
                rest_ = {};
                return;
            }
            const std::size_t end = rest_.find('/', start);
            current_ = rest_.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end);
        }
        std::string_view rest_;
        std::string_view current_;
    };

    explicit path_components_t(std::string_view text) : text_(text) {}
    iterator begin() const { return iterator(text_); }
    iterator end() const { return iterator(); }
    bool empty() const { return begin() == end(); }

private:
    std::string_view text_;
};

// The same, all at once.
std::vector<std::string_view> split_path(const char* text, std::size_t length);
inline std::vector<std::string_view> split_path(std::string_view text)
{
    return split_path(text.data(), text.size());
}

}  // namespace ks::lua::kestrad
