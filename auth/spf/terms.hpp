// The terms of a parsed SPF record: directives (a qualifier and a mechanism)
// and the redirect and exp modifiers. A directive reports one of four results
// to its delegate, the evaluation task, which turns it into a status.
#pragma once

#include "auth/spf/dns_resolver.hpp"
#include "auth/spf/limits.hpp"
#include "auth/spf/macro_string.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks::spf {

// Common base that lets one owning pointer hold any term; the virtual destructor makes deletion
// through it run the derived one.
class term_t {
public:
    virtual ~term_t() = default;
};

class directive_t : public term_t {
public:
    // Numbered apart from status_t, which has enumerators of the same names: temperror is 2 here
    // and 5 there. Inside a directive the unqualified name means this one, so convert by name and
    // never by cast.
    enum result_t : int { match = 0, no_match = 1, temperror = 2, permerror = 3 };

    // The protected, non-virtual destructor stops anyone from deleting the receiver through this
    // interface; directives do not own it.
    class delegate_t {
    public:
        // The qualifier comes by value, so the receiver can still use it after destroying the
        // directive.
        virtual void on_directive_result(char qualifier, result_t result) = 0;

    protected:
        ~delegate_t() = default;
    };

    directive_t(delegate_t& delegate, dns_resolver_t& resolver, char qualifier)
        : delegate_(&delegate), resolver_(&resolver), qualifier_(qualifier)
    {}
    // Reports exactly once; the report is the last thing it does, since the
    // delegate may destroy the directive inside it.
    virtual void evaluate() = 0;
    char qualifier() const { return qualifier_; }

protected:
    // Callers return straight after this, since the object may be gone by then.
    void report(result_t result) { delegate_->on_directive_result(qualifier_, result); }

    // Neither pointer is owned: delegate and resolver must both outlive the directive and its
    // pending look-ups.
    delegate_t* delegate_;
    dns_resolver_t* resolver_;
    char qualifier_;
};

// Matches every client, so directives after it could never be reached.
class all_t final : public directive_t {
public:
    using directive_t::directive_t;
    void evaluate() override;
};

// Compares the client with a literal network and needs no DNS. The constructor throws
// std::out_of_range for a prefix length above 32.
class ip4_t final : public directive_t {
public:
    ip4_t(delegate_t& delegate, dns_resolver_t& resolver, char qualifier, const boost::asio::ip::address& client,
          boost::asio::ip::address_v4 network, std::uint16_t prefix);
    void evaluate() override;
    const boost::asio::ip::address_v4& network() const { return network_; }
    std::uint16_t prefix() const { return prefix_; }

private:
    boost::asio::ip::address client_;
    boost::asio::ip::address_v4 network_;
    std::uint16_t prefix_;
};

// The IPv6 counterpart of ip4_t, with a limit of 128. An IPv4 client never matches.
class ip6_t final : public directive_t {
public:
    ip6_t(delegate_t& delegate, dns_resolver_t& resolver, char qualifier, const boost::asio::ip::address& client,
          boost::asio::ip::address_v6 network, std::uint16_t prefix);
    void evaluate() override;
    const boost::asio::ip::address_v6& network() const { return network_; }
    std::uint16_t prefix() const { return prefix_; }

private:
    boost::asio::ip::address client_;
    boost::asio::ip::address_v6 network_;
    std::uint16_t prefix_;
};

// Takes no client address: the client can influence the result only through the name that is
// looked up.
class exists_t final : public directive_t, public domain_spec_t {
public:
    exists_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier, std::vector<part_t> parts,
             macro_string_t::delegate_t* ms_delegate);
    void evaluate() override;

private:
    void on_a(const boost::system::error_code& ec, const std::vector<boost::asio::ip::address_v4>& answer);
};

// Evaluating an included domain means running another check, which this term leaves to the
// checker.
class include_t final : public directive_t, public domain_spec_t {
public:
    class domain_checker_t {
    public:
        // Evaluates the include at the front of the task's directives.
        virtual void check_domain() = 0;

    protected:
        ~domain_checker_t() = default;
    };

    include_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier, std::vector<part_t> parts,
              macro_string_t::delegate_t* ms_delegate, domain_checker_t& checker);
    void evaluate() override;

private:
    // Not owned; must live at least as long as the term.
    domain_checker_t* checker_;
};

// Matches when the client shares a prefix with an address of the domain. Holds two prefix lengths
// because the record does not tell which family the client will have.
class a_t final : public directive_t, public domain_spec_t {
public:
    a_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier, std::vector<part_t> parts,
        macro_string_t::delegate_t* ms_delegate, const boost::asio::ip::address& client, std::uint16_t prefix4,
        std::uint16_t prefix6);
    void evaluate() override;
    std::uint16_t prefix4() const { return prefix4_; }
    std::uint16_t prefix6() const { return prefix6_; }

private:
    void on_a(const boost::system::error_code& ec, const std::vector<boost::asio::ip::address_v4>& answer);
    void on_aaaa(const boost::system::error_code& ec, const std::vector<boost::asio::ip::address_v6>& answer);

    boost::asio::ip::address client_;
    std::uint16_t prefix4_;
    std::uint16_t prefix6_;
};

// Like a_t, but for the addresses of the domain's mail hosts, looked up one after another until
// one matches. The state is used up on the way, so an object is good for one evaluation.
class mx_t final : public directive_t, public domain_spec_t {
public:
    mx_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier, std::vector<part_t> parts,
         macro_string_t::delegate_t* ms_delegate, const boost::asio::ip::address& client, std::uint16_t prefix4,
         std::uint16_t prefix6);
    void evaluate() override;
    std::uint16_t prefix4() const { return prefix4_; }
    std::uint16_t prefix6() const { return prefix6_; }

private:
    void on_mx(const boost::system::error_code& ec, const std::vector<std::string>& answer);
    // Ends the evaluation or starts exactly one look-up, so no two are ever in flight together.
    void next_name();
    void on_a(const boost::system::error_code& ec, const std::vector<boost::asio::ip::address_v4>& answer);
    void on_aaaa(const boost::system::error_code& ec, const std::vector<boost::asio::ip::address_v6>& answer);

    // Host names that may still be tried. Counts names, not queries: a mapped client can cost an
    // AAAA and an A query for one name.
    std::uint32_t remaining_ = max_mx_names;
    boost::asio::ip::address client_;
    std::uint16_t prefix4_;
    std::uint16_t prefix6_;
    // Empty until the MX answer arrives; afterwards the name in progress is at the back.
    std::optional<std::vector<std::string>> names_;
};

// Looks up the names of the client's address, then checks that a name leads back to that address
// and belongs to the domain. Failed look-ups count as no match, so it never reports temperror.
class ptr_t final : public directive_t, public domain_spec_t {
public:
    ptr_t(directive_t::delegate_t& delegate, dns_resolver_t& resolver, char qualifier, std::vector<part_t> parts,
          macro_string_t::delegate_t* ms_delegate, const boost::asio::ip::address& client);
    void evaluate() override;

private:
    void on_ptr(const boost::system::error_code& ec, const std::vector<std::string>& answer);
    void next_name();
    // Defined in the source file, which is enough because only ptr_t's own members call it.
    template <typename Address>
    void on_address(const boost::system::error_code& ec, const std::vector<Address>& answer);

    boost::asio::ip::address client_;
    std::vector<std::string> names_;  // next name at the back
};

// Not a directive: it has no result to report and carries only the domain spec of the record to
// continue with.
class redirect_t final : public term_t, public domain_spec_t {
public:
    redirect_t(std::vector<part_t> parts, macro_string_t::delegate_t* ms_delegate);
};

// Plays two parts: its domain spec names the TXT record to fetch, and as a macro string delegate
// it is told when the fetched text has been expanded.
class explain_t final : public term_t, public domain_spec_t, public macro_string_t::delegate_t {
public:
    // Hides the inherited macro_string_t::delegate_t inside this class, which is why that one is
    // always written in full.
    class delegate_t {
    public:
        // Receives an empty text when no usable explanation was found, so one call follows in that
        // case too.
        virtual void on_explanation(std::string text) = 0;

    protected:
        ~delegate_t() = default;
    };

    explain_t(std::vector<part_t> parts, macro_string_t::delegate_t* ms_delegate, delegate_t& exp_delegate,
              dns_resolver_t& resolver, std::string domain, const boost::asio::ip::address& client);
    // Lets the parsed term be moved into the record; the definition points a parsed string at its
    // new owner.
    explain_t(explain_t&& other) noexcept;
    explain_t& operator=(explain_t&&) = delete;
    // Looks up the TXT record of the expanded domain spec and reports the
    // expanded explanation text, or an empty one when there is none usable.
    void fetch(macro_string_t::expander_t& expander);
    void on_expanded() override;

private:
    void on_txt(const boost::system::error_code& ec, const std::vector<std::string>& answer);

    delegate_t* exp_delegate_;
    dns_resolver_t* resolver_;
    // The domain handed to the parser of the fetched text, separate from the domain spec that says
    // where to fetch it.
    std::string domain_;
    boost::asio::ip::address client_;
    // Null until a TXT answer has been parsed. Owned here because the expansion may end after
    // on_txt has returned.
    std::unique_ptr<macro_string_t> text_string_;
    // Not owned; set by fetch and used by on_txt.
    macro_string_t::expander_t* expander_ = nullptr;
};

// p4 and p6 are the prefix lengths for IPv4 and IPv6 clients; the delegates and the resolver are
// referred to, not owned.
std::unique_ptr<term_t> make_a(directive_t::delegate_t& d, dns_resolver_t& r, char q,
                               std::vector<macro_string_t::part_t> parts, macro_string_t::delegate_t* md,
                               const boost::asio::ip::address& client, std::uint16_t p4, std::uint16_t p6);
std::unique_ptr<term_t> make_mx(directive_t::delegate_t& d, dns_resolver_t& r, char q,
                                std::vector<macro_string_t::part_t> parts, macro_string_t::delegate_t* md,
                                const boost::asio::ip::address& client, std::uint16_t p4, std::uint16_t p6);

}  // namespace ks::spf
