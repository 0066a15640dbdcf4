// Fuzz entry of the script-side message model: GMime parsing through the
// message object, the part tree, the merged headers with RFC 2047 decoding,
// file names and the decoded and text readers. ctest replays the mail
// fixtures through replay_main.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmime/gmime.h>

#include "foundation/memory/buffer.hpp"
#include "lua/gmime/gmime.hpp"
#include "lua/header_value.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_header.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_part.hpp"
#include "lua/mime_readers.hpp"
#include "protocol_info.pb.h"

namespace {

std::size_t drain(ks::util::basic_reader_t<char>& reader)
{
    char piece[1024];
    std::size_t total = 0;
    while (const std::size_t got = reader.read(piece, sizeof piece))
        total += got;
    return total;
}

void walk(const std::shared_ptr<ks::lua::kestrad::mime_part_t>& part, int depth)
{
    if (depth > 64)
        return;
    auto header = part->header();
    for (std::size_t i = 0; i < header->count(); ++i) {
        const char* raw = g_mime_header_get_raw_value(header->at(i));
        ks::gmime::decode_header_value(raw ? raw : "");
    }
    ks::gmime::file_name(part->as_object());
    if (auto body = part->body()) {
        auto decoded = ks::lua::kestrad::make_decoded_part_reader(body->as_object());
        drain(*decoded);
        try {
            auto text = ks::lua::kestrad::make_text_part_reader(body->as_object());
            drain(*text);
        } catch (const std::exception&) {
            // an unknown charset or invalid sequence: the text field is nil
        }
    }
    for (std::size_t i = 0; i < part->child_count(); ++i)
        walk(part->child(i), depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ks::memory::buffer_t buffer;
    buffer.append(data, size);
    try {
        auto message = ks::lua::kestrad::make_mime_message(std::move(buffer), ase::ProtocolInfo(), {});
        walk(message->root_part(), 0);
    } catch (const std::runtime_error&) {
        // "unable to parse message" and the wrappers' texts: refused input
    }
    ks::lua::kestrad::encode_header_value("Subject", std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
