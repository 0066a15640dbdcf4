// Helpers shared by the socket and IPC link tests: descriptor counting and
// running the loop until a condition holds.
#pragma once

#include <boost/asio/io_context.hpp>

#include <dirent.h>

#include <chrono>
#include <functional>

namespace ks::test {

// Open descriptors of this process, as /proc/self/fd lists them.
inline int open_fd_count()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1;  // the directory stream itself
}

// Runs handlers until `done` holds or the time is up; true when it holds.
inline bool run_until(boost::asio::io_context& loop, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    loop.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop.run_one_for(std::chrono::milliseconds(20));
        loop.restart();
    }
    return true;
}

// Runs every handler that is ready now, without waiting for more.
inline void run_ready(boost::asio::io_context& loop)
{
    loop.restart();
    loop.poll();
}

} // namespace ks::test
