// Growable message buffer: a receive path appends a message into it as the
// message arrives. It starts in anonymous memory and can move into an unnamed
// temporary file at any time, so that the finished message can be handed on
// as an open descriptor without another copy.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/scoped_fd.hpp"

namespace boost::filesystem {
class path;
}

namespace ks::memory {

class buffer_t : public const_buffer_t {
public:
    // An empty buffer in anonymous memory.
    buffer_t() noexcept = default;
    // An empty buffer that will live in file (anonymous memory if it is -1).
    explicit buffer_t(zx::util::scoped_fd_t file) noexcept;
    buffer_t(buffer_t&&) noexcept = default;
    buffer_t& operator=(buffer_t&&) noexcept = default;

    // Grows by at least half the content, in whole pages, so the number of
    // remaps stays logarithmic in the message size. The error-code forms
    // leave the buffer unchanged on failure.
    void append(void const* bytes, std::size_t n, boost::system::error_code& ec);
    void append(void const* bytes, std::size_t n);
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }

    void reserve(std::size_t n, boost::system::error_code& ec);
    void reserve(std::size_t n);

    void shrink_to_fit(boost::system::error_code& ec);
    void shrink_to_fit();

    // Switches the buffer to a new unnamed file made from pattern (see
    // create_temp_file); the content is kept.
    void move_to_temp_file(boost::filesystem::path const& pattern, boost::system::error_code& ec);
    void move_to_temp_file(boost::filesystem::path const& pattern);

private:
    void remap(std::size_t wanted, boost::system::error_code& ec);
};

// Opens a new file named by pattern with every "%" replaced by a random hex
// digit (exclusive create, mode 0600) and removes the name at once, so the
// file lives only through the returned descriptor. The error-code form returns
// -1 on failure; the other throws boost::filesystem::filesystem_error.
zx::util::scoped_fd_t create_temp_file(boost::filesystem::path const& pattern, boost::system::error_code& ec);
zx::util::scoped_fd_t create_temp_file(boost::filesystem::path const& pattern);

}  // namespace ks::memory
