// One DNS question with its request and answer, the ordered set of name
// servers a query runs over, the answer helpers of the resolution, and the
// one-shot timer used by the query sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "dns/codec/message.hpp"
#include "dns/limits.hpp"

namespace zx::dns::client {

using limits::max_cname_chain;

class query_t {
public:
    static std::shared_ptr<query_t> create(std::string name, rtype_t type, rclass_t rclass, std::uint16_t flags);
    static std::shared_ptr<query_t> create(std::shared_ptr<edns::record_t> edns, std::string name, rtype_t type,
                                           rclass_t rclass, std::uint16_t flags);

    message_t request;
    message_t answer;

    std::uint16_t id() const noexcept { return request.id; }
    const question_t& question() const { return request.questions.front(); }
    void set_question_name(std::string name);

    // The request encoded once into at most 512 bytes; raises the codec's
    // errors for a name that cannot be encoded.
    const bytes_t& udp_request();
    void drop_udp_request() { udp_request_.clear(); }
    // Appends a 2-byte length and the request encoded afresh.
    void tcp_request_append_to(bytes_t& out) const;
    // A fresh random id, for a socket on which the current one is taken.
    void renew_id();

    // Decodes the received bytes into answer; errors only through the code.
    void set_answer(const bytes_t& bytes, boost::system::error_code& error);
    // True when the decoded answer asks the question this query asked
    // (RFC 5452: answers are matched on the question too).
    bool answer_matches() const;

private:
    query_t() = default;
    bytes_t udp_request_;
};

using query_handler_t = std::function<void(const std::shared_ptr<query_t>&, const boost::system::error_code&)>;

class ns_set_t {
public:
    using endpoint_t = boost::asio::ip::udp::endpoint;
    using container_t = std::set<endpoint_t>;
    using const_iterator = container_t::const_iterator;

    static std::shared_ptr<ns_set_t> create();
    static std::shared_ptr<ns_set_t> create(const endpoint_t& endpoint);
    static std::shared_ptr<ns_set_t> create(const std::string& address, unsigned short port);

    void add_address(const boost::asio::ip::address& address, unsigned short port);
    // IPv6 text first (scope allowed), then IPv4; raises the address parse error.
    void add(const std::string& address, unsigned short port);
    void add(const endpoint_t& endpoint) { endpoints_.insert(endpoint); }
    // Glue: A and AAAA records of class IN owned by name, on port 53.
    std::size_t add(const std::string& name, const std::vector<rrecord_t>& records);

    bool empty() const noexcept { return endpoints_.empty(); }
    std::size_t size() const noexcept { return endpoints_.size(); }
    bool contains(const endpoint_t& endpoint) const { return endpoints_.count(endpoint) > 0; }
    const_iterator begin() const { return endpoints_.begin(); }
    const_iterator end() const { return endpoints_.end(); }
    void for_each(const std::function<void(const endpoint_t&, bool& stop)>& fn) const;
    void clear() { endpoints_.clear(); }

private:
    container_t endpoints_;
};

std::optional<rrecord_t> get_cname_rrecord(const std::shared_ptr<query_t>& query);
std::optional<rrecord_t> get_dname_rrecord(const std::shared_ptr<query_t>& query);
// The end of the CNAME chain from the question name inside the answer
// (bounded by max_cname_chain), or the question name.
std::string get_target_name(const std::shared_ptr<query_t>& query);
// The last CNAME record of that chain, if any.
std::optional<rrecord_t> get_last_cname_rrecord(const std::shared_ptr<query_t>& query);
void for_each_answer(const std::shared_ptr<query_t>& query, const rrecord_visitor_t& visit);
// Drops every answer record whose owner is neither the question name nor a
// name that the CNAME chain from it reaches inside the answer: a server, or
// a spoofer, may not speak for other names (RFC 2181 section 5.4.1).
void keep_chain_answers(const std::shared_ptr<query_t>& query);

using timer_ptr_t = std::shared_ptr<boost::asio::steady_timer>;
timer_ptr_t start_timer(boost::asio::io_context& io, std::int64_t seconds, std::function<void()> callback);
// The same with a finer duration, for tests and internal limits.
timer_ptr_t start_timer(boost::asio::io_context& io, std::chrono::nanoseconds duration, std::function<void()> callback);

}  // namespace zx::dns::client
