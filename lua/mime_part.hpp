// One part of a message's tree for scripts, with its children, header and
// body made lazily and kept, so a script pays only for what it touches and the
// summary and the modifier can walk exactly the parts that were touched.
//
//   for part, path in ctx.message.parts{content_type = "image/*"} do ... end
//   local second = ctx.message.part_at("/2/")
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lua/gmime/gmime.hpp"

struct lua_State;

namespace ks::smtp::proc {
class cache_factory_t;
}

namespace ks::lua::kestrad {

class mime_header_t;
class mime_body_t;

class mime_part_t {
public:
    using factory_ptr_t = std::weak_ptr<ks::smtp::proc::cache_factory_t>;

    mime_part_t(GMimeObject* object, std::string path, factory_ptr_t cache_factory);
    ~mime_part_t();

    GMimeObject* as_object() const noexcept { return object_.get(); }
    const std::shared_ptr<const std::string>& path() const noexcept { return path_; }
    std::size_t child_count() const noexcept { return children_.size(); }
    // Child i (from 0), made on first use; empty when out of range.
    std::shared_ptr<mime_part_t> child(std::size_t i);
    std::shared_ptr<mime_part_t> existing_child(std::size_t i) const;
    std::shared_ptr<mime_header_t> header();
    // The body of a leaf (a message: of its top-level part); empty otherwise.
    std::shared_ptr<mime_body_t> body();
    std::shared_ptr<mime_body_t> existing_body() const { return body_; }

private:
    ks::gmime::ref_t<GMimeObject> object_;
    std::shared_ptr<mime_header_t> header_;
    std::shared_ptr<mime_body_t> body_;
    std::vector<std::shared_ptr<mime_part_t>> children_;
    std::shared_ptr<const std::string> path_;
    factory_ptr_t cache_factory_;
};

void push_mime_part(lua_State* state, std::shared_ptr<mime_part_t> part);

// Lua-callable fnmatch(pattern, text) with case folding, for the iterators.
int fnmatch(lua_State* state);

// The fields of a part object, as the hook API reference lists them.
std::vector<std::string> part_field_names();

}  // namespace ks::lua::kestrad
