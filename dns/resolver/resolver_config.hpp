// The resolver configuration file (a subset of the resolv.conf format): its
// content, the push parser that reads it and the loader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace ks::dns {

struct resolver_config_t {
    std::vector<boost::asio::ip::address> nameservers;
    std::vector<std::string> search;
    std::optional<std::uint32_t> attempts;
    std::optional<std::uint32_t> timeout;
    std::optional<std::uint32_t> ndots;
};

// Line-oriented: fed the file in chunks split anywhere, it reports what it
// recognises and skips every other line silently.
class resolvconf_parser_t {
public:
    class callback_t {
    public:
        virtual void on_nameserver(std::string address) = 0;
        virtual void on_search(std::vector<std::string> words) = 0;
        virtual void on_attempts(std::uint32_t value) = 0;
        virtual void on_timeout(std::uint32_t value) = 0;
        virtual void on_ndots(std::uint32_t value) = 0;

    protected:
        ~callback_t() = default;
    };

    explicit resolvconf_parser_t(callback_t& callback) : callback_(callback) {}
    void feed(const char* data, std::size_t size);
    // End of input: completes an open last line.
    void finish();

private:
    enum class state_t {
        line_start,
        keyword,        // reading the first word of the line
        keyword_blank,  // blanks after a keyword
        nameserver,     // inside the address token
        domain,         // inside the domain word
        search_word,
        search_blank,
        option_name,
        option_digits,
        skip,  // rest of the line ignored
    };
    void byte(char c);
    void end_keyword();

    callback_t& callback_;
    std::string token_;
    std::vector<std::string> words_;
    std::uint32_t number_ = 0;
    state_t state_ = state_t::line_start;
    int keyword_ = 0;  // which keyword the blanks follow
    int option_ = 0;   // which option the digits belong to
    bool digits_ = false;
};

// Reads the file, with the time-out raised to at least 1 s and the attempts
// cut to at most 5 (the parser reports the numbers as written). Raises
// "Cannot open " / "Cannot read " system errors, or a runtime error
// "<path>: No nameservers configured".
resolver_config_t load_config(const std::string& path);

}  // namespace ks::dns
