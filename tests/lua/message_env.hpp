// A script environment with the mail-object API and helpers that load a
// fixture message from tests/fixtures/mail as a file-backed buffer.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "foundation/memory/const_buffer.hpp"
#include "foundation/zx/scoped_fd.hpp"
#include "lua/kestrad.hpp"
#include "lua/mime_message.hpp"
#include "protocol_info.pb.h"
#include "tests/lua/script_env.hpp"

namespace ks::lua::test {

inline std::string fixture_path(const std::string& name)
{
    return std::string(KS_SOURCE_DIR) + "/tests/fixtures/mail/" + name;
}

// The fixture's bytes in a file-backed buffer (mapped, not copied).
inline ks::memory::const_buffer_t load_fixture(const std::string& name)
{
    const std::string path = fixture_path(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    struct stat info {};
    ::fstat(fd, &info);
    return ks::memory::const_buffer_t(zx::util::scoped_fd_t(fd), static_cast<std::size_t>(info.st_size));
}

class message_env_t : public script_env_t {
public:
    message_env_t() { ks::lua::kestrad::init(L, nullptr, nullptr); }

    // Parses the fixture and sets the global m to its message object.
    std::shared_ptr<ks::lua::kestrad::mime_message_t> load(const std::string& name)
    {
        auto message = ks::lua::kestrad::make_mime_message(load_fixture(name), ase::ProtocolInfo(), {});
        ks::lua::kestrad::push_mime_message(L, message);
        lua_setglobal(L, "m");
        return message;
    }

    // The same for bytes of the test's own, held in an anonymous file.
    std::shared_ptr<ks::lua::kestrad::mime_message_t> load_bytes(const std::string& bytes)
    {
        const int fd = ::memfd_create("message", MFD_CLOEXEC);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write the message");
        auto message = ks::lua::kestrad::make_mime_message(
            ks::memory::const_buffer_t(zx::util::scoped_fd_t(fd), bytes.size()), ase::ProtocolInfo(), {});
        ks::lua::kestrad::push_mime_message(L, message);
        lua_setglobal(L, "m");
        return message;
    }
};

}  // namespace ks::lua::test
