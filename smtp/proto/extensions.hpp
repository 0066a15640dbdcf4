// The service extensions of an EHLO reply that the outbound client acts on:
// PIPELINING, STARTTLS, XFORWARD with its attributes, AUTH with its
// mechanisms. Every other keyword is ignored.
#pragma once

#include <boost/utility/string_view.hpp>
#include <boost/variant/get.hpp>
#include <boost/variant/variant.hpp>

#include <bitset>
#include <list>
#include <string>
#include <vector>

namespace ks::smtp::proto::ext {

class basic_ext_t {
public:
    explicit basic_ext_t(boost::string_view keyword) : keyword(keyword) {}
    virtual ~basic_ext_t() = default;
    // The EHLO line rebuilt: the keyword, then " " and each parameter held.
    virtual std::list<boost::string_view> line_pieces() const = 0;

    boost::string_view keyword;
};

class simple_ext_t : public basic_ext_t {
public:
    using basic_ext_t::basic_ext_t;
    std::list<boost::string_view> line_pieces() const override { return {keyword}; }
};

class pipelining_t : public simple_ext_t {
public:
    pipelining_t() : simple_ext_t("PIPELINING") {}
};

class starttls_t : public simple_ext_t {
public:
    starttls_t() : simple_ext_t("STARTTLS") {}
};

class xforward_t : public basic_ext_t {
public:
    enum attr_t { NAME = 0, ADDR = 1, PORT = 2, PROTO = 3, HELO = 4, IDENT = 5, SOURCE = 6 };
    static constexpr std::size_t attr_count = 7;
    static const boost::string_view attr_keywords[attr_count];

    xforward_t() : basic_ext_t("XFORWARD") {}
    // From an EHLO line that begins with XFORWARD; else std::runtime_error
    // "wrong extension". Unknown attributes are ignored.
    explicit xforward_t(boost::string_view line);
    std::list<boost::string_view> line_pieces() const override;

    std::bitset<attr_count> attrs;
};

class auth_t : public basic_ext_t {
public:
    enum sasl_t { GSSAPI = 0, DIGEST_MD5 = 1, PLAIN = 2 };
    static constexpr std::size_t sasl_count = 3;
    static const boost::string_view sasl_keywords[sasl_count];

    auth_t() : basic_ext_t("AUTH") {}
    // From an EHLO line that begins with AUTH; else "wrong extension".
    // Unknown mechanisms are ignored.
    explicit auth_t(boost::string_view line);
    std::list<boost::string_view> line_pieces() const override;

    std::bitset<sasl_count> mechanisms;
};

using extension_t = boost::variant<auth_t, pipelining_t, starttls_t, xforward_t>;

// One element per recognised line, in order; the first (greeting) line is
// looked at too. Keywords compare without regard to ASCII case.
std::vector<extension_t> parse_extensions(const std::vector<std::string>& lines);
// Whether the EHLO lines offer SIZE (RFC 1870), with or without a maximum.
bool offers_size(const std::vector<std::string>& lines);

}  // namespace ks::smtp::proto::ext
