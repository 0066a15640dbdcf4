// Fuzz entry of the script-side message model: GMime parsing through the
// message object, the part tree, the merged headers with RFC 2047 decoding,
// file names and the decoded and text readers. Without KS_LIBFUZZER the file
// has a main that replays seed files and directories, which ctest runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmime/gmime.h>

#include "foundation/buffer.hpp"
#include "lua/gmime.hpp"
#include "lua/mime_body.hpp"
#include "lua/mime_header.hpp"
#include "lua/mime_message.hpp"
#include "lua/mime_part.hpp"
#include "lua/mime_readers.hpp"
#include "protocol_info.pb.h"

namespace {

std::size_t drain(ks::util::basic_reader_t<char>& reader) {
    char piece[1024];
    std::size_t total = 0;
    while (const std::size_t got = reader.read(piece, sizeof piece))
        total += got;
    return total;
}

void walk(const std::shared_ptr<ks::lua::kestrad::mime_part_t>& part, int depth) {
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

#ifndef KS_LIBFUZZER
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> paths;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i]))
                if (e.is_regular_file() && e.path().extension() == ".eml")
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
