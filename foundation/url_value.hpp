// A URL given in a setting (a proxy, say): split into its components by plain
// string searches, percent-decoded, and written back in three text forms.
// Independent of the URL parser that reads mail.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks::util {

class url_value_t {
public:
    enum class text_mode_t : int { encoded = 0, display = 1, with_port = 2 };
    using query_t = std::vector<std::pair<std::string, std::string>>;
    using addresses_t = std::set<boost::asio::ip::address>;

    // Throws boost::bad_lexical_cast when the port is not a number from 0 to 65535.
    url_value_t(std::string_view text, addresses_t addresses);
    url_value_t(std::string scheme, std::string user, std::string password, std::string host, std::string path,
                query_t query, std::string fragment, std::optional<std::uint16_t> port, addresses_t addresses);
    explicit url_value_t(addresses_t addresses);

    // Computed on first use and kept.
    const std::string& to_string(text_mode_t mode) const;

    // Letters, digits, "-_*+." and `keep` stay; every other byte becomes %XX.
    static std::string percent_encode(std::string_view text, std::optional<char> keep = std::nullopt);
    static std::string percent_decode(std::string_view text);
    // Labels with characters outside ASCII letters, digits and "-" become
    // "xn--" Punycode; labels that cannot be converted become empty.
    static std::string host_to_ascii(std::string_view host);
    static std::string host_from_ascii(std::string_view host);

    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    std::string path;
    query_t query;
    std::string fragment;
    std::optional<std::uint16_t> port;
    addresses_t addresses;

private:
    std::string render(text_mode_t mode) const;
    std::optional<std::uint16_t> default_port() const;

    mutable std::array<std::optional<std::string>, 3> texts_;
};

}  // namespace ks::util
