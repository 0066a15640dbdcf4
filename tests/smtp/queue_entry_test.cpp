/*
 * Checks the conversions between the session's connection and envelope data and the records kept
 * in the queue. to_entry writes both into one entry; to_connect and to_envelope read them back,
 * and the result is compared with what went in. Some connection facts are meant to be lost on the
 * way, and addresses that cannot be read must throw.
 */
#include "smtp/queue_entry.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace {

using ks::smtp::connect_t;
using ks::smtp::envelope_t;

// Leaves a fact unset when it is not given, so that a row can tell absent from empty. An address
// text that cannot be parsed throws.
connect_t facts(std::optional<std::string> addr, std::optional<std::uint16_t> port)
{
    connect_t c;
    if (addr)
        c.address = boost::asio::ip::make_address(*addr);
    c.port = port;
    return c;
}

TEST(queue_entry, connection_facts_survive_the_queue_except_xforward_extras)
{
    struct row_t {
        const char* name;
        connect_t in;
        const char* want_address;  // stored text (a scope may be written by name), nullptr when absent
    };
    connect_t full = facts("192.0.2.7", 2525);
    full.helo = "mx.example";
    full.proto = "ESMTP";
    full.name = "client.example";
    full.ident = "ident";
    full.xforwarded = true;
    auto scoped = facts("fe80::1", 25);
    // The stored scope may be an interface name instead of 1, so the row's expected text ends at
    // the "%".
    scoped.address = boost::asio::ip::address(boost::asio::ip::make_address_v6("fe80::1%1"));
    std::vector<row_t> rows = {
        {"nothing known", connect_t{}, nullptr},
        {"ipv4 with every fact", full, "192.0.2.7"},
        {"ipv6 loopback", facts("::1", 1), "::1"},
        {"ipv6 with scope", scoped, "fe80::1%"},
    };
    for (auto& row : rows) {
        mq::Entry e = ks::smtp::to_entry("SID", row.in, envelope_t{});
        ASSERT_TRUE(e.has_smtp_connect()) << row.name;
        // Compares only as many characters as the expected text has.
        if (row.want_address)
            EXPECT_EQ(e.smtp_connect().address().substr(0, std::strlen(row.want_address)), row.want_address)
                << row.name << ": got " << e.smtp_connect().address();
        else
            EXPECT_FALSE(e.smtp_connect().has_address()) << row.name;
        // The prefix belongs to XFORWARD; to_connect would refuse an address stored with it.
        EXPECT_EQ(e.smtp_connect().address().find("IPV6:"), std::string::npos) << row.name;

        connect_t back = ks::smtp::to_connect(e.smtp_connect());
        // The expected result is the input without the three facts that are not stored.
        connect_t want = row.in;
        want.name.reset();
        want.ident.reset();
        want.xforwarded = false;
        EXPECT_EQ(back, want) << row.name;
    }
}

TEST(queue_entry, stored_addresses_read_back_by_family)
{
    auto read = [](const char* text) {
        mq::SmtpConnect c;
        c.set_address(text);
        return ks::smtp::to_connect(c);
    };
    EXPECT_TRUE(read("::1").address->is_v6());
    EXPECT_TRUE(read("10.1.2.3").address->is_v4());
    EXPECT_THROW(read("not an address"), boost::system::system_error);
    EXPECT_THROW(read("IPV6:::1"), boost::system::system_error);

    mq::SmtpConnect port;
    // 0x10019 cut to 16 bits is 0x19, port 25.
    port.set_port(0x10019);  // only the low 16 bits are a port
    EXPECT_EQ(ks::smtp::to_connect(port).port, 0x19);
    EXPECT_EQ(ks::smtp::to_connect(mq::SmtpConnect()), connect_t{});
}

TEST(queue_entry, envelope_round_trip_keeps_order_and_parameters)
{
    envelope_t env;
    env.mail = {"", {"BODY=8BITMIME", "size=10"}};
    // One address appears twice and the list is not sorted, so sorting or merging recipients would
    // break the comparison below.
    env.recipients = {{"b@example", {}}, {"a@example", {"NOTIFY=NEVER"}}, {"b@example", {"X=1", "Y=2"}}};
    // Taken before the entry is made, so it is a lower bound for the received time.
    auto before = static_cast<std::uint64_t>(std::time(nullptr));
    mq::Entry e = ks::smtp::to_entry("abc-def-ghi", connect_t{}, env);
    EXPECT_EQ(e.session_id(), "abc-def-ghi");
    EXPECT_GE(e.received_ts(), before);
    ASSERT_TRUE(e.has_smtp_sender());
    EXPECT_TRUE(e.smtp_sender().has_sender()) << "the null sender is stored as an empty sender";
    EXPECT_FALSE(e.has_message_size());
    EXPECT_FALSE(e.has_next_access_ts());
    EXPECT_FALSE(e.has_attempts());
    EXPECT_EQ(ks::smtp::to_envelope(e), env);

    mq::Entry bare;
    EXPECT_EQ(ks::smtp::to_envelope(bare), envelope_t{}) << "no sender record reads as the null sender";

    auto recipients = ks::smtp::to_recipients(env.recipients);
    ASSERT_EQ(recipients.size(), 3u);
    EXPECT_EQ(recipients[2].esmtp_size(), 2);
    EXPECT_EQ(recipients[0].esmtp_size(), 0);
    EXPECT_EQ(ks::smtp::to_sender(env.mail).esmtp(1), "size=10");
}

}  // namespace
