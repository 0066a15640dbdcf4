// The repacker's store: one zip archive per repacked message, with its name,
// password and the quarantine identifier the password was derived from.
#pragma once

#include "rules/repacker/store.hpp"
#include "rules/repacker/zip_builder.hpp"

#include <boost/optional.hpp>

#include <memory>
#include <string>

namespace ks::legacy::repacker {

class zip_store_t final : public store_t, public std::enable_shared_from_this<zip_store_t> {
    struct token_t {};

public:
    // The only way to make one: owned by a shared pointer from one allocation.
    static std::shared_ptr<zip_store_t> create(const std::string& file_name,
                                               const boost::optional<std::string>& password,
                                               const std::string& quarantine_id);
    zip_store_t(token_t, const std::string& file_name, const boost::optional<std::string>& password,
                const std::string& quarantine_id);

    bool empty() const override;
    std::string add(const std::string& name, const std::string& content) override;
    bool password_protected() const override;
    std::string mime_type() const override;
    std::string mime_subtype() const override;
    std::string file_name() const override;
    // Writes the archive again on every call; empty when nothing was added.
    std::string content() const override;
    std::string quarantine_id() const override;

private:
    zip_builder_t builder_;
    bool password_protected_ = false;
    std::string quarantine_id_;
};

}  // namespace ks::legacy::repacker
