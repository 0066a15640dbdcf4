// The context summary: its log text, reason, statistics event and incident
// from summaries built by hand, and what collecting finds after real hooks.
#include <gtest/gtest.h>

#include "event.pb.h"
#include "incident.pb.h"
#include "lua/state_helpers.hpp"
#include "lua/summary.hpp"
#include "lua/zx/limits.hpp"
#include "scan_report.pb.h"
#include "spam_report.pb.h"
#include "tests/policy/driver_env.hpp"
#include "url_category.pb.h"

namespace {

using ks::lua::kestrad::context_summary_t;

// The host is a fixed filler, so tests that look at hosts or need a URL whose categories were
// never read build theirs another way.
std::shared_ptr<const context_summary_t::url_t> url(std::string text, std::vector<int> categories)
{
    auto u = std::make_shared<context_summary_t::url_t>();
    u->url = std::move(text);
    u->host = "host";
    u->categories = std::move(categories);
    return u;
}

// The state is whatever value the enumeration lists first and does not follow the score. Where a
// test expects "spam" at 100 and nothing at 99, the score alone can have decided it.
std::shared_ptr<const zx::SpamReport> spam(std::int64_t score)
{
    auto r = std::make_shared<zx::SpamReport>();
    r->mutable_score()->set_state(static_cast<zx::SpamState>(zx::SpamState_descriptor()->value(0)->number()));
    r->mutable_score()->set_score(score);
    r->set_details("");
    r->set_version("");
    return r;
}

// Builds a nested report: an outer item holding one child item for each name, each child with one
// virus. The threats lie two levels down, so a summary that looked only at the top items would
// miss them. An empty list of names gives a report without viruses.
std::shared_ptr<const zx::ScanReport> infected(const std::string& object, std::vector<std::string> nested)
{
    auto r = std::make_shared<zx::ScanReport>();
    r->set_object(object);
    auto* item = r->add_item();
    item->set_object("inner");
    for (const auto& name : nested) {
        auto* v = item->add_item()->add_virus();
        v->set_type(zx::SE_KNOWN_VIRUS);
        v->set_name(name);
    }
    return r;
}

// Each row fills a fresh summary by hand and compares the whole text, spaces and punctuation
// included. The prefix is written only when something follows it, which is why the first two rows
// expect an empty string and not a space.
TEST(ContextSummary, LogText)
{
    struct row_t {
        const char* name;
        std::function<void(context_summary_t&)> fill;
        const char* prefix;
        const char* want;
    };
    const row_t rows[] = {
        {"empty", [](context_summary_t&) {}, " ", ""},
        {"counters alone write nothing",
         [](context_summary_t& s) {
             // Part counts need something else to be said before them. Alone they give no text,
             // while the same counters after a sender or a score produce the "scanned" clause.
             s.parts_total = 3;
             s.parts_scanned = 1;
         },
         " ", ""},
        {"one recipient", [](context_summary_t& s) { s.add_rcpt_to("a@x"); }, " ", " to a@x"},
        {"two recipients",
         [](context_summary_t& s) {
             // Two is the largest number of recipients that is listed in full.
             s.add_rcpt_to("a@x");
             s.add_rcpt_to("b@x");
         },
         " ", " to a@x, b@x"},
        {"three recipients",
         [](context_summary_t& s) {
             // From three on, the first two are named and the others only counted: here 3 - 2 = 1,
             // and 5 - 2 = 3 in the next row.
             for (auto r : {"a", "b", "c"})
                 s.add_rcpt_to(r);
         },
         " ", " to a, b (and 1 others)"},
        {"five recipients",
         [](context_summary_t& s) {
             for (auto r : {"a", "b", "c", "d", "e"})
                 s.add_rcpt_to(r);
         },
         " ", " to a, b (and 3 others)"},
        {"error prefix", [](context_summary_t& s) { s.set_mail_from("s@x"); }, " for message ",
         " for message from s@x"},
        {"id, sender, scanned none",
         [](context_summary_t& s) {
             // The clauses keep a fixed order, ID before sender before counts. The noun follows
             // the total and not the scanned number, hence "0/1 part" but "0/2 parts".
             s.message_id = "<m@x>";
             s.set_mail_from("s@x");
             s.parts_total = 1;
         },
         " ", " ID <m@x> from s@x; scanned 0/1 part"},
        {"spam score",
         [](context_summary_t& s) {
             // A negative score is still a score and is printed with its sign.
             s.spam_report = spam(-5);
             s.parts_total = 2;
         },
         " ", " gained spam score of -5; scanned 0/2 parts"},
        {"scan counts",
         [](context_summary_t& s) {
             // The bracketed numbers are details of the scanned parts and appear here because they
             // are not zero; the row above with nothing scanned has no brackets.
             s.set_mail_from("s");
             s.parts_total = 3;
             s.parts_scanned = 2;
             s.parts_infected = 1;
             s.parts_with_errors = 1;
         },
         " ", " from s; scanned 2/3 parts (1 infected, 1 with errors)"},
        {"threats name the attachment or the path",
         [](context_summary_t& s) {
             // The name in the text comes from the part, not from the scan report: the second
             // part's report calls its object "Part_3", yet the text says "/3/", because that part
             // has no attachment name and its path is used instead.
             context_summary_t::part_t named;
             named.path = "/2/";
             named.attachment_name = "report.doc";
             named.scan_report = infected("report.doc", {"V1", "V2"});
             context_summary_t::part_t unnamed;
             unnamed.path = "/3/";
             unnamed.scan_report = infected("Part_3", {"V3"});
             s.parts = {named, unnamed};
         },
         " ", " containing V1 (Known virus) in report.doc, V2 (Known virus) in report.doc, V3 (Known virus) in /3/"},
        {"categories grouped, URL cut at 20 bytes",
         [](context_summary_t& s) {
             s.urls = {url("http://a.example/123456", {zx::LX_ADULT_CONTENT}),
                       url("http://b.example/", {zx::LX_ADULT_CONTENT, zx::LX_INFECTION_SOURCE}),
                       url("http://c.example/1234", {zx::LX_ADULT_CONTENT})};
             // The number of checked links is a counter of its own and is not taken from the list,
             // which has three entries here.
             s.links_checked = 4;
             s.parts_total = 1;
         },
         " ",
         " containing Known infection source links (http://b.example/), Adult content links (http://a.example/123... "
         "and 2 others); scanned 0/1 part, checked 4 links"},
        {"URL of exactly 20 bytes stays whole",
         [](context_summary_t& s) { s.urls = {url("http://a.example/123", {zx::LX_ADULT_CONTENT})}; }, " ",
         " containing Adult content links (http://a.example/123)"},
        {"one link",
         [](context_summary_t& s) {
             s.add_rcpt_to("r");
             s.links_checked = 1;
             s.parts_total = 1;
         },
         " ", " to r; scanned 0/1 part, checked 1 link"},
        {"sandbox",
         [](context_summary_t& s) {
             s.add_rcpt_to("r");
             s.parts_total = 3;
             // The first number is the total, the second counts neutral results and the fourth
             // malware. One part was analysed out of three, and it was malware; the two tasks in
             // the next line split into one malware and one neutral. Results with a count of zero
             // are left out of the text.
             s.analysis_counts = {1, 0, 0, 1, 0};
             s.task_counts = {2, 1, 0, 1, 0};
         },
         " ",
         " to r; scanned 0/3 parts, Tavrix analysis performed for 1/3 parts (1 malware), total 2 Tavrix tasks "
         "(1 malware, 1 neutral)"},
    };
    for (const auto& row : rows) {
        context_summary_t s;
        row.fill(s);
        const auto got = s.to_string(row.prefix);
        EXPECT_EQ(got, row.want) << row.name << ": got \"" << got << "\", want \"" << row.want << "\"";
    }
}

// The reason is chosen by rank: a threat beats a URL category, which beats a spam score, and the
// score counts from 100 upwards. The incident must pick its own variant by the same rank, or the
// log and the incident would give different causes for one message.
TEST(ContextSummary, ReasonAndIncidentReason)
{
    struct row_t {
        const char* name;
        std::function<void(context_summary_t&)> fill;
        const char* reason;
        // Which alternative of the incident's reason is set; kOther is the value when no reason
        // was found, so the alternative is never left unset in these rows.
        int incident_case;
    };
    const row_t rows[] = {
        {"nothing", [](context_summary_t&) {}, "", zx::MailIncident::kOther},
        {"spam 99", [](context_summary_t& s) { s.spam_report = spam(99); }, "", zx::MailIncident::kOther},
        {"spam 100", [](context_summary_t& s) { s.spam_report = spam(100); }, "spam", zx::MailIncident::kSpam},
        {"url over spam",
         [](context_summary_t& s) {
             // 500 would be enough for "spam" by itself, so the row shows that the URL category
             // wins and not merely that the score was too low.
             s.spam_report = spam(500);
             s.urls = {url("u", {zx::LX_ADULT_CONTENT})};
         },
         "url", zx::MailIncident::kUrlCategories},
        {"threat over url",
         [](context_summary_t& s) {
             // The threat is put in the summary's own list here, not in a part, and that is enough
             // for the reason.
             s.urls = {url("u", {zx::LX_ADULT_CONTENT})};
             s.threats = {infected("x", {"V"})};
         },
         "threat", zx::MailIncident::kViruses},
    };
    for (const auto& row : rows) {
        context_summary_t s;
        row.fill(s);
        EXPECT_EQ(s.deduce_reason(), row.reason) << row.name;
        EXPECT_EQ(s.fill_mail_incident().reason_case(), row.incident_case) << row.name;
    }
}

TEST(ContextSummary, IncidentFields)
{
    context_summary_t s;
    s.set_sender_ip("192.0.2.1");
    s.set_mail_from("s@x");
    s.add_rcpt_to("a@x");
    s.add_rcpt_to("b@x");
    s.message_id = "<m@x>";
    // Three category entries, two of them the same, must come out as two. The first URL names them
    // in descending order, so the ascending result shows that they are sorted and not just copied.
    s.urls = {url("u1", {zx::LX_ADULT_CONTENT, zx::LX_INFECTION_SOURCE}), url("u2", {zx::LX_ADULT_CONTENT})};
    auto incident = s.fill_mail_incident();
    EXPECT_FALSE(incident.has_socket()) << "the socket needs the port too";
    // The incident is built anew from the current fields at each call, so a port added later shows
    // up in the second one.
    s.set_sender_port(25);
    incident = s.fill_mail_incident();
    EXPECT_EQ(incident.socket().address(), "192.0.2.1");
    EXPECT_EQ(incident.socket().port(), 25u);
    EXPECT_EQ(incident.mail_from(), "s@x");
    EXPECT_EQ(incident.rcpt_to_size(), 2);
    EXPECT_EQ(incident.message_id(), "<m@x>");
    // This stops the test when the size is wrong, because the lines below index into the list.
    ASSERT_EQ(incident.url_categories().url_category_size(), 2) << "distinct categories in ascending order";
    EXPECT_EQ(incident.url_categories().url_category(0), zx::LX_INFECTION_SOURCE);
    EXPECT_EQ(incident.url_categories().url_category(1), zx::LX_ADULT_CONTENT);
    EXPECT_FALSE(incident.has_action()) << "the action is the driver's";
}

TEST(ContextSummary, EventFields)
{
    context_summary_t s;
    s.set_sender_hostname("client.example");
    s.set_sender_ip("192.0.2.1");
    s.set_sender_port(25);
    s.set_mail_from("s@x");
    s.add_rcpt_to("a@x");
    s.message_id = "<m@x>";
    s.size = 1234;
    s.spam_report = spam(7);
    context_summary_t::part_t part;
    part.path = "/1/";
    part.content_type = "text/html";
    part.decoded_size = 77;
    part.scan_report = infected("Part_1", {"V"});
    // Built directly and not through url(), so that its categories are never assigned. It must
    // still be listed in the event, with no category.
    auto unchecked = std::make_shared<context_summary_t::url_t>();
    unchecked->url = "http://u/";
    unchecked->host = "u";
    part.urls = {unchecked, url("http://c/", {zx::LX_ADULT_CONTENT})};
    // The first task finished with a maliciousness of 90, the second ended in an error. In the
    // event a task has either the one or the other: the failed task's 0 must not be passed on as
    // though it were a measured value.
    part.tavrix_tasks = {{"win10", "malware", 90, false}, {"linux", "", 0, true}};
    s.parts = {part};

    const auto event = s.fill_mail_event();
    EXPECT_EQ(event.sender_hostname(), "client.example");
    EXPECT_EQ(event.sender_ip(), "192.0.2.1");
    EXPECT_EQ(event.mail_from(), "s@x");
    EXPECT_EQ(event.rcpt_to(0), "a@x");
    EXPECT_EQ(event.size(), 1234u);
    EXPECT_EQ(event.message_id(), "<m@x>");
    EXPECT_EQ(event.spam_report().score().score(), 7);
    ASSERT_EQ(event.mime_part_size(), 1);
    const auto& p = event.mime_part(0);
    EXPECT_EQ(p.path(), "/1/");
    EXPECT_EQ(p.content_type(), "text/html");
    EXPECT_EQ(p.decoded_part_size(), 77u);
    // The part was given no attachment name, so the field has to be absent and not present as an
    // empty string.
    EXPECT_FALSE(p.has_attachment_name());
    EXPECT_EQ(p.scan_report().object(), "Part_1");
    ASSERT_EQ(p.url_size(), 2);
    EXPECT_EQ(p.url(0).category_size(), 0) << "categories never read";
    EXPECT_EQ(p.url(1).category(0), zx::LX_ADULT_CONTENT);
    ASSERT_EQ(p.tavrix_task_size(), 2);
    EXPECT_EQ(p.tavrix_task(0).maliciousness(), 90u);
    EXPECT_FALSE(p.tavrix_task(0).has_error());
    EXPECT_TRUE(p.tavrix_task(1).error());
    EXPECT_FALSE(p.tavrix_task(1).has_maliciousness());
    EXPECT_FALSE(event.has_interface()) << "the driver's fields stay unset";
    EXPECT_FALSE(event.has_smtp_status());
}

// The event lists the first event_urls URLs of all parts, in part order,
// and counts the rest.
TEST(ContextSummary, EventListsTheFirstUrlsAndCountsTheRest)
{
    // Taken from the limit the program itself uses, so the rows keep testing the boundary when the
    // limit is changed.
    constexpr std::size_t bound = zx::lua::limits::event_urls;
    // Each URL has its own host, so the number listed cannot shrink through equal entries being
    // merged.
    const auto part_of = [](std::size_t urls) {
        context_summary_t::part_t part;
        part.path = "/" + std::to_string(urls) + "/";
        for (std::size_t i = 0; i < urls; ++i)
            part.urls.push_back(url("http://u" + std::to_string(i) + "/", {zx::LX_ADULT_CONTENT}));
        return part;
    };
    struct row_t {
        const char* name;
        // The bound applies to the message as a whole, not to each part. With bound - 1 URLs in
        // the first part and 6 in the second, one more fits and 5 are counted. With bound + 2 and
        // 3, the first part leaves 2 over and the second all 3, again 5.
        std::vector<std::size_t> parts;  // URLs per part
        std::vector<int> listed;         // per part
        std::uint64_t more;              // 0: the field is unset
    } rows[] = {
        {"one short of the bound", {bound - 1}, {static_cast<int>(bound - 1)}, 0},
        {"at the bound", {bound - 1, 1}, {static_cast<int>(bound - 1), 1}, 0},
        {"past it in the second part", {bound - 1, 6}, {static_cast<int>(bound - 1), 1}, 5},
        {"a part past it lists none", {bound + 2, 3}, {static_cast<int>(bound), 0}, 5},
    };
    for (const auto& row : rows) {
        context_summary_t s;
        for (const std::size_t n : row.parts)
            s.parts.push_back(part_of(n));
        const auto event = s.fill_mail_event();
        // A part that comes after the bound is still in the event, just without URLs, so the
        // number of parts does not depend on the limit.
        ASSERT_EQ(event.mime_part_size(), static_cast<int>(row.parts.size())) << row.name;
        for (std::size_t i = 0; i < row.parts.size(); ++i)
            EXPECT_EQ(event.mime_part(static_cast<int>(i)).url_size(), row.listed[i]) << row.name << " part " << i;
        // Presence is checked apart from the value, since an unset field also reads as 0.
        EXPECT_EQ(event.has_more_urls(), row.more > 0) << row.name;
        EXPECT_EQ(event.more_urls(), row.more) << row.name;
    }
}

// Collecting after real hooks: only what the script read is found.
TEST(ContextSummary, CollectsWhatTheScriptRead)
{
    struct row_t {
        const char* name;
        const char* fixture;
        const char* hook;
        // A null line means that the row checks only that the hook ends in exactly one verdict; no
        // log text is compared for it.
        const char* line;
    };
    const row_t rows[] = {
        // Modifications of its own keep the wrapper from asking ctx.modifier, which needs the message.
        {"nothing read", "mixed_attachment.eml", "return {action = 'discard', modifications = {}}",
         "2|SMTP client ID1: DISCARD message"},
        {"envelope read, message not", "mixed_attachment.eml",
         "local _ = ctx.from, ctx.to return {action = 'discard', modifications = {}}",
         "2|SMTP client ID1: DISCARD message from sender@example.org to rcpt@example.com"},
        {"leaf parts counted", "mixed_attachment.eml", "local _ = ctx.message return {action = 'discard'}",
         "2|SMTP client ID1: DISCARD message ID <mixed.3@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/5 parts"},
        {"nested message parts counted", "nested_rfc822.eml", "local _ = ctx.message return {action = 'discard'}",
         nullptr},
        {"parts of a message read from its decoded bytes counted", "forwarded_quoted_printable.eml",
         "local _ = ctx.message return {action = 'discard'}",
         "2|SMTP client ID1: DISCARD message ID <fwd.1@example.org> from sender@example.org to rcpt@example.com; "
         "scanned 0/3 parts"},
        {"checked URLs of a walked part", "alternative.eml", R"(
            local m = ctx.message
            local body = unconst(m.part[1].body)
            local mt = {__tostring = function(u) return u.text end}
            body.url = {setmetatable({text = 'http://bad.example/x', host = 'bad.example', categories = {'adult_content', 'no_such'}}, mt),
                        setmetatable({text = 'http://ok.example/', host = 'ok.example', categories = {}}, mt),
                        setmetatable({text = 'http://unread.example/', host = 'unread.example'}, mt)}
            return {action = 'discard'})",
         nullptr},
    };
    for (const auto& row : rows) {
        // A fresh environment for each row, so a line logged by an earlier hook cannot satisfy a
        // later one.
        ks::policy::test::driver_env_t env;
        // The hook is started first and the message fed afterwards. Reading ctx.message is what
        // brings the message ID and the part counts into the log line; reading just ctx.from and
        // ctx.to brings only the addresses.
        auto driver = env.start(row.hook);
        env.feed(driver, row.fixture);
        ASSERT_EQ(env.step.verdicts.size(), 1u) << row.name;
        if (row.line) {
            EXPECT_TRUE(env.log.has(row.line)) << row.name << ": " << env.log.lines.back();
        }
    }
}

TEST(ContextSummary, UrlsInEventAndIncident)
{
    ks::policy::test::driver_env_t env;
    // The script swaps the body's URL list for plain tables, with no URL service involved. The
    // first has one known and one unknown category, the second an empty list, the third none at
    // all. An empty list means checked with nothing found, so two links count as checked and the
    // third does not.
    auto driver = env.start(R"(
        local m = ctx.message
        local body = unconst(m.part[1].body)
        local mt = {__tostring = function(u) return u.text end}
        body.url = {setmetatable({text = 'http://bad.example/x', host = 'bad.example', categories = {'adult_content', 'no_such'}}, mt),
                    setmetatable({text = 'http://ok.example/', host = 'ok.example', categories = {}}, mt),
                    setmetatable({text = 'http://unread.example/', host = 'unread.example'}, mt)}
        return {action = 'discard'})");
    env.feed(driver, "alternative.eml");
    ASSERT_EQ(env.collector.events.size(), 1u);
    const auto& event = env.collector.events[0];
    // The message has two parts, as the "0/2 parts" below shows, but the event lists only the one
    // whose body the script walked.
    ASSERT_EQ(event.mime_part_size(), 1);
    EXPECT_EQ(event.mime_part(0).path(), "/1/");
    EXPECT_EQ(event.mime_part(0).content_type(), "text/plain");
    // The URL that was never checked is listed too; only the link counter leaves it out.
    ASSERT_EQ(event.mime_part(0).url_size(), 3);
    EXPECT_EQ(event.mime_part(0).url(0).host(), "bad.example");
    ASSERT_EQ(event.mime_part(0).url(0).category_size(), 1) << "an unknown category name is left out";
    EXPECT_EQ(event.incident_text(), "url");
    ASSERT_EQ(env.collector.incidents.size(), 1u);
    EXPECT_TRUE(env.collector.incidents[0].mail_incident().has_url_categories());
    ASSERT_EQ(env.collector.results.size(), 1u);
    // std::get throws if the result is not a rejection, so this line checks the kind of result as
    // well as its reason.
    EXPECT_EQ(std::get<ks::lua::smtp::rejected_t>(env.collector.results[0]).reason, "url");
    bool found = false;
    for (const auto& l : env.log.lines)
        found |= l.find("containing Adult content links (http://bad.example/x); scanned 0/2 parts, checked 2 links") !=
                 std::string::npos;
    EXPECT_TRUE(found) << env.log.lines.back();
}

TEST(ContextSummary, ScriptErrorWhileCollectingKeepsWhatWasFound)
{
    ks::policy::test::driver_env_t env;
    // The failing __tostring is not called by the script itself, which returns its answer
    // normally. The error comes up only when the summary turns the URL into text, after the hook
    // has decided.
    auto driver = env.start(R"(
        local m = ctx.message
        local body = unconst(m.part[1].body)
        body.url = {setmetatable({}, {__tostring = function() error('no text') end})}
        return {action = 'discard'})");
    env.feed(driver, "alternative.eml");
    ASSERT_EQ(env.step.verdicts.size(), 1u);
    // The hook's answer stands: a failure in gathering log data must not change what happens to
    // the message.
    EXPECT_TRUE(ks::smtp::proc::is_discard(env.step.verdicts[0]));
    bool logged = false;
    // Only the start of the line is compared, because the rest is Lua's own error text with its
    // position.
    for (const auto& l : env.log.lines)
        logged |= l.rfind("4|Context collector: ", 0) == 0;
    EXPECT_TRUE(logged);
    // The ID, the addresses and the part count are still in the line although the URL list could
    // not be read, and no link is mentioned.
    EXPECT_TRUE(env.log.has("2|SMTP client ID1: DISCARD message ID <alt.2@shop.example> from sender@example.org to "
                            "rcpt@example.com; scanned 0/2 parts"))
        << env.log.lines.back();
}

}  // namespace
