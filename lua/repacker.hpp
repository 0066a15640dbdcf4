// The script repacker: moves the parts a hook asked to repack (or the whole
// message) into a zip archive, password-protected as configured, and renders
// the notice from the report templates in every report language. Made for
// one call of ctx.modifier.modifications() and destroyed after it. The notice
// is rendered on the event loop; the archive can be left to the result's
// fill, which the caller runs on the worker thread with the message rewrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lua/kestrad.hpp"
#include "lua/modifier.hpp"

class zip_builder_t;

namespace boost::asio {
class io_context;
}
namespace ks::util {
class async_worker_t;
}
namespace zx {
class KestradConfig;
}
namespace ks::legacy::repacker {
struct summary_params_t;
}

namespace ks::lua::kestrad::modifier {

// Entry name of a whole-message archive.
inline constexpr char whole_message_entry_name[] = "original_message.eml";
// Domain of the Content-IDs of the notice's inline images.
inline constexpr char image_content_id_domain[] = "kestrad.invalid";

// Rewrites of a message up to this size stay on the loop: they take well
// under a millisecond, less than the hop to the worker costs. Every repack
// (deflate and encryption) goes to the worker.
inline constexpr std::size_t loop_rewrite_limit = 64 * 1024;

enum reason_kind_t : std::uint32_t { reason_threat = 0, reason_url = 1, reason_spam = 2, reason_custom = 3 };

class repacker_t final : public modifier_t::repacker_t {
public:
    // Resolves the template directory (a relative one below the configured
    // templates_dir; nothing may leave it) and chooses the password: the
    // given one, else the configured PLAIN password, else one derived with
    // HMAC from a fresh six-digit quarantine id that the notice shows.
    repacker_t(const zx::KestradConfig& config, const template_strings_t& template_strings,
               const std::string& templates_dir, std::uint32_t reason, std::optional<std::string> custom_reason,
               std::string archive_name, std::optional<std::string> password);
    ~repacker_t() override;

    // The archive is written before they return, unless defer_archive()
    // was called: then the result's fill writes it.
    repack_result_t repack_parts(const std::vector<repack_item_t>& items) override;
    repack_result_t repack_whole(const char* data, std::size_t size) override;
    void defer_archive() noexcept { deferred_ = true; }

    const std::string& templates_directory() const noexcept { return templates_dir_; }
    const std::optional<std::string>& quarantine_id() const noexcept { return quarantine_id_; }
    bool password_protected() const noexcept { return password_.has_value(); }

private:
    struct pending_archive_t;
    // The notice, and the archive part that pending fills.
    repack_result_t finish(std::shared_ptr<pending_archive_t> pending, ks::legacy::repacker::summary_params_t params);

    const zx::KestradConfig& config_;
    const template_strings_t& template_strings_;
    std::string templates_dir_;
    std::uint32_t reason_;
    std::optional<std::string> custom_reason_;
    std::string archive_name_;
    std::optional<std::string> password_;
    std::optional<std::string> quarantine_id_;
    bool deferred_ = false;
};

// The state's thread for repacks and message rewrites, made on first use
// and stopped with the state; null when the state has no event loop. Sets
// loop to that event loop.
ks::util::async_worker_t* repack_worker(lua_State* state, boost::asio::io_context*& loop);

// "Root part" for "/", else "Part " and the path components joined by "." (path /1/2/3 gives "1.2.3").
std::string part_display_name(std::string_view path);

}  // namespace ks::lua::kestrad::modifier
