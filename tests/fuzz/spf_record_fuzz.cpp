// Fuzz entry of the SPF record parser and of a whole check over the parsed
// record: the first byte picks the client address, the rest is the record,
// served for every TXT query so that includes and redirects loop. Whatever
// the record, the check ends with one result and a bounded number of
// queries. Without libFuzzer ctest replays the seeds through the shared main.
#include "auth/spf/checker.hpp"
#include "tests/auth/memory_zone.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Serves the record for every name.
class echo_zone_t : public ks::spf::dns_resolver_t {
public:
    echo_zone_t(boost::asio::io_context& loop, std::string record) : loop_(loop), record_(std::move(record)) {}
    std::size_t queries = 0;

    void resolve_a(const std::string& n, a_callback_t cb) override
    {
        answer(n, std::vector<boost::asio::ip::address_v4>{boost::asio::ip::make_address_v4("192.0.2.7")},
               std::move(cb));
    }
    void resolve_aaaa(const std::string& n, aaaa_callback_t cb) override
    {
        answer(n, std::vector<boost::asio::ip::address_v6>{boost::asio::ip::make_address_v6("2001:db8::7")},
               std::move(cb));
    }
    void resolve_mx(const std::string& n, names_callback_t cb) override
    {
        std::vector<std::string> names;
        for (int i = 0; i < 12; ++i)
            names.push_back("mx" + std::to_string(i) + "." + n);
        answer(n, names, std::move(cb));
    }
    void resolve_ptr(const std::string& n, names_callback_t cb) override
    {
        std::vector<std::string> names;
        for (int i = 0; i < 30; ++i)
            names.push_back("p" + std::to_string(i) + ".example.test.");
        answer(n, names, std::move(cb));
    }
    void resolve_txt(const std::string& n, names_callback_t cb) override
    {
        answer(n, std::vector<std::string>{record_}, std::move(cb));
    }

private:
    template <typename T, typename Cb>
    void answer(const std::string& name, std::vector<T> records, Cb cb)
    {
        ++queries;
        // Names beginning with n do not exist: void look-ups.
        const bool nx = !name.empty() && (name[0] == 'n' || name[0] == 'N');
        boost::asio::post(loop_, [nx, records = std::move(records), cb = std::move(cb)] {
            if (nx)
                cb(ks::spf::make_rcode(ks::spf::rcode_nxdomain), {});
            else
                cb({}, records);
        });
    }
    boost::asio::io_context& loop_;
    std::string record_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const char* const clients[] = {"192.0.2.7", "2001:db8::7", "::ffff:192.0.2.7", "198.51.100.1"};
    const auto client = boost::asio::ip::make_address(clients[data[0] % 4]);
    const std::string record(reinterpret_cast<const char*>(data + 1), size - 1);
    boost::asio::io_context loop;
    echo_zone_t zone(loop, record);
    ks::spf::checker_t checker(loop, zone);
    checker.set_void_limit(data[0] >> 4);
    int results = 0;
    checker.check(ks::spf::identity_t::mailfrom, client, "helo.example.test", "joe@example.test",
                  [&](ks::spf::status_t s, std::string e) {
                      ++results;
                      check(s >= ks::spf::none && s <= ks::spf::permerror, "status out of range");
                      check(e.empty() || s == ks::spf::fail, "explanation without fail");
                  });
    loop.run();
    check(results == 1, "not exactly one result");
    check(checker.running() == 0, "task left running");
    // 10 terms, each with at most 10 names (and an A retry for mapped
    // clients) and 2 p-macro rounds of 11, plus the explanation.
    check(zone.queries <= 600, "unbounded DNS queries");
    return 0;
}
