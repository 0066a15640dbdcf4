// HOOKS.md against the runtime: every name it documents exists, and every
// name a hook can reach (modules, ctx fields per entrance, the objects' fields
// and methods, the result keys the drivers read) is documented. The examples
// the reference gives are run against the same objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lua/authentication_results.hpp"
#include "lua/config.hpp"
#include "lua/dkim.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_part.hpp"
#include "lua/modifier.hpp"
#include "lua/reports.hpp"
#include "lua/spf.hpp"
#include "lua/store.hpp"
#include "lua/subprocess.hpp"
#include "lua/url_object.hpp"
#include "lua/zx/ip_address.hpp"
#include "lua/zx/lookup.hpp"
#include "policy/milter/context.hpp"
#include "policy/milter/result.hpp"
#include "policy/rspamd/context.hpp"
#include "policy/smtp/context.hpp"
#include "policy/smtp/result.hpp"
#include "policy/spamd/context.hpp"
#include "policy/spamd/driver.hpp"
#include "store/store.hpp"
#include "tests/store/null_store.hpp"
#include "tests/policy/driver_env.hpp"

namespace {

using names_t = std::set<std::string>;
using scopes_t = std::map<std::string, names_t>;

// A section opens with <!-- scope: NAME -->; each line below it is handed
// on with the section's name.
void for_each_section_line(const std::string& path,
                           const std::function<void(const std::string& scope, const std::string& line)>& take)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    // The marker must fill its whole line; only trailing white space is let through, so a file
    // with CR LF line ends works too. A marker with a dash or a blank inside the name does not
    // match and is handed on as an ordinary line of the section before it.
    static const std::regex scope_line(R"(^<!-- scope: ([A-Za-z0-9_.]+) -->\s*$)");
    // Empty until the first marker, which drops everything above it. There is no closing marker: a
    // section runs to the next marker or to the end of the file.
    std::string scope;
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_match(line, match, scope_line))
            scope = match[1];
        else if (!scope.empty())
            take(scope, line);
    }
}

// Each table row that starts with a name in backticks documents that name
// (up to "(" or " ").
scopes_t documented(const std::string& path)
{
    // The capture ends at the first character a name cannot hold and the rest up to the closing
    // backtick is skipped, so a first cell `count(key, n)` gives "count". Separator rows such as
    // |---|---| have no backtick there and do not match.
    static const std::regex row(R"(^\|\s*`([A-Za-z_][A-Za-z0-9_.:]*)[^`]*`)");
    scopes_t scopes;
    for_each_section_line(path, [&](const std::string& scope, const std::string& line) {
        std::smatch match;
        // The entry is made only when a row matches, so a section that has a marker but no usable
        // row is absent from the result, and the comparison then reports it as a missing section.
        // A name in two rows counts once.
        if (std::regex_search(line, match, row))
            scopes[scope].insert(match[1]);
    });
    return scopes;
}

using ks::policy::test::text_of;
using ks::test::null_store_t;

names_t as_set(const std::vector<std::string>& names)
{
    return names_t(names.begin(), names.end());
}

// The string keys a script sees on a table: its own (through a read-only
// view to the table behind it) and those of __index tables; the hidden ones
// (leading "~" or "_") left out.
constexpr const char* walker = R"(
local function names_of(t)
  local out, seen = {}, {}
  local function walk(x, depth)
    if type(x) ~= "table" or seen[x] or depth > 4 then return end
    seen[x] = true
    local mt = debug.getmetatable(x)
    if mt and type(rawget(mt, "object")) == "table" then walk(rawget(mt, "object"), depth + 1) end
    for k in next, x do
      if type(k) == "string" and not k:find("^[~_]") then out[#out + 1] = k end
    end
    if mt and mt ~= x and type(rawget(mt, "__index")) == "table" then walk(rawget(mt, "__index"), depth + 1) end
  end
  walk(t, 0)
  return table.concat(out, "\n")
end
)";

// The modules the daemon opens beyond those of the driver tests' state.
void open_daemon_modules(lua_State* L, ks::store::store_t& store)
{
    // The scopes "modules" and "spf" and many examples rest on what is opened here. The null given
    // to open_spf leaves the state without an SPF checker, which is why ctx.smtp.spf stands in
    // not_run.
    zx::lua::lookup::open(L);
    ks::lua::kestrad::open_spf(L, nullptr);
    ks::lua::config::open(L);
    ks::lua::subprocess::open(L);
    ks::lua::store::set_store(L, store);
    ks::lua::store::open(L);
}

// The driver environment with the extra modules opened in its Lua state and the walker installed
// there, so that a test can ask for the names behind a Lua expression.
class HookApi : public ::testing::Test, public ks::policy::test::driver_env_t {
protected:
    HookApi()
    {
        open_daemon_modules(L, store);
        // names_of is a local of the walker chunk and would end with it. Chunks run later are
        // compiled on their own and can reach it only through the global table. A run that returns
        // nothing gives the empty text, so other text means that the walker did not load.
        if (ks::lua::test::run(L, std::string(walker) + "_G.names_of = names_of", 0) != "")
            throw std::runtime_error("walker");
    }

    null_store_t store;

    // The names code's value has, by names_of.
    names_t names_of(const std::string& code)
    {
        // The expression is pasted into the call, so names_of("m.header") runs "return
        // names_of(m.header)". The walker joins the names with line feeds and the loop below
        // splits them again. A value that is not a table gives no names at all, and the test then
        // stops on an empty scope.
        const std::string text = run("return names_of(" + code + ")");
        names_t names;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                names.insert(line);
        return names;
    }

    // Every function of every zarnex module (and coroutine.make), as "module.name".
    names_t module_names()
    {
        names_t names;
        // Only modules already in package.loaded are seen, so one that is not opened beforehand
        // makes its documented rows fail as names that do not exist. Each call of names_of returns
        // one joined text, which gmatch takes apart: an "info" in zarnex becomes "zarnex.info".
        // Keys count whatever the type of their value, and coroutine.make goes in as a bare name.
        const std::string text = run(R"(
            local out = {}
            for module, value in pairs(package.loaded) do
              if module == "zarnex" or module:find("^zarnex%.") then
                for _, name in ipairs({ names_of(value) }) do
                  for n in name:gmatch("[^\n]+") do out[#out + 1] = module .. "." .. n end
                end
              elseif module == "coroutine.make" then
                out[#out + 1] = module
              end
            end
            return table.concat(out, "\n"))");
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            names.insert(line);
        return names;
    }

    // What the runtime exposes, by scope.
    scopes_t runtime()
    {
        // The expressions below read m, so the message comes first. A different fixture would need
        // two parts with bodies, a URL in the second one and at least one header field, or the
        // lookups would have nothing to walk.
        load("alternative.eml");
        scopes_t scopes;
        scopes["modules"] = module_names();
        scopes["ctx.smtp"] = as_set(ks::lua::smtp::context_field_names());
        scopes["ctx.milter"] = as_set(ks::lua::milter::context_field_names());
        scopes["ctx.rspamd"] = as_set(ks::lua::rspamd::context_field_names());
        scopes["ctx.spamd_report"] = as_set(ks::lua::spamd::context_field_names());
        scopes["message"] = as_set(ks::lua::kestrad::message_field_names());
        // The walk follows __index only where it is a table; names answered by an __index function
        // stay hidden from it. The list from C++ supplies those and the walk adds the rest, and a
        // name found both ways stays single in the set.
        scopes["message"].merge(names_of("m"));
        scopes["part"] = as_set(ks::lua::kestrad::part_field_names());
        scopes["part"].merge(names_of("m.part[1]"));
        scopes["body"] = as_set(ks::lua::kestrad::body_field_names());
        scopes["body"].merge(names_of("m.part[1].body"));
        scopes["header"] = names_of("m.header");
        scopes["header_field"] = names_of("m.header.field[1]");
        scopes["header_value"] = names_of("m.header.field[1].value");
        scopes["address_list"] = names_of("m.from");
        scopes["content_type"] = names_of("m.content_type");
        scopes["url"] = as_set(ks::lua::kestrad::url_field_names());
        scopes["url"].merge(names_of("m.part[2].body.url[1]"));
        scopes["spf"] = as_set(ks::lua::kestrad::spf_field_names());
        scopes["dkim"] = names_of("m.dkim");
        scopes["dkim_signature"] = as_set(ks::lua::kestrad::signature_field_names());
        scopes["gen"] = as_set(ks::lua::kestrad::gen_field_names());
        scopes["scan_report"] = as_set(ks::lua::kestrad::scan_report_field_names());
        scopes["spam_report"] = as_set(ks::lua::kestrad::spam_report_field_names());
        scopes["tavrix_analysis"] = as_set(ks::lua::kestrad::tavrix_analysis_field_names());
        scopes["tavrix_task"] = as_set(ks::lua::kestrad::tavrix_task_field_names());
        scopes["ip_address"] = as_set(zx::lua::zarnex::ip_address_field_names());
        scopes["modifier"] = as_set(ks::lua::kestrad::modifier::modifier_field_names());
        scopes["result.smtp"] = as_set(ks::lua::smtp::result_keys());
        scopes["result.milter"] = as_set(ks::lua::milter::result_keys());
        scopes["result.spamd_report"] = as_set(ks::lua::spamd::result_keys());
        scopes["result.rspamd"] = as_set(ks::lua::rspamd::result_keys());
        scopes["result.rspamd_symbol"] = as_set(ks::lua::rspamd::symbol_keys());
        scopes["result.modifications"] = as_set(ks::lua::smtp::modifications_keys());
        return scopes;
    }
};

// An absolute path built from the source directory set at compile time, so the tests do not depend
// on the directory they are started in.
const std::string reference = std::string(KS_SOURCE_DIR) + "/HOOKS.md";

TEST_F(HookApi, EveryNameDocumentedExistsAndEveryExposedNameIsDocumented)
{
    const scopes_t doc = documented(reference);
    const scopes_t live = runtime();
    for (const auto& [scope, names] : live) {
        // An empty set would pass the loop over its names without checking one, so it counts as a
        // failure of the lookup itself. This and the next assertion end the test; the name checks
        // below carry on, so one run lists every difference in the scopes it reaches.
        ASSERT_FALSE(names.empty()) << "runtime scope " << scope << " is empty";
        const auto found = doc.find(scope);
        ASSERT_NE(found, doc.end()) << "HOOKS.md has no section <!-- scope: " << scope << " -->";
        for (const auto& name : names)
            EXPECT_TRUE(found->second.count(name)) << scope << ": `" << name << "` is not documented in HOOKS.md";
        for (const auto& name : found->second)
            EXPECT_TRUE(names.count(name)) << scope << ": `" << name << "` is documented but does not exist";
    }
    // The loop above starts from the runtime's scopes and never looks at a section that only the
    // reference has. This pass finds those, for example a marker whose name no entry of runtime()
    // carries.
    for (const auto& [scope, names] : doc)
        EXPECT_TRUE(live.count(scope)) << "HOOKS.md documents scope " << scope << ", which the test does not know";
}

// One runnable row. Scope and name joined by a dot form the key used in not_run and effects:
// "modules" and "zarnex.store.get" give "modules.zarnex.store.get".
struct example_t {
    std::string scope;
    std::string name;
    std::string code;
};

// The example of each row: the last cell, in backticks.
std::vector<example_t> examples(const std::string& path)
{
    // The whole row has to match here, unlike in documented(). The greedy middle runs on to the
    // last cell in backticks, so backticks in a description are not taken for the example. The
    // code may hold a "|" but no backtick, and a row whose last cell is not in backticks gives no
    // example.
    static const std::regex row(R"(^\|\s*`([A-Za-z_][A-Za-z0-9_.:]*)[^`]*`.*\|\s*`([^`]+)`\s*\|\s*$)");
    std::vector<example_t> found;
    for_each_section_line(path, [&](const std::string& scope, const std::string& line) {
        std::smatch match;
        // Kept in file order and with repeats, so two rows of the same name are both run and both
        // held to the same effect.
        if (std::regex_match(line, match, row))
            found.push_back({scope, match[1], match[2]});
    });
    return found;
}

// The scopes whose examples run in an SMTP hook over a fixture message, and
// the names among them whose examples need a sibling daemon, an SPF checker
// or a store that the test does not start.
const std::set<std::string> run_scopes = {"ctx.smtp",
                                          "message",
                                          "part",
                                          "body",
                                          "header",
                                          "header_field",
                                          "header_value",
                                          "address_list",
                                          "content_type",
                                          "url",
                                          "dkim",
                                          "gen",
                                          "modifier",
                                          "modules",
                                          "ip_address",
                                          "result.smtp",
                                          "result.modifications"};
// Keys are scope and name joined by a dot. A name listed here is still checked for existence by
// the test above; only its example is skipped. It must not have a row in effects as well, because
// the last loop of the example test wants every such row to have run.
const std::set<std::string> not_run = {"ctx.smtp.spf",
                                       "message.spam",
                                       "message.tavrix_analysis",
                                       "part.files",
                                       "part.scan_reports",
                                       "part.threats",
                                       "part.has_file",
                                       "part.has_scan_report",
                                       "part.has_threat",
                                       "body.scan_report",
                                       "body.tavrix_analysis",
                                       "url.categories",
                                       "url.legal_url",
                                       "url.in_categories",
                                       "modifier.cure",
                                       "modifier.cure_or_repack",
                                       "modules.zarnex.dnsxl.ip",
                                       "modules.zarnex.dnsxl.url",
                                       "modules.zarnex.lookup.lookup",
                                       "modules.zarnex.lookup.check",
                                       "modules.zarnex.store.exists",
                                       "modules.zarnex.store.get",
                                       "modules.zarnex.store.put",
                                       "modules.zarnex.store.remove",
                                       "modules.zarnex.store.count",
                                       "modules.zarnex.store.drop",
                                       "modules.zarnex.subprocess.run"};

// What an example does to the message or the verdict: a row names an
// example, the verdict it gives and a check (Python, over the relayed message
// read with the email package: see hook_effect.py); an example without a row
// must relay the message as it came, to the same recipients.
struct effect_t {
    // Compared as text with what verdict_name gives for the verdict.
    const char* verdict;
    // Null where there is nothing to compare, as in the DISCARD rows: the loop leaves such an
    // example before it looks at the message.
    const char* check;
};
// A check states the complete outcome, not only the change: for added_recipients it lists the
// original recipient and then the new one, so a lost original fails too. A key that is misspelled
// or no longer has an example is caught at the end of the example test.
const std::map<std::string, effect_t> effects = {
    {"ctx.smtp.modifier", {"ACCEPT", R"(fields(got) == fields(sent) + [("X-Seen", "1")])"}},
    {"modifier.add_header_field", {"ACCEPT", R"(fields(got) == fields(sent) + [("X-Spam-Score", "3")])"}},
    {"modifier.change_header_field",
     {"ACCEPT", R"(fields(got) == [(k, "[checked] offers" if k == "Subject" else v) for k, v in fields(sent)])"}},
    {"modifier.insert_header_field", {"ACCEPT", R"(fields(got) == [("X-First", "yes")] + fields(sent))"}},
    {"modifier.part_add_header_field",
     {"ACCEPT", R"(fields(got) == fields(sent) and )"
                R"(fields(got.get_payload(0)) == fields(sent.get_payload(0)) + [("X-Part", "one")])"}},
    {"modifier.part_insert_header_field",
     {"ACCEPT", R"(fields(got.get_payload(1)) == [("X-Part", "two")] + fields(sent.get_payload(1)))"}},
    {"result.smtp.action", {"DISCARD", nullptr}},
    {"result.smtp.added_recipients", {"ACCEPT", R"(rcpts == ["rcpt@example.com", "archive@example.com"])"}},
    {"result.smtp.deleted_recipients", {"DISCARD", nullptr}},
    {"result.smtp.incident", {"DISCARD", nullptr}},
    {"result.modifications.new_body",
     {"ACCEPT", R"(fields(got) == fields(sent) and got.preamble == sent.preamble and )"
                R"([p.get_content() for p in got.iter_parts()] == [p.get_content() for p in sent.iter_parts()])"}},
    {"result.modifications.added_fields", {"ACCEPT", R"(fields(got) == fields(sent) + [("X-A", "1")])"}},
    {"result.modifications.changed_fields",
     {"ACCEPT", R"(fields(got) == [(k, "x" if k == "Subject" else v) for k, v in fields(sent)])"}},
    {"result.modifications.inserted_fields", {"ACCEPT", R"(fields(got) == [("X-B", "2")] + fields(sent))"}},
};

// The check's answer: "ok", or what it found instead.
std::string check_effect(const boost::filesystem::path& dir, const std::string& fixture,
                         const ks::smtp::proc::accept_t& accept, const std::vector<std::string>& sent_to,
                         const std::string& check)
{
    // An accept without a message means that it goes on unchanged, so the fixture itself is
    // written as the relayed copy and the check can compare recipients and fields in the same way.
    // The inner block closes the file before the script reads it.
    const auto got = dir / "relayed.eml";
    {
        std::ofstream out(got.string(), std::ios::binary);
        if (accept.message)
            out << accept.message->view();
        else
            out << ks::lua::test::load_fixture(fixture).view();
    }
    const auto check_file = dir / "check.py";
    // The temporary stream is closed at the end of this statement, so the script finds the whole
    // text. Going through a file also keeps the quotes inside the expression away from the shell.
    std::ofstream(check_file.string()) << check;
    std::string recipients;
    if (accept.recipients)
        for (const auto& r : *accept.recipients)
            recipients += (recipients.empty() ? "" : ",") + r.recipient;
    else
        for (const auto& r : sent_to)
            recipients += (recipients.empty() ? "" : ",") + r;
    // Standard error is joined to the output, so a Python traceback becomes the answer and shows
    // up in the failed comparison.
    const std::string command = "/usr/bin/python3 " + std::string(KS_SOURCE_DIR) + "/tests/policy/hook_effect.py '" +
                                ks::lua::test::fixture_path(fixture) + "' '" + got.string() + "' '" + recipients +
                                "' '" + check_file.string() + "' 2>&1";
    std::string answer;
    // The exit status plays no part; the text decides. If the command cannot be started the answer
    // stays empty, which is not "ok" and so fails the check.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
            answer.append(buffer, n);
        ::pclose(p);
    }
    // Without this the line feed after a printed "ok" would make the comparison fail.
    while (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    return answer;
}

TEST(HookApiExamples, RunInAnSmtpHook)
{
    int ran = 0;
    std::set<std::string> checked;
    for (const auto& example : examples(reference)) {
        if (!run_scopes.count(example.scope) || not_run.count(example.scope + "." + example.name))
            continue;
        SCOPED_TRACE(example.scope + " " + example.name + ": " + example.code);
        // A new environment for each example: verdicts, results and log lines are collected in it,
        // and index 0 below must belong to this example alone.
        ks::policy::test::driver_env_t env;
        null_store_t store;
        open_daemon_modules(env.L, store);
        // A result example is the hook's return; any other runs before an accept.
        const bool result = example.scope.rfind("result.", 0) == 0;
        // As the reference says, the hook's file has zarnex in a local.
        const std::string code = "local zarnex = require 'zarnex'\n" + example.code;
        // The accept is put on a line of its own, so a trailing Lua comment in the example cannot
        // swallow it. Lua allows a return only at the end of a block, so an example outside the
        // result scopes must not end in one itself.
        auto driver = env.start(result ? code : code + "\nreturn { action = 'accept' }");
        env.feed(driver, "alternative.eml");
        // Returns once no work is left in the loop, so everything asserted below is final.
        env.io.run();
        ++ran;
        // Exactly one, since the code below indexes it. An assertion leaves the whole test and the
        // remaining examples do not run, whereas the expectations let the loop go on.
        ASSERT_EQ(env.step.verdicts.size(), 1u);
        std::string lines;
        for (const auto& l : env.log.lines)
            lines += l + "\n";
        ASSERT_EQ(env.collector.results.size(), 1u);
        // Index 3 is the hook's error.
        EXPECT_NE(env.collector.results[0].index(), 3u) << lines;
        const auto effect = effects.find(example.scope + "." + example.name);
        // Without a row the example has to end in a plain accept.
        const effect_t want = effect == effects.end() ? effect_t{"ACCEPT", nullptr} : effect->second;
        // Noted before the verdict is compared, so an example that gives the wrong verdict is not
        // reported a second time as one that never ran.
        if (effect != effects.end())
            checked.insert(effect->first);
        const auto& verdict = env.step.verdicts[0];
        EXPECT_STREQ(ks::smtp::proc::verdict_name(verdict), want.verdict) << lines;
        const auto* accept = std::get_if<ks::smtp::proc::accept_t>(&verdict);
        if (accept == nullptr)
            continue;
        if (want.check != nullptr) {
            EXPECT_EQ(check_effect(env.dir, "alternative.eml", *accept, env.recipients, want.check), "ok")
                << want.check << "\n"
                << (accept->message ? text_of(*accept->message) : "(the message as it came)");
        } else if (accept->message) {
            // No effect stated: the message goes on as it came (rebuilt or not).
            EXPECT_EQ(check_effect(env.dir, "alternative.eml", *accept, env.recipients, "same(got, sent)"), "ok")
                << text_of(*accept->message);
        }
        // A null list is how an accept says that the recipients are unchanged; even an equal list
        // fails here.
        if (want.check == nullptr) {
            EXPECT_EQ(accept->recipients, nullptr);
        }
    }
    // A floor against passing on nothing: if the table layout changed and the row pattern matched
    // little, the loop would have almost no examples to fail on.
    EXPECT_GT(ran, 100);
    // A row whose example was renamed or removed would otherwise go unnoticed, and the renamed
    // example would be held to the default accept.
    for (const auto& [name, effect] : effects)
        EXPECT_TRUE(checked.count(name)) << name << ": no such example runs";
}

}  // namespace
