#include "lua/mime_message.hpp"
#include "lua/dkim.hpp"

#include <gmime/gmime.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/mime_part.hpp"
#include "lua/pending_field.hpp"
#include "foundation/ascii.hpp"
#include "foundation/base64.hpp"
#include "foundation/buffer_reader.hpp"
#include "foundation/header_section.hpp"
#include "foundation/zx/log.hpp"
#include "lua/zx/coroutine.hpp"
#include "lua/reports.hpp"
#include "lua/names.hpp"
#include "spam_report.pb.h"
#include "protocol_info.pb.h"

namespace ks::lua::kestrad {
namespace {

std::size_t mbox_skip(const ks::memory::const_buffer_t& buffer)
{
    const std::string_view bytes = buffer.view();
    if (bytes.size() < 5 || bytes.compare(0, 5, "From ") != 0)
        return 0;
    const auto newline = bytes.find('\n');
    return newline == std::string_view::npos ? 0 : newline + 1;
}

// The buffer's bytes from start on.
ks::gmime::ref_t<GMimeStream> open_stream(const ks::memory::const_buffer_t& buffer, std::size_t start = 0)
{
    const int fd = buffer.file().get();
    // An empty message (DATA and a lone ".") is a valid one: no header fields
    // and an empty body, which is what a lone line break parses as. GMime
    // refuses an empty stream, and an empty file cannot be mapped.
    if (buffer.size() <= start)
        return ks::gmime::make_mem_stream("\n", 1);
    if (fd == -1)
        return ks::gmime::make_mem_stream(buffer.data() + start, buffer.size() - start);
    int copy = -1;
    do
        copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    while (copy < 0 && errno == EINTR);
    if (copy < 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "fcntl");
    try {
        return ks::gmime::make_mmap_stream(copy, PROT_READ, MAP_SHARED, static_cast<std::int64_t>(start),
                                           static_cast<std::int64_t>(buffer.size()));
    } catch (...) {
        ::close(copy);  // the stream owns the duplicate only once it exists
        throw;
    }
}

// Every message field getter pushes one value; cached ones are stored in the
// message table by the index.
struct getter_t {
    bool cached;
    std::function<void(lua_State*, mime_message_t&)> push;
};

void push_optional_string(lua_State* state, const char* text)
{
    if (text == nullptr)
        lua_pushnil(state);
    else
        lua_pushstring(state, text);
}

const std::map<std::string, getter_t, std::less<>>& message_getters()
{
    static const std::map<std::string, getter_t, std::less<>> getters = {
        {"raw",
         {false,
          [](lua_State* state, mime_message_t& message) {
              const auto raw = message.raw_view();
              zx::lua::push_string(state, raw.data(), raw.size());
          }}},
        {"from",
         {true,
          [](lua_State* state, mime_message_t& message) {
              InternetAddressList* list = g_mime_message_get_from(ks::gmime::as_message(message.as_object()));
              if (list == nullptr)
                  lua_pushnil(state);
              else
                  push_address_list(state, list);
          }}},
        {"to",
         {true,
          [](lua_State* state, mime_message_t& message) {
              InternetAddressList* list = g_mime_message_get_to(ks::gmime::as_message(message.as_object()));
              if (list == nullptr)
                  lua_pushnil(state);
              else
                  push_address_list(state, list);
          }}},
        {"date",
         {true,
          [](lua_State* state, mime_message_t& message) {
              push_optional_string(state, g_mime_object_get_header(message.as_object(), "Date"));
          }}},
        {"message_id",
         {true,
          [](lua_State* state, mime_message_t& message) {
              push_optional_string(state, g_mime_message_get_message_id(ks::gmime::as_message(message.as_object())));
          }}},
        {"subject",
         {true,
          [](lua_State* state, mime_message_t& message) {
              // Decoded here: GMime's own decoding loses adjacent encoded words.
              GMimeHeaderList* list = ks::gmime::get_header_list(message.as_object());
              GMimeHeader* subject = g_mime_header_list_get_header(list, "Subject");
              if (subject == nullptr)
                  lua_pushnil(state);
              else
                  zx::lua::push_string(state, ks::gmime::decode_header_value(ks::gmime::raw_value(subject)));
          }}},
        {"dkim",
         {true,
          [](lua_State* state, mime_message_t& message) {
              const std::string_view raw = message.raw_view();
              push_dkim_signatures(state, message.buffer(), raw.data(), raw.size());
          }}},
        {"user_agent",
         {true,
          [](lua_State* state, mime_message_t& message) {
              push_optional_string(state, g_mime_object_get_header(message.as_object(), "User-Agent"));
          }}},
    };
    return getters;
}

using zx::util::log_level_t;

mime_message_t& message_of(lua_State* state)
{
    auto* holder = zx::lua::test_userdata<std::shared_ptr<mime_message_t>>(state, lua_upvalueindex(1),
                                                                           names::mime_message_metatable);
    if (holder == nullptr || !*holder)
        throw std::runtime_error("Bad GObject");
    return **holder;
}

struct spam_field_t {
    static mime_message_t& owner(lua_State* state) { return message_of(state); }

    static bool start(lua_State* state, mime_message_t& message, std::function<void()> handler)
    {
        if (log_admits(log_level_t::info))
            zx::util::log(log_level_t::info, "Spam check");
        message.start_spam_check(state, std::move(handler));
        return true;
    }

    static bool done(const mime_message_t& message) { return message.spam_check_done(); }

    static void push(lua_State* state, mime_message_t& message)
    {
        if (const auto error = message.spam_check_error()) {
            if (log_admits(log_level_t::error))
                zx::util::log(log_level_t::error, "Spam check: " + zx::util::exception_text(error));
            std::rethrow_exception(error);
        }
        const auto report = message.spam_report();
        if (log_admits(log_level_t::info))
            zx::util::log(log_level_t::info, "Spam check: gained score of " + std::to_string(report->score().score()));
        push_spam_report(state, report);
    }
};

std::string analyzed_name(const mime_message_t&)
{
    return "root_part.eml";
}

using tavrix_field_t = tavrix_analysis_field_t<mime_message_t, &message_of, &analyzed_name>;

// __index of the message table: (M, key); upvalues: the userdata and the root part object.
int mime_message_index(lua_State* state)
{
    if (lua_type(state, 2) != LUA_TSTRING)
        return 0;
    lua_settop(state, 2);
    const std::string_view key = zx::lua::to_string_view(state, 2);
    if (key == "spam")
        return pending_field<spam_field_t>(state);
    if (key == "tavrix_analysis")
        return pending_field<tavrix_field_t>(state);
    const auto& getters = message_getters();
    const auto found = getters.find(key);
    if (found == getters.end()) {
        lua_pushvalue(state, lua_upvalueindex(2));
        lua_pushvalue(state, 2);
        lua_gettable(state, -2);
        return 1;
    }
    return zx::lua::guarded(state, [&] {
        found->second.push(state, message_of(state));
        if (found->second.cached && !lua_isnil(state, -1))
            zx::lua::cache_field(state);
        return 1;
    });
}

// The text of a parameter list as the content type and disposition tables show it.
std::string params_text(GMimeParamList* params)
{
    std::string text;
    const int count = params ? g_mime_param_list_length(params) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
        if (param == nullptr)
            continue;
        const char* name = g_mime_param_get_name(param);
        const char* value = g_mime_param_get_value(param);
        text += "; ";
        text += name ? name : "";
        text += "=\"";
        text += value ? value : "";
        text += "\"";
    }
    return text;
}

// Makes the table on top its own metatable with __tostring over text and __concat.
void set_text_metamethods(lua_State* state, const std::string& text)
{
    zx::lua::push_string(state, text);
    lua_pushcclosure(state, &zx::lua::tostring_metamethod, 1);
    lua_setfield(state, -2, "__tostring");
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &zx::lua::concat_metamethod, 1);
    lua_setfield(state, -2, "__concat");
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
}

void append_addresses(lua_State* state, InternetAddressList* list, lua_Integer& next)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (address == nullptr)
            throw std::runtime_error("address out of range");
        if (ks::gmime::is_mailbox(address)) {
            const char* spec = internet_address_mailbox_get_addr(ks::gmime::as_mailbox(address));
            lua_pushstring(state, spec ? spec : "");
            lua_rawseti(state, -2, ++next);
        } else if (ks::gmime::is_group(address)) {
            append_addresses(state, internet_address_group_get_members(ks::gmime::as_group(address)), next);
        }
    }
}

void call_list_chunk(lua_State* state, const char* key)
{
    // (table) -> (table, fn): the chunk makes a function over the table.
    zx::lua::registry_get(state, key);
    lua_pushvalue(state, -2);
    if (lua_pcall(state, 1, 1, 0) != LUA_OK)
        throw std::runtime_error(zx::lua::error_text(state));
}

// The transfer encoding named on a container, comments and case aside.
std::string container_encoding(GMimeObject* object)
{
    const char* value = g_mime_object_get_header(object, "Content-Transfer-Encoding");
    std::string token;
    for (const char* c = value; c != nullptr && *c != '\0' && *c != '('; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n')
            token += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return token;
}

// GMime reads a message/rfc822 (or message/global, message/news) part in an
// encoding as one opaque part.
bool is_container_type(GMimeObject* object)
{
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const char* media = type != nullptr ? g_mime_content_type_get_media_type(type) : nullptr;
    const char* subtype = type != nullptr ? g_mime_content_type_get_media_subtype(type) : nullptr;
    if (media == nullptr)
        return false;
    return g_ascii_strcasecmp(media, "multipart") == 0 ||
           (g_ascii_strcasecmp(media, "message") == 0 && subtype != nullptr &&
            (g_ascii_strcasecmp(subtype, "rfc822") == 0 || g_ascii_strcasecmp(subtype, "global") == 0 ||
             g_ascii_strcasecmp(subtype, "news") == 0 ||
             // GMime keeps these as one part; Python's email reads a message in them.
             g_ascii_strcasecmp(subtype, "partial") == 0 || g_ascii_strcasecmp(subtype, "external-body") == 0));
}

// Where a part's content starts in bytes: after the header section that its
// first field opens; npos for a part without fields of its own.
std::size_t content_start(GMimeObject* object, std::string_view bytes, std::int64_t lead_in)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    GMimeHeader* first = list != nullptr ? g_mime_header_list_get_header_at(list, 0) : nullptr;
    const std::int64_t offset = first != nullptr ? g_mime_header_get_offset(first) - lead_in : -1;
    if (offset < 0 || static_cast<std::size_t>(offset) > bytes.size())
        return std::string_view::npos;
    const auto at = static_cast<std::size_t>(offset);
    return at + ks::util::find_header_section(bytes.substr(at)).body;
}

// GMime ends a part at a line that starts with "--" and the boundary of an
// enclosing multipart.
using boundaries_t = std::vector<std::string>;

std::size_t content_end(std::string_view bytes, std::size_t start, const boundaries_t& enclosing)
{
    for (std::size_t pos = start; pos < bytes.size();) {
        const std::string_view rest = bytes.substr(pos);
        if (rest.starts_with("--"))
            for (const auto& boundary : enclosing)
                if (rest.substr(2).starts_with(boundary))
                    return pos;
        const std::size_t eol = bytes.find('\n', pos);
        if (eol == std::string_view::npos)
            break;
        pos = eol + 1;
    }
    return bytes.size();
}

// A field's value as it reads: case, white space and comments after a
// Content-Transfer-Encoding token aside.
std::string reading_of(std::string_view name, std::string_view raw)
{
    std::string text;
    for (const char c : raw) {
        if (c == '(' && ks::util::iequals(name, "Content-Transfer-Encoding"))
            break;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A CR that ends no CRLF.
bool has_bare_cr(std::string_view s)
{
    for (std::size_t at = 0; (at = s.find('\r', at)) != std::string_view::npos; ++at)
        if (at + 1 == s.size() || s[at + 1] != '\n')
            return true;
    return false;
}

// GMime builds one tree, reading the last of two Content-Type or
// Content-Transfer-Encoding fields; another reader takes the first. A part
// whose two differ, or whose field GMime reads otherwise, cannot be shown as
// each would have it read.
void refuse_unshared_readings(GMimeObject* object)
{
    // One walk over the fields serves both names; the first fault of each
    // is kept, and Content-Type's is the one told when both have one.
    struct reading_t {
        const char* name;
        std::optional<std::string> first;
        std::optional<std::string> fault;
    };
    std::array<reading_t, 2> readings{{{"Content-Type", {}, {}}, {"Content-Transfer-Encoding", {}, {}}}};
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    const int count = list != nullptr ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* field = header != nullptr ? g_mime_header_get_name(header) : nullptr;
        if (field == nullptr)
            continue;
        for (auto& reading : readings) {
            if (reading.fault || !ks::util::iequals(field, reading.name))
                continue;
            // GMime cuts its reading at a NUL and reads on past a bare CR,
            // where other readers end the field.
            const std::string_view raw = ks::gmime::raw_value(header);
            if (raw.find('\0') != std::string_view::npos || has_bare_cr(raw)) {
                reading.fault = std::string("a ") + reading.name +
                                " field holding a NUL or a bare CR cannot be looked into";
                continue;
            }
            std::string text = reading_of(reading.name, raw);
            if (!reading.first)
                reading.first = std::move(text);
            else if (text != *reading.first)
                reading.fault = std::string("a part with two differing ") + reading.name +
                                " fields cannot be looked into";
        }
    }
    for (const auto& reading : readings)
        if (reading.fault)
            throw std::runtime_error(*reading.fault);
}

// Every boundary parameter's value in the raw Content-Type fields of object:
// GMime takes one of two, another reader the other.
std::vector<std::string> boundary_values(GMimeObject* object)
{
    std::vector<std::string> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    const int count = list != nullptr ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* field = header != nullptr ? g_mime_header_get_name(header) : nullptr;
        if (field == nullptr || !ks::util::iequals(field, "Content-Type"))
            continue;
        const std::string_view raw = ks::gmime::raw_value(header);
        std::string value(raw);
        std::transform(value.begin(), value.end(), value.begin(), ks::util::ascii_upper);
        for (std::size_t at = 0; (at = value.find("BOUNDARY", at)) != std::string::npos;) {
            at = value.find_first_not_of(" \t\r\n", at + 8);
            if (at == std::string::npos || value[at] != '=')
                continue;
            at = value.find_first_not_of(" \t\r\n", at + 1);
            if (at == std::string::npos)
                break;
            const bool quoted = value[at] == '"';
            const std::size_t start = quoted ? at + 1 : at;
            const std::size_t end = std::min(value.find_first_of(quoted ? "\"" : "; \t\r\n", start), value.size());
            if (end > start)
                out.emplace_back(raw.substr(start, end - start));
            at = end;
        }
    }
    return out;
}

// Whether bytes hold a delimiter line of boundary after or ended by a bare
// CR, which GMime reads as no line end (and other readers as one).
bool has_cr_ended_delimiter(std::string_view bytes, std::string_view boundary)
{
    const std::string delimiter = "--" + std::string(boundary);
    for (std::size_t at = 0; (at = bytes.find(delimiter, at)) != std::string_view::npos; ++at) {
        if (at > 0 && bytes[at - 1] != '\r' && bytes[at - 1] != '\n')
            continue;
        if (at > 0 && bytes[at - 1] == '\r')
            return true;
        std::size_t end = at + delimiter.size();
        if (bytes.substr(end).starts_with("--"))
            end += 2;
        if (end < bytes.size() && bytes[end] == '\r' && (end + 1 == bytes.size() || bytes[end + 1] != '\n'))
            return true;
    }
    return false;
}

// Whether text holds a quoted-printable escape of a byte ("=" and two hex
// digits). A text whose every "=" ends a line or starts no escape (base64
// padding, say) reads the same as it stands and is read so.
bool has_hex_escape(std::string_view text)
{
    for (std::size_t at = 0; (at = text.find('=', at)) != std::string_view::npos; ++at)
        if (at + 2 < text.size() && ks::util::hex_digit_value(text[at + 1]) >= 0 &&
            ks::util::hex_digit_value(text[at + 2]) >= 0)
            return true;
    return false;
}

struct pending_part_t {
    GMimeObject* object;
    unsigned depth;
    std::size_t start;  // where its content starts, when known from its parent (npos: from its fields)
    std::shared_ptr<const boundaries_t> enclosing;
};

// The bytes a parse read, and what keeps them alive.
struct parsed_bytes_t {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
    std::size_t body_start;  // where the top part's content starts
    std::int64_t lead_in;
    unsigned grafts;  // encoded containers these bytes were decoded from, nested
};

// What reading encoded containers from their decoded bytes may still copy:
// each nested one copies its content again.
struct graft_budget_t {
    std::size_t bytes = zx::lua::limits::encoded_container_bytes;
};

void read_unchecked_parts(GMimeObject* root, const parsed_bytes_t& parsed, unsigned depth, graft_budget_t& budget);

// A container's raw content as it came: from where its fields end to the
// next delimiter of an enclosing multipart.
std::string_view raw_content(GMimeObject* object, const parsed_bytes_t& parsed, std::size_t known_start,
                             const boundaries_t& enclosing)
{
    const std::size_t start =
        known_start != std::string_view::npos ? known_start : content_start(object, parsed.bytes, parsed.lead_in);
    if (start == std::string_view::npos || start > parsed.bytes.size())
        throw std::runtime_error("a container without parts cannot be looked into");
    return parsed.bytes.substr(start, content_end(parsed.bytes, start, enclosing) - start);
}

// A message/rfc822 in base64 or quoted-printable, or a multipart really in
// quoted-printable, is read from its decoded bytes (as it stands when only
// its label names the encoding) and grafted on; false when the container is
// to be read as GMime split it. raw is its content as it came.
bool graft_encoded_container(GMimeObject* object, std::string_view raw, const parsed_bytes_t& parsed, unsigned depth,
                             graft_budget_t& budget)
{
    const bool message_type = !ks::gmime::has_type(object, "multipart", "*");
    const std::string encoding = container_encoding(object);
    const bool base64 = encoding == "base64";
    if (!base64 && encoding != "quoted-printable") {
        if (ks::gmime::is_part(object) && raw.find_first_not_of(" \t\r\n") != std::string_view::npos)
            throw std::runtime_error("a container read as one part cannot be looked into");
        return false;
    }
    const bool encoded = base64 ? ks::util::is_base64_text(raw) &&
                                      raw.find_first_not_of(" \t\r\n") != std::string_view::npos
                                : has_hex_escape(raw);
    // A multipart or message only labelled so is read as GMime split it;
    // an opaque message part as it stands.
    if (!encoded && !ks::gmime::is_part(object))
        return false;
    std::string text;
    if (!message_type) {
        // The multipart's parameters (its boundary) over its decoded body.
        GMimeHeader* type = g_mime_header_list_get_header(ks::gmime::get_header_list(object), "Content-Type");
        text = "Content-Type:" + std::string(ks::gmime::raw_value(type)) + "\r\n";
    }
    text += encoded ? ks::gmime::decode_content(raw, base64 ? ks::gmime::encoding_base64
                                                            : ks::gmime::encoding_quoted_printable)
                    : std::string(raw);
    if (parsed.grafts >= zx::lua::limits::encoded_container_nesting)
        throw std::runtime_error("containers in an encoding nested deeper than " +
                                 std::to_string(zx::lua::limits::encoded_container_nesting) +
                                 " levels cannot be looked into");
    if (text.size() > budget.bytes)
        throw std::runtime_error("more than " + std::to_string(zx::lua::limits::encoded_container_bytes) +
                                 " bytes of encoded containers cannot be looked into");
    budget.bytes -= text.size();
    auto bytes = std::make_shared<const std::string>(std::move(text));
    auto stream = ks::gmime::make_mem_stream(bytes->data(), bytes->size());
    std::int64_t body = 0;
    std::int64_t lead_in = 0;
    auto message = ks::gmime::parse_message_stream(stream.get(), &body, zx::lua::limits::header_fields, nullptr,
                                                   &lead_in);
    ks::gmime::keep_whole_raw_values(message.get(), *bytes, lead_in, bytes);
    GMimeObject* inner = message_type ? message.get() : ks::gmime::top_part(message.get());
    if (!message_type && !ks::gmime::is_multipart(inner))
        throw std::runtime_error("a container in " + encoding + " cannot be looked into");
    const parsed_bytes_t nested{bytes, *bytes,
                                std::min(static_cast<std::size_t>(std::max<std::int64_t>(body, 0)), bytes->size()),
                                lead_in, parsed.grafts + 1};
    read_unchecked_parts(message.get(), nested, depth + 1, budget);
    ks::gmime::set_graft(object, {std::move(message), bytes, inner});
    return true;
}

// What GMime cannot show a hook is read another way or fails the parse, so
// that it never passes a check unseen. A multipart whose split found no part
// is one text leaf of its raw bytes; an encoded container is read from its
// decoded bytes (see graft_encoded_container). Parts nested past the depth
// where GMime stops splitting (the container there reads as empty) and a
// container in another encoding that GMime took for one part fail the parse.
void read_unchecked_parts(GMimeObject* root, const parsed_bytes_t& parsed, unsigned depth, graft_budget_t& budget)
{
    // A delimiter line can end in or follow a bare CR only where the message
    // has one: one look, at the first multipart, spares a search of the whole
    // message per multipart in all other mail, and mail without a multipart
    // is not looked through at all.
    std::optional<bool> bare_cr;
    const auto has_bare_cr_once = [&] {
        if (!bare_cr)
            bare_cr = has_bare_cr(parsed.bytes);
        return *bare_cr;
    };
    // Most messages are a few parts: the walk's list and the top's empty
    // list of enclosing boundaries cost no allocation.
    static const auto no_boundaries = std::make_shared<const boundaries_t>();
    boost::container::small_vector<pending_part_t, 8> pending{{root, depth, std::string_view::npos, no_boundaries}};
    while (!pending.empty()) {
        const auto [object, depth, known_start, enclosing] = pending.back();
        pending.pop_back();
        if (depth >= zx::lua::limits::mime_part_depth)
            throw std::runtime_error("message parts nested deeper than " +
                                     std::to_string(zx::lua::limits::mime_part_depth) + " levels");
        refuse_unshared_readings(object);
        if (ks::gmime::is_message(object)) {
            // Its parts are those of its top part, which is looked at too.
            // The top-level message's top part starts where its body does.
            if (GMimeObject* top = ks::gmime::top_part(object); top != nullptr && top != object)
                pending.push_back(
                    {top, depth, object == root ? parsed.body_start : std::string_view::npos, enclosing});
            continue;
        }
        const bool multipart = ks::gmime::is_multipart(object);
        const bool leaf = ks::gmime::is_part(object);
        if (leaf && is_container_type(object)) {
            if (graft_encoded_container(object, ks::gmime::write_content_to_string(object), parsed, depth, budget))
                continue;
        } else if ((multipart || ks::gmime::is_message_part(object)) &&
                   !container_encoding(object).empty()) {
            if (graft_encoded_container(object, raw_content(object, parsed, known_start, *enclosing), parsed, depth,
                                        budget))
                continue;
        }
        // A leaf holds no parts here: one that took a graft, which would
        // give it some, had its graft walked just above and was passed over.
        // That spares the graft's look-up for every other leaf.
        const int count = leaf ? 0 : ks::gmime::part_count(object);
        if (multipart && has_bare_cr_once())
            for (const auto& boundary : boundary_values(object))
                if (has_cr_ended_delimiter(parsed.bytes, boundary))
                    throw std::runtime_error(
                        "a multipart whose delimiter lines end in a bare CR cannot be looked into");
        if (multipart) {
            if (count == 0) {
                const std::string_view raw = raw_content(object, parsed, known_start, *enclosing);
                if (raw.find_first_not_of(" \t\r\n") != std::string_view::npos)
                    ks::gmime::set_unsplit(object, {parsed.owner, raw});
                continue;
            }
            if (const char* boundary = g_mime_object_get_content_type_parameter(object, "boundary")) {
                auto inner = std::make_shared<boundaries_t>(*enclosing);
                inner->emplace_back(boundary);
                for (int i = 0; i < count; ++i)
                    pending.push_back({ks::gmime::get_part(object, i), depth + 1, std::string_view::npos, inner});
                continue;
            }
        }
        for (int i = 0; i < count; ++i)
            pending.push_back({ks::gmime::get_part(object, i), depth + 1, std::string_view::npos, enclosing});
    }
}

}  // namespace

mime_message_t::mime_message_t(buffer_ptr_t buffer, ase::ProtocolInfo protocol_info, factory_ptr_t cache_factory)
    : buffer_(std::move(buffer)),
      skip_(mbox_skip(*buffer_)),
      protocol_info_(std::make_unique<ase::ProtocolInfo>(std::move(protocol_info)))
{
    ks::gmime::initialize();
    auto stream = open_stream(*buffer_);
    std::int64_t body = 0;
    std::int64_t lead_in = 0;
    message_ = ks::gmime::parse_message_stream(stream.get(), &body, zx::lua::limits::header_fields, &header_fields_,
                                               &lead_in);
    // The parse read the mbox "From " line that raw_view() leaves out.
    const auto at = static_cast<std::size_t>(std::max<std::int64_t>(body, 0));
    body_start_ = std::min(at > skip_ ? at - skip_ : 0, raw_view().size());
    // A line of the header section that is no field is passed over by the
    // parse and dropped: the body starts there, as the next hop reads it.
    body_start_ = std::min(body_start_, ks::util::find_header_section(raw_view()).body);
    ks::gmime::keep_whole_raw_values(message_.get(), buffer_->view(), lead_in, buffer_);
    graft_budget_t budget;
    read_unchecked_parts(message_.get(), {buffer_, buffer_->view(), skip_ + body_start_, lead_in, 0}, 0, budget);
    cache_factory_ = std::move(cache_factory);
}

ks::gmime::ref_t<GMimeObject> mime_message_t::parse_copy() const
{
    auto stream = open_stream(*buffer_, skip_);
    return ks::gmime::parse_message_stream(stream.get());
}

mime_message_t::~mime_message_t()
{
    // The requests read the buffer: they go first.
    spam_.reset();
    analysis_.reset();
    cache_factory_.reset();
    root_part_.reset();
    message_.reset();
    protocol_info_.reset();
    buffer_.reset();
}

std::string_view mime_message_t::raw_view() const noexcept
{
    const std::string_view bytes = buffer_->view();
    return bytes.substr(std::min(skip_, bytes.size()));
}

std::string_view received_view(const ks::memory::const_buffer_t& buffer) noexcept
{
    return buffer.view().substr(mbox_skip(buffer));
}

std::string_view mime_message_t::raw_body() const noexcept
{
    return raw_view().substr(body_start_);
}

std::shared_ptr<mime_part_t> mime_message_t::root_part()
{
    if (!root_part_)
        root_part_ = std::make_shared<mime_part_t>(message_.get(), "/", cache_factory_);
    return root_part_;
}

namespace {

template <class T>
T* registered(lua_State* state, const char* key)
{
    zx::lua::registry_get(state, key);
    auto* service = static_cast<T*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return service;
}

}  // namespace

void mime_message_t::start_spam_check(lua_State* state, std::function<void()> handler)
{
    if (!spam_) {
        auto* scanner = registered<spam_scanner_t>(state, names::spam_scanner);
        if (scanner == nullptr) {
            lua_pushliteral(state, "No spam scanner found");
            lua_error(state);
        }
        // A file-backed message goes as its descriptor with the range, unread.
        if (buffer_->file().get() == -1) {
            const auto raw = raw_view();
            spam_ = scanner->scan_bytes(*protocol_info_, raw.data(), raw.size());
        } else {
            spam_ = scanner->scan_file(*protocol_info_, buffer_, std::min(skip_, buffer_->size()), buffer_->size());
        }
    }
    spam_->waiters.push_back(std::move(handler));
}

void mime_message_t::start_tavrix_analysis(lua_State* state, std::function<void()> handler)
{
    if (!analysis_) {
        auto* analyzer = registered<tavrix_analyzer_t>(state, names::tavrix_analyzer);
        if (analyzer == nullptr)
            throw std::runtime_error("No Tavrix analyzer found");
        analysis_ = analyzer->analyze("root_part.eml", std::make_unique<ks::util::buffer_reader_t>(buffer_),
                                      cache_factory_, "/");
    }
    analysis_->waiters.push_back(std::move(handler));
}

std::shared_ptr<mime_message_t> make_mime_message(ks::memory::const_buffer_t buffer, ase::ProtocolInfo protocol_info,
                                                  mime_message_t::factory_ptr_t cache_factory)
{
    auto shared = std::make_shared<const ks::memory::const_buffer_t>(std::move(buffer));
    return std::make_shared<mime_message_t>(std::move(shared), std::move(protocol_info), std::move(cache_factory));
}

void push_mime_message(lua_State* state, std::shared_ptr<mime_message_t> message)
{
    auto root = message->root_part();
    lua_createtable(state, 0, 4);  // M
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
    push_mime_part(state, root);  // M, root
    zx::lua::new_userdata<std::shared_ptr<mime_message_t>>(state, names::mime_message_metatable, std::move(message));
    lua_pushvalue(state, -1);  // M, root, U, U
    lua_pushvalue(state, -3);  // M, root, U, U, root
    lua_pushcclosure(state, &mime_message_index, 2);
    lua_setfield(state, -4, "__index");     // M, root, U
    lua_setfield(state, -3, "~object");     // M, root
    lua_setfield(state, -2, "~mime_part");  // M
}

void push_address_list(lua_State* state, InternetAddressList* list)
{
    lua_createtable(state, internet_address_list_length(list), 4);
    lua_Integer next = 0;
    append_addresses(state, list, next);
    call_list_chunk(state, ks::lua::names::list_search);
    lua_setfield(state, -2, "search");
    call_list_chunk(state, ks::lua::names::list_all_match);
    lua_setfield(state, -2, "all_match");
    char* text = internet_address_list_to_string(list, nullptr, FALSE);
    if (text != nullptr) {
        lua_pushstring(state, text);
        g_free(text);
    } else {
        lua_pushnil(state);
    }
    lua_pushcclosure(state, &zx::lua::tostring_metamethod, 1);
    lua_setfield(state, -2, "__tostring");
    lua_pushvalue(state, -1);
    lua_pushcclosure(state, &zx::lua::concat_metamethod, 1);
    lua_setfield(state, -2, "__concat");
    lua_pushvalue(state, -1);
    lua_setmetatable(state, -2);
}

void push_param_list(lua_State* state, GMimeParamList* list)
{
    const int count = list ? g_mime_param_list_length(list) : 0;
    lua_createtable(state, count, 0);
    for (int i = 0; i < count; ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(list, i);
        if (param == nullptr)
            throw std::runtime_error("param out of range");
        lua_createtable(state, 0, 2);
        const char* name = g_mime_param_get_name(param);
        const char* value = g_mime_param_get_value(param);
        lua_pushstring(state, name ? name : "");
        lua_setfield(state, -2, "name");
        lua_pushstring(state, value ? value : "");
        lua_setfield(state, -2, "value");
        lua_rawseti(state, -2, i + 1);
    }
}

void push_content_type(lua_State* state, GMimeObject* object)
{
    GMimeContentType* content_type = g_mime_object_get_content_type(ks::gmime::top_part(object));
    if (content_type == nullptr) {
        lua_pushnil(state);
        return;
    }
    const char* type = g_mime_content_type_get_media_type(content_type);
    const char* subtype = g_mime_content_type_get_media_subtype(content_type);
    GMimeParamList* params = g_mime_content_type_get_parameters(content_type);
    lua_createtable(state, 0, 5);
    lua_pushstring(state, type ? type : "");
    lua_setfield(state, -2, "type");
    lua_pushstring(state, subtype ? subtype : "");
    lua_setfield(state, -2, "subtype");
    push_param_list(state, params);
    lua_setfield(state, -2, "param");
    set_text_metamethods(state, std::string(type ? type : "") + "/" + (subtype ? subtype : "") + params_text(params));
}

void push_content_disposition(lua_State* state, GMimeObject* object)
{
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(ks::gmime::top_part(object));
    if (disposition == nullptr) {
        lua_pushnil(state);
        return;
    }
    const char* value = g_mime_content_disposition_get_disposition(disposition);
    GMimeParamList* params = g_mime_content_disposition_get_parameters(disposition);
    lua_createtable(state, 0, 4);
    lua_pushstring(state, value ? value : "");
    lua_setfield(state, -2, "type");
    push_param_list(state, params);
    lua_setfield(state, -2, "param");
    set_text_metamethods(state, std::string(value ? value : "") + params_text(params));
}

void push_content_id(lua_State* state, GMimeObject* object)
{
    push_optional_string(state, g_mime_object_get_content_id(ks::gmime::top_part(object)));
}

std::vector<std::string> message_field_names()
{
    std::vector<std::string> names{"spam", "tavrix_analysis"};
    for (const auto& entry : message_getters())
        names.emplace_back(entry.first);
    return names;
}

}  // namespace ks::lua::kestrad
