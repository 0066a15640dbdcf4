/*
 * Gathers what is already known about a message once its hook is done and turns it into a log
 * line, a reason word, a mail event or a mail incident. collect walks the Lua tables and the
 * native parts side by side, in a Lua thread of its own, and takes only results that exist, so it
 * starts no scan. The other methods read the filled summary without changing it. The envelope data
 * (sender, recipients, address, port and hostname) is not set by collect and has to be filled in
 * by its caller.
 */
#include "lua/summary.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <map>
#include <sstream>

#include "event.pb.h"
#include "foundation/log_escape.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"
#include "lua/gmime/gmime.hpp"
#include "incident.pb.h"
#include "lua/zx/limits.hpp"
#include "lua/zx/lua_api.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_part.hpp"
#include "lua/hook_result.hpp"
#include "lua/zx/registry_ref.hpp"
#include "lua/state_helpers.hpp"
#include "lua/names.hpp"
#include "scan_report.pb.h"
#include "spam_report.pb.h"
#include "url_category.pb.h"

namespace ks::lua::kestrad {
namespace {

using summary_t = context_summary_t;

// Longest URL text written into a category segment before it is cut.
constexpr std::size_t url_text_limit = 20;
// A spam score from which the message counts as spam.
constexpr std::int64_t spam_threshold = 100;

// The leaves a hook walks: a container read from its decoded bytes counts the
// parts inside, one whose split found no part counts as one.
std::uint32_t count_leaf_parts(GMimeObject* object)
{
    // Covers a message without a root part, which the recursion below passes in as null.
    if (object == nullptr)
        return 0;
    if (GMIME_IS_MESSAGE(object))
        return count_leaf_parts(g_mime_message_get_mime_part(GMIME_MESSAGE(object)));
    // An attached message that holds no parsed message has nothing to walk and counts as no part.
    if (GMIME_IS_MESSAGE_PART(object) && g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)) == nullptr)
        return 0;
    if (ks::gmime::has_content(object))
        return 1;
    // Containers add nothing themselves: a multipart with one text and a nested multipart of two
    // leaves gives 1 + 2 = 3.
    std::uint32_t count = 0;
    const int children = ks::gmime::part_count(object);
    for (int i = 0; i < children; ++i)
        count += count_leaf_parts(ks::gmime::get_part(object, i));
    return count;
}

std::string content_type_of(GMimeObject* object)
{
    // For a message the type is that of its root part.
    GMimeObject* top = GMIME_IS_MESSAGE(object) ? g_mime_message_get_mime_part(GMIME_MESSAGE(object)) : object;
    GMimeContentType* type = top ? g_mime_object_get_content_type(top) : nullptr;
    // text/plain is the MIME default for an absent Content-Type.
    if (type == nullptr)
        return "text/plain";
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    return std::string(media ? media : "") + "/" + (sub ? sub : "");
}

std::string lex_of(const google::protobuf::EnumDescriptor* descriptor, int number)
{
    // A value the compiled enum does not know is written as its number, so the log line still
    // shows it.
    if (const auto* value = descriptor->FindValueByNumber(number))
        return cf_enum_to_lex(value);
    return std::to_string(number);
}

// Pushes t[key] without metamethods; t is at index.
int raw_field(lua_State* state, int index, const char* key)
{
    // Resolved before the key is pushed, since -1 would then mean the key.
    index = lua_absindex(state, index);
    lua_pushstring(state, key);
    return lua_rawget(state, index);
}

// The URLs cached on a header field or a body at index, appended to out.
void collect_urls(lua_State* state, int index, std::vector<std::shared_ptr<const summary_t::url_t>>& out)
{
    luaL_checkstack(state, 8, "context collector");
    index = lua_absindex(state, index);
    // The raw read sees only a list that is already there; an ordinary read could run a getter and
    // extract the URLs now.
    if (raw_field(state, index, "url") != LUA_TTABLE) {
        lua_pop(state, 1);
        return;
    }
    const int list = lua_gettop(state);
    const auto count = static_cast<lua_Integer>(lua_rawlen(state, list));
    for (lua_Integer i = 1; i <= count; ++i) {
        lua_rawgeti(state, list, i);
        const int element = lua_gettop(state);
        auto url = std::make_shared<summary_t::url_t>();
        std::size_t size = 0;
        // luaL_tolstring honours __tostring and pushes its text, which is popped once copied.
        // Copying by length keeps embedded NUL bytes.
        const char* text = luaL_tolstring(state, element, &size);
        url->url.assign(text, size);
        lua_pop(state, 1);
        // Indexing a number or nil would raise and end the whole collection, so only tables and
        // userdata are asked for a host. Unlike the other fields, host may come from a metamethod.
        if (lua_type(state, element) == LUA_TTABLE || lua_type(state, element) == LUA_TUSERDATA) {
            if (lua_getfield(state, element, "host") == LUA_TSTRING)
                url->host = zx::lua::to_string(state, -1);
            lua_pop(state, 1);
        }
        // Without a categories table the member stays unset, which is different from an empty
        // list: collect_part takes unset as never checked.
        if (lua_type(state, element) == LUA_TTABLE && raw_field(state, element, "categories") == LUA_TTABLE) {
            std::vector<int> categories;
            const auto names = static_cast<lua_Integer>(lua_rawlen(state, -1));
            for (lua_Integer j = 1; j <= names; ++j) {
                if (lua_rawgeti(state, -1, j) == LUA_TSTRING) {
                    std::string name = zx::lua::to_string(state, -1);
                    // Names are upper-cased and prefixed to match the enum, so "abc" is looked up
                    // as "LX_ABC"; a name the enum lacks is dropped. The lambda takes unsigned
                    // char because std::toupper is undefined for negative values.
                    std::transform(name.begin(), name.end(), name.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                    zx::UrlCategory category;
                    if (zx::UrlCategory_Parse("LX_" + name, &category))
                        categories.push_back(category);
                }
                lua_pop(state, 1);
            }
            url->categories = std::move(categories);
        }
        // Removes the element and whatever the tests above left over it, so the list is on top
        // again for the next round.
        lua_settop(state, element - 1);
        out.push_back(std::move(url));
    }
    lua_pop(state, 1);
}

std::vector<summary_t::tavrix_task_t> count_tavrix_results(const std::vector<ks::tavrix::result_t>& results,
                                                           summary_t::tavrix_counts_t& analyses,
                                                           summary_t::tavrix_counts_t& tasks)
{
    std::vector<summary_t::tavrix_task_t> records;
    // These flags sum up the tasks for the single analysis entry made after the loops.
    bool error = false, malware = false, suspicious = false;
    for (const auto& result : results) {
        for (const auto& task : result.analysis.tasks) {
            summary_t::tavrix_task_t record;
            record.platform = task.platform_code.value_or("");
            if (task.is_failed()) {
                record.error = true;
            } else if (task.is_finished()) {
                record.verdict = task.verdict.value_or("");
                // A missing or negative value becomes 0, as the field is unsigned.
                record.maliciousness =
                    task.maliciousness && *task.maliciousness > 0 ? static_cast<std::uint32_t>(*task.maliciousness) : 0;
            } else {
                // Neither failed nor finished means no outcome yet, so the task enters neither the
                // counts nor the records.
                continue;
            }
            ++tasks.total;
            // Each recorded task goes into exactly one group, so the four groups add up to
            // tasks.total.
            if (record.error) {
                ++tasks.with_errors;
                error = true;
            } else if (task.is_malware()) {
                ++tasks.malware;
                malware = true;
            } else if (task.is_suspicious()) {
                ++tasks.suspicious;
                suspicious = true;
            } else {
                ++tasks.neutral;
            }
            records.push_back(std::move(record));
        }
    }
    // A call counts as one analysis if some task had an outcome. Malware outranks suspicious, and
    // those two and neutral add up to the total, while with_errors overlaps them: one malware task
    // and one failed task add 1 each to total, with_errors and malware.
    if (!records.empty()) {
        ++analyses.total;
        if (error)
            ++analyses.with_errors;
        if (malware)
            ++analyses.malware;
        else if (suspicious)
            ++analyses.suspicious;
        else
            ++analyses.neutral;
    }
    return records;
}

void collect_part(lua_State* state, summary_t& summary, int index, mime_part_t& part, const std::string& path)
{
    // The function recurses once per nesting level, so it asks for stack space each time; Lua
    // raises an error if that cannot be had.
    luaL_checkstack(state, 8, "context collector");
    index = lua_absindex(state, index);
    // Only what the hook read can hold scan results or checked URLs: the body
    // and header a part caches once read, not new ones made here.
    raw_field(state, index, "body");
    // This slot is the base for the rest of the function: later steps cut the stack back to it
    // instead of matching each push with a pop.
    const int body = lua_gettop(state);

    std::shared_ptr<const zx::ScanReport> report;
    std::vector<summary_t::tavrix_task_t> tasks;
    if (const auto native = part.existing_body()) {
        // A failed scan counts as scanned and as an error. Its report stays null, so the digest
        // below does not count the part again.
        if (native->scan_done()) {
            ++summary.parts_scanned;
            if (native->scan_error())
                ++summary.parts_with_errors;
            else
                report = native->scan_report();
        }
        if (native->tavrix_analysis_done() && !native->tavrix_analysis_error())
            tasks = count_tavrix_results(*native->tavrix_results(), summary.analysis_counts, summary.task_counts);
    }
    if (report) {
        // An infected part whose report also has an error counts in both groups, so one scanned
        // part can show as "1 infected, 1 with errors". Clean needs neither a virus nor an error.
        const scan_digest_t digest = digest_scan_report(*report);
        if (digest.worst_virus) {
            summary.threats.push_back(report);
            ++summary.parts_infected;
            if (digest.has_error)
                ++summary.parts_with_errors;
        } else if (digest.has_error) {
            ++summary.parts_with_errors;
        } else {
            ++summary.parts_clean;
        }
    }

    std::vector<std::shared_ptr<const summary_t::url_t>> urls;
    raw_field(state, index, "header");
    if (lua_type(state, -1) == LUA_TTABLE && raw_field(state, -1, "field") == LUA_TTABLE) {
        const int fields = lua_gettop(state);
        const auto count = static_cast<lua_Integer>(lua_rawlen(state, fields));
        for (lua_Integer i = 1; i <= count; ++i) {
            if (lua_rawgeti(state, fields, i) == LUA_TTABLE)
                collect_urls(state, -1, urls);
            lua_pop(state, 1);
        }
    }
    // One or two values are left here, depending on which test above stopped; cutting back to the
    // body slot covers both.
    lua_settop(state, body);
    if (lua_type(state, body) == LUA_TTABLE)
        collect_urls(state, body, urls);

    for (const auto& url : urls) {
        // A link checked without finding a category still counts as checked, but only links with a
        // category go into summary.urls, which decides the "url" reason and incident.
        if (!url->categories)
            continue;
        ++summary.links_checked;
        if (!url->categories->empty())
            summary.urls.push_back(url);
    }

    summary_t::part_t record;
    // Parts with a report, a URL or a finished task get a record; the others show in the counters
    // alone.
    if (report || !urls.empty() || !tasks.empty()) {
        record.path = path;
        record.content_type = content_type_of(part.as_object());
        // The size is known only if the decoded text is already cached as a string; otherwise it
        // stays unset, which is not the same as 0.
        if (lua_type(state, body) == LUA_TTABLE) {
            if (raw_field(state, body, "decoded") == LUA_TSTRING)
                record.decoded_size = lua_rawlen(state, -1);
            lua_pop(state, 1);
        }
        if (const auto name = ks::gmime::file_name(part.as_object()); name && !name->empty())
            record.attachment_name = std::string(*name);
        record.scan_report = report;
        record.urls = std::move(urls);
        record.tavrix_tasks = std::move(tasks);
        summary.parts.push_back(std::move(record));
    }
    lua_settop(state, body - 1);

    // Children follow the part's own record, so a container comes before what it holds.
    if (raw_field(state, index, "part") == LUA_TTABLE) {
        const int children = lua_gettop(state);
        const auto count = static_cast<lua_Integer>(lua_rawlen(state, children));
        for (lua_Integer i = 1; i <= count; ++i) {
            // Lua counts from 1 and the native part from 0, so i = 1 pairs with child(0). Under
            // "/" that child has the path "/1/", and its second child "/1/2/".
            auto child = part.child(static_cast<std::size_t>(i - 1));
            // A slot without a table, or without a native part to match, is passed over.
            if (lua_rawgeti(state, children, i) == LUA_TTABLE && child)
                collect_part(state, summary, -1, *child, path + std::to_string(i) + "/");
            lua_pop(state, 1);
        }
    }
    // Restores the stack because both callers pass the table as the top element; with a table
    // lying deeper this would drop the values above it.
    lua_settop(state, index);
}

void collect_message(lua_State* state, summary_t& summary, int index)
{
    index = lua_absindex(state, index);
    raw_field(state, index, "~object");
    // The metatable is tested before the holder is used, so another kind of value ends the
    // collection with the summary still empty.
    auto* holder = zx::lua::test_userdata<std::shared_ptr<mime_message_t>>(state, -1, names::mime_message_metatable);
    if (holder == nullptr || !*holder)
        return;
    // holder points into the userdata that is popped next; the copied shared pointer keeps the
    // message alive without it.
    auto message = *holder;
    lua_pop(state, 1);

    if (GMIME_IS_MESSAGE(message->as_object())) {
        // GMime returns the ID without angle brackets, so they are put back: x becomes <x>. Each
        // side is tested by itself, so brackets already present are not doubled, and the test for
        // an empty ID makes front and back valid.
        const char* id = g_mime_message_get_message_id(GMIME_MESSAGE(message->as_object()));
        if (id != nullptr && *id != '\0') {
            std::string text = id;
            if (text.front() != '<')
                text.insert(0, "<");
            if (text.back() != '>')
                text.push_back('>');
            summary.message_id = std::move(text);
        }
    }
    summary.size = message->raw_view().size();
    // An analysis of the whole message adds to the same counters as those of its parts. The
    // returned records are dropped, as they belong to no part.
    if (message->tavrix_analysis_done() && !message->tavrix_analysis_error())
        count_tavrix_results(*message->tavrix_results(), summary.analysis_counts, summary.task_counts);
    if (message->spam_check_done())
        summary.spam_report = message->spam_report();
    // Counts every leaf, read by the hook or not, so the log can show 1 scanned of 3.
    summary.parts_total = count_leaf_parts(message->as_object());

    // Absent until the part tree has been read through Lua; then there are no part results to
    // collect.
    if (raw_field(state, index, "~mime_part") == LUA_TTABLE)
        collect_part(state, summary, -1, *message->root_part(), "/");
    lua_pop(state, 1);
}

// Reaches the protected function as a light userdata, since lua_pcall passes only Lua values. The
// pointers refer to locals and arguments of collect, which outlive the call.
struct collect_job_t {
    summary_t* summary;
    const zx::lua::registry_ref_t* ctx;
    // Brings a C++ exception out past lua_pcall, to be turned into text by collect.
    std::exception_ptr error;
};

int collect_protected(lua_State* state)
{
    auto* job = static_cast<collect_job_t*>(lua_touserdata(state, 1));
    try {
        // The context may be a read-only proxy, whose own table lacks the fields that raw_field
        // looks for, so the target is fetched first.
        lua_pushcfunction(state, &ks::lua::kestrad::unconst);
        job->ctx->push(state);
        lua_call(state, 1, 1);
        // No message table means nothing to gather, which is not an error.
        if (lua_type(state, -1) == LUA_TTABLE && raw_field(state, -1, "message") == LUA_TTABLE)
            collect_message(state, *job->summary, -1);
    } catch (const std::exception&) {
        job->error = std::current_exception();
    }
    return 0;
}

void write_counts(std::ostream& out, const summary_t::tavrix_counts_t& counts)
{
    const char* separator = "";
    // Zero counts are left out, and the separator is empty until something is written: malware 1,
    // suspicious 0 and neutral 2 give "1 malware, 2 neutral".
    const auto item = [&](std::uint32_t n, const char* word) {
        if (n == 0)
            return;
        out << separator << n << word;
        separator = ", ";
    };
    item(counts.malware, " malware");
    item(counts.suspicious, " suspicious");
    item(counts.neutral, " neutral");
    item(counts.with_errors, " with errors");
}

void write_viruses(std::ostream& out, const zx::ScanReport& report, const std::string& label,
                   const std::function<void()>& separator)
{
    // The callback runs before each entry and writes the introduction or the comma. Names are
    // escaped because attachment names come from the mail.
    for (const auto& virus : report.virus()) {
        separator();
        out << ks::util::log_escape(virus.name()) << " (" << lex_of(zx::VirusType_descriptor(), virus.type()) << ") in "
            << ks::util::log_escape(label);
    }
    // Nested reports are written depth first under the label of the same part.
    for (const auto& item : report.item())
        write_viruses(out, item, label, separator);
}

bool is_spam(const std::shared_ptr<const zx::SpamReport>& report)
{
    // A missing report or score is not spam; a score of 100 is, 99 is not.
    return report && report->has_score() && report->score().score() >= spam_threshold;
}

}  // namespace

context_summary_t context_summary_t::collect(lua_State* state, const zx::lua::registry_ref_t& ctx)
{
    context_summary_t summary;
    const int top = lua_gettop(state);
    // A thread of its own: the hook's thread may have ended in an error,
    // and a dead thread cannot call.
    lua_State* worker = lua_newthread(state);
    collect_job_t job{&summary, &ctx, {}};
    lua_pushcfunction(worker, &collect_protected);
    lua_pushlightuserdata(worker, &job);
    std::string failure;
    // A failure is only logged: collect still returns what was gathered up to that point, so
    // counters may be partial.
    if (lua_pcall(worker, 1, 0, 0) != LUA_OK)
        failure = zx::lua::error_text(worker);
    else if (job.error)
        failure = zx::util::exception_text(job.error);
    // Drops the thread, which only the stack kept from the garbage collector; the error text has
    // been copied out of it by now.
    lua_settop(state, top);
    if (!failure.empty() && zx::util::get_log_level() <= zx::util::log_level_t::error)
        zx::util::log(zx::util::log_level_t::error, "Context collector: " + failure);
    return summary;
}

std::string context_summary_t::to_string(const char* prefix) const
{
    std::ostringstream out;
    bool written = false;
    // The prefix goes before the first segment and a space before later ones. The flag also shows
    // at the end whether there is a line at all.
    const auto separator = [&] {
        out << (written ? " " : prefix);
        written = true;
    };
    if (message_id) {
        separator();
        out << "ID " << ks::util::log_escape(*message_id);
    }
    if (mail_from) {
        separator();
        out << "from " << ks::util::log_escape(*mail_from);
    }
    if (!rcpt_to.empty()) {
        separator();
        // Two recipients are named at most and the rest counted: five give two names and "(and 3
        // others)".
        out << "to " << ks::util::log_escape(rcpt_to[0]);
        if (rcpt_to.size() > 1)
            out << ", " << ks::util::log_escape(rcpt_to[1]);
        if (rcpt_to.size() > 2)
            out << " (and " << rcpt_to.size() - 2 << " others)";
    }
    if (spam_report) {
        separator();
        out << "gained spam score of " << (spam_report->has_score() ? spam_report->score().score() : 0);
    }

    bool listed = false;
    // Viruses and link categories share one list. The first entry opens it with "containing ",
    // later ones add a comma, and an empty list writes nothing.
    const std::function<void()> entry = [&] {
        if (!listed) {
            separator();
            out << "containing ";
            listed = true;
        } else {
            out << ", ";
        }
    };
    for (const auto& part : parts) {
        // The path stands in for a part without an attachment name.
        if (part.scan_report)
            write_viruses(out, *part.scan_report, part.attachment_name ? *part.attachment_name : part.path, entry);
    }
    struct category_entry_t {
        const url_t* first;
        std::size_t count;
    };
    // Ordered by category number, so the order in the line does not depend on the order of the
    // links.
    std::map<int, category_entry_t> categories;
    for (const auto& url : urls) {
        if (!url->categories)
            continue;
        for (const int category : *url->categories) {
            // A link with two categories counts under both. Only the first link seen for a
            // category is kept as the sample, and the count starts at 0 because the next line adds
            // every link, the first included.
            auto [it, fresh] = categories.try_emplace(category, category_entry_t{url.get(), 0});
            ++it->second.count;
        }
    }
    for (const auto& [category, found] : categories) {
        entry();
        out << lex_of(zx::UrlCategory_descriptor(), category) << " links (";
        // A text of 20 bytes is written whole; one of 21 is cut to 20 and gets "...". Cutting
        // comes before escaping, so no escape sequence is split.
        const std::string& text = found.first->url;
        if (text.size() > url_text_limit)
            out << ks::util::log_escape(std::string_view(text).substr(0, url_text_limit)) << "...";
        else
            out << ks::util::log_escape(text);
        // The sample is part of the count, so three links read "and 2 others".
        if (found.count > 1)
            out << " and " << found.count - 1 << " others)";
        else
            out << ")";
    }

    // Counters alone make no line: with no segment above, the result is empty even if parts were
    // scanned.
    if (!written)
        return std::string();

    bool counted = false;
    if (parts_total > 0) {
        out << "; scanned " << parts_scanned << "/" << parts_total << " part" << (parts_total > 1 ? "s" : "");
        if (parts_scanned > 0) {
            out << " (";
            const char* join = "";
            const auto item = [&](std::uint32_t n, const char* word) {
                if (n == 0)
                    return;
                out << join << n << word;
                join = ", ";
            };
            item(parts_infected, " infected");
            item(parts_clean, " clean");
            item(parts_with_errors, " with errors");
            out << ")";
        }
        counted = true;
    }
    // Without a scanned segment the later ones still need a separator from the text before.
    const auto counter_separator = [&] {
        out << (counted ? ", " : "; ");
        counted = true;
    };
    if (links_checked > 0) {
        counter_separator();
        out << "checked " << links_checked << " link" << (links_checked > 1 ? "s" : "");
    }
    if (analysis_counts.total > 0) {
        counter_separator();
        out << "Tavrix analysis performed for " << analysis_counts.total << "/" << parts_total << " part"
            << (parts_total > 1 ? "s" : "") << " (";
        write_counts(out, analysis_counts);
        out << "), total " << task_counts.total << " Tavrix task" << (task_counts.total > 1 ? "s" : "") << " (";
        write_counts(out, task_counts);
        out << ")";
    }
    return out.str();
}

// The first match wins, in the same order as in fill_mail_incident, so word and incident agree.
// Where that method reports "other", this one returns an empty string.
std::string context_summary_t::deduce_reason() const
{
    if (!threats.empty())
        return "threat";
    if (!urls.empty())
        return "url";
    if (is_spam(spam_report))
        return "spam";
    return std::string();
}

ca::MailEvent context_summary_t::fill_mail_event() const
{
    ca::MailEvent event;
    // Optional values not known are left unset in the event, not written as empty ones.
    if (sender_hostname)
        event.set_sender_hostname(*sender_hostname);
    if (sender_ip)
        event.set_sender_ip(*sender_ip);
    if (mail_from)
        event.set_mail_from(*mail_from);
    for (const auto& rcpt : rcpt_to)
        event.add_rcpt_to(rcpt);
    if (size)
        event.set_size(*size);
    if (message_id)
        event.set_message_id(*message_id);
    if (spam_report)
        *event.mutable_spam_report() = *spam_report;
    // Both counters run over all parts, so the limit holds for the event as a whole.
    std::size_t listed_urls = 0;
    std::uint64_t more_urls = 0;
    for (const auto& part : parts) {
        auto& out = *event.add_mime_part();
        out.set_path(part.path);
        out.set_content_type(part.content_type);
        if (part.decoded_size)
            out.set_decoded_part_size(*part.decoded_size);
        if (part.attachment_name)
            out.set_attachment_name(*part.attachment_name);
        if (part.scan_report)
            *out.mutable_scan_report() = *part.scan_report;
        for (const auto& url : part.urls) {
            // The count grows by one and stops at the limit, so testing for equality is enough.
            // With three URLs over the limit the event lists the limit's worth and more_urls
            // becomes 3.
            if (listed_urls == zx::lua::limits::event_urls) {
                ++more_urls;
                continue;
            }
            ++listed_urls;
            auto& u = *out.add_url();
            u.set_url(url->url);
            u.set_host(url->host);
            if (url->categories)
                for (const int category : *url->categories)
                    u.add_category(static_cast<zx::UrlCategory>(category));
        }
        for (const auto& task : part.tavrix_tasks) {
            auto& t = *out.add_tavrix_task();
            t.set_platform(task.platform);
            t.set_verdict(task.verdict);
            // A failed task carries the flag in place of a score, so its default of 0 is not taken
            // for a result.
            if (task.error)
                t.set_error(true);
            else
                t.set_maliciousness(task.maliciousness);
        }
    }
    if (more_urls > 0)
        event.set_more_urls(more_urls);
    return event;
}

zx::MailIncident context_summary_t::fill_mail_incident() const
{
    zx::MailIncident incident;
    // The socket is set only with both address and port, never by halves.
    if (sender_ip && sender_port) {
        incident.mutable_socket()->set_address(*sender_ip);
        incident.mutable_socket()->set_port(*sender_port);
    }
    if (mail_from)
        incident.set_mail_from(*mail_from);
    for (const auto& rcpt : rcpt_to)
        incident.add_rcpt_to(rcpt);
    // The incident gets one kind, the gravest found: a message with both a virus and a listed link
    // is reported for its viruses alone.
    if (!threats.empty()) {
        auto& viruses = *incident.mutable_viruses();
        for (const auto& report : threats)
            *viruses.add_scan_report() = *report;
    } else if (!urls.empty()) {
        std::vector<int> distinct;
        for (const auto& url : urls)
            if (url->categories)
                distinct.insert(distinct.end(), url->categories->begin(), url->categories->end());
        // std::unique drops only neighbouring repeats, so sorting has to come first: 7, 3, 7
        // becomes 3, 7, 7 and then 3, 7.
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        auto& list = *incident.mutable_url_categories();
        for (const int category : distinct)
            list.add_url_category(static_cast<zx::UrlCategory>(category));
    } else if (is_spam(spam_report)) {
        // Called for its effect: mutable_spam creates the empty submessage, and its presence is
        // what tells the kind. The same goes for mutable_other below.
        incident.mutable_spam();
    } else {
        incident.mutable_other();
    }
    if (message_id)
        incident.set_message_id(*message_id);
    return incident;
}

}  // namespace ks::lua::kestrad
