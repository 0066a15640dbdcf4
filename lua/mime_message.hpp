// The parsed form of one received message as hooks see it (ctx.message). It
// owns the stored bytes, parses them once and lends the parsed tree to the
// part objects, the summary, the modifier and the drivers.
//
//   local m = ctx.message
//   zarnex.info(m.subject .. " from " .. tostring(m.from))
//   for part, path in m.attachments() do zarnex.info(path .. " " .. (part.name or "")) end
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/memory/const_buffer.hpp"
#include "lua/gmime/gmime.hpp"
#include "lua/services.hpp"

struct lua_State;

namespace ase {
class ProtocolInfo;
}
namespace zx {
class SpamReport;
}
namespace ks::smtp::proc {
class cache_factory_t;
}

namespace ks::lua::kestrad {

class mime_part_t;

class mime_message_t {
public:
    using buffer_ptr_t = std::shared_ptr<const ks::memory::const_buffer_t>;
    using factory_ptr_t = std::weak_ptr<ks::smtp::proc::cache_factory_t>;

    // Parses the buffer. A file-backed buffer is read through a read-only map
    // of a duplicate of its descriptor, never copied.
    mime_message_t(buffer_ptr_t buffer, ase::ProtocolInfo protocol_info, factory_ptr_t cache_factory);
    mime_message_t(const mime_message_t&) = delete;
    mime_message_t& operator=(const mime_message_t&) = delete;
    ~mime_message_t();

    GMimeObject* as_object() const noexcept { return message_.get(); }
    // A second, independent parse of raw_view(), read through a map of the
    // file like the message itself: a copy that costs no memory of its own.
    ks::gmime::ref_t<GMimeObject> parse_copy() const;
    // The stored bytes without a leading mbox "From " line.
    std::string_view raw_view() const noexcept;
    std::size_t skip() const noexcept { return skip_; }
    // The body byte for byte, from where the parse ended the header section
    // (all of raw_view() for a message without header fields).
    std::string_view raw_body() const noexcept;
    const buffer_ptr_t& buffer() const noexcept { return buffer_; }
    // Header fields the parse built, its parts' and embedded messages' included;
    // counted only in a message long enough to pass the header bound.
    std::size_t header_fields() const noexcept { return header_fields_; }
    const ase::ProtocolInfo& protocol_info() const noexcept { return *protocol_info_; }
    const factory_ptr_t& cache_factory() const noexcept { return cache_factory_; }
    // The part of the whole message ("/"), made on first use.
    std::shared_ptr<mime_part_t> root_part();

    using spam_check_t = async_operation_t<zx::SpamReport>;
    using analysis_t = async_operation_t<tavrix_analyzer_t::results_t>;

    // Start the message's spam check or sandbox analysis once, then add the
    // handler to its waiters. No service: a Lua error "No spam scanner found",
    // or a std::runtime_error "No Tavrix analyzer found".
    void start_spam_check(lua_State* state, std::function<void()> handler);
    void start_tavrix_analysis(lua_State* state, std::function<void()> handler);

    bool spam_check_done() const noexcept { return spam_ && spam_->finished(); }
    std::exception_ptr spam_check_error() const { return spam_ ? spam_->error : nullptr; }
    std::shared_ptr<zx::SpamReport> spam_report() const { return spam_ ? spam_->result : nullptr; }
    bool tavrix_analysis_done() const noexcept { return analysis_ && analysis_->finished(); }
    std::exception_ptr tavrix_analysis_error() const { return analysis_ ? analysis_->error : nullptr; }
    std::shared_ptr<tavrix_analyzer_t::results_t> tavrix_results() const
    {
        return analysis_ ? analysis_->result : nullptr;
    }

private:
    buffer_ptr_t buffer_;
    std::size_t skip_ = 0;
    std::size_t body_start_ = 0;  // in raw_view()
    std::size_t header_fields_ = 0;
    std::unique_ptr<ase::ProtocolInfo> protocol_info_;
    ks::gmime::ref_t<GMimeObject> message_;
    std::shared_ptr<mime_part_t> root_part_;
    factory_ptr_t cache_factory_;
    std::unique_ptr<spam_check_t> spam_;
    std::unique_ptr<analysis_t> analysis_;
};

std::shared_ptr<mime_message_t> make_mime_message(ks::memory::const_buffer_t buffer, ase::ProtocolInfo protocol_info,
                                                  mime_message_t::factory_ptr_t cache_factory);

// Pushes the script object of the message (a table that is its own metatable).
void push_mime_message(lua_State* state, std::shared_ptr<mime_message_t> message);

// Header value tables shared with the part objects.
void push_address_list(lua_State* state, InternetAddressList* list);
void push_content_type(lua_State* state, GMimeObject* object);
void push_content_disposition(lua_State* state, GMimeObject* object);
void push_content_id(lua_State* state, GMimeObject* object);
void push_param_list(lua_State* state, GMimeParamList* list);

// The fields of a message object besides those of its root part, as the hook API reference lists them.
std::vector<std::string> message_field_names();

// The stored bytes of a message without a leading mbox "From " line, as
// mime_message_t::raw_view() gives them.
std::string_view received_view(const ks::memory::const_buffer_t& buffer) noexcept;

}  // namespace ks::lua::kestrad
