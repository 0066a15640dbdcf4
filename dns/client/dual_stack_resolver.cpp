/*
 * Turns a host name into a list of IPv4 and IPv6 addresses, preferred destination first.
 * dual_stack_resolver_t::start runs the A and AAAA queries through simultaneous_resolver_t, hands
 * the merged addresses to an ip_prober_t, sorts the probe results and passes the destinations on.
 * The asynchronous handlers hold weak pointers, so the caller must keep the outer object until its
 * callback runs; if it is dropped earlier, the callback is not called. There is no locking: the
 * handlers of one resolution have to run one after another.
 */
#include "dns/client/dual_stack_resolver.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "dns/client/resolve.hpp"

namespace zx::dns::client {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v6;

// One probe result in the form that before() compares: both addresses as IPv6, with source
// meaningful only when has_source is set.
struct key_t {
    bool has_source = false;
    address_v6 source;
    address_v6 destination;
};

// IPv4 becomes ::ffff:a.b.c.d, so one table and one comparison serve both families, and IPv4
// destinations fall under the ::ffff:0:0/96 row.
address_v6 as_v6(const address& a)
{
    if (a.is_v6())
        return a.to_v6();
    return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4());
}

// Precedence ranks destinations, higher first; label tells whether a source and a destination
// belong together.
struct policy_t {
    const char* prefix;
    unsigned length;
    int precedence;
    int label;
};

// RFC 6724 section 2.1, the default policy table.
constexpr policy_t policy_table[] = {
    {"::1", 128, 50, 0},  {"::", 0, 40, 1}, {"::ffff:0:0", 96, 35, 4}, {"2002::", 16, 30, 2}, {"2001::", 32, 5, 5},
    {"fc00::", 7, 3, 13}, {"::", 96, 1, 3}, {"fec0::", 10, 1, 11},     {"3ffe::", 16, 1, 12},
};

bool prefix_match(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& p, unsigned bits)
{
    unsigned i = 0;
    for (; bits >= 8; bits -= 8, ++i)
        if (a[i] != p[i])
            return false;
    if (bits == 0)
        return true;
    // Compares the leftover high bits. For fc00::/7 no whole byte is compared, the mask is 0xFE,
    // and first bytes 0xFC and 0xFD both match. A length of 128 has returned above, before a[16]
    // could be read.
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
    return (a[i] & mask) == (p[i] & mask);
}

const policy_t& lookup_policy(const address_v6& a)
{
    const auto bytes = a.to_bytes();
    // The ::/0 row must stay at index 1, as it is the starting answer. Longer matches replace it
    // wherever they stand in the table: ::1 matches ::/0, ::/96 and ::1/128 and ends with the
    // last, precedence 50 and label 0.
    const policy_t* best = &policy_table[1];  // ::/0 matches everything
    for (const auto& row : policy_table) {
        std::array<unsigned char, 16> p{};
        ::inet_pton(AF_INET6, row.prefix, p.data());
        if (prefix_match(bytes, p, row.length) && row.length > best->length)
            best = &row;
    }
    return *best;
}

// Counts whole equal bytes, not bits: addresses that first differ in the third byte give 2,
// whichever bit differs.
unsigned common_prefix_bytes(const address_v6& a, const address_v6& b)
{
    const auto x = a.to_bytes(), y = b.to_bytes();
    unsigned n = 0;
    while (n < 16 && x[n] == y[n])
        ++n;
    return n;
}

// True when a goes before b by the first rule that decides.
bool before(const key_t& a, const key_t& b)
{
    if (a.has_source != b.has_source)
        return a.has_source;
    // Two destinations without a source are equal, so the stable sort leaves their order alone;
    // past this point both sources are set.
    if (!a.has_source)
        return false;
    const bool ma = a.source.scope_id() == a.destination.scope_id();
    const bool mb = b.source.scope_id() == b.destination.scope_id();
    if (ma != mb)
        return ma;
    const bool la = lookup_policy(a.source).label == lookup_policy(a.destination).label;
    const bool lb = lookup_policy(b.source).label == lookup_policy(b.destination).label;
    if (la != lb)
        return la;
    const int pa = lookup_policy(a.destination).precedence, pb = lookup_policy(b.destination).precedence;
    if (pa != pb)
        return pa > pb;
    if (a.destination.scope_id() != b.destination.scope_id())
        return a.destination.scope_id() < b.destination.scope_id();
    // Only the ::ffff:0:0/96 row has precedence 35, so two destinations that got this far are both
    // IPv4 or both IPv6, and skipping the prefix test for IPv4 does not make the ordering
    // inconsistent.
    if (!a.destination.is_v4_mapped() && !b.destination.is_v4_mapped()) {
        const unsigned ca = common_prefix_bytes(a.source, a.destination);
        const unsigned cb = common_prefix_bytes(b.source, b.destination);
        if (ca != cb)
            return ca > cb;
    }
    return false;
}

}  // namespace

std::shared_ptr<simultaneous_resolver_t> simultaneous_resolver_t::create(std::shared_ptr<query_manager_t> manager,
                                                                         std::shared_ptr<ns_set_t> set,
                                                                         std::string name)
{
    std::shared_ptr<simultaneous_resolver_t> r(new simultaneous_resolver_t);
    r->manager_ = std::move(manager);
    r->set_ = std::move(set);
    r->name_ = std::move(name);
    return r;
}

void simultaneous_resolver_t::start(address_list_callback_t callback)
{
    callback_ = std::move(callback);
    for (rtype_t type : {rtype::a, rtype::aaaa}) {
        auto query = query_t::create(name_, type, rclass::in, flag::rd);
        async_resolve(
            manager_, set_, query,
            [weak = weak_from_this()](const std::shared_ptr<query_t>& q, const boost::system::error_code& ec) {
                if (auto s = weak.lock())
                    s->on_answer(q, ec);
            });
    }
}

void simultaneous_resolver_t::on_answer(const std::shared_ptr<query_t>& query, const boost::system::error_code& ec)
{
    if (ec) {
        ++failures_;
    } else {
        ++successes_;
        for (const auto& r : query->answer.answers) {
            // Chosen by the type of the decoded data, so the CNAME records of an aliased name are
            // passed over.
            if (auto* a = dynamic_cast<const a_rrdata_t*>(r.data.get()))
                addresses_.emplace_back(a->address);
            else if (auto* aaaa = dynamic_cast<const aaaa_rrdata_t*>(r.data.get()))
                addresses_.emplace_back(aaaa->address);
        }
    }
    // Nothing is reported until both queries have answered. One failure and one success deliver
    // the addresses of the family that answered, possibly none; two failures give no_recovery in
    // place of the two original codes.
    if (failures_ == 2) {
        auto callback = std::move(callback_);
        callback(boost::asio::error::no_recovery, {});
    } else if (failures_ + successes_ == 2) {
        auto callback = std::move(callback_);
        callback(boost::system::error_code(), std::move(addresses_));
    }
}

std::shared_ptr<ip_prober_t> ip_prober_t::create(boost::asio::any_io_executor executor,
                                                 std::vector<boost::asio::ip::address> destinations)
{
    return std::shared_ptr<ip_prober_t>(new ip_prober_t(std::move(executor), std::move(destinations)));
}

ip_prober_t::ip_prober_t(boost::asio::any_io_executor executor, std::vector<boost::asio::ip::address> destinations)
    : executor_(std::move(executor)), destinations_(std::move(destinations))
{
    count_ = static_cast<std::uint32_t>(destinations_.size());
    sockets_.reserve(destinations_.size());
    for (std::size_t i = 0; i < destinations_.size(); ++i)
        sockets_.emplace_back(executor_);
    results_.reserve(destinations_.size());
}

void ip_prober_t::probe(callback_t callback)
{
    callback_ = std::move(callback);
    if (count_ == 0) {
        // With no destinations on_connect would never run, so the empty result is posted here;
        // posting also keeps the callback from running inside probe.
        boost::asio::post(executor_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                auto cb = std::move(self->callback_);
                cb({});
            }
        });
        return;
    }
    for (std::size_t i = 0; i < destinations_.size(); ++i) {
        // Connecting a UDP socket sends nothing; it makes the system pick the
        // route and the source address.
        const boost::asio::ip::udp::endpoint endpoint(destinations_[i], 1234);
        boost::system::error_code ec;
        sockets_[i].open(endpoint.protocol(), ec);
        if (ec) {
            // An address family the host lacks can fail at open. The failure still has to be
            // counted, or completed_ would never reach count_ and the callback would not run.
            boost::asio::post(executor_, [weak = weak_from_this(), i, ec] {
                if (auto self = weak.lock())
                    self->on_connect(i, ec);
            });
            continue;
        }
        sockets_[i].async_connect(endpoint, [weak = weak_from_this(), i](const boost::system::error_code& ec) {
            if (auto self = weak.lock())
                self->on_connect(i, ec);
        });
    }
}

void ip_prober_t::on_connect(std::size_t index, const boost::system::error_code& ec)
{
    // A failed probe still yields a result, with no source; sorting puts it behind the reachable
    // ones rather than dropping it. Results are stored in order of completion, so their indexes
    // need not be those of destinations_.
    probe_result_t result{std::nullopt, destinations_[index]};
    if (!ec) {
        boost::system::error_code lec;
        const auto local = sockets_[index].local_endpoint(lec);
        if (!lec)
            result.source = local.address();
    }
    boost::system::error_code ignored;
    sockets_[index].close(ignored);
    results_.push_back(std::move(result));
    if (++completed_ == count_) {
        auto callback = std::move(callback_);
        callback(std::move(results_));
    }
}

std::shared_ptr<dual_stack_resolver_t> dual_stack_resolver_t::create(boost::asio::any_io_executor executor,
                                                                     std::shared_ptr<simultaneous_resolver_t> resolver)
{
    std::shared_ptr<dual_stack_resolver_t> r(new dual_stack_resolver_t);
    r->executor_ = std::move(executor);
    r->resolver_ = std::move(resolver);
    return r;
}

void dual_stack_resolver_t::start(address_list_callback_t callback)
{
    callback_ = std::move(callback);
    resolver_->start([weak = weak_from_this()](const boost::system::error_code& ec,
                                               std::vector<boost::asio::ip::address> addresses) {
        if (auto self = weak.lock())
            self->on_resolve(ec, std::move(addresses));
    });
}

void dual_stack_resolver_t::sort(std::vector<ip_prober_t::probe_result_t>& results)
{
    // Sorts keys paired with their indexes, so the addresses are converted once and not in every
    // comparison; results is then rebuilt from the indexes.
    std::vector<std::pair<key_t, std::size_t>> keys;
    keys.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        key_t k;
        k.has_source = results[i].source.has_value();
        if (k.has_source)
            k.source = as_v6(*results[i].source);
        k.destination = as_v6(results[i].destination);
        keys.emplace_back(k, i);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return before(a.first, b.first); });
    std::vector<ip_prober_t::probe_result_t> sorted;
    sorted.reserve(results.size());
    for (const auto& [k, i] : keys)
        sorted.push_back(results[i]);
    results = std::move(sorted);
}

void dual_stack_resolver_t::on_resolve(const boost::system::error_code& ec,
                                       std::vector<boost::asio::ip::address> addresses)
{
    if (ec) {
        finish(ec, {});
        return;
    }
    if (addresses.empty()) {
        finish(boost::system::error_code(), {});
        return;
    }
    // The member keeps the prober alive: its handlers hold weak pointers, so with a local variable
    // it would be gone before the connects finish.
    prober_ = ip_prober_t::create(executor_, std::move(addresses));
    prober_->probe([weak = weak_from_this()](std::vector<ip_prober_t::probe_result_t> results) {
        auto self = weak.lock();
        if (!self)
            return;
        sort(results);
        std::vector<boost::asio::ip::address> ordered;
        ordered.reserve(results.size());
        for (const auto& r : results)
            ordered.push_back(r.destination);
        self->finish(boost::system::error_code(), std::move(ordered));
    });
}

void dual_stack_resolver_t::finish(const boost::system::error_code& ec, std::vector<boost::asio::ip::address> addresses)
{
    auto callback = std::move(callback_);
    // A moved-from std::function is in an unspecified state; the explicit reset makes a second
    // finish do nothing.
    callback_ = nullptr;
    if (callback)
        callback(ec, std::move(addresses));
}

}  // namespace zx::dns::client
