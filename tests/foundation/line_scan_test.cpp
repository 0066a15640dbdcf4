// The dot-line scan against a plain byte-by-byte reference: every placement
// of LF and dot around the 16-byte steps, and nothing past the range's end.
#include "foundation/line_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ks::util::find_dot_line;

const char* reference(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i + 1 < size; ++i)
        if (data[i] == '\n' && data[i + 1] == '.')
            return data + i;
    return nullptr;
}

TEST(FindDotLine, Table)
{
    struct row_t {
        const char* name;
        std::string text;
        long want;  // offset of the LF, -1 for none
    };
    const std::vector<row_t> rows{
        {"empty", "", -1},
        {"lf alone", "\n", -1},
        {"dot line", "\n.", 0},
        {"dot without lf", "a.b.c", -1},
        {"lf without dot", "a\nb\r\nc", -1},
        {"dot after cr lf", "abc\r\n.def", 4},
        {"first of two", "\n.\n.", 0},
        {"lf dot across a step", std::string(15, 'x') + "\n.", 15},
        {"lf ending the first step", std::string(15, 'x') + "\ny", -1},
        {"far in", std::string(1000, 'x') + "\n..", 1000},
        {"dot before lf", std::string(20, 'x') + ".\n", -1},
    };
    for (const auto& row : rows) {
        const char* got = find_dot_line(row.text.data(), row.text.size());
        EXPECT_EQ(got ? got - row.text.data() : -1, row.want) << row.name;
    }
}

// Every LF position in buffers of up to 70 bytes, the dot right after it or
// one byte later, each range shortened from both ends: the scan agrees with
// the reference, so it looks neither past the end nor before the start.
TEST(FindDotLine, AgreesWithReference)
{
    for (std::size_t length = 0; length <= 70; ++length) {
        for (std::size_t lf = 0; lf < length; ++lf) {
            for (std::size_t gap : {1, 2}) {
                std::string text(length, 'x');
                text[lf] = '\n';
                if (lf + gap < length)
                    text[lf + gap] = '.';
                for (std::size_t from = 0; from <= length; from += 3) {
                    for (std::size_t cut = 0; from + cut <= length; cut += 5) {
                        const char* data = text.data() + from;
                        const std::size_t size = length - from - cut;
                        ASSERT_EQ(find_dot_line(data, size), reference(data, size))
                            << "length " << length << ", lf " << lf << ", gap " << gap << ", from " << from << ", cut "
                            << cut;
                    }
                }
            }
        }
    }
}

}  // namespace
