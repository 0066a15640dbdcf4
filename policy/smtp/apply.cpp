// Turns an accepting smtp_hook result into the pipeline's accept alternative:
// the message rebuilt with its header changes (or new body) in an unnamed
// file of the message directory, and the envelope's recipients changed.
#include "policy/smtp/driver.hpp"

#include <gmime/gmime.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "foundation/ascii.hpp"
#include "foundation/log_escape.hpp"
#include "foundation/memory/buffer.hpp"
#include "foundation/zx/log.hpp"
#include "lua/gmime/gmime.hpp"
#include "lua/mime_message.hpp"
#include "lua/header_value.hpp"
#include "smtp/envelope.hpp"

namespace ks::lua::smtp {
namespace {

using ks::util::quoted_path;
using zx::util::log_level_t;

// One header line of the rebuilt block: the name and everything after the
// colon, line end included.
struct raw_header_t {
    std::string name;
    std::string value;
    std::int64_t offset = 0;
};

GMimeHeader* header_at(GMimeHeaderList* list, int index)
{
    GMimeHeader* header = g_mime_header_list_get_header_at(list, index);
    if (header == nullptr)
        throw std::runtime_error("header out of range");
    return header;
}

void gather(GMimeObject* object, std::vector<raw_header_t>& out)
{
    GMimeHeaderList* list = ks::gmime::get_header_list(object);
    const int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = header_at(list, i);
        const char* name = g_mime_header_get_raw_name(header);
        // A value holding a NUL whole: cut there, the next field would join it.
        out.push_back({name ? name : "", std::string(ks::gmime::raw_value(header)), g_mime_header_get_offset(header)});
    }
}

std::string field_value(const std::string& name, const std::string& value)
{
    // A value with line breaks that are no folds is encoded: it cannot start a new field.
    const std::string encoded = ks::lua::kestrad::encode_header_value(name, value);
    // The encoder folds long values with LF alone; this message's lines end in CR LF.
    std::string text = " ";
    text.reserve(encoded.size() + 16);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '\n' && (i == 0 || encoded[i - 1] != '\r'))
            text.push_back('\r');
        text.push_back(encoded[i]);
    }
    return text + "\r\n";
}

}  // namespace

ks::smtp::proc::accept_t driver_t::apply_accept(accept_t result)
{
    ks::smtp::proc::accept_t accept;

    if (result.modifications) {
        auto& m = *result.modifications;
        accept.applied_action = m.applied_action;
        const auto message = context_->parsed_message();
        if (!message)
            throw std::runtime_error("Modifications returned before the message arrived");
        GMimeObject* object = message->as_object();

        const auto name = boost::filesystem::unique_path(*id_ + "-%%%%.eml");
        const auto path = message_dir_ / name;
        ks::memory::buffer_t buffer;
        boost::system::error_code ec;
        buffer.move_to_temp_file(path, ec);
        if (ec)
            throw boost::system::system_error(ec, "Failed to save modified message to " + path.string());
        log_line(0, "Modified message path: " + quoted_path(path.string()));

        std::vector<raw_header_t> headers;
        gather(object, headers);
        GMimeObject* top = GMIME_IS_MESSAGE(object) ? g_mime_message_get_mime_part(GMIME_MESSAGE(object)) : nullptr;
        if (top == nullptr)
            throw std::runtime_error("Bad GObject");
        gather(top, headers);
        // Fields the parse found after a line that is no field are body
        // lines to the next hop: the body below carries them as they came.
        const auto body_at = static_cast<std::int64_t>(
            message->skip() + static_cast<std::size_t>(message->raw_body().data() - message->raw_view().data()));
        std::erase_if(headers, [body_at](const raw_header_t& header) { return header.offset >= body_at; });
        std::stable_sort(headers.begin(), headers.end(),
                         [](const raw_header_t& a, const raw_header_t& b) { return a.offset < b.offset; });

        for (auto& field : m.changed_fields) {
            if (field.index < 1)
                continue;
            std::uint32_t matches = 0;
            for (auto it = headers.begin(); it != headers.end(); ++it) {
                if (!ks::util::iequals(it->name, field.name) || ++matches != field.index)
                    continue;
                if (field.value.empty())
                    headers.erase(it);
                else
                    it->value = field_value(field.name, field.value);
                break;
            }
        }
        for (auto& field : m.added_fields) {
            // The name is read by the encoder before it moves into the record.
            std::string value = field_value(field.name, field.value);
            headers.push_back({std::move(field.name), std::move(value), 0});
        }
        // Every inserted field goes to the top: the last one of the list ends first.
        for (auto& field : m.inserted_fields)
            headers.insert(headers.begin(), {field.name, field_value(field.name, field.value), 0});

        std::string block;
        for (const auto& header : headers) {
            block += header.name;
            block += ':';
            block += header.value;
        }
        block += "\r\n";
        buffer.append(block);
        if (m.new_body)
            buffer.append(*m.new_body);
        else
            buffer.append(message->raw_body());
        accept.message = std::make_shared<ks::memory::const_buffer_t>(std::move(buffer));
    }

    if (!result.added_recipients.empty() || !result.deleted_recipients.empty()) {
        const auto& envelope = context_->envelope();
        if (!envelope)
            throw std::runtime_error("Recipient changes returned before the envelope arrived");
        auto recipients = std::make_shared<std::vector<ks::smtp::rcpt_t>>(envelope->recipients);
        for (const auto& text : result.deleted_recipients) {
            // A client may give the same RCPT twice: a deleted address goes
            // with every copy, or the next hop still delivers to it.
            if (std::erase_if(*recipients, [&](const ks::smtp::rcpt_t& r) { return r.recipient == text; }) == 0)
                log_line(0, "Did not delete recipient \"" + ks::util::log_escape(text) + "\"");
            else
                log_line(0, "Deleted recipient \"" + ks::util::log_escape(text) + "\"");
        }
        for (auto& text : result.added_recipients) {
            if (find_recipient(*recipients, text) == recipients->end()) {
                log_line(0, "Added duplicate recipient \"" + ks::util::log_escape(text) + "\"");
                recipients->push_back({std::move(text), {}});
            } else {
                log_line(0, "Did not add duplicate recipient \"" + ks::util::log_escape(text) + "\"");
            }
        }
        accept.recipients = std::move(recipients);
    }
    return accept;
}

}  // namespace ks::lua::smtp
