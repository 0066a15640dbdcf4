// The sandbox service's JSON records, answers and errors as the client reads them.
#include "sandbox/tavrix/api_error.hpp"
#include "sandbox/tavrix/log.hpp"
#include "sandbox/tavrix/model.hpp"
#include "sandbox/tavrix/parse.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zx::tavrix {
namespace {

using json = nlohmann::json;

// Checks how JSON text becomes the client's records and how parameters become JSON, without a
// network or an event loop. Literals pass through the record readers or through parse_body and the
// list readers, and the resulting fields, predicates or exception texts are compared. Many cases
// sit in tables whose loop names the failing row. The last tests build api_error_t from ready-made
// HTTP responses and exercise the log sink, which is shared state and is put back at the end.
TEST(SandboxModel, RecordsFromAnswers)
{
    // A numeric id is turned into text, a null optional stays unset, an unknown field is ignored
    // and missing platforms give an empty list.
    const auto sample =
        json::parse(R"({"id": 987, "name": "a.exe", "format_name": null, "extra": [1]})").get<sample_t>();
    EXPECT_EQ(sample.id, "987");
    EXPECT_EQ(sample.name, "a.exe");
    EXPECT_FALSE(sample.format_name);
    EXPECT_TRUE(sample.platforms.empty());

    const auto analysis =
        json::parse(
            R"({"id": "a1", "sample_id": 5, "tasks": [{"id": 1, "status": "processing", "progress": 3, "rules": [1]},
                                                  {"id": "t2", "status": "done", "verdict": "Malware.Trojan"}]})")
            .get<analysis_t>();
    EXPECT_EQ(analysis.sample_id, "5");
    ASSERT_EQ(analysis.tasks.size(), 2u);
    EXPECT_FALSE(analysis.tasks[0].progress) << "tasks inside an analysis keep five fields";
    EXPECT_TRUE(analysis.tasks[0].rules.is_null());
    // One task still processing is enough to keep the whole analysis unfinished.
    EXPECT_FALSE(analysis.is_finished());
    EXPECT_TRUE(analysis.tasks[1].is_malware());

    // Read as an answer of its own, a task keeps the progress and rules that are dropped inside an
    // analysis.
    const auto task =
        task_from_endpoint(json::parse(R"({"id": 1, "status": "done", "progress": 42.5, "rules": {"r": 1}})"));
    EXPECT_EQ(task.progress, 42.5);
    EXPECT_EQ(task.rules, json::parse(R"({"r": 1})"));

    // A null task list reads as empty, and an analysis without tasks counts as finished.
    EXPECT_TRUE(json::parse(R"({"id": 1, "sample_id": 2, "tasks": null})").get<analysis_t>().is_finished());

    const auto format = json::parse(R"({"name": "pe", "platforms": {"x": "win7", "y": "win10"}})").get<format_t>();
    // Platforms may come as an object: its values are kept and its keys dropped. The JSON library
    // sorts keys, so x comes before y.
    EXPECT_EQ(format.platforms, (std::vector<std::string>{"win7", "win10"}));

    auto progress = json::parse(R"({"message": "m"})").get<progress_report_t>();
    // A report without a progress value reads as 100.
    EXPECT_EQ(progress.progress, 100);
    progress = json::parse(R"({"progress": 42.9, "task_id": 77})").get<progress_report_t>();
    // The fraction is cut off, not rounded: 42.9 becomes 42.
    EXPECT_EQ(progress.progress, 42);
    EXPECT_EQ(progress.task_id, "77");
}

TEST(SandboxModel, ReadingErrors)
{
    struct row_t {
        const char* name;
        const char* text;
        // A function for each row, because the rows read different record types.
        std::function<void(const json&)> read;
        const char* want;
    };
    const row_t rows[] = {
        {"id as a float", R"({"id": 1.5, "name": "x"})", [](const json& j) { j.get<sample_t>(); },
         "type must be string, but is number"},
        {"name missing", R"({"id": 1})", [](const json& j) { j.get<sample_t>(); }, "key 'name' not found"},
        {"not an object", R"([1])", [](const json& j) { j.get<platform_t>(); }, "cannot use at() with array"},
        {"platform not text", R"({"id": 1, "name": "x", "platforms": [2]})", [](const json& j) { j.get<sample_t>(); },
         "type must be string, but is number"},
        {"x64 not boolean", R"({"id": 1, "name": "x", "is_x64": "yes"})", [](const json& j) { j.get<sample_t>(); },
         "type must be boolean, but is string"},
        {"progress as text", R"({"progress": "7"})", [](const json& j) { j.get<progress_report_t>(); },
         "type must be number, but is string"},
    };
    for (const auto& row : rows) {
        try {
            row.read(json::parse(row.text));
            // Reached only if the read did not throw. It records a failure without throwing, so
            // the handler below is not entered.
            ADD_FAILURE() << row.name << ": no error";
        } catch (const json::exception& e) {
            // json::exception is the common base of the library's errors, which covers both the
            // missing key and the wrong types. Its texts carry an error number in front, so only a
            // part is looked for.
            EXPECT_NE(std::string(e.what()).find(row.want), std::string::npos)
                << row.name << ": got " << e.what() << ", want " << row.want;
        }
    }
}

TEST(SandboxModel, StatusAndVerdictTests)
{
    struct row_t {
        const char* status;
        const char* verdict;
        bool finished, failed, malware, suspicious;
    };
    // Status is compared with case and verdict without: "Processing" counts as finished, whereas
    // "MALWARE" still matches. A verdict matches by its beginning, so "malware-like" is malware
    // but "malwar" is not.
    const row_t rows[] = {
        {"in queue", nullptr, false, false, false, false},         {"processing", "", false, false, false, false},
        {"Processing", "MALWARE", true, false, true, false},       {"failed", "malwar", true, true, false, false},
        {"done", "Suspicious activity", true, false, false, true}, {"done", "malware-like", true, false, true, false},
    };
    for (const auto& row : rows) {
        task_t task;
        task.status = row.status;
        // A null verdict leaves the field unset, which is a different case from the empty text in
        // the second row.
        if (row.verdict)
            task.verdict = row.verdict;
        const std::string name = std::string(row.status) + "/" + (row.verdict ? row.verdict : "none");
        EXPECT_EQ(task.is_finished(), row.finished) << name;
        EXPECT_EQ(task.is_failed(), row.failed) << name;
        EXPECT_EQ(task.is_malware(), row.malware) << name;
        EXPECT_EQ(task.is_suspicious(), row.suspicious) << name;
    }
}

TEST(SandboxModel, AnalysisParametersAsWritten)
{
    analysis_params_t params;
    // Parameters that were not set are left out altogether, not written as null.
    EXPECT_EQ(json(params).dump(), "{}");
    params.sample_run_time = 60;
    params.format_name = "pe";
    params.custom_cmd = "run";
    // Keys come out in alphabetical order, since the JSON library keeps objects sorted, whatever
    // the order of assignment.
    EXPECT_EQ(json(params).dump(), R"({"custom_cmd":"run","format_name":"pe","sample_run_time":60})");
    params.platforms = {"a", "b"};
    EXPECT_EQ(json(params).dump(),
              R"({"custom_cmd":"run","format_name":"pe","platforms":["a","b"],"sample_run_time":60})");
}

TEST(SandboxAnswers, UploadShapesAndLists)
{
    const char* s1 = R"({"id": 1, "name": "one"})";
    const char* s2 = R"({"id": 2, "name": "two"})";
    struct row_t {
        std::string body;
        std::vector<std::string> want;
    };
    // "items" wins over "samples" when both are present, and a bare record without either reads as
    // a list of one.
    const row_t rows[] = {
        {std::string(R"({"items": [)") + s1 + "," + s2 + "]}", {"1", "2"}},
        {std::string(R"({"samples": [)") + s1 + "]}", {"1"}},
        {std::string(R"({"samples": [)") + s1 + R"(], "items": [)" + s2 + "]}", {"2"}},
        {s2, {"2"}},
        {R"({"items": []})", {}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> got;
        for (const auto& sample : read_samples(parse_body(row.body)))
            got.push_back(sample.id);
        EXPECT_EQ(got, row.want) << row.body;
    }
    EXPECT_TRUE(read_list<platform_t>(parse_body("[]")).empty());
    // null stands for an empty list, but the object in the next check is refused.
    EXPECT_TRUE(read_list<platform_t>(parse_body("null")).empty());
    EXPECT_THROW(read_list<platform_t>(parse_body(R"({"a": 1})")), json::exception);
    EXPECT_THROW(parse_body(""), json::parse_error);
    // Text after a complete value is an error too, so a body has to be exactly one JSON value.
    EXPECT_THROW(parse_body("{} x"), json::parse_error);
}

TEST(SandboxErrors, DetailsOfAnUnsuccessfulAnswer)
{
    namespace http = boost::beast::http;
    struct row_t {
        const char* name;
        http::status status;
        const char* reason;
        const char* body;
        const char* want;
    };
    // The text is the message if it is not empty, then the error field, then the reason sent, then
    // the standard phrase for the status. A message that is not text skips the error field as
    // well: 3 with "y" gives "Nope".
    const row_t rows[] = {
        {"message wins", http::status::not_found, "Nope", R"({"message": "x", "error": "y"})", "x"},
        {"empty message, error", http::status::not_found, "Nope", R"({"message": "", "error": "y"})", "y"},
        {"message not text", http::status::not_found, "Nope", R"({"message": 3, "error": "y"})", "Nope"},
        {"redirect not JSON", http::status::found, "Moved", "<html>", "Moved"},
        {"no reason", http::status::bad_gateway, "", "", "Bad Gateway"},
    };
    for (const auto& row : rows) {
        // 11 is how Beast writes HTTP version 1.1.
        api_error_t::response_t response{row.status, 11};
        // Left unset when empty, so that the last row gets the standard phrase.
        if (*row.reason)
            response.reason(row.reason);
        response.body() = row.body;
        const api_error_t error(response);
        EXPECT_STREQ(error.what(), row.want) << row.name;
        EXPECT_EQ(error.code().value(), static_cast<int>(row.status)) << row.name;
        // Error categories are told apart by address, so it must be the same object and not just
        // one with the same name.
        EXPECT_EQ(&error.code().category(), &util::http_category()) << row.name;
    }
    // A code without a known phrase still gets a text.
    EXPECT_EQ(util::http_category().message(418), "Unknown Error");
    EXPECT_EQ(util::http_category().message(0), "OK");
    EXPECT_EQ(util::http_category().message(429), "Too Many Requests");
    EXPECT_STREQ(util::http_category().name(), "HTTP");
}

TEST(SandboxLog, SinkAndLevel)
{
    EXPECT_NO_THROW(util::log(0, "dropped by the default sink"));
    std::vector<std::string> got;
    // The old sink is kept and put back below, because this one writes to a local vector that is
    // gone after the test.
    auto previous = util::set_logger(
        [&](int level, const std::string& text) { got.push_back(std::to_string(level) + ":" + text); });
    util::log(0, "Tavrix: x");
    EXPECT_EQ(got, std::vector<std::string>{"0:Tavrix: x"});
    util::set_logger(nullptr);
    // A null sink is stored as it is, so the next log call throws instead of dropping the text.
    EXPECT_THROW(util::log(0, "y"), std::bad_function_call);
    util::set_logger(std::move(previous));
    util::set_log_level(3);
    EXPECT_EQ(util::get_log_level(), 3);
    // Leaves the level at 0 for whichever test runs next.
    util::set_log_level(0);
}

}  // namespace
}  // namespace zx::tavrix
