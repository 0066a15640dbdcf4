/*
 * Converts between the service's JSON and the client's structs, and answers simple questions about
 * task state. The from_json and to_json overloads are found by the JSON library itself, so reading
 * an analysis also reads its tasks. Small readers share one rule: a required field that is missing
 * or of the wrong type throws, while an optional one may be missing or null but still throws on a
 * wrong type. Only error_details swallows such errors.
 */
#include "sandbox/tavrix/model.hpp"

#include <cctype>
#include <locale>

namespace zx::tavrix {

namespace {

using json = nlohmann::json;

std::string required_text(const json& j, const char* key)
{
    return j.at(key).get<std::string>();
}

// Numbers become their decimal text, so ids compare as text whatever the
// service sends.
std::string identifier(const json& v)
{
    // Both 17 and the text "17" give "17"; a null, a boolean or a fraction throws.
    if (v.is_number_integer() || v.is_number_unsigned())
        return v.dump();
    return v.get<std::string>();
}

// Null counts as missing, which is what lets the optional readers treat both alike.
bool present(const json& j, const char* key)
{
    auto it = j.find(key);
    return it != j.end() && !it->is_null();
}

std::optional<std::string> optional_text(const json& j, const char* key)
{
    if (!present(j, key))
        return std::nullopt;
    return j.at(key).get<std::string>();
}

std::vector<std::string> text_list(const json& j, const char* key)
{
    std::vector<std::string> out;
    if (!present(j, key))
        return out;
    const json& v = j.at(key);
    // An object gives its values and drops its keys, and a lone text becomes a list of one. An
    // item that is not text throws.
    if (v.is_array() || v.is_object()) {
        for (const auto& item : v)
            out.push_back(item.get<std::string>());
    } else {
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::optional<double> optional_number(const json& j, const char* key)
{
    if (!present(j, key))
        return std::nullopt;
    return j.at(key).get<double>();
}

std::optional<bool> optional_boolean(const json& j, const char* key)
{
    if (!present(j, key))
        return std::nullopt;
    return j.at(key).get<bool>();
}

// A count: the low 32 bits of an integer, the integer part of a float, 0 or 1.
std::optional<std::uint32_t> optional_count(const json& j, const char* key)
{
    if (!present(j, key))
        return std::nullopt;
    const json& v = j.at(key);
    // The narrowing wraps: 4294967301 becomes 5, and -1 in the signed branch becomes 4294967295.
    // In the last branch 42.9 becomes 42, and text throws.
    if (v.is_number_unsigned())
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return static_cast<std::uint32_t>(v.get<std::int64_t>());
    if (v.is_boolean())
        return v.get<bool>() ? 1u : 0u;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(v.get<double>()));
}

// The first characters of text equal word, ignoring letter case.
bool begins_with_word(const std::optional<std::string>& text, const std::string& word)
{
    // The length check keeps the loop inside text. "Malware.Generic" begins with "malware", while
    // "mal" and a missing verdict do not match.
    if (!text || text->size() < word.size())
        return false;
    const std::locale loc;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper((*text)[i], loc) != std::toupper(word[i], loc))
            return false;
    return true;
}

}  // namespace

bool task_t::is_finished() const
{
    // Any status other than these two counts as finished, including "failed" and ones unknown to
    // this code. The comparison is case-sensitive, unlike that of the verdicts.
    return status != "in queue" && status != "processing";
}
bool task_t::is_failed() const
{
    return status == "failed";
}
bool task_t::is_suspicious() const
{
    return begins_with_word(verdict, "suspicious");
}
bool task_t::is_malware() const
{
    return begins_with_word(verdict, "malware");
}

bool analysis_t::is_finished() const
{
    // An analysis without tasks counts as finished.
    for (const auto& task : tasks)
        if (!task.is_finished())
            return false;
    return true;
}

void from_json(const json& j, platform_t& out)
{
    out.code = required_text(j, "code");
    out.name = optional_text(j, "name").value_or("");
    out.os_code = optional_text(j, "os_code").value_or("");
}

void from_json(const json& j, format_t& out)
{
    out.name = required_text(j, "name");
    out.group_name = optional_text(j, "group_name").value_or("");
    out.platforms = text_list(j, "platforms");
}

void from_json(const json& j, sample_t& out)
{
    out.id = identifier(j.at("id"));
    out.name = required_text(j, "name");
    out.format_name = optional_text(j, "format_name");
    out.is_x64 = optional_boolean(j, "is_x64");
    out.platforms = text_list(j, "platforms");
}

void from_json(const json& j, task_t& out)
{
    out.id = identifier(j.at("id"));
    out.status = required_text(j, "status");
    out.platform_code = optional_text(j, "platform_code");
    out.maliciousness = optional_number(j, "maliciousness");
    out.verdict = optional_text(j, "verdict");
}

// Adds progress and rules, which the plain from_json leaves alone, so tasks read as part of an
// analysis do not have them filled in. The rules stay raw JSON.
task_t task_from_endpoint(const json& j)
{
    task_t out;
    from_json(j, out);
    out.progress = optional_number(j, "progress");
    if (present(j, "rules"))
        out.rules = j.at("rules");
    return out;
}

void from_json(const json& j, analysis_t& out)
{
    out.id = identifier(j.at("id"));
    out.sample_id = identifier(j.at("sample_id"));
    out.format_name = optional_text(j, "format_name");
    // Emptied first so that reading into an object already in use does not append to its old
    // tasks.
    out.tasks.clear();
    if (present(j, "tasks"))
        for (const auto& item : j.at("tasks"))
            out.tasks.push_back(item.get<task_t>());
}

void from_json(const json& j, progress_report_t& out)
{
    out.message = optional_text(j, "message").value_or("");
    const auto progress = optional_count(j, "progress");
    // A report with no progress, or a null one, counts as 100; a fraction loses its decimals, so
    // 42.9 gives 42.
    out.progress = progress ? static_cast<double>(*progress) : 100.0;
    out.task_id = present(j, "task_id") ? std::optional<std::string>(identifier(j.at("task_id"))) : std::nullopt;
}

void to_json(json& j, const analysis_params_t& params)
{
    // Starts as an object so that parameters with nothing set are sent as {} rather than null.
    // Unset fields are left out altogether.
    j = json::object();
    if (params.sample_run_time)
        j["sample_run_time"] = *params.sample_run_time;
    if (params.format_name)
        j["format_name"] = *params.format_name;
    if (params.custom_cmd)
        j["custom_cmd"] = *params.custom_cmd;
    if (!params.platforms.empty())
        j["platforms"] = params.platforms;
}

std::string error_details(const std::string& body)
{
    std::string details;
    try {
        const json value = json::parse(body);
        if (value.is_object()) {
            // An empty message falls through to error. A message that is not text throws, which
            // ends the search with an empty result and without looking at error.
            if (value.contains("message"))
                details = value.at("message").get<std::string>();
            if (details.empty() && value.contains("error"))
                details = value.at("error").get<std::string>();
        }
    } catch (const std::exception&) {
        // Not JSON, or not text where text was expected: no explanation.
    }
    return details;
}

}  // namespace zx::tavrix
