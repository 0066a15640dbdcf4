// Readers over the content of a part, for scanners and for Lua strings:
// as stored, decoded from its transfer encoding, or as UTF-8 text.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/basic_reader.hpp"
#include "lua/gmime/gmime.hpp"

struct lua_State;

namespace ks::lua::kestrad {

using reader_ptr_t = std::unique_ptr<ks::util::basic_reader_t<char>>;

class stream_reader_t : public ks::util::basic_reader_t<char> {
public:
    explicit stream_reader_t(ks::gmime::ref_t<GMimeStream> stream) : stream_(std::move(stream)) {}
    std::size_t read(char* buffer, std::size_t n) override;

private:
    ks::gmime::ref_t<GMimeStream> stream_;
};

class empty_reader_t : public ks::util::basic_reader_t<char> {
public:
    std::size_t read(char*, std::size_t) override { return 0; }
};

reader_ptr_t make_raw_part_reader(GMimeObject* part);
reader_ptr_t make_decoded_part_reader(GMimeObject* part);
reader_ptr_t make_text_part_reader(GMimeObject* part);

// Bytes of the part's content as stored (0 when unknown): a size hint for
// what its readers give.
std::size_t content_size(GMimeObject* part);

// Reads reader to its end and pushes the bytes as one Lua string; size_hint
// is about how many to expect.
void push_reader_contents(lua_State* state, ks::util::basic_reader_t<char>& reader, std::size_t size_hint = 0);

}  // namespace ks::lua::kestrad
