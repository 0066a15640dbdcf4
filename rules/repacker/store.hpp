// Where the repacker puts the parts it takes out of a message, and what it
// attaches in their place.
#pragma once

#include <boost/core/noncopyable.hpp>

#include <string>

namespace ks::legacy::repacker {

class store_t : boost::noncopyable {
public:
    virtual ~store_t() = default;

    // Nothing has been stored.
    virtual bool empty() const = 0;
    // Stores one file; returns where it went (for a zip store, the archive's
    // file name).
    virtual std::string add(const std::string& name, const std::string& content) = 0;
    virtual bool password_protected() const = 0;
    // Media type, subtype, file name and bytes of the container to attach.
    virtual std::string mime_type() const = 0;
    virtual std::string mime_subtype() const = 0;
    virtual std::string file_name() const = 0;
    virtual std::string content() const = 0;
    // The value the password was derived from, shown in the notice; empty
    // when there is none.
    virtual std::string quarantine_id() const = 0;
};

}  // namespace ks::legacy::repacker
