// Helpers of the spamd and rspamd text-protocol parser tests: feeding a
// transcript in chunks, and the grind over every split point.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace ks::test::parsers {

// Feeds input to parser in chunks ending at cuts; with eof the stream then
// ends. The result is describe(record), "incomplete" or "error: <text>".
template <class Parser, class Describe>
std::string run(Parser parser, const std::string& input, const std::vector<std::size_t>& cuts, bool eof,
                Describe describe)
{
    try {
        std::size_t at = 0;
        std::vector<std::size_t> ends = cuts;
        ends.push_back(input.size());
        for (const std::size_t end : ends) {
            if (end < at || end > input.size())
                continue;
            parser.parse(input.data() + at, end - at);
            at = end;
            if (parser.is_complete())
                return describe(parser.take_request());
        }
        if (!eof)
            return "incomplete";
        return describe(parser.finish());
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

// Each transcript {input, eof} split at every point, and byte by byte,
// gives what run(input, no cuts, eof) gives.
template <class Run>
void grind(const std::vector<std::pair<std::string, bool>>& transcripts, Run run)
{
    for (const auto& [input, eof] : transcripts) {
        const std::string want = run(input, std::vector<std::size_t>{}, eof);
        for (std::size_t cut = 0; cut <= input.size(); ++cut)
            ASSERT_EQ(run(input, std::vector<std::size_t>{cut}, eof), want) << "split at " << cut << " of " << input;
        std::vector<std::size_t> bytes;
        for (std::size_t i = 1; i < input.size(); ++i)
            bytes.push_back(i);
        EXPECT_EQ(run(input, bytes, eof), want) << "byte by byte: " << input;
    }
}

struct case_t {
    const char* name;
    std::string input;
    bool eof;
    std::string want;
};

}  // namespace ks::test::parsers
