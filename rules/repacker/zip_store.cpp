/*
 * Adapts a zip builder to the store interface: create() fixes the name, optional password and
 * quarantine identifier, add() puts files in, and content() saves what has been added so far.
 */
#include "rules/repacker/zip_store.hpp"

namespace ks::legacy::repacker {

std::shared_ptr<zip_store_t> zip_store_t::create(const std::string& file_name,
                                                 const boost::optional<std::string>& password,
                                                 const std::string& quarantine_id)
{
    // token_t is private, so outside code cannot name it to call the constructor, which is public
    // only because make_shared has to reach it.
    return std::make_shared<zip_store_t>(token_t{}, file_name, password, quarantine_id);
}

zip_store_t::zip_store_t(token_t, const std::string& file_name, const boost::optional<std::string>& password,
                         const std::string& quarantine_id)
    : quarantine_id_(quarantine_id)
{
    builder_.set_name(file_name);
    if (password) {
        builder_.set_password(*password);
        password_protected_ = true;
    }
}

bool zip_store_t::empty() const
{
    return builder_.empty();
}

std::string zip_store_t::add(const std::string& name, const std::string& content)
{
    builder_.add_file(name, content.data(), content.size());
    // This is the archive's name, the same as file_name() gives, not the name of the entry just
    // added.
    return builder_.name();
}

bool zip_store_t::password_protected() const
{
    return password_protected_;
}

std::string zip_store_t::mime_type() const
{
    return "application";
}

std::string zip_store_t::mime_subtype() const
{
    return "zip";
}

std::string zip_store_t::file_name() const
{
    return builder_.name();
}

std::string zip_store_t::content() const
{
    return builder_.save();
}

std::string zip_store_t::quarantine_id() const
{
    return quarantine_id_;
}

}  // namespace ks::legacy::repacker
