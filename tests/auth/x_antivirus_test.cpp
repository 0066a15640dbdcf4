// The X-AntiVirus field: the engines of the finished part scans, most parts
// first, and nothing while the hook has not read the message.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/scoped_fd.hpp"
#include "lua/authentication_results.hpp"
#include "lua/kestrad.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_part.hpp"
#include "protocol_info.pb.h"
#include "scan_report.pb.h"
#include "tests/lua/script_env.hpp"

namespace {

using ks::lua::kestrad::engine_info_t;
using ks::lua::kestrad::engine_tally_t;

// 1709193909 is 29109 seconds after midnight of 29 February 2024, which gives 08:05:09 and puts a
// leap day through the date writer.
const engine_info_t e1{"1.0.2", "12.1", 7000000, 1709193909};
// A zero stamp stands for no update time, so e2_text has no Updated part. The first text makes e1
// sort before e2, and the tie row below relies on that.
const engine_info_t e2{"1.0.3", "12.1", 7000001, 0};
const std::string e1_text = "SE: 1.0.2, Core engine: 12.1, Virus records: 7000000, Updated: 2024-Feb-29 08:05:09 UTC";
const std::string e2_text = "SE: 1.0.3, Core engine: 12.1, Virus records: 7000001";

TEST(XAntivirusValue, Writing)
{
    // The part count and the tuples are separate inputs because a scanned part may bring no engine
    // information. Zero parts must give an empty value, while two parts with no tuples still give
    // the line with the version.
    struct row {
        const char* name;
        std::size_t parts;
        std::vector<std::pair<engine_info_t, std::size_t>> tuples;
        std::string want;
    };
    // In the row with counts 1 and 2 the map holds e1 first, so e2 can lead only if the writer
    // orders by count. The leading engine shares the brackets with the version; the next one gets
    // its own brackets after CRLF and a space, which is how a folded header field continues.
    const std::vector<row> rows = {
        {"no part scanned", 0, {}, ""},
        {"engines report no versions", 2, {}, "Checked by Zarnex [Kestrad: 4.2]"},
        {"one engine", 1, {{e1, 1}}, "Checked by Zarnex [Kestrad: 4.2, " + e1_text + "]"},
        {"most parts first",
         3, {{e1, 1}, {e2, 2}},
         "Checked by Zarnex [Kestrad: 4.2, " + e2_text + "]\r\n [" + e1_text + "]"},
        {"ties keep the tuple order",
         2, {{e2, 1}, {e1, 1}},
         "Checked by Zarnex [Kestrad: 4.2, " + e1_text + "]\r\n [" + e2_text + "]"},
        {"first second of the epoch",
         1, {{engine_info_t{"", "", 0, 1}, 1}},
         "Checked by Zarnex [Kestrad: 4.2, SE: , Core engine: , Virus records: 0, Updated: 1970-Jan-01 00:00:01 UTC]"},
        {"last second of 9999",
         1, {{engine_info_t{"a", "b", 1, 253402300799ULL}, 1}},
         "Checked by Zarnex [Kestrad: 4.2, SE: a, Core engine: b, Virus records: 1, Updated: 9999-Dec-31 23:59:59 "
         "UTC]"},
    };
    for (const auto& r : rows) {
        // The map is filled here: GCC 12 warns of its header as uninitialised in aggregate tables.
        engine_tally_t tally{r.parts, {}};
        // Inserting into the map sorts by engine_info_t, so the tie row, listed as e2 then e1,
        // reaches the writer as e1 then e2. The order kept on a tie is therefore that of the keys,
        // not of the listing.
        tally.tuples.insert(r.tuples.begin(), r.tuples.end());
        const std::string got = ks::lua::kestrad::make_x_antivirus_value("4.2", tally);
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
    }
    // This stamp is one second past the last row of the table, where the year would need five
    // digits. The writer must throw here instead of giving a longer date.
    EXPECT_THROW(ks::lua::kestrad::make_x_antivirus_value("4.2", {1, {{engine_info_t{"", "", 0, 253402300800ULL}, 1}}}),
                 std::out_of_range);
}

TEST(XAntivirusValue, TupleOrder)
{
    // Texts compare byte by byte, so a byte above 0x7f sorts after ASCII.
    EXPECT_LT((engine_info_t{"a", "", 0, 0}), (engine_info_t{"\xc3", "", 0, 0}));
    // This pair and the next two differ in one field with the earlier ones equal, which fixes the
    // order of comparison: both texts, then the records, then the stamp.
    EXPECT_LT((engine_info_t{"a", "b", 0, 0}), (engine_info_t{"a", "c", 0, 0}));
    // Records compare as numbers; compared as text, 10 would come before 9.
    EXPECT_LT((engine_info_t{"a", "b", 9, 0}), (engine_info_t{"a", "b", 10, 0}));
    EXPECT_LT((engine_info_t{"a", "b", 9, 1}), (engine_info_t{"a", "b", 9, 2}));
    EXPECT_TRUE((engine_info_t{}).empty());
    // A stamp alone is enough to make the tuple count as information, even with both texts empty
    // and no records.
    EXPECT_FALSE((engine_info_t{"", "", 0, 5}).empty());
}

// The root has three children and the second has two of its own, so the leaves one, two, three and
// four get the paths /1/, /2/1/, /2/2/ and /3/.
const char multipart[] = "From: a@example.org\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                         "--b1\r\nContent-Type: text/plain\r\n\r\none\r\n"
                         "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
                         "--b2\r\nContent-Type: text/plain\r\n\r\ntwo\r\n"
                         "--b2\r\nContent-Type: text/html\r\n\r\n<p>three</p>\r\n"
                         "--b2--\r\n"
                         "--b1\r\nContent-Type: application/octet-stream\r\n\r\nfour\r\n"
                         "--b1--\r\n";

// Builds a message over a real descriptor, since the buffer takes a descriptor and a length. The
// process id in the name keeps test programs running side by side apart.
std::shared_ptr<ks::lua::kestrad::mime_message_t> parse(const std::string& text)
{
    const auto path = std::filesystem::temp_directory_path() / ("ks_xav_" + std::to_string(::getpid()));
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        // Closing flushes the stream, so the whole text is in the file before it is opened for
        // reading.
        std::fclose(f);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The name can go at once because the open descriptor keeps the contents readable. A later
    // call in the same process can then use the same path again.
    std::filesystem::remove(path);
    return ks::lua::kestrad::make_mime_message(ks::memory::const_buffer_t(zx::util::scoped_fd_t(fd), text.size()),
                                               ase::ProtocolInfo(), {});
}

// Sets all four fields even when they are empty or zero. A report made from a default
// engine_info_t is thus a finished scan without engine information, which differs from the null
// pointer that means no report.
std::shared_ptr<const zx::ScanReport> report(const engine_info_t& info)
{
    auto r = std::make_shared<zx::ScanReport>();
    r->set_se_version(info.se_version);
    r->set_core_engine_version(info.core_engine_version);
    r->set_virus_records(info.virus_records);
    r->set_base_stamp(info.base_stamp);
    return r;
}

TEST(XAntivirusCollect, FinishedScansOfTheMadeParts)
{
    auto message = parse(multipart);
    auto root = message->root_part();
    // The script touched parts one, two and four; three was never made.
    root->child(0)->body();
    // Children count from zero and paths from one, so this is /2/1/. The multipart that holds it
    // is passed through without being asked for its body.
    root->child(1)->child(0)->body();
    root->child(2)->body();
    // There is a report for /2/2/ although its body is not made. A walk that made bodies as it
    // went would ask for it and count four parts, with e2 twice.
    std::map<std::string, std::shared_ptr<const zx::ScanReport>> reports = {
        {"/1/", report(e1)}, {"/2/1/", report(e2)}, {"/3/", report(e1)}, {"/2/2/", report(e2)}};
    std::vector<std::string> asked;
    // The callback notes each path it is asked for, so the test sees the order of the walk as well
    // as the totals.
    const auto tally = ks::lua::kestrad::collect_engine_info(*root, [&](const ks::lua::kestrad::mime_body_t& body) {
        asked.push_back(*body.path());
        const auto found = reports.find(*body.path());
        return found == reports.end() ? nullptr : found->second;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"/1/", "/2/1/", "/3/"})) << "depth first, made bodies only";
    EXPECT_EQ(tally.parts, 3u);
    // e1 comes from /1/ and /3/ and is merged into one tuple with count 2.
    EXPECT_EQ(tally.tuples, (std::map<engine_info_t, std::size_t>{{e1, 2}, {e2, 1}}));

    // A report without engine information counts the part, not a tuple.
    reports["/1/"] = report(engine_info_t{});
    const auto second = ks::lua::kestrad::collect_engine_info(*root, [&](const ks::lua::kestrad::mime_body_t& body) {
        const auto found = reports.find(*body.path());
        return found == reports.end() ? nullptr : found->second;
    });
    // The tuple counts now add up to 2 while three parts were scanned, so the part count can't be
    // worked out from the tuples.
    EXPECT_EQ(second.parts, 3u);
    EXPECT_EQ(second.tuples, (std::map<engine_info_t, std::size_t>{{e1, 1}, {e2, 1}}));
}

TEST(XAntivirusField, NilUntilSomethingWasScanned)
{
    ks::lua::test::script_env_t env;
    ks::lua::kestrad::init(env.L, nullptr, nullptr);
    luaL_dostring(env.L, "ctx = {}");
    lua_getglobal(env.L, "ctx");
    // The new table is left on top of ctx: the next line pops it into a global and the pop after
    // that removes ctx. ctx stays a global too, so the scripts below can change ctx.message after
    // gen was made.
    ks::lua::kestrad::push_gen_table(env.L, -1);
    lua_setglobal(env.L, "gen");
    lua_pop(env.L, 1);
    // Joins the results with bars. A script error comes back as text starting with "error: ", so
    // it can't pass for the expected nil.
    auto run = [&](const std::string& code) {
        auto co = env.run_hook(code);
        if (co->errors != 0)
            return "error: " + co->error;
        std::string out;
        for (const auto& r : co->results)
            out += (out.empty() ? "" : "|") + r;
        return out;
    };
    // The comparison needs both look-ups to give the same function; one made afresh at each
    // look-up would give false. An unknown name in gen reads as nil and raises no error.
    EXPECT_EQ(
        run("return gen.x_antivirus_header_field(), gen.x_antivirus_header_field == gen.x_antivirus_header_field, "
            "gen.other"),
        "nil|true|nil");
    // A message field that is not the message object counts for nothing.
    EXPECT_EQ(run("ctx.message = 'text' return gen.x_antivirus_header_field()"), "nil");
    EXPECT_EQ(run("ctx.message = {} return gen.x_antivirus_header_field()"), "nil");
    auto message = parse(multipart);
    ks::lua::kestrad::push_mime_message(env.L, message);
    lua_setglobal(env.L, "m");
    // The message was read, its parts walked, nothing scanned.
    EXPECT_EQ(run("ctx.message = m local _ = m.part return gen.x_antivirus_header_field('ignored')"), "nil");
}

}  // namespace
