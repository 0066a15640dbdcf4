// Fuzz entry of the native check protocol: the input is cut into frames
// (host byte order) and each is dispatched into a session without a socket,
// whose fake processor completes a check at once, after the next frame or
// never, by the number of rules in its rule set; so CHECK pieces, rule sets,
// CANCEL, refusals and the limits all run. Built with libFuzzer by scripts/fuzz; ctest replays
// its seeds through replay_main.cpp.
#include "rules/native/client.hpp"

#include "foundation/frame_reader.hpp"
#include "foundation/zx/log.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct owner_t final : ks::legacy::client::client_t::delegate_t {
    void on_finished() override { finished = true; }
    bool finished = false;
};

using ks::legacy::rules::done_t;
using ks::legacy::rules::processing_task_data_t;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    zx::util::set_log_level(static_cast<int>(zx::util::log_level_t::error) + 1);  // silent
    ks::legacy::client::session_limits_t limits;
    limits.max_check_data = 4096;
    limits.max_session_data = 16384;
    limits.max_open_checks = 16;
    owner_t owner;
    std::vector<done_t> later;
    auto session = std::make_unique<ks::legacy::client::client_t>(
        owner, nullptr,
        [&](processing_task_data_t* record, const done_t& done) {
            const unsigned choice = record->rule_set ? record->rule_set->rule_size() % 3 : 0;
            std::string message = record->data.value_or("");
            record->data.reset();
            if (choice == 0) {
                // Changed: the message grows past one piece sometimes.
                record->data = message + std::string(message.size() > 64 ? 300000 : 0, 'x');
                done(nullptr, ks::MimeScanReport());
            } else if (choice == 1) {
                later.push_back(done);
            }
        },
        limits);

    const std::size_t chunk = 1 + data[0] % 61;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;
    ks::util::frame_reader_t reader(false, 64, 1u << 20);
    std::size_t at = 0;
    while (!owner.finished) {
        const auto event = reader.next();
        if (event.status == ks::util::frame_reader_t::status_t::bad_size)
            break;
        if (event.status == ks::util::frame_reader_t::status_t::frame) {
            session->dispatch(event.data, event.size);
            if (owner.finished)
                break;
            check(session->held_bytes() <= limits.max_session_data + 300000 * limits.max_open_checks,
                  "session holds more than its bound");
            check(session->open_checks() + session->pending_results() <= 2 * limits.max_open_checks,
                  "more open checks than allowed");
            for (auto& done : later)
                done(nullptr, ks::MimeScanReport());
            later.clear();
            continue;
        }
        if (at == n)
            break;
        std::size_t room = 0;
        char* into = reader.prepare(room);
        const std::size_t step = std::min({room, chunk, n - at});
        std::memcpy(into, bytes + at, step);
        reader.commit(step);
        at += step;
    }
    // A completion after the session's end is dropped.
    session.reset();
    for (auto& done : later)
        check(!done(nullptr, ks::MimeScanReport()), "completion delivered after the session ended");
    return 0;
}
