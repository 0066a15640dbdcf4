// SPF checks per second over a three-level include chain and DKIM
// verifications per second over messages signed by the reference signer;
// bench/auth/run runs the Python implementations on the same inputs.
//   auth spf N            N checks, 100 at a time, over the in-memory zone
//   auth dkim FILE N      N rounds over the messages of FILE (JSON)
//   auth body MB          relaxed body hashing: MB of empty lines against MB of text
#include "auth/dkim/base64.hpp"
#include "auth/dkim/key_record.hpp"
#include "auth/dkim/signature.hpp"
#include "auth/spf/checker.hpp"
#include "foundation/zx/log.hpp"
#include "tests/auth/memory_zone.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int bench_spf(long n)
{
    boost::asio::io_context loop;
    ks::test::memory_zone_t zone(loop);
    // The zone of bench/auth/run's pyspf run.
    zone.add_txt("example.test", "v=spf1 a:nomatch.test include:l1.test -all");
    zone.add_a("nomatch.test", "198.51.100.1");
    zone.add_txt("l1.test", "v=spf1 ip4:203.0.113.0/24 include:l2.test ~all");
    zone.add_txt("l2.test", "v=spf1 mx:mx.test include:l3.test ?all");
    zone.add_mx("mx.test", 10, "mail.mx.test");
    zone.add_a("mail.mx.test", "198.51.100.2");
    zone.add_txt("l3.test", "v=spf1 ip4:192.0.2.0/24 -all");
    zone.record_queries = false;
    ks::spf::checker_t checker(loop, zone);
    const auto client = boost::asio::ip::make_address("192.0.2.1");
    long done = 0, passed = 0, started = 0;
    std::function<void()> start_one = [&] {
        ++started;
        checker.check(ks::spf::identity_t::mailfrom, client, "helo.example.test", "joe@example.test",
                      [&](ks::spf::status_t s, std::string) {
                          ++done;
                          passed += s == ks::spf::pass;
                          if (started < n)
                              start_one();
                      });
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100 && started < n; ++i)
        start_one();
    loop.run();
    const double s = seconds_since(t0);
    if (passed != n) {
        std::fprintf(stderr, "spf: %ld of %ld checks passed\n", passed, n);
        return 1;
    }
    std::printf("spf %ld checks in %.3f s: %.0f checks/s (%zu queries each)\n", n, s, n / s, zone.query_count / n);
    return 0;
}

int bench_dkim(const char* file, long rounds)
{
    std::ifstream in(file);
    const auto cases = nlohmann::json::parse(in);
    struct msg_t {
        std::string bytes;
        std::map<std::string, std::string> dns;
    };
    std::vector<msg_t> msgs;
    for (const auto& c : cases)
        msgs.push_back({ks::dkim::base64_decode(c["message"].get<std::string>()),
                        c["dns"].get<std::map<std::string, std::string>>()});
    long verified = 0, passed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; ++r)
        for (const auto& m : msgs) {
            // What a hook's verification does per message: find, look up, parse, verify.
            for (const auto& sig : ks::dkim::find_signatures(m.bytes.data(), m.bytes.size())) {
                const auto& txt = m.dns.at(sig.key_query_name());
                const auto result = sig.verify(ks::dkim::parse_key_record(txt.data(), txt.size()));
                passed += result.status == ks::dkim::pass;
                ++verified;
            }
        }
    const double s = seconds_since(t0);
    if (passed != verified) {
        std::fprintf(stderr, "dkim: %ld of %ld verifications passed\n", passed, verified);
        return 1;
    }
    std::printf("dkim %ld verifications in %.3f s: %.0f verifications/s\n", verified, s, verified / s);
    return 0;
}

// Seconds to find and hash the one signature of a relaxed/relaxed message.
double hash_seconds(const std::string& msg)
{
    const auto t0 = std::chrono::steady_clock::now();
    const auto sigs = ks::dkim::find_signatures(msg.data(), msg.size());
    const double s = seconds_since(t0);
    if (sigs.size() != 1 || sigs[0].has_result())
        throw std::runtime_error("body bench: the signature was not hashed");
    return s;
}

int bench_body(long megabytes)
{
    const std::string head = "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=s; h=from; "
                             "bh=AAAA; b=BBBB\r\nFrom: a@example.org\r\n\r\n";
    const std::size_t size = static_cast<std::size_t>(megabytes) << 20;
    const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
    std::string text = head;
    while (text.size() < head.size() + size)
        text += line;
    std::string empty = head;
    empty.resize(head.size() + size);
    for (std::size_t i = head.size(); i + 1 < empty.size(); i += 2) {
        empty[i] = '\r';
        empty[i + 1] = '\n';
    }
    // The empty lines end in text, so that the whole run is written once.
    empty += "end\r\n";
    const double t_text = hash_seconds(text);
    const double t_empty = hash_seconds(empty);
    std::printf("body %ld MB of empty lines: %.3f s, of text: %.3f s, ratio %.2f\n", megabytes, t_empty, t_text,
                t_empty / t_text);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // As the daemon runs by default: debug lines are not built.
    zx::util::set_log_level(static_cast<int>(zx::util::log_level_t::info));
    if (argc >= 3 && std::string(argv[1]) == "spf")
        return bench_spf(std::atol(argv[2]));
    if (argc >= 4 && std::string(argv[1]) == "dkim")
        return bench_dkim(argv[2], std::atol(argv[3]));
    if (argc >= 3 && std::string(argv[1]) == "body")
        return bench_body(std::atol(argv[2]));
    std::fprintf(stderr, "usage: auth spf N | auth dkim FILE ROUNDS | auth body MB\n");
    return 2;
}
