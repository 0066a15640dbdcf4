// Every mail fixture through the milter driver as Postfix hands a message
// over (header fields without the blank after the colon, folds as bare LF,
// the body in chunks): the hook reads the same message and parts that the
// fixture parses to on its own, and the run ends in one accept.
#include "tests/policy/milter/milter_feed.hpp"

namespace {

using namespace ks::policy::test;

// What a script sees of a message object m.
const char* const describe_message = R"(
local out = {"subject=" .. tostring(m.subject), "id=" .. tostring(m.message_id), "from=" .. tostring(m.from)}
for p, path in m.parts() do
  out[#out + 1] = path .. ":" .. tostring(p.name) .. ":" .. tostring(p.content_type.type)
end
for u in m.urls() do out[#out + 1] = tostring(u) end
return table.concat(out, "|"))";

class MilterFixtures : public ks::policy::test::milter_feed_t, public ::testing::WithParamInterface<const char*> {};

TEST_P(MilterFixtures, HookReadsTheMessageAsSent)
{
    const std::string fixture = GetParam();
    // The fixture parsed on its own.
    env.load(fixture);
    const std::string want = ks::lua::test::eval(env.L, describe_message);
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want;

    const std::string hook = std::string("local ctx = ...\nlocal m = ctx.message\nlocal seen = (function() ") +
                             describe_message + " end)()\nreturn {action = 'accept', incident = seen}";
    start(hook);

    std::vector<m::header_t> headers;
    std::string body;
    split_message(file_text(fixture), headers, body);
    driver->on_connect({"client.example", '4', 40000, "192.0.2.7"});
    driver->on_helo("client.example");
    driver->on_mail_from({"sender@example.org", {}}, stage("mail"));
    ASSERT_EQ(wait_answer("mail"), "mail:1");
    driver->on_recipients({{"rcpt@example.com", {}}}, stage("rcpt"));
    ASSERT_EQ(wait_answer("rcpt"), "rcpt:1");
    driver->on_headers(headers, stage("eoh"));
    ASSERT_EQ(wait_answer("eoh"), "eoh:1");
    // Chunks that cut lines and CR LF pairs apart.
    constexpr std::size_t chunk = 37;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::string piece = body.substr(at, chunk);
        driver->on_body_chunk(piece.data(), piece.size(), stage("body"));
        ASSERT_EQ(wait_answer("body"), "body:1") << "at " << at;
    }
    driver->on_end_of_body(nullptr, 0, final_stage());
    EXPECT_EQ(wait_answer("eom"), "eom:0");
    EXPECT_EQ(driver, nullptr);

    // The hook's view went out as the incident text of its one event.
    EXPECT_EQ(recorder.results, std::vector<std::string>{"passed"});
    EXPECT_EQ(recorder.event_texts, std::vector<std::string>{want});
    EXPECT_EQ(recorder.incidents, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MilterFixtures,
                         ::testing::Values("plain.eml", "alternative.eml", "mixed_attachment.eml", "nested_rfc822.eml",
                                           "encoded_names.eml", "eight_bit_headers.eml", "broken_mime.eml",
                                           "base64_padding.eml", "overlong_nul.eml", "attachment_only.eml",
                                           "related_inline.eml"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (auto& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
