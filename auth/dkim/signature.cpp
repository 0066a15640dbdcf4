/*
 * Parses DKIM-Signature fields and computes the header and body digests that verify() compares
 * with. A signature is parsed, perhaps skipped, then hashed; an error on the way, other than a
 * failed allocation, is stored in preset_ as its final result, and the later stages pass it by.
 * find_signatures runs the whole path in order: index, parse, cap, announce the body digests,
 * hash. Signatures keep copies and offsets instead of views, so they can be hashed later against
 * another index of the same bytes.
 */
#include "auth/dkim/signature.hpp"

#include "auth/dkim/base64.hpp"
#include "auth/dkim/body_digests.hpp"
#include "auth/dkim/hasher.hpp"
#include "auth/dkim/limits.hpp"
#include "auth/dkim/tag_list.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace ks::dkim {
namespace {

// Marks a field whose tag list cannot be read at all, so that the constructor can report it as
// neutral, where other parse errors are permanent.
struct tag_list_error_t : std::runtime_error {
    using std::runtime_error::runtime_error;
};

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iends_with(const std::string& s, const std::string& tail)
{
    // Without this test the index below would wrap round for a tail longer than s.
    if (tail.size() > s.size())
        return false;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (lower(s[s.size() - tail.size() + i]) != lower(tail[i]))
            return false;
    return true;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// The reference points into tags and lives no longer than it. A tag that is present but empty
// passes.
const std::string& required(const tag_list_t& tags, const char* name)
{
    auto it = tags.find(name);
    if (it == tags.end())
        throw std::runtime_error(std::string("Signature missing required tag: ") + name);
    return it->second;
}

// Reads a whole string of decimal digits, or nothing when it is empty, has another character or
// exceeds max. The bound is tested after each digit, so v is at most max before the next
// multiplication; with the limits used here, ten times that plus 9 still fits in 64 bits. With max
// 4294967295, the text 4294967296 is refused at its last digit.
std::optional<std::uint64_t> digits(std::string_view s, std::uint64_t max)
{
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max)
            return std::nullopt;
    }
    return v;
}

std::uint32_t parse_length(const std::string& text)
{
    std::string_view s(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // The bound is the largest 32-bit value, so the cast below loses nothing.
    auto v = digits(s, 4294967295ULL);
    if (!v)
        throw std::runtime_error("Invalid body length count: " + text);
    const auto u = static_cast<std::uint32_t>(*v);
    return negative ? static_cast<std::uint32_t>(0u - u) : u;
}

// RFC 6376 section 3.5: t= and x= are seconds since the epoch, past 2038
// and up to 12 digits; max_signature_time leaves room for the clock skew.
std::optional<std::int64_t> parse_time(const std::string& text)
{
    std::string_view s(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto v = digits(s, max_signature_time);
    if (!v)
        return std::nullopt;
    const auto value = static_cast<std::int64_t>(*v);
    return negative ? -value : value;
}

bool is_fws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// The names stand in the order of the enumerators' values, which index the table; a value outside
// it gives "undefined".
const char* status_name(status_t status) noexcept
{
    static const char* const names[] = {"pass", "fail", "neutral", "temperror", "permerror"};
    const int i = static_cast<int>(status);
    return i >= 0 && i < 5 ? names[i] : "undefined";
}

signature_t::signature_t(const header_index_t& index, const header_index_t::field_t& field)
    : signature_t(index, field, defer_hash_t{})
{
    hash(index);
}

signature_t::signature_t(const header_index_t& index, const header_index_t::field_t& field, defer_hash_t)
{
    // The order of the handlers matters: both tag_list_error_t and std::bad_alloc derive from
    // std::exception, so the last one would take them if it came first. Running out of memory says
    // nothing about the signature and is therefore passed on.
    try {
        parse(index, field);
    } catch (const tag_list_error_t& e) {
        preset_ = verify_result_t{neutral, e.what()};
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        preset_ = verify_result_t{permerror, e.what()};
    }
}

void signature_t::hash(const header_index_t& index, body_digests_t* bodies)
{
    if (!needs_hash())
        return;
    try {
        hash_both(index, bodies);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        preset_ = verify_result_t{permerror, e.what()};
    }
    // Set after a failure too, so a second call does nothing; verify results then come from
    // preset_.
    hashed_ = true;
}

void signature_t::hash_both(const header_index_t& index, body_digests_t* bodies)
{
    if (bodies != nullptr) {
        body_digest_ = bodies->get(body_policy_, hash_, length_, index.body());
    } else {
        // Without a shared object, a temporary one computes this digest and is dropped.
        body_digests_t own;
        body_digest_ = own.get(body_policy_, hash_, length_, index.body());
    }
    hash_header(index, field_, b_value_);
}

void signature_t::skip(std::string comment)
{
    preset_ = verify_result_t{neutral, std::move(comment)};
}

// Checks everything into locals and throws at the first fault. The members are assigned only at
// the end, so a signature that fails here keeps their defaults, such as an empty sdid().
void signature_t::parse(const header_index_t& index, const header_index_t::field_t& field)
{
    tag_list_t tags;
    try {
        tags = parse_tag_list(index.value(field));
    } catch (const std::runtime_error& e) {
        throw tag_list_error_t(e.what());
    }
    if (const auto& v = required(tags, "v"); v != "1")
        throw std::runtime_error("Incompatible version: " + v);
    hash_algorithm_t hash;
    key_type_t key_type;
    const auto& a = required(tags, "a");
    if (a == "rsa-sha1")
        hash = sha1, key_type = rsa;
    else if (a == "rsa-sha256")
        hash = sha256, key_type = rsa;
    else if (a == "ed25519-sha256")
        hash = sha256, key_type = ed25519;
    else
        throw std::runtime_error("Unsupported algorithm: " + a);
    // The undecoded text is kept as well, because hash_header must find these same characters in
    // the field to cut them out.
    const std::string& b_value = required(tags, "b");
    std::string signature = base64_decode(b_value);
    std::string body_hash = base64_decode(required(tags, "bh"));
    auto policies = std::make_pair(canonic::simple, canonic::simple);
    if (auto c = tags.find("c"); c != tags.end())
        policies = canonic::parse_policy(c->second);
    std::string domain = required(tags, "d");
    std::vector<std::string> headers = split_list(required(tags, "h"));
    // One From in any letter case is enough; a signature that leaves the author's address
    // uncovered is refused.
    if (std::none_of(headers.begin(), headers.end(), [](const std::string& h) { return iequals(h, "From"); }))
        throw std::runtime_error("From field not signed");
    std::string auid = "@" + domain;
    if (auto i = tags.find("i"); i != tags.end()) {
        auid = qp_decode(i->second);
        if (!iends_with(auid, "@" + domain) && !iends_with(auid, "." + domain))
            throw std::runtime_error("Domain mismatch");
    }
    std::optional<std::uint32_t> length;
    if (auto l = tags.find("l"); l != tags.end())
        length = parse_length(l->second);
    if (auto q = tags.find("q"); q != tags.end()) {
        const auto methods = split_list(q->second);
        if (std::find(methods.begin(), methods.end(), "dns/txt") == methods.end())
            throw std::runtime_error("Unsupported query methods: " + q->second);
    }
    std::string selector = required(tags, "s");
    std::optional<std::int64_t> timestamp, expiration;
    if (auto t = tags.find("t"); t != tags.end()) {
        timestamp = parse_time(t->second);
        if (!timestamp)
            throw std::runtime_error("Invalid timestamp format: " + t->second);
    }
    if (auto x = tags.find("x"); x != tags.end()) {
        expiration = parse_time(x->second);
        if (!expiration)
            throw std::runtime_error("Invalid expiration format: " + x->second);
    }
    // Equal times are refused too. Whether x= has passed is not judged here but in verify(), which
    // has the current time.
    if (timestamp && expiration && *timestamp >= *expiration)
        throw std::runtime_error("Expiration MUST be greater than timestamp");

    hash_ = hash;
    key_type_ = key_type;
    signature_ = std::move(signature);
    body_hash_ = std::move(body_hash);
    header_policy_ = policies.first;
    body_policy_ = policies.second;
    domain_ = std::move(domain);
    headers_ = std::move(headers);
    auid_ = std::move(auid);
    length_ = length;
    selector_ = std::move(selector);
    timestamp_ = timestamp;
    expiration_ = expiration;
    field_ = field;
    // A copy, since b_value refers into tags, which ends with this call.
    b_value_ = b_value;
}

// Hashes the fields in the order h= names them and the signature's own field last, as the signer
// did; another order gives another digest.
void signature_t::hash_header(const header_index_t& index, const header_index_t::field_t& field,
                              const std::string& b_value)
{
    auto hasher = make_hasher(hash_);
    auto canon = canonic::make_header_canonicalizer(header_policy_);
    // Counts, for each name, the fields not yet used. Repeated names in h= take fields from the
    // bottom of the message upwards: with two Received fields, h=received:received:received hashes
    // index 1, then index 0, and the third finds 0 left and adds nothing.
    std::map<std::string, std::size_t> left;  // keys lower-cased
    for (const auto& name : headers_) {
        const auto& fields = index.fields(name);
        std::string key(name);
        std::transform(key.begin(), key.end(), key.begin(), lower);
        // emplace leaves an existing count alone, so only the first mention of a name sets it. The
        // lower-cased key makes From and from share one count.
        auto [it, fresh] = left.emplace(key, fields.size());
        if (it->second == 0)
            continue;
        const auto& f = fields[--it->second];
        const std::string_view text = index.text(f);
        hasher->update(canon->finish(text.data(), text.size()));
    }
    // This field with its b= value removed, and the folding white space
    // around it with it, line breaks included.
    const std::string_view text = index.text(field);
    // Searching for an empty string would match at 0 and cut the field at its start, so an empty
    // b= leaves the field whole.
    std::size_t at = b_value.empty() ? std::string_view::npos : text.find(b_value);
    std::string_view before = text, after;
    if (at != std::string_view::npos) {
        before = text.substr(0, at);
        after = text.substr(at + b_value.size());
        // For "b= AbC=; d=x" with the value AbC=, before shrinks to "b=" and after stays "; d=x".
        while (!before.empty() && is_fws(before.back()))
            before.remove_suffix(1);
        while (!after.empty() && is_fws(after.front()))
            after.remove_prefix(1);
    }
    // Both pieces go through the same canonicaliser, head first, and only the second call ends the
    // field, so they count as one.
    std::string head = canon->update(before.data(), before.size());
    std::string tail = canon->finish(after.data(), after.size());
    // The signature's own field is hashed without its final line break, unlike the signed fields
    // above.
    while (tail.size() >= 2 && tail.compare(tail.size() - 2, 2, "\r\n") == 0)
        tail.resize(tail.size() - 2);
    // An empty head is possible only for a broken field; the tail alone is hashed then.
    hasher->update(head);
    hasher->update(tail);
    header_digest_ = hasher->digest();
}

// Encodes the decoded octets afresh instead of returning the text that stood in b=.
std::string signature_t::encoded_signature() const
{
    return base64_encode(signature_);
}

// Signatures that already have a result do not use up the cap. Of 20 signatures with 3 settled, 17
// need verifying: the first 16 are kept, one is skipped, and 1 is returned.
std::size_t skip_past_cap(std::vector<signature_t>& signatures)
{
    std::size_t verified = 0, skipped = 0;
    for (auto& signature : signatures) {
        if (signature.has_result())
            continue;  // settled already, at no cost
        if (verified < max_verified_signatures) {
            ++verified;
            continue;
        }
        signature.skip("not verified: more than " + std::to_string(max_verified_signatures) +
                       " signatures in the message");
        ++skipped;
    }
    return skipped;
}

// Belongs after skip_past_cap and before the first hash(): skipped signatures no longer need
// hashing, so no digest is announced for them.
void expect_body_digests(const std::vector<signature_t>& signatures, body_digests_t& bodies)
{
    for (const auto& signature : signatures)
        if (signature.needs_hash())
            bodies.expect(signature.body_policy(), signature.hash_algorithm(), signature.body_length());
}

std::vector<signature_t> find_signatures(const char* data, std::size_t size)
{
    const header_index_t index(data, size);
    std::vector<signature_t> out = parse_signatures(index);
    skip_past_cap(out);
    // One object serves the whole message, so signatures can share body digests.
    body_digests_t bodies;
    expect_body_digests(out, bodies);
    for (auto& signature : out)
        signature.hash(index, &bodies);
    return out;
}

std::vector<signature_t> parse_signatures(const header_index_t& index)
{
    const auto& fields = index.fields("DKIM-Signature");
    std::vector<signature_t> out;
    out.reserve(fields.size());
    // Each field yields an element even when it fails to parse, so positions in the result match
    // those of the fields.
    for (const auto& f : fields)
        out.emplace_back(index, f, signature_t::defer_hash_t{});
    return out;
}

std::vector<signature_t> parse_signatures(const char* data, std::size_t size)
{
    // The temporary index may go once this returns, as the signatures hold no view into it. A
    // later hash() needs a new index over the same bytes, where the stored offsets still apply.
    return parse_signatures(header_index_t(data, size));
}

}  // namespace ks::dkim
