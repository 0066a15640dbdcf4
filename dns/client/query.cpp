/*
 * Builds DNS queries, encodes them for UDP and TCP, decodes and checks the answers, and picks
 * records out of them by following CNAMEs. A query_t carries both messages: set_answer fills the
 * answer, answer_matches compares it with the request, and the free functions read or prune it.
 * These take the question from the request, so a later set_question_name changes what they look
 * for. A name-server set and a one-shot timer complete the tools for running a query.
 */
#include "dns/client/query.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

namespace zx::dns::client {

std::shared_ptr<query_t> query_t::create(std::string name, rtype_t type, rclass_t rclass, std::uint16_t flags)
{
    return create(nullptr, std::move(name), type, rclass, flags);
}

std::shared_ptr<query_t> query_t::create(std::shared_ptr<edns::record_t> edns, std::string name, rtype_t type,
                                         rclass_t rclass, std::uint16_t flags)
{
    std::shared_ptr<query_t> q(new query_t);
    q->request.id = random_message_id();
    q->request.type = zx::dns::request;
    q->request.opcode = 0;
    q->request.flags = flags;
    q->request.rcode = 0;
    q->request.questions.push_back(question_t{std::move(name), type, rclass});
    q->request.edns = std::move(edns);
    return q;
}

// The cached datagram holds the old name, so it is dropped and the next udp_request encodes again;
// the id stays the same.
void query_t::set_question_name(std::string name)
{
    request.questions.front().name = std::move(name);
    udp_request_.clear();
}

const bytes_t& query_t::udp_request()
{
    // An empty udp_request_ means not encoded yet. Encoding goes into a local buffer, so an
    // exception leaves the cache empty. Code that changes request directly has to call
    // drop_udp_request, or the old bytes are returned.
    if (udp_request_.empty()) {
        bytes_t buffer(512);
        encoder_t e(buffer);
        request.encode(e, nullptr);
        buffer.resize(e.position());
        udp_request_ = std::move(buffer);
    }
    return udp_request_;
}

void query_t::tcp_request_append_to(bytes_t& out) const
{
    const std::size_t start = out.size();
    // Makes room for the 2-byte length and the largest message it can describe, 65535 bytes; the
    // vector is cut to the real size afterwards.
    out.resize(start + 2 + 65535);
    try {
        encoder_t e(out, static_cast<std::uint32_t>(start + 2), 65535);
        request.encode(e, nullptr);
        // position() counts from the start of out, hence the subtraction. With start 100 and
        // position 402 the length is 300, stored high byte first as 0x01 0x2C, and out ends at 402
        // bytes.
        const std::uint32_t length = e.position() - static_cast<std::uint32_t>(start + 2);
        out[start] = static_cast<std::uint8_t>(length >> 8);
        out[start + 1] = static_cast<std::uint8_t>(length);
        out.resize(start + 2 + length);
    } catch (...) {
        // Whatever the caller already had in out survives a failed encoding.
        out.resize(start);
        throw;
    }
}

void query_t::renew_id()
{
    request.id = random_message_id();
    udp_request_.clear();
}

void query_t::set_answer(const bytes_t& bytes, boost::system::error_code& error)
{
    error.clear();
    try {
        decoder_t d(bytes);
        answer.decode(d);
        // Leftover bytes are an error although answer is already filled by then, so callers must
        // look at error before using answer.
        if (d.remaining() != 0)
            error = make_error_code(1);
    } catch (const boost::system::system_error& e) {
        error = e.code();
    } catch (const std::exception&) {
        error = make_error_code(1);
    }
}

bool query_t::answer_matches() const
{
    // Exactly one question is required, which also makes front() below valid.
    if (answer.type != response || answer.id != request.id || answer.questions.size() != 1)
        return false;
    const auto& a = answer.questions.front();
    const auto& q = question();
    return a.type == q.type && a.rclass == q.rclass && dname_equal(a.name, q.name);
}

std::shared_ptr<ns_set_t> ns_set_t::create()
{
    return std::make_shared<ns_set_t>();
}

std::shared_ptr<ns_set_t> ns_set_t::create(const endpoint_t& endpoint)
{
    auto set = create();
    set->add(endpoint);
    return set;
}

std::shared_ptr<ns_set_t> ns_set_t::create(const std::string& address, unsigned short port)
{
    auto set = create();
    set->add(address, port);
    return set;
}

void ns_set_t::add_address(const boost::asio::ip::address& address, unsigned short port)
{
    endpoints_.insert(endpoint_t(address, port));
}

void ns_set_t::add(const std::string& address, unsigned short port)
{
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(address, ec);
    if (!ec) {
        add_address(v6, port);
        return;
    }
    add_address(boost::asio::ip::make_address_v4(address), port);
}

// Returns the number of matching records, not of new servers: the same address twice counts 2 but
// adds one endpoint, as the set holds no duplicates.
std::size_t ns_set_t::add(const std::string& name, const std::vector<rrecord_t>& records)
{
    std::size_t count = 0;
    for (const auto& r : records) {
        if (r.rclass != rclass::in || !dname_equal(r.name, name))
            continue;
        if (r.type == rtype::a) {
            if (auto* a = dynamic_cast<const a_rrdata_t*>(r.data.get())) {
                add_address(a->address, 53);
                ++count;
            }
        } else if (r.type == rtype::aaaa) {
            if (auto* a = dynamic_cast<const aaaa_rrdata_t*>(r.data.get())) {
                add_address(a->address, 53);
                ++count;
            }
        }
    }
    return count;
}

void ns_set_t::for_each(const std::function<void(const endpoint_t&, bool& stop)>& fn) const
{
    bool stop = false;
    for (const auto& e : endpoints_) {
        fn(e, stop);
        if (stop)
            return;
    }
}

std::optional<rrecord_t> get_cname_rrecord(const std::shared_ptr<query_t>& query)
{
    std::optional<rrecord_t> found;
    const auto& q = query->question();
    rrecord_enumerate(query->answer.answers, q.name, rtype::cname, q.rclass, [&](const rrecord_t& r, bool& stop) {
        found = r;
        stop = true;
    });
    return found;
}

std::optional<rrecord_t> get_dname_rrecord(const std::shared_ptr<query_t>& query)
{
    std::optional<rrecord_t> found;
    const auto& q = query->question();
    // Enumerated without an owner, because a DNAME applies to names below its own; the subdomain
    // test picks one that covers the question name.
    rrecord_enumerate(query->answer.answers, rtype::dname, q.rclass, [&](const rrecord_t& r, bool& stop) {
        if (dname_is_subdomain(q.name, r.name)) {
            found = r;
            stop = true;
        }
    });
    return found;
}

namespace {

// Walks the chain from the question name; returns the last CNAME record.
std::optional<rrecord_t> follow_chain(const std::shared_ptr<query_t>& query, std::string& target)
{
    const auto& q = query->question();
    target = q.name;
    std::optional<rrecord_t> last;
    // With a -> b and b -> c in the answer and the question a, target ends as c and last is the
    // record b -> c. Without a CNAME, target stays the question name and last is empty. The step
    // limit ends a loop such as a -> b, b -> a.
    for (unsigned step = 0; step < max_cname_chain; ++step) {
        const rrecord_t* next = nullptr;
        rrecord_enumerate(query->answer.answers, target, rtype::cname, q.rclass, [&](const rrecord_t& r, bool& stop) {
            next = &r;
            stop = true;
        });
        if (!next)
            break;
        auto* data = dynamic_cast<const cname_rrdata_t*>(next->data.get());
        if (!data)
            break;
        last = *next;
        target = data->name;
    }
    return last;
}

}  // namespace

std::string get_target_name(const std::shared_ptr<query_t>& query)
{
    std::string target;
    follow_chain(query, target);
    return target;
}

std::optional<rrecord_t> get_last_cname_rrecord(const std::shared_ptr<query_t>& query)
{
    std::string target;
    return follow_chain(query, target);
}

void for_each_answer(const std::shared_ptr<query_t>& query, const rrecord_visitor_t& visit)
{
    const auto& q = query->question();
    // For CNAME and ANY questions the records of the question name itself are wanted; following
    // the chain would look for them under another name.
    const std::string owner = (q.type == rtype::any || q.type == rtype::cname) ? q.name : get_target_name(query);
    rrecord_enumerate(query->answer.answers, owner, q.type, q.rclass, visit);
}

void keep_chain_answers(const std::shared_ptr<query_t>& query)
{
    const auto& q = query->question();
    auto& answers = query->answer.answers;
    // The common answer: every record owned by the question name.
    if (std::all_of(answers.begin(), answers.end(), [&](const rrecord_t& r) { return dname_equal(r.name, q.name); }))
        return;
    // The chain is collected before anything is erased, so the order of the records does not
    // matter. A looping chain only repeats owners until the step limit.
    std::vector<std::string> owners{q.name};
    for (unsigned step = 0; step < max_cname_chain; ++step) {
        const cname_rrdata_t* next = nullptr;
        rrecord_enumerate(query->answer.answers, owners.back(), rtype::cname, q.rclass,
                          [&](const rrecord_t& r, bool& stop) {
                              next = dynamic_cast<const cname_rrdata_t*>(r.data.get());
                              stop = true;
                          });
        if (!next)
            break;
        owners.push_back(next->name);
    }
    // A DNAME owned by a parent of the question name goes too, unless the chain reaches that
    // parent, so get_dname_rrecord has to look before this runs.
    answers.erase(std::remove_if(answers.begin(), answers.end(),
                                 [&](const rrecord_t& r) {
                                     return std::none_of(owners.begin(), owners.end(), [&](const std::string& owner) {
                                         return dname_equal(r.name, owner);
                                     });
                                 }),
                  answers.end());
}

timer_ptr_t start_timer(boost::asio::io_context& io, std::int64_t seconds, std::function<void()> callback)
{
    using ns = std::chrono::nanoseconds;
    // 9223372036 whole seconds fit in 64-bit nanoseconds. From that value on the longest duration
    // is used, so the multiplication cannot overflow; zero and negative values become 0.
    constexpr std::int64_t most = std::numeric_limits<ns::rep>::max() / 1000000000;
    const ns duration = seconds >= most ? ns::max() : seconds <= 0 ? ns(0) : ns(seconds * 1000000000);
    return start_timer(io, duration, std::move(callback));
}

timer_ptr_t start_timer(boost::asio::io_context& io, std::chrono::nanoseconds duration, std::function<void()> callback)
{
    auto timer = std::make_shared<boost::asio::steady_timer>(io);
    // expires_after adds to now(); keep the sum representable.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto room = std::chrono::steady_clock::duration::max() - now;
    timer->expires_after(duration > room ? room
                                         : std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
    // The handler shares ownership of the timer, so it fires even if the caller drops the result.
    // Cancelling the returned timer gives an error code and the callback is skipped, unless the
    // expiry was already queued.
    timer->async_wait([timer, callback = std::move(callback)](const boost::system::error_code& ec) {
        if (!ec)
            callback();
    });
    return timer;
}

}  // namespace zx::dns::client
