/*
 * Resolves a query by asking a server set and judging each answer until it is final. exchange()
 * sends the query and passes the result to judge(), which finishes, restarts with the target of a
 * CNAME or DNAME, or collects the servers of a referral and calls exchange() again. The context
 * carries the asked name, the last alias and the counters through these rounds, while one query
 * object is rewritten in place. Name servers without a known address are resolved by nested runs
 * of the same loop, which share one referral counter with the run that started them.
 */
#include "dns/client/resolve.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/error.hpp>

#include "dns/client/dual_stack_resolver.hpp"

namespace zx::dns::client {
namespace {

// The nesting of name-server look-ups and the referrals of the whole tree
// are bounded, or a server that refers every name elsewhere would start
// look-ups for ever.
using limits::max_ns_lookup_depth;

// The state of one resolution, held by the handlers of its exchanges. A nested look-up gets a
// context of its own.
struct qcontext_t {
    std::shared_ptr<query_manager_t> manager;
    // 0 for the caller's query, one more for each level of name-server look-ups below it.
    unsigned depth = 0;
    // Shared by pointer with the nested look-ups, so it counts the referrals of the whole tree,
    // while referral_count covers this context alone.
    std::shared_ptr<std::uint32_t> tree_referrals = std::make_shared<std::uint32_t>(0);
    // The servers the resolution began with. A referral's servers are not stored here, so every
    // restart begins again from these.
    std::shared_ptr<ns_set_t> set;
    // The name first asked. The query's question changes on a restart and is put back from here at
    // the end.
    std::string name;
    // The last alias followed, either received as a CNAME or built from a DNAME; added to the
    // final answer.
    std::optional<rrecord_t> cname;
    std::uint32_t cname_count = 0;
    std::uint32_t dname_count = 0;
    std::uint32_t referral_count = 0;
};

using context_ptr_t = std::shared_ptr<qcontext_t>;

void exchange(const context_ptr_t& context, const std::shared_ptr<ns_set_t>& set, const std::shared_ptr<query_t>& query,
              const query_handler_t& handler);

// Begins a nested look-up with the parent's original servers, not with those of the referral being
// followed. Its own counters start at zero, but the depth and the shared referral count carry on
// from the parent, which keeps the recursion bounded.
void start(const context_ptr_t& parent, const std::shared_ptr<query_t>& query, query_handler_t handler)
{
    auto context = std::make_shared<qcontext_t>();
    context->manager = parent->manager;
    context->set = parent->set;
    context->name = query->question().name;
    context->depth = parent->depth + 1;
    context->tree_referrals = parent->tree_referrals;
    exchange(context, context->set, query, handler);
}

bool has_answer(const std::shared_ptr<query_t>& query)
{
    bool found = false;
    for_each_answer(query, [&](const rrecord_t&, bool& stop) {
        found = true;
        stop = true;
    });
    return found;
}

bool has_soa(const std::shared_ptr<query_t>& query)
{
    return std::any_of(query->answer.authorities.begin(), query->answer.authorities.end(),
                       [](const rrecord_t& r) { return r.rclass == rclass::in && r.type == rtype::soa; });
}

// An SOA of the zone that holds the name: the SOA of another zone (the
// chain's first, one unrelated) says nothing of it.
bool has_soa_of(const std::shared_ptr<query_t>& query, const std::string& name)
{
    // For a chain that ends at b.example.net, an SOA owned by example.net or by b.example.net
    // itself counts, and one owned by example.org does not.
    return std::any_of(query->answer.authorities.begin(), query->answer.authorities.end(), [&](const rrecord_t& r) {
        return r.rclass == rclass::in && r.type == rtype::soa &&
               (dname_equal(name, r.name) || dname_is_subdomain(name, r.name));
    });
}

// RFC 2308 section 2.2: no answer with an SOA record in the authority
// section is NODATA whatever else is there (servers add their NS records);
// so is an authoritative answer, or one that names no name server.
bool is_nodata(const std::shared_ptr<query_t>& query)
{
    if ((query->answer.flags & flag::aa) || has_soa(query))
        return true;
    // What remains as a referral is an answer without the authoritative flag and without an SOA
    // that names at least one name server of class IN.
    return std::none_of(query->answer.authorities.begin(), query->answer.authorities.end(),
                        [](const rrecord_t& r) { return r.rclass == rclass::in && r.type == rtype::ns; });
}

// NODATA: no records of the type, success with what the answer holds of the
// chain from the asked name, and the CNAME of an earlier restart.
void finish_nodata(const context_ptr_t& context, const std::shared_ptr<query_t>& query,
                   const boost::system::error_code& ec, const query_handler_t& handler)
{
    // The chain in this answer starts at the name asked last, so it is trimmed before the question
    // goes back to the original name.
    keep_chain_answers(query);
    if (context->cname) {
        query->set_question_name(context->name);
        query->answer.answers.push_back(*context->cname);
    }
    handler(query, ec);
}

// Needs context->cname to be set. A record whose data is missing or of another type ends the
// resolution with no_recovery.
void restart(const context_ptr_t& context, const std::shared_ptr<query_t>& query, const query_handler_t& handler)
{
    auto* data = dynamic_cast<const cname_rrdata_t*>(context->cname->data.get());
    if (!data) {
        handler(query, boost::asio::error::no_recovery);
        return;
    }
    query->set_question_name(data->name);
    // The alias may point into a different zone, so the original servers are asked, not those a
    // referral led to.
    exchange(context, context->set, query, handler);
}

// The addresses belong to the last name of the look-up's CNAME chain, so they are matched against
// that name and not against the name-server name that was asked.
void add_targets(const std::shared_ptr<query_t>& lookup, ns_set_t& set)
{
    const std::string target = get_target_name(lookup);
    set.add(target, lookup->answer.answers);
}

// Collects the addresses of the name servers in the authority section and passes them on in one
// set, which is empty if none were found. The state is shared by the look-ups, and the last one to
// finish runs the continuation.
void get_ns(const context_ptr_t& context, const std::shared_ptr<query_t>& query,
            std::function<void(const std::shared_ptr<ns_set_t>&)> continuation)
{
    struct referral_t {
        std::shared_ptr<ns_set_t> set = ns_set_t::create();
        unsigned pending = 0;
        std::function<void(const std::shared_ptr<ns_set_t>&)> continuation;
    };
    auto referral = std::make_shared<referral_t>();
    referral->continuation = std::move(continuation);
    // The look-ups may complete inside the loop (disabled family): hold one
    // count for the loop itself so the continuation runs once, at the end.
    referral->pending = 1;
    auto done = [referral] {
        if (--referral->pending == 0)
            referral->continuation(referral->set);
    };
    std::vector<std::string> names;
    rrecord_enumerate(query->answer.authorities, rtype::ns, rclass::in, [&](const rrecord_t& r, bool&) {
        if (auto* ns = dynamic_cast<const ns_rrdata_t*>(r.data.get()))
            names.push_back(ns->name);
    });
    const auto& settings = context->manager->get_settings();
    for (const auto& name : names) {
        // Addresses sent along in the additional section save a look-up of that name.
        if (referral->set->add(name, query->answer.additionals) > 0)
            continue;
        for (rtype_t type : {rtype::a, rtype::aaaa}) {
            if ((type == rtype::a && !settings.ipv4) || (type == rtype::aaaa && !settings.ipv6))
                continue;
            auto lookup = query_t::create(query->request.edns, name, type, rclass::in, 0);
            ++referral->pending;
            start(context, lookup,
                  [referral, done](const std::shared_ptr<query_t>& q, const boost::system::error_code&) {
                      // The error is ignored on purpose: a failed look-up still has to count down,
                      // and the other servers may be enough.
                      add_targets(q, *referral->set);
                      done();
                  });
        }
    }
    done();
}

// The order of the tests matters. An alias or a referral also lacks the asked records, so the
// NODATA test comes after the alias tests, and only what passes them all is taken as a referral.
void judge(const context_ptr_t& context, const std::shared_ptr<query_t>& query, const boost::system::error_code& ec,
           const query_handler_t& handler)
{
    if (ec) {
        handler(query, ec);
        return;
    }
    const auto& question = query->question();
    if (has_answer(query)) {
        keep_chain_answers(query);
        if (context->cname) {
            bool replaced = false;
            for (auto& r : query->answer.answers) {
                if (r.type == rtype::cname && r.rclass == question.rclass && dname_equal(r.name, question.name)) {
                    r = *context->cname;
                    replaced = true;
                    break;
                }
            }
            // If a was asked, led to b by a CNAME and b has an address record, the caller sees the
            // question a, the address of b and the CNAME from a to b.
            query->set_question_name(context->name);
            if (!replaced)
                query->answer.answers.push_back(*context->cname);
        }
        handler(query, ec);
        return;
    }
    if (auto cname = get_last_cname_rrecord(query)) {
        // RFC 2308 section 2.2: a server that followed the chain and gives the
        // SOA of the target's zone says the target has no records of the
        // type. Only a bare CNAME (its target outside the server's zone, or
        // a server that does not follow) is asked again.
        if (has_soa_of(query, get_target_name(query))) {
            finish_nodata(context, query, ec, handler);
            return;
        }
        // Only the last CNAME of the chain is kept, since its target is the name to ask next.
        context->cname = std::move(cname);
        if (++context->cname_count < context->manager->get_settings().max_cname_restarts)
            restart(context, query, handler);
        else
            handler(query, boost::asio::error::no_recovery);
        return;
    }
    if (auto dname = get_dname_rrecord(query)) {
        auto* target = dynamic_cast<const dname_rrdata_t*>(dname->data.get());
        if (!target) {
            handler(query, boost::asio::error::no_recovery);
            return;
        }
        std::string qname = question.name;
        // Both names are measured without their final dot, so it makes no difference which of them
        // was written with one.
        if (!qname.empty() && qname.back() == '.')
            qname.pop_back();
        std::size_t owner = dname->name.size();
        if (owner && dname->name.back() == '.')
            --owner;
        auto data = std::make_shared<cname_rrdata_t>();
        data->name = qname.substr(0, qname.size() - owner) + target->name;
        rrecord_t record;
        // The CNAME made here starts at the name first asked, not at the current question, so
        // after several DNAMEs the single record kept still links that name to the newest target.
        record.name = context->name;
        record.type = rtype::cname;
        record.rclass = dname->rclass;
        record.ttl = dname->ttl;
        record.data = std::move(data);
        context->cname = std::move(record);
        // The count goes up before the test, so with a limit of 10 nine DNAMEs are followed and
        // the tenth ends in no_recovery.
        if (++context->dname_count < context->manager->get_settings().max_dname_restarts)
            restart(context, query, handler);
        else
            handler(query, boost::asio::error::no_recovery);
        return;
    }
    if (is_nodata(query)) {
        finish_nodata(context, query, ec, handler);
        return;
    }
    const auto limit = context->manager->get_settings().max_referrals;
    // Three bounds apply: referrals of this look-up, referrals of the whole tree and nesting
    // depth. With a limit of 64, the 64th referral is refused.
    if (++context->referral_count >= limit || ++*context->tree_referrals >= limit ||
        context->depth >= max_ns_lookup_depth) {
        handler(query, boost::asio::error::no_recovery);
        return;
    }
    // The question stays as it is; only the servers change. An empty set means that no name server
    // has a usable address, so there is nobody left to ask.
    get_ns(context, query, [context, query, handler](const std::shared_ptr<ns_set_t>& set) {
        if (set->empty())
            handler(query, boost::asio::error::no_recovery);
        else
            exchange(context, set, query, handler);
    });
}

// An rcode such as NXDOMAIN already arrives as an error from the manager's set overload, so
// judge() ends on it before it looks at any record.
void exchange(const context_ptr_t& context, const std::shared_ptr<ns_set_t>& set, const std::shared_ptr<query_t>& query,
              const query_handler_t& handler)
{
    context->manager->async_query(
        set, query, [context, handler](const std::shared_ptr<query_t>& q, const boost::system::error_code& ec) {
            judge(context, q, ec, handler);
        });
}

}  // namespace

void async_resolve(const std::shared_ptr<query_manager_t>& manager, const std::shared_ptr<ns_set_t>& set,
                   const std::shared_ptr<query_t>& query, query_handler_t handler)
{
    auto context = std::make_shared<qcontext_t>();
    context->manager = manager;
    context->set = set;
    context->name = query->question().name;
    exchange(context, set, query, handler);
}

void async_dual_stack_resolve(const std::shared_ptr<query_manager_t>& manager, const std::shared_ptr<ns_set_t>& set,
                              std::string name, addresses_handler_t callback)
{
    auto simultaneous = simultaneous_resolver_t::create(manager, set, std::move(name));
    auto dual = dual_stack_resolver_t::create(manager->get_io_context().get_executor(), simultaneous);
    // The handler holds `dual`, so the resolver stays alive for as long as its handler is kept.
    dual->start([dual, callback = std::move(callback)](const boost::system::error_code& ec,
                                                       std::vector<boost::asio::ip::address> addresses) {
        callback(ec, std::move(addresses));
    });
}

}  // namespace zx::dns::client
