/*
 * Parses the tag list of a key record into a key_record_t. Absent optional tags take defaults and
 * unknown list items are passed over, while a wrong version, an unknown key type or a missing p=
 * throws. The key type is settled before the hashes, because sha1 is accepted for RSA keys only.
 */
#include "auth/dkim/key_record.hpp"

#include "auth/dkim/base64.hpp"
#include "auth/dkim/tag_list.hpp"

#include <stdexcept>

namespace ks::dkim {

key_record_t parse_key_record(const char* text, std::size_t size)
{
    const tag_list_t tags = parse_tag_list(std::string_view(text, size));
    key_record_t k;
    if (auto v = tags.find("v"); v != tags.end() && v->second != "DKIM1")
        throw std::runtime_error("Incompatible version: " + v->second);
    if (auto t = tags.find("k"); t != tags.end()) {
        if (t->second == "rsa")
            k.type_ = rsa;
        else if (t->second == "ed25519")
            k.type_ = ed25519;
        else
            throw std::runtime_error("Unsupported key type: " + t->second);
    }
    if (auto h = tags.find("h"); h != tags.end()) {
        // An h= without a usable item, such as h=sha512, leaves the set empty, and allows_hash()
        // then refuses every algorithm.
        for (const auto& item : split_list(h->second)) {
            if (item == "sha256")
                k.hashes_.insert(sha256);
            else if (item == "sha1" && k.type_ == rsa)
                k.hashes_.insert(sha1);
        }
    } else {
        k.hashes_.insert(sha256);
        if (k.type_ == rsa)
            k.hashes_.insert(sha1);
    }
    auto p = tags.find("p");
    if (p == tags.end())
        throw std::runtime_error("key missing required tag: p");
    // A key that decodes to nothing is no error here; revoked() reports it from the empty string.
    k.key_ = base64_decode(p->second);
    if (auto s = tags.find("s"); s != tags.end()) {
        for (const auto& item : split_list(s->second)) {
            if (item == "*")
                k.services_.insert(any);
            else if (item == "email")
                k.services_.insert(email);
        }
    } else {
        // Only an absent s= means any service; an s= that names just unknown services leaves the
        // set empty.
        k.services_.insert(any);
    }
    if (auto t = tags.find("t"); t != tags.end())
        for (const auto& item : split_list(t->second)) {
            if (item == "y")
                k.flags_.insert(testing);
            else if (item == "s")
                k.flags_.insert(strict);
        }
    return k;
}

}  // namespace ks::dkim
