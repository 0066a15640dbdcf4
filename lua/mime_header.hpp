// The header fields of one part for scripts. For a message the fields of its
// own list and of its top-level part's list (where GMime files Content-*) are
// merged back into the order in which they were received.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lua/gmime/gmime.hpp"

struct lua_State;

namespace ks::lua::kestrad {

class mime_header_t {
public:
    mime_header_t(GMimeObject* object, std::shared_ptr<const std::string> path);
    ~mime_header_t();

    std::size_t count() const;
    GMimeHeader* at(std::size_t i) const;
    const std::shared_ptr<const std::string>& path() const noexcept { return path_; }

private:
    ks::gmime::ref_t<GMimeHeaderList> list_;
    std::optional<ks::gmime::ref_t<GMimeHeaderList>> body_list_;
    std::vector<GMimeHeader*> merged_;
    std::shared_ptr<const std::string> path_;
};

void push_mime_header(lua_State* state, std::shared_ptr<mime_header_t> header);

}  // namespace ks::lua::kestrad
