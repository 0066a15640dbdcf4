// Fuzz entry of the rule-language parser: any text either fails with the
// parser's system_error or gives a rule set that prints and parses back to
// itself. Built with libFuzzer by bench/fuzz_rule_parse; without
// KS_LIBFUZZER the file has a main that replays seed files and directories,
// which ctest runs in every build.
#include "rules/language/rule_parser.hpp"

#include "foundation/rule_printer.hpp"

#include "rules.pb.h"

#include <boost/system/system_error.hpp>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    zx::RuleSet rules;
    try {
        cf_rule_parse(text, text + size, rules);
    } catch (const boost::system::system_error&) {
        return 0;
    }
    std::ostringstream printed;
    print_rule_set(printed, rules);
    zx::RuleSet again;
    try {
        cf_rule_parse(printed.str(), again);
    } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "printed rule set does not parse: %s\n%s\n", e.what(), printed.str().c_str());
        std::abort();
    }
    if (!google::protobuf::util::MessageDifferencer::Equals(rules, again)) {
        std::fprintf(stderr, "round trip differs:\n%s\n%s\n", rules.ShortDebugString().c_str(),
                     again.ShortDebugString().c_str());
        std::abort();
    }
    return 0;
}

#ifndef KS_LIBFUZZER
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> paths;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i]))
                if (e.is_regular_file())
                    paths.push_back(e.path());
        } else {
            paths.emplace_back(argv[i]);
        }
        for (const auto& p : paths) {
            std::ifstream in(p, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++files;
        }
    }
    std::printf("replayed %d inputs\n", files);
    return files > 0 ? 0 : 1;
}
#endif
