// The pieces every sibling message layer is made of: one message to one
// frame, strict parsing, the receive guard, and request serials.
#include "foundation/ipc_message.hpp"
#include "foundation/job_serial.hpp"

#include "selvad_client_ipc.pb.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records what a link was asked to send.
struct recording_link_t {
    // Empty because the recorder never calls back; it exists so that the constructor has the
    // delegate argument that make_link passes on.
    struct delegate_t {};

    recording_link_t(delegate_t*, std::string name) : name(std::move(name)) {}
    // The bytes are copied into a string of exactly the given size, so zero bytes inside a message
    // survive and the buffer can be freed on return.
    void send(std::unique_ptr<char[]> data, std::size_t size) { frames.emplace_back(data.get(), size); }
    // The frame goes through the plain overload and the number is noted apart. Both kinds of send
    // add to frames but only this one adds to extras, so the two vectors do not share indexes.
    void send(std::unique_ptr<char[]> data, std::size_t size, int extra)
    {
        send(std::move(data), size);
        extras.push_back(extra);
    }

    std::string name;
    std::vector<std::string> frames;
    std::vector<int> extras;
};

// Messages differ by serial alone, so a test can rebuild the expected bytes by calling this again
// with the same number.
sv::ClientMessage lookup(std::uint32_t serial)
{
    sv::ClientMessage m;
    m.set_tag(sv::ClientMessage::LOOKUP_REQUEST);
    m.set_serial(serial);
    m.set_lookup_tag("tag");
    return m;
}

TEST(message_layer, a_message_leaves_as_one_frame_of_its_serialized_bytes)
{
    recording_link_t::delegate_t delegate;
    auto link = ks::util::make_link<recording_link_t>(&delegate, std::string("link"));
    ASSERT_EQ(link->name, "link");

    ks::util::send_message(link, lookup(7));
    ks::util::send_message(link.get(), lookup(8), 42);
    ASSERT_EQ(link->frames.size(), 2u);
    EXPECT_EQ(link->frames[0], lookup(7).SerializeAsString());
    EXPECT_EQ(link->frames[1], lookup(8).SerializeAsString());
    EXPECT_EQ(link->extras, std::vector<int>{42}) << "the descriptor rides with its own frame only";

    link.reset();
    ks::util::send_message(link, lookup(9));  // a failed link drops the message
}

TEST(message_layer, a_frame_parses_whole_or_throws_the_type_and_reason)
{
    sv::ServerMessage answer;
    answer.set_tag(sv::ServerMessage::CHECK_RESPONSE);
    answer.set_serial(3);
    answer.set_result(true);
    const std::string good = answer.SerializeAsString();

    sv::ServerMessage parsed;
    ks::util::parse_message(parsed, good.data(), good.size());
    EXPECT_EQ(parsed.serial(), 3u);
    EXPECT_TRUE(parsed.result());

    // The tag is required, so this message can be serialized only by the partial call, which skips
    // the check for required fields.
    sv::ServerMessage untagged;
    untagged.set_serial(3);
    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"garbage", "\xff\xff\xff"},
        {"required tag missing", untagged.SerializePartialAsString()},
        {"cut short", good.substr(0, good.size() - 1)},
        {"unknown tag value", std::string("\x08\x63", 2)},
    };
    // All four inputs must give the same text, the type's full name and one fixed reason. An
    // exception of another type is not caught here and would fail the test.
    for (const auto& c : bad) {
        sv::ServerMessage m;
        try {
            ks::util::parse_message(m, c.bytes.data(), c.bytes.size());
            ADD_FAILURE() << c.name << ": parsed";
        } catch (const ks::util::protobuf_parse_error_t& e) {
            EXPECT_EQ(std::string(e.what()), "sv.ServerMessage: invalid message format") << c.name;
        }
    }
}

TEST(message_layer, the_receive_guard_ends_the_link_only_while_the_layer_lives)
{
    struct case_t {
        const char* name;
        bool throws;
        bool destroys;
        std::vector<std::string> want;
    } cases[] = {
        {"dispatched", false, false, {}},
        {"a bad frame", true, false, {"bad frame"}},
        {"destroyed by the delegate, then thrown", true, true, {}},
        {"destroyed by the delegate, no throw", false, true, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> failures;
        // Held in an optional so that the guarded body can destroy it in the middle of the call,
        // as a delegate that deletes its layer would.
        auto layer = std::make_optional<ks::util::alive_flag_t>();
        ks::util::guard_receive(
            *layer,
            [&] {
                // The order matters for the third case: the layer must already be gone when the
                // exception is thrown. The guard then has to swallow the exception without calling
                // the failure handler, so the expected list is empty.
                if (c.destroys)
                    layer.reset();
                if (c.throws)
                    throw std::runtime_error("bad frame");
            },
            [&](std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    failures.push_back(e.what());
                }
            });
        EXPECT_EQ(failures, c.want) << c.name;
    }
}

// A job map too large to build: only its size and keys matter.
struct huge_map_t {
    std::size_t size() const { return 4294967295u; }
    // With every number reported as free, a search would succeed at once. The exception can
    // therefore come only from the size, which is the largest 32-bit unsigned value.
    std::size_t count(std::uint32_t) const { return 0; }
};

TEST(message_layer, serials_take_the_first_free_number_at_the_counter)
{
    // The search starts at the counter and goes upwards: with 5, 6 and 7 pending and the counter
    // at 5 the result is 8. With 1 and 3 pending and the counter at 3 it is 4, although 0 and 2
    // are free. When 4294967295 is taken, adding one wraps to 0.
    const struct {
        const char* name;
        std::vector<std::uint32_t> pending;
        std::uint32_t counter;
        std::uint32_t want;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"counter free", {0, 1}, 5, 5},
        {"counter taken", {5}, 5, 6},
        {"a run taken", {5, 6, 7}, 5, 8},
        {"a gap below is not reused", {1, 3}, 3, 4},
        {"past the top wraps to 0", {4294967295u}, 4294967295u, 0},
    };
    for (const auto& c : cases) {
        std::map<std::uint32_t, int> jobs;
        for (auto serial : c.pending)
            jobs.emplace(serial, 0);
        std::uint32_t counter = c.counter;
        EXPECT_EQ(ks::util::next_free_serial(jobs, counter), c.want) << c.name;
        // The counter stays on the serial handed out, not one past it. If that job has ended by
        // the next call, its number is given out again; if not, the search steps over it.
        EXPECT_EQ(counter, c.want) << c.name << ": the counter moves to the serial";
    }

    std::uint32_t counter = 0;
    try {
        ks::util::next_free_serial(huge_map_t{}, counter);
        ADD_FAILURE() << "no overflow";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Job serial number overflow");
    }
}

}  // namespace
