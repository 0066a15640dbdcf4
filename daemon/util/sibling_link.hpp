// How the sibling-daemon client services obtain a link: ask quorad for the
// sibling's socket path (anew for every link, so a moved socket is found on
// the next connection) and connect a UNIX-domain stream socket to it, within
// a time limit.
#pragma once

#include "daemon/quorad/tie.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace ks::service::util {

// A sibling that accepts nothing within this time is treated as down; the
// client asks again when it next needs a link.
inline constexpr std::chrono::milliseconds sibling_connect_timeout{5000};

// Exactly one of error and socket is set. The callback runs on the event
// loop, never inside the call; the caller wraps it in its completion guard
// when it may be gone by then.
using sibling_callback_t =
    std::function<void(std::exception_ptr, std::optional<boost::asio::local::stream_protocol::socket>)>;

void connect_sibling(boost::asio::io_context& io, ks::quorad::tie_t& tie, ks::quorad::sibling_t sibling,
                     sibling_callback_t callback, std::chrono::milliseconds timeout = sibling_connect_timeout);

// Connects to a known path (the second half of connect_sibling). Failures
// read "Cannot connect to <path>: <reason>".
void connect_local(boost::asio::io_context& io, const std::string& path, sibling_callback_t callback,
                   std::chrono::milliseconds timeout = sibling_connect_timeout);

// From one state notification of quorad: whether the statistics daemon is
// installed, as the first record carrying the suite root's state says; empty
// when no record carries it.
std::optional<bool> statistics_daemon_listed(const ks::quorad::tie_t::appinfo_list_t& records);

}  // namespace ks::service::util
