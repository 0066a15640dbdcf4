// SPF macro strings: the parsed form of a domain spec or an explanation text,
// a list of literal, macro and p-macro parts that expands into one text. Only
// the p macro needs DNS, so expansion is asynchronous only when one is present.
#pragma once

#include "auth/spf/dns_resolver.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ks::spf {

// A letter allowed only in explanation texts (c, r, t) used in a domain spec.
class exp_only_macro_error_t : public std::runtime_error {
public:
    explicit exp_only_macro_error_t(char letter);
};

using delimiter_set_t = std::set<char>;
delimiter_set_t delimiter_set(const std::string& chars);
void delimiter_set(delimiter_set_t& set, char c);

class macro_string_t {
public:
    struct macro_t {
        macro_t() = default;
        macro_t(char letter, bool reverse, std::optional<unsigned> digits, delimiter_set_t delimiters)
            : letter(letter), reverse(reverse), digits(digits), delimiters(std::move(delimiters))
        {}
        char letter = 'd';
        bool reverse = false;
        std::optional<unsigned> digits;
        // Empty: the value is not split at all.
        delimiter_set_t delimiters;
    };

    // %{p}: the validated name of the client address (RFC 7208 section 7.3).
    struct p_macro_t : macro_t {
        p_macro_t(dns_resolver_t& resolver, std::string domain, boost::asio::ip::address ip, char letter, bool reverse,
                  std::optional<unsigned> digits, delimiter_set_t delimiters);
        dns_resolver_t* resolver;
        std::string domain;
        boost::asio::ip::address ip;
        std::function<void(std::string)> callback;
        std::vector<std::string> names;  // a stack: the next name at the back
        std::vector<std::string> validated;

        void start(std::function<void(std::string)> done);

    private:
        void on_ptr(const boost::system::error_code& ec, const std::vector<std::string>& answer);
        void next_name();
        template <typename Address>
        void on_address(const boost::system::error_code& ec, const std::vector<Address>& answer);
        void choose();
    };

    using part_t = std::variant<std::string, macro_t, p_macro_t>;

    class expander_t {
    public:
        // The raw value of a letter other than p, as written (either case).
        virtual std::string expand(char letter) = 0;

    protected:
        ~expander_t() = default;
    };

    class delegate_t {
    public:
        virtual void on_expanded() = 0;

    protected:
        ~delegate_t() = default;
    };

    macro_string_t(std::vector<part_t> parts, delegate_t* delegate);
    macro_string_t(const macro_string_t&) = default;
    macro_string_t& operator=(const macro_string_t&) = default;
    macro_string_t(macro_string_t&&) = default;
    macro_string_t& operator=(macro_string_t&&) = default;
    virtual ~macro_string_t();
    virtual bool is_domain_spec() const { return false; }

    // Expands in place; on_expanded of the delegate runs once the text is
    // ready, inside this call unless a p macro is pending. The delegate call
    // is the last thing either path does, so the delegate may destroy this.
    void wait_for_expansion(expander_t& expander);
    const std::string& text() const { return *text_; }
    bool expanded() const { return text_.has_value(); }
    std::size_t p_macro_count() const;
    const std::vector<part_t>& parts() const { return parts_; }
    void set_delegate(delegate_t* delegate) { delegate_ = delegate; }

protected:
    std::optional<std::string> text_;
    std::vector<part_t> parts_;
    delegate_t* delegate_;
    unsigned pending_;

private:
    void compose();
};

class domain_spec_t : public macro_string_t {
public:
    using macro_string_t::macro_string_t;
    bool is_domain_spec() const override { return true; }
    // The text as a domain name, shortened to 253 octets at a label boundary
    // (RFC 7208 section 4.8).
    std::string domain() const;
};

// The transformers of a macro applied to its raw value, then URL escaping for
// an upper-case letter.
std::string transform_macro(const macro_string_t::macro_t& macro, const std::string& value);
std::string url_escape(const std::string& value);

// Appends text to the list, merging it with a literal part at the end.
void append_literal(std::vector<macro_string_t::part_t>& parts, const std::string& text);

}  // namespace ks::spf
