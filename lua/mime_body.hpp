// The content of one leaf part for scripts: as stored, decoded, as UTF-8 text,
// and its digests.
#pragma once

#include <memory>
#include <string>

#include "lua/gmime.hpp"

struct lua_State;

namespace ks::smtp::proc {
class cache_factory_t;
}

namespace ks::lua::kestrad {

class mime_body_t {
public:
    using factory_ptr_t = std::weak_ptr<ks::smtp::proc::cache_factory_t>;

    mime_body_t(GMimeObject* object, std::shared_ptr<const std::string> path, factory_ptr_t cache_factory);
    ~mime_body_t();

    GMimeObject* as_object() const noexcept { return object_.get(); }
    const std::shared_ptr<const std::string>& path() const noexcept { return path_; }
    // The part's file name, or its path when it has none: for log lines and samples.
    const std::string& display_name() const noexcept { return display_name_; }
    const factory_ptr_t& cache_factory() const noexcept { return cache_factory_; }
    bool text_failed() const noexcept { return text_failed_; }
    void set_text_failed() noexcept { text_failed_ = true; }

private:
    ks::gmime::ref_t<GMimeObject> object_;
    std::shared_ptr<const std::string> path_;
    std::string display_name_;
    factory_ptr_t cache_factory_;
    bool text_failed_ = false;
};

void push_mime_body(lua_State* state, std::shared_ptr<mime_body_t> body);

}  // namespace ks::lua::kestrad
