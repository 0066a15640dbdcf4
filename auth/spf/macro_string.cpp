/*
 * Expands macro strings into text. wait_for_expansion replaces macro parts by strings in place,
 * passing raw values from the expander through transform_macro, while a p macro runs its own chain
 * of look-ups: PTR names first, then the addresses of one name at a time. pending_ counts the
 * parts not yet replaced; the step that brings it to zero joins the parts and tells the delegate.
 * Look-up callbacks hold pointers into the macro string, so it must stay in place until then.
 */
#include "auth/spf/macro_string.hpp"

#include "auth/spf/helpers.hpp"
#include "auth/spf/limits.hpp"

#include <algorithm>

namespace ks::spf {
namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}

}  // namespace

exp_only_macro_error_t::exp_only_macro_error_t(char letter)
    : std::runtime_error(std::string("Macro letter '") + letter + "' is allowed only on \"exp\" text")
{}

delimiter_set_t delimiter_set(const std::string& chars)
{
    return delimiter_set_t(chars.begin(), chars.end());
}

void delimiter_set(delimiter_set_t& set, char c)
{
    set.insert(c);
}

std::string url_escape(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::string transform_macro(const macro_string_t::macro_t& macro, const std::string& value)
{
    // Starts with one empty part, so an empty value or one without delimiters still yields a part;
    // neighbouring delimiters yield empty parts, which are kept.
    std::vector<std::string> parts(1);
    for (char c : value) {
        if (macro.delimiters.count(c))
            parts.emplace_back();
        else
            parts.back() += c;
    }
    // Reversal comes before the cut, so digits count from the right of the reversed list:
    // "mail.example.com" with 2 and reverse becomes com, example, mail, then first = 3 - 2 = 1 and
    // the result is "example.mail".
    if (macro.reverse)
        std::reverse(parts.begin(), parts.end());
    std::size_t first = 0;
    if (macro.digits && *macro.digits < parts.size())
        first = parts.size() - *macro.digits;
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) {
        // Parts are joined by dots whatever delimiters split them: "a-b" split at "-" becomes
        // "a.b".
        if (i > first)
            out += '.';
        out += parts[i];
    }
    return is_upper(macro.letter) ? url_escape(out) : out;
}

void append_literal(std::vector<macro_string_t::part_t>& parts, const std::string& text)
{
    if (text.empty())
        return;
    if (!parts.empty())
        if (auto* s = std::get_if<std::string>(&parts.back())) {
            *s += text;
            return;
        }
    parts.emplace_back(text);
}

macro_string_t::p_macro_t::p_macro_t(dns_resolver_t& resolver, std::string domain_, boost::asio::ip::address ip,
                                     char letter, bool reverse, std::optional<unsigned> digits,
                                     delimiter_set_t delimiters)
    : macro_t(letter, reverse, digits, std::move(delimiters)), resolver(&resolver), domain(std::move(domain_)), ip(ip)
{
    // PTR answers lose their final dot in on_ptr, so the domain must lose its own for the two to
    // compare equal.
    if (!domain.empty() && domain.back() == '.')
        domain.pop_back();
}

void macro_string_t::p_macro_t::start(std::function<void(std::string)> done)
{
    callback = std::move(done);
    names.clear();
    validated.clear();
    resolver->resolve_ptr(reverse_name(ip), [this](const boost::system::error_code& ec,
                                                   const std::vector<std::string>& answer) { on_ptr(ec, answer); });
}

void macro_string_t::p_macro_t::on_ptr(const boost::system::error_code& ec, const std::vector<std::string>& answer)
{
    // A failed PTR query leaves names empty, so next_name goes straight to choose, which picks
    // "unknown".
    if (!ec) {
        const std::size_t n = std::min(answer.size(), max_p_names);
        // A stack: the first name of the answer at the back.
        for (std::size_t i = n; i-- > 0;) {
            std::string name = answer[i];
            if (!name.empty() && name.back() == '.')
                name.pop_back();
            names.push_back(std::move(name));
        }
    }
    next_name();
}

void macro_string_t::p_macro_t::next_name()
{
    if (names.empty()) {
        choose();
        return;
    }
    const std::string name = names.back();
    if (ip.is_v6())
        resolver->resolve_aaaa(name, [this](const boost::system::error_code& ec,
                                            const std::vector<boost::asio::ip::address_v6>& a) { on_address(ec, a); });
    else
        resolver->resolve_a(name, [this](const boost::system::error_code& ec,
                                         const std::vector<boost::asio::ip::address_v4>& a) { on_address(ec, a); });
}

template <typename Address>
void macro_string_t::p_macro_t::on_address(const boost::system::error_code& ec, const std::vector<Address>& answer)
{
    std::string name = std::move(names.back());
    names.pop_back();
    bool hit = false;
    if (!ec) {
        for (const auto& a : answer)
            if (boost::asio::ip::address(a) == ip)
                hit = true;
    }
    if (hit) {
        validated.push_back(name);
        // No other name can beat the domain itself, so the remaining names are dropped without
        // being queried.
        if (iequals(name, domain)) {
            names.clear();
            validated.assign(1, domain);
            choose();
            return;
        }
    }
    next_name();
}

void macro_string_t::p_macro_t::choose()
{
    // Order of preference: the domain itself, then the first validated name below it, then the
    // first validated name, then "unknown".
    std::string chosen = "unknown";
    if (!validated.empty()) {
        chosen = validated.front();
        if (!(validated.size() == 1 && iequals(chosen, domain)))
            for (const auto& v : validated)
                if (is_subdomain(v, domain)) {
                    chosen = v;
                    break;
                }
    }
    // Completing replaces this part: nothing of it is touched afterwards.
    auto done = std::move(callback);
    // The argument is built before done runs, while this part still exists.
    done(transform_macro(*this, chosen));
}

macro_string_t::macro_string_t(std::vector<part_t> parts, delegate_t* delegate)
    : parts_(std::move(parts)), delegate_(delegate), pending_(0)
{
    for (const auto& p : parts_)
        if (!std::holds_alternative<std::string>(p))
            ++pending_;
}

macro_string_t::~macro_string_t() = default;

std::size_t macro_string_t::p_macro_count() const
{
    return static_cast<std::size_t>(std::count_if(
        parts_.begin(), parts_.end(), [](const part_t& p) { return std::holds_alternative<p_macro_t>(p); }));
}

void macro_string_t::wait_for_expansion(expander_t& expander)
{
    if (pending_ == 0) {
        compose();
        return;
    }
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (auto* m = std::get_if<macro_t>(&parts_[i])) {
            const char folded = lower(m->letter);
            // The record parser accepts c, r and t in a domain spec; they are refused here, at
            // expansion, in either case.
            if (is_domain_spec() && (folded == 'c' || folded == 'r' || folded == 't'))
                throw exp_only_macro_error_t(m->letter);
            // The text is kept in a local first, because storing it in parts_[i] destroys the
            // macro that m points to.
            std::string value = transform_macro(*m, expander.expand(m->letter));
            parts_[i] = std::move(value);
            --pending_;
        } else if (auto* p = std::get_if<p_macro_t>(&parts_[i])) {
            // Look-ups always complete later, from the event loop.
            p->start([this, i](std::string value) {
                // This assignment destroys the p macro that is calling; the closure survives it
                // because choose has moved it into a local variable.
                parts_[i] = std::move(value);
                if (--pending_ == 0)
                    compose();
            });
        }
    }
    // With p macros pending_ is still above zero here, and the last of their callbacks composes
    // instead.
    if (pending_ == 0)
        compose();
}

void macro_string_t::compose()
{
    std::string out;
    for (const auto& p : parts_)
        if (auto* s = std::get_if<std::string>(&p))
            out += *s;
    text_ = std::move(out);
    delegate_->on_expanded();
}

std::string domain_spec_t::domain() const
{
    const std::string& t = *text_;
    if (t.size() <= 253)
        return t;
    // The first dot at or after size - 254 leaves at most 253 octets behind it: with 300 octets
    // the search starts at 46, and a dot at 50 leaves 300 - 51 = 249. Without a usable dot the
    // whole text is returned, still longer than 253.
    const std::size_t dot = t.find('.', t.size() - 254);
    if (dot != std::string::npos && dot + 1 < t.size())
        return t.substr(dot + 1);
    return t;
}

}  // namespace ks::spf
