// A zip archive built in memory from named byte buffers: unique, safe entry
// names, Deflate, optional traditional PKWARE encryption (what unzip, Python
// and common extractors open), archive comment "Zarnex", entries marked as
// regular files with mode 0644. Used by the repackers and the BCC report.
#pragma once

#include "rules/repacker/entry_namer.hpp"

#include <boost/optional.hpp>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

class zip_builder_t {
public:
    zip_builder_t();
    ~zip_builder_t();
    zip_builder_t(zip_builder_t&&) noexcept;
    zip_builder_t& operator=(zip_builder_t&&) noexcept;

    void set_name(std::string name);
    // Protects the files added from now on; earlier ones stay as they were.
    void set_password(std::string password);
    const std::string& name() const noexcept { return name_; }

    bool empty() const noexcept { return entries_.empty(); }

    // Copies the bytes (the caller may free them on return) under a unique
    // safe form of `entry_name`; returns the name the entry got.
    std::string add_file(const std::string& entry_name, const void* data, std::size_t size);
    // An entry whose bytes come later through fill(): its name is taken now,
    // so names follow the order of adding whatever the order of filling
    // (the notice, rendered first, shows them). Returns the entry's index.
    std::size_t add_placeholder(const std::string& entry_name);
    void fill(std::size_t index, std::string data);
    const std::string& entry_name(std::size_t index) const { return entries_.at(index).name; }

    // Replaces `out` with the whole archive; leaves it untouched when nothing
    // was added. Every call writes the archive afresh. Failures of the
    // archive library throw cf_exception_t (EC_UNEXPECTED_ERROR).
    void save(std::string& out) const;
    // The archive, empty when nothing was added.
    std::string save() const;

private:
    struct entry_t {
        std::string name;
        std::string data;
        boost::optional<std::string> password;
        std::time_t mtime;
    };

    std::string name_;
    boost::optional<std::string> password_;
    std::vector<entry_t> entries_;
    ks::legacy::repacker::entry_namer_t names_;
};
