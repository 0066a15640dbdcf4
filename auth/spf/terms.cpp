/*
 * Evaluates the mechanisms of an SPF record against the client address and fetches the explanation
 * text. A mechanism's evaluate() either settles the result at once or starts a look-up whose
 * callback captures this, so the term must stay alive and in place until the callback has run. a_t
 * can follow an AAAA look-up with an A look-up, while mx_t and ptr_t work through a list of names
 * one look-up at a time, taking the next from the back. A path ends in one report() with no member
 * touched afterwards; include_t hands over to its checker instead. explain_t runs from fetch()
 * through on_txt() to on_expanded() and answers its own delegate.
 */
#include "auth/spf/terms.hpp"

#include "auth/spf/explanation.hpp"
#include "auth/spf/helpers.hpp"
#include "auth/spf/limits.hpp"
#include "foundation/zx/log.hpp"

#include <stdexcept>

namespace ks::spf {
namespace {

namespace ip = boost::asio::ip;

bool v4_in(const ip::address_v4& client, const ip::address_v4& candidate, unsigned prefix)
{
    // The temporary byte arrays live until the end of the full expression, so both pointers stay
    // valid during the call.
    return zx::util::ipv4_prefix_equal(client.to_bytes().data(), candidate.to_bytes().data(), prefix);
}

bool v6_in(const ip::address_v6& client, const ip::address_v6& candidate, unsigned prefix)
{
    return zx::util::ipv6_prefix_equal(client.to_bytes().data(), candidate.to_bytes().data(), prefix);
}

bool is_mapped(const ip::address& a)
{
    // is_v6 must come first: to_v6 throws for an address that holds IPv4.
    return a.is_v6() && a.to_v6().is_v4_mapped();
}

// The client's IPv4 address, the embedded one for an IPv4-mapped client.
std::optional<ip::address_v4> client_v4(const ip::address& a)
{
    if (a.is_v4())
        return a.to_v4();
    if (is_mapped(a))
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return std::nullopt;
}

// RFC 7208 sections 4.4 and 5: a failed address or MX look-up ends the check
// with temperror; only a name that does not exist (NXDOMAIN) or has no
// records of the type (NODATA, a success with an empty list) is no match.
bool dns_error(const boost::system::error_code& ec)
{
    // False for success and for NXDOMAIN alike: callers then scan the answer, and an empty one
    // leads to no match without a special case.
    return ec && !is_rcode(ec, rcode_nxdomain);
}

}  // namespace

// Needs no look-up, so the delegate is called before evaluate returns.
void all_t::evaluate()
{
    report(match);
}

ip4_t::ip4_t(delegate_t& delegate, dns_resolver_t& resolver, char qualifier, const ip::address& client,
             ip::address_v4 network, std::uint16_t prefix)
    : directive_t(delegate, resolver, qualifier), client_(client), network_(network), prefix_(prefix)
{
    // The type is unsigned, so only the upper bound needs a test: 32, a single host, passes and 33
    // throws.
    if (prefix > 32)
        throw std::out_of_range("prefix length too large");
}

void ip4_t::evaluate()
{
    if (!client_.is_v4()) {
        report(no_match);
        return;
    }
    report(v4_in(client_.to_v4(), network_, prefix_) ? match : no_match);
}

ip6_t::ip6_t(delegate_t& delegate, dns_resolver_t& resolver, char qualifier, const ip::address& client,
             ip::address_v6 network, std::uint16_t prefix)
    : directive_t(delegate, resolver, qualifier), client_(client), network_(network), prefix_(prefix)
{
    // An IPv6 address has 128 bits: 128 passes and 129 throws.
    if (prefix > 128)
        throw std::out_of_range("prefix length too large");
}

void ip6_t::evaluate()
{
    // Tested first because to_v6 below throws for an IPv4 address.
    if (client_.is_v4()) {
        report(no_match);
        return;
    }
    report(v6_in(client_.to_v6(), network_, prefix_) ? match : no_match);
}

exists_t::exists_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier,
                   std::vector<part_t> parts, macro_string_t::delegate_t* ms_delegate)
    : directive_t(delegate, resolver, qualifier), domain_spec_t(std::move(parts), ms_delegate)
{}

// Asks for A records whatever the client's address family: a record has only to exist, and its
// value is not compared with the client.
void exists_t::evaluate()
{
    // A name that cannot be asked ends as no match without a query, the same result as NXDOMAIN.
    if (!is_queryable_name(domain())) {
        report(no_match);
        return;
    }
    resolver_->resolve_a(
        domain(), [this](const boost::system::error_code& ec, const std::vector<ip::address_v4>& a) { on_a(ec, a); });
}

// One or more records are a match; an empty success and NXDOMAIN are no match; any other error is
// temperror.
void exists_t::on_a(const boost::system::error_code& ec, const std::vector<ip::address_v4>& answer)
{
    if (!ec)
        report(answer.empty() ? no_match : match);
    else
        report(is_rcode(ec, rcode_nxdomain) ? no_match : temperror);
}

include_t::include_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier,
                     std::vector<part_t> parts, macro_string_t::delegate_t* ms_delegate, domain_checker_t& checker)
    : directive_t(delegate, resolver, qualifier), domain_spec_t(std::move(parts), ms_delegate), checker_(&checker)
{}

// Makes no report of its own: the checker takes over, and this term adds nothing once the call
// returns.
void include_t::evaluate()
{
    checker_->check_domain();
}

a_t::a_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier, std::vector<part_t> parts,
         macro_string_t::delegate_t* ms_delegate, const ip::address& client, std::uint16_t prefix4,
         std::uint16_t prefix6)
    : directive_t(delegate, resolver, qualifier),
      domain_spec_t(std::move(parts), ms_delegate),
      client_(client),
      prefix4_(prefix4),
      prefix6_(prefix6)
{}

void a_t::evaluate()
{
    if (!is_queryable_name(domain())) {
        report(no_match);
        return;
    }
    // is_v4 is false for an IPv4-mapped client, so that client starts with AAAA and may reach the
    // A look-up from on_aaaa.
    if (client_.is_v4())
        resolver_->resolve_a(domain(), [this](const boost::system::error_code& ec,
                                              const std::vector<ip::address_v4>& a) { on_a(ec, a); });
    else
        resolver_->resolve_aaaa(domain(), [this](const boost::system::error_code& ec,
                                                 const std::vector<ip::address_v6>& a) { on_aaaa(ec, a); });
}

void a_t::on_a(const boost::system::error_code& ec, const std::vector<ip::address_v4>& answer)
{
    if (dns_error(ec)) {
        report(temperror);
        return;
    }
    // This handler also serves mapped clients coming from on_aaaa, so the embedded IPv4 address is
    // compared, under the IPv4 prefix length.
    const auto v4 = client_v4(client_);
    if (v4)
        for (const auto& a : answer)
            if (v4_in(*v4, a, prefix4_)) {
                report(match);
                return;
            }
    report(no_match);
}

void a_t::on_aaaa(const boost::system::error_code& ec, const std::vector<ip::address_v6>& answer)
{
    if (dns_error(ec)) {
        report(temperror);
        return;
    }
    // to_v6 cannot throw here, since evaluate sends IPv4 clients to the A look-up.
    for (const auto& a : answer)
        if (v6_in(client_.to_v6(), a, prefix6_)) {
            report(match);
            return;
        }
    // A mapped client that matched no AAAA record gets a second try with the A records of the same
    // name. The return leaves the report to on_a; falling through would report twice.
    if (is_mapped(client_)) {
        resolver_->resolve_a(domain(), [this](const boost::system::error_code& ec,
                                              const std::vector<ip::address_v4>& a) { on_a(ec, a); });
        return;
    }
    report(no_match);
}

mx_t::mx_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier, std::vector<part_t> parts,
           macro_string_t::delegate_t* ms_delegate, const ip::address& client, std::uint16_t prefix4,
           std::uint16_t prefix6)
    : directive_t(delegate, resolver, qualifier),
      domain_spec_t(std::move(parts), ms_delegate),
      client_(client),
      prefix4_(prefix4),
      prefix6_(prefix6)
{}

void mx_t::evaluate()
{
    if (!is_queryable_name(domain())) {
        report(no_match);
        return;
    }
    resolver_->resolve_mx(domain(), [this](const boost::system::error_code& ec, const std::vector<std::string>& names) {
        on_mx(ec, names);
    });
}

void mx_t::on_mx(const boost::system::error_code& ec, const std::vector<std::string>& answer)
{
    if (dns_error(ec)) {
        report(temperror);
        return;
    }
    // Stored in reverse so that the first name of the answer is at the back, where it is cheap to
    // remove: an answer of x, y, z is tried as x, y, z.
    names_.emplace(answer.rbegin(), answer.rend());
    next_name();
}

// Starts the look-up for the name at the back, or reports when the list or the allowance is used
// up. The name stays in the list until its addresses have been compared. Needs names_ set by
// on_mx.
void mx_t::next_name()
{
    // Must precede the allowance test: a list of exactly max_mx_names names without a match ends
    // as no match, and only one more name makes it permerror.
    if (names_->empty()) {
        report(no_match);
        return;
    }
    if (remaining_ == 0) {
        report(permerror);
        return;
    }
    --remaining_;
    const std::string& name = names_->back();
    if (client_.is_v4())
        resolver_->resolve_a(
            name, [this](const boost::system::error_code& ec, const std::vector<ip::address_v4>& a) { on_a(ec, a); });
    else
        resolver_->resolve_aaaa(name, [this](const boost::system::error_code& ec,
                                             const std::vector<ip::address_v6>& a) { on_aaaa(ec, a); });
}

// A temporary failure for one host ends the whole mechanism, even with names left to try; NXDOMAIN
// for a host only moves on to the next.
void mx_t::on_a(const boost::system::error_code& ec, const std::vector<ip::address_v4>& answer)
{
    if (dns_error(ec)) {
        report(temperror);
        return;
    }
    const auto v4 = client_v4(client_);
    if (v4)
        for (const auto& a : answer)
            if (v4_in(*v4, a, prefix4_)) {
                report(match);
                return;
            }
    // This name is finished, for IPv4 and mapped clients alike, so it is dropped before the next
    // one starts.
    names_->pop_back();
    next_name();
}

void mx_t::on_aaaa(const boost::system::error_code& ec, const std::vector<ip::address_v6>& answer)
{
    if (dns_error(ec)) {
        report(temperror);
        return;
    }
    for (const auto& a : answer)
        if (v6_in(client_.to_v6(), a, prefix6_)) {
            report(match);
            return;
        }
    // The name is still at the back because nothing has popped it; on_a does so afterwards. The
    // pair of look-ups thus takes one name from the list and one from remaining_.
    if (is_mapped(client_)) {
        resolver_->resolve_a(names_->back(), [this](const boost::system::error_code& ec,
                                                    const std::vector<ip::address_v4>& a) { on_a(ec, a); });
        return;
    }
    names_->pop_back();
    next_name();
}

ptr_t::ptr_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier, std::vector<part_t> parts,
             macro_string_t::delegate_t* ms_delegate, const ip::address& client)
    : directive_t(delegate, resolver, qualifier), domain_spec_t(std::move(parts), ms_delegate), client_(client)
{}

// Starts from the client's address, not from domain(), which is only compared with the names found
// later.
void ptr_t::evaluate()
{
    resolver_->resolve_ptr(reverse_name(client_), [this](const boost::system::error_code& ec,
                                                         const std::vector<std::string>& names) { on_ptr(ec, names); });
}

void ptr_t::on_ptr(const boost::system::error_code& ec, const std::vector<std::string>& answer)
{
    // Any failure here is no match, unlike in a_t and mx_t, where errors other than NXDOMAIN give
    // temperror.
    if (ec || answer.empty()) {
        report(no_match);
        return;
    }
    // Names past the limit are ignored rather than reported as permerror, which is how mx_t treats
    // an excess.
    const std::size_t n = std::min(answer.size(), max_ptr_names);
    // Counts down so that the first answer is pushed last: with n = 3 the indexes run 2, 1, 0, and
    // name 0 is at the back. Testing before decrementing keeps the unsigned index from wrapping.
    for (std::size_t i = n; i-- > 0;) {
        std::string name = answer[i];
        // The root dot goes, here and from the target in on_address, so that both sides of the
        // comparison are written alike.
        if (!name.empty() && name.back() == '.')
            name.pop_back();
        names_.push_back(std::move(name));
    }
    next_name();
}

// Needs at least one name in names_; on_ptr and on_address both make sure of it before calling.
void ptr_t::next_name()
{
    const std::string& name = names_.back();
    if (client_.is_v4())
        resolver_->resolve_a(name, [this](const boost::system::error_code& ec, const std::vector<ip::address_v4>& a) {
            on_address(ec, a);
        });
    else
        resolver_->resolve_aaaa(name, [this](const boost::system::error_code& ec,
                                             const std::vector<ip::address_v6>& a) { on_address(ec, a); });
}

// One body for A and AAAA answers: each record is widened to ip::address and compared with the
// whole client address, without a prefix length.
template <typename Address>
void ptr_t::on_address(const boost::system::error_code& ec, const std::vector<Address>& answer)
{
    // Moved out before the pop, because the name is still needed for the comparison with the
    // target.
    std::string name = std::move(names_.back());
    names_.pop_back();
    // A failed look-up only skips this name; the remaining ones are still tried.
    if (!ec) {
        bool validated = false;
        for (const auto& a : answer)
            if (ip::address(a) == client_)
                validated = true;
        std::string target = domain();
        if (!target.empty() && target.back() == '.')
            target.pop_back();
        // Both conditions are needed: the name must resolve back to the client and must be the
        // target or lie below it. With target example.org, a validated mail.example.org matches,
        // while a validated host of another domain does not.
        if (validated && (iequals(name, target) || is_subdomain(name, target))) {
            report(match);
            return;
        }
    }
    if (names_.empty()) {
        report(no_match);
        return;
    }
    next_name();
}

redirect_t::redirect_t(std::vector<part_t> parts, macro_string_t::delegate_t* ms_delegate)
    : domain_spec_t(std::move(parts), ms_delegate)
{}

explain_t::explain_t(std::vector<part_t> parts, macro_string_t::delegate_t* ms_delegate, delegate_t& exp_delegate,
                     dns_resolver_t& resolver, std::string domain, const ip::address& client)
    : domain_spec_t(std::move(parts), ms_delegate),
      exp_delegate_(&exp_delegate),
      resolver_(&resolver),
      domain_(std::move(domain)),
      client_(client)
{}

// Moves each base and member by hand, because an explanation string already parsed refers to its
// delegate by address. expander_ is left null until fetch sets it. A look-up in progress captures
// the old object, so move only before fetch.
explain_t::explain_t(explain_t&& other) noexcept
    : term_t(),
      domain_spec_t(std::move(other)),
      macro_string_t::delegate_t(),
      exp_delegate_(other.exp_delegate_),
      resolver_(other.resolver_),
      domain_(std::move(other.domain_)),
      client_(other.client_),
      text_string_(std::move(other.text_string_))
{
    // Without this the string would report its expansion to the moved-from object.
    if (text_string_)
        text_string_->set_delegate(this);
}

void explain_t::fetch(macro_string_t::expander_t& expander)
{
    // Kept because on_txt, which needs it, runs as the look-up's callback; the expander must live
    // until then.
    expander_ = &expander;
    resolver_->resolve_txt(domain(), [this](const boost::system::error_code& ec,
                                            const std::vector<std::string>& answer) { on_txt(ec, answer); });
}

void explain_t::on_txt(const boost::system::error_code& ec, const std::vector<std::string>& answer)
{
    // Exactly one TXT record is usable: none, or two or more, gives an empty explanation, as a
    // failed look-up does.
    if (ec || answer.size() != 1) {
        exp_delegate_->on_explanation({});
        return;
    }
    try {
        // Passes this as the delegate, so the end of the expansion arrives in on_expanded. domain_
        // is the domain given at construction, not the looked-up name that domain() returns.
        text_string_ =
            std::make_unique<macro_string_t>(parse_explanation(this, *resolver_, domain_, client_, answer[0]));
    } catch (const explain_str_syntax_error_t&) {
        // A malformed explanation costs only the text: the syntax error stops here and does not
        // reach the resolver's caller.
        exp_delegate_->on_explanation({});
        return;
    }
    // text_string_ must be set before this call, as on_expanded reads it.
    text_string_->wait_for_expansion(*expander_);
}

void explain_t::on_expanded()
{
    exp_delegate_->on_explanation(text_string_->text());
}

// Returns the base type, so a caller can build the term without naming a_t.
std::unique_ptr<term_t> make_a(directive_t::delegate_t& d, dns_resolver_t& r, char q,
                               std::vector<macro_string_t::part_t> parts, macro_string_t::delegate_t* md,
                               const ip::address& client, std::uint16_t p4, std::uint16_t p6)
{
    return std::make_unique<a_t>(d, r, q, std::move(parts), md, client, p4, p6);
}

std::unique_ptr<term_t> make_mx(directive_t::delegate_t& d, dns_resolver_t& r, char q,
                                std::vector<macro_string_t::part_t> parts, macro_string_t::delegate_t* md,
                                const ip::address& client, std::uint16_t p4, std::uint16_t p6)
{
    return std::make_unique<mx_t>(d, r, q, std::move(parts), md, client, p4, p6);
}

}  // namespace ks::spf
