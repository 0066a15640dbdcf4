// Fuzz entry of the rule engine's MIME model: any bytes parse; unchanged,
// they serialise to themselves; walking, decoding and the editing steps of
// the repacker never crash, and their result parses again. Built with
// libFuzzer by scripts/fuzz from its clang tree; without libFuzzer ctest
// replays its seeds through the shared replay main.
#include "rules/mime/message.hpp"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace ks::legacy::mime;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto message = make_message(bytes.data(), bytes.size());
    std::string out;
    message->to_string(out);
    if (out != bytes) {
        std::fprintf(stderr, "unchanged message does not serialise to its bytes\n");
        std::abort();
    }
    std::vector<entity_ptr> leaves;
    try {
        message->for_each_entity(16, [&](const entity_ptr& e) {
            e->decoded_body();
            e->charset();
            e->for_each_field([](const field_t& f) {
                f.utf8_value();
                return false;
            });
            if (e->is_leaf() && !e->is_root())
                leaves.push_back(e);
        });
    } catch (const boost::system::system_error&) {
        // nesting limit
    }
    message->for_each_field(
        [](field_t& f) { f.for_each_text_part([](const field_t::text_part_t& p) { p.text("***"); }); });
    if (!leaves.empty()) {
        try {
            leaves.front()->remove();
        } catch (const boost::system::system_error&) {
            // A part of a reading that is never written back: refused.
        }
    }
    message->add_summary("plain", "<p>html</p>", {{"<i@x>", "png", "i.png", "aQ=="}});
    message->add_attachment("application", "zip", "quarantine.zip", bytes.substr(0, 64));
    message->to_string(out);
    auto again = make_message(out.data(), out.size());
    std::size_t parts = 0;
    try {
        again->for_each_entity(4294967295u, [&](const entity_ptr&) { ++parts; });
    } catch (const boost::system::system_error&) {
    }
    if (parts < 3) {
        std::fprintf(stderr, "edited message lost its summary or archive\n");
        std::abort();
    }
    return 0;
}
