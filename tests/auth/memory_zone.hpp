// A deterministic in-memory DNS zone behind the SPF look-up interface: no
// sockets, answers posted to the event loop, every query recorded.
#pragma once

#include "auth/spf/dns_resolver.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ks::test {

// Test cases fill a map of nodes, and each resolve call logs the query, looks the name up and
// hands the records to deliver(). That either parks the answer until release_held() or goes
// straight to post(), so a callback runs from the event loop and not inside the resolve call.
// Records are copied when the query is made, so later edits to the zone do not change an answer
// already waiting. Queued handlers capture this, so the zone must outlive them.
class memory_zone_t : public spf::dns_resolver_t {
public:
    explicit memory_zone_t(boost::asio::io_context& loop) : loop_(loop) {}

    struct node_t {
        std::vector<boost::asio::ip::address_v4> a;
        std::vector<boost::asio::ip::address_v6> aaaa;
        std::vector<std::pair<unsigned, std::string>> mx;
        std::vector<std::string> ptr;
        std::vector<std::string> txt;
        std::string cname;
        // Record types answered with SERVFAIL; "*" for every type without records.
        std::set<std::string> failing;
        // A type other than A, AAAA, MX or PTR is checked against the TXT list.
        bool has(const std::string& type) const
        {
            return type == "A"      ? !a.empty()
                   : type == "AAAA" ? !aaaa.empty()
                   : type == "MX"   ? !mx.empty()
                   : type == "PTR"  ? !ptr.empty()
                                    : !txt.empty();
        }
    };

    // Nodes, held names and hanging names share this form, so "Example.COM." and "example.com"
    // meet at one entry. Bypassing it would make look-ups miss.
    static std::string key(std::string name)
    {
        while (!name.empty() && name.back() == '.')
            name.pop_back();
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return name;
    }
    // Creates the node if absent, which turns NXDOMAIN for that name into an empty success.
    node_t& operator[](const std::string& name) { return nodes_[key(name)]; }
    void add_a(const std::string& n, const std::string& a)
    {
        (*this)[n].a.push_back(boost::asio::ip::make_address_v4(a));
    }
    void add_aaaa(const std::string& n, const std::string& a)
    {
        (*this)[n].aaaa.push_back(boost::asio::ip::make_address_v6(a));
    }
    void add_mx(const std::string& n, unsigned pref, const std::string& x) { (*this)[n].mx.emplace_back(pref, x); }
    void add_ptr(const std::string& n, const std::string& p) { (*this)[n].ptr.push_back(p); }
    void add_txt(const std::string& n, const std::string& t) { (*this)[n].txt.push_back(t); }
    // Also creates the node: after fail("x", "A"), an MX query for x succeeds with no records.
    // Types are matched exactly, in upper case.
    void fail(const std::string& n, const std::string& type = "*") { (*this)[n].failing.insert(type); }
    // Queries for the name are never answered.
    void hang(const std::string& n) { hanging_.insert(key(n)); }
    // Queries for the name are answered only when release_held() is called.
    void hold(const std::string& n) { holding_.insert(key(n)); }
    std::size_t held() const { return held_.size(); }
    // Queues the held answers on the loop; callbacks still need the loop to run. The names stay on
    // hold, so later queries for them are parked again.
    void release_held()
    {
        auto held = std::move(held_);
        held_.clear();
        for (auto& answer : held)
            answer();
    }

    // "TXT example.com" for each query, in order, unless switched off.
    std::vector<std::string> queries;
    bool record_queries = true;
    std::size_t query_count = 0;
    // Answers posted but not yet run; held and hanging queries are not counted.
    std::size_t outstanding() const { return outstanding_; }

    void resolve_a(const std::string& name, a_callback_t cb) override { answer("A", name, &node_t::a, std::move(cb)); }
    void resolve_aaaa(const std::string& name, aaaa_callback_t cb) override
    {
        answer("AAAA", name, &node_t::aaaa, std::move(cb));
    }
    void resolve_ptr(const std::string& name, names_callback_t cb) override
    {
        answer("PTR", name, &node_t::ptr, std::move(cb));
    }
    void resolve_txt(const std::string& name, names_callback_t cb) override
    {
        answer("TXT", name, &node_t::txt, std::move(cb));
    }
    void resolve_mx(const std::string& name, names_callback_t cb) override
    {
        note("MX", name);
        // The query is already logged, but its callback is dropped here. Only the queried name is
        // tested, not a CNAME target.
        if (hanging_.count(key(name)))
            return;
        auto [ec, node] = find(name, "MX");
        std::vector<std::string> names;
        if (!ec && node) {
            auto mx = node->mx;
            // Lowest preference first, with ties in insertion order: 20 b, 10 a, 10 c gives a, c,
            // b.
            std::stable_sort(mx.begin(), mx.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& m : mx)
                names.push_back(m.second);
        }
        deliver(name, ec, std::move(names), std::move(cb));
    }

private:
    void note(const char* type, const std::string& name)
    {
        ++query_count;
        if (record_queries)
            queries.push_back(std::string(type) + " " + key(name));
    }

    // Returns an error with a null node, or no error with a node that may lack records of the
    // type.
    std::pair<boost::system::error_code, const node_t*> find(const std::string& name, const std::string& type,
                                                             int depth = 0)
    {
        const std::string k = key(name);
        // A label over 63 octets cannot be sent.
        std::size_t start = 0;
        while (start <= k.size()) {
            std::size_t dot = k.find('.', start);
            if (dot == std::string::npos)
                dot = k.size();
            // A label of 63 octets passes and one of 64 gives SERVFAIL, even if the zone has the
            // name.
            if (dot - start > 63)
                return {spf::make_rcode(spf::rcode_servfail), nullptr};
            start = dot + 1;
        }
        auto it = nodes_.find(k);
        if (it == nodes_.end())
            return {spf::make_rcode(spf::rcode_nxdomain), nullptr};
        const node_t& n = it->second;
        // Tested before the CNAME, so a failing alias is not followed. With "*" and only A
        // records, A is answered and MX fails.
        if ((n.failing.count("*") && !n.has(type)) || n.failing.count(type))
            return {spf::make_rcode(spf::rcode_servfail), nullptr};
        // A CNAME wins over the node's own records. The depth limit ends loops: after eight hops
        // the node reached is returned as it stands.
        if (!n.cname.empty() && depth < 8)
            return find(n.cname, type, depth + 1);
        return {{}, &n};
    }

    template <typename T>
    void answer(const char* type, const std::string& name, std::vector<T> node_t::*field,
                std::function<void(const boost::system::error_code&, const std::vector<T>&)> cb)
    {
        note(type, name);
        if (hanging_.count(key(name)))
            return;
        auto [ec, node] = find(name, type);
        std::vector<T> records;
        if (!ec && node)
            records = node->*field;
        deliver(name, ec, std::move(records), std::move(cb));
    }

    template <typename T, typename Cb>
    void deliver(const std::string& name, boost::system::error_code ec, std::vector<T> records, Cb cb)
    {
        if (!holding_.count(key(name))) {
            post(ec, std::move(records), std::move(cb));
            return;
        }
        // The lambda moves its records and callback out, so it can deliver only once.
        held_.push_back([this, ec, records = std::move(records), cb = std::move(cb)]() mutable {
            post(ec, std::move(records), std::move(cb));
        });
    }

    template <typename T, typename Cb>
    void post(boost::system::error_code ec, std::vector<T> records, Cb cb)
    {
        ++outstanding_;
        boost::asio::post(loop_, [this, ec, records = std::move(records), cb = std::move(cb)] {
            // Lowered before the callback, so a callback reading outstanding() does not count its
            // own answer.
            --outstanding_;
            cb(ec, records);
        });
    }

    boost::asio::io_context& loop_;
    std::map<std::string, node_t> nodes_;
    std::set<std::string> hanging_;
    std::set<std::string> holding_;
    std::vector<std::function<void()>> held_;
    std::size_t outstanding_ = 0;
};

}  // namespace ks::test
