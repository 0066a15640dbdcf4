// Fuzz entry of the rule-language parser: any text either fails with the
// parser's system_error or gives a rule set that prints and parses back to
// itself. Built with libFuzzer by bench/fuzz_rule_parse; without
// libFuzzer ctest replays its seeds through the shared replay main.
#include "rules/language/rule_parser.hpp"

#include "foundation/zx/rule_printer.hpp"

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
