/*
 * Reads a resolver configuration file into a resolver_config_t. load_config feeds the file in
 * blocks to resolvconf_parser_t, a state machine that takes one byte at a time and reports the
 * settings it recognises through a callback; resolver_callback_t parses the addresses, bounds the
 * time-out and attempts, and stores the results. The parser keeps its state in members, so a block
 * may end in the middle of a word. finish has to follow the last block.
 */
#include "dns/resolver/resolver_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "dns/limits.hpp"

namespace ks::dns {
namespace {

enum keyword_t { none = 0, nameserver, domain, search, options };
enum option_t { no_option = 0, ndots, timeout, attempts };

// Longest first word or option name worth collecting: the longest keyword.
constexpr std::size_t longest_keyword = 10;

bool blank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

// Only finds where the address text ends; on_nameserver decides whether that text is an address.
bool address_byte(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
           c == '%' || c == '[' || c == ']';
}

class resolver_callback_t final : public resolvconf_parser_t::callback_t {
public:
    explicit resolver_callback_t(resolver_config_t& config) : config_(config) {}

    void on_nameserver(std::string address) override
    {
        boost::system::error_code ec;
        auto v6 = boost::asio::ip::make_address_v6(address, ec);
        if (!ec) {
            config_.nameservers.emplace_back(v6);
            return;
        }
        auto v4 = boost::asio::ip::make_address_v4(address, ec);
        if (!ec)
            config_.nameservers.emplace_back(v4);
    }
    // Replaces any earlier list. A domain line arrives here too, as a list of one word, so the
    // last domain or search line wins.
    void on_search(std::vector<std::string> words) override { config_.search = std::move(words); }
    void on_attempts(std::uint32_t value) override
    {
        // A value of 9 becomes 5.
        config_.attempts = std::min(value, zx::dns::limits::max_attempts);
    }
    void on_timeout(std::uint32_t value) override
    {
        // A value of 0 becomes 1, and 90 becomes 30.
        config_.timeout = std::clamp(value, zx::dns::limits::min_timeout_seconds, zx::dns::limits::max_timeout_seconds);
    }
    void on_ndots(std::uint32_t value) override { config_.ndots = value; }

private:
    resolver_config_t& config_;
};

// Closes the descriptor on every way out of load_config, exceptions included. It must not be
// copied, or the descriptor would be closed twice.
struct fd_closer_t {
    int fd;
    ~fd_closer_t() { ::close(fd); }
};

}  // namespace

void resolvconf_parser_t::feed(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        byte(data[i]);
}

// A last line without a newline is still pending, and the added newline completes it. At the start
// of a line nothing is pending, so a second call does nothing.
void resolvconf_parser_t::finish()
{
    if (state_ != state_t::line_start)
        byte('\n');
}

// Runs at the blank after a line's first word. Any other word, such as the # of a comment, makes
// the rest of the line be skipped.
void resolvconf_parser_t::end_keyword()
{
    keyword_ = token_ == "nameserver" ? nameserver
               : token_ == "domain"   ? domain
               : token_ == "search"   ? search
               : token_ == "options"  ? options
                                      : none;
    state_ = keyword_ == none ? state_t::skip : state_t::keyword_blank;
}

// Every state returns to line_start on a newline, so a malformed line cannot change how the next
// one is read. token_ holds the word being collected.
void resolvconf_parser_t::byte(char c)
{
    const bool newline = c == '\n';
    switch (state_) {
    case state_t::line_start:
        if (newline)
            return;
        token_.assign(1, c);
        state_ = blank(c) ? state_t::skip : state_t::keyword;
        return;
    case state_t::keyword:
        if (newline) {
            state_ = state_t::line_start;
        } else if (blank(c)) {
            end_keyword();
        } else if (token_.size() >= longest_keyword) {
            // The longest keyword, nameserver, has exactly 10 letters, so an eleventh non-blank
            // byte rules out a match and token_ stays short.
            state_ = state_t::skip;
        } else {
            token_.push_back(c);
        }
        return;
    case state_t::keyword_blank:
        if (newline) {
            state_ = state_t::line_start;
            return;
        }
        if (blank(c))
            return;
        // This byte already belongs to the value, so it is stored before the state for the rest of
        // the value takes over.
        token_.assign(1, c);
        switch (keyword_) {
        case nameserver:
            state_ = address_byte(c) ? state_t::nameserver : state_t::skip;
            break;
        case domain:
            state_ = state_t::domain;
            break;
        case search:
            words_.clear();
            state_ = state_t::search_word;
            break;
        default:
            state_ = state_t::option_name;
            break;
        }
        return;
    case state_t::nameserver:
        if (address_byte(c)) {
            token_.push_back(c);
            return;
        }
        callback_.on_nameserver(std::move(token_));
        token_.clear();
        state_ = newline ? state_t::line_start : state_t::skip;
        return;
    case state_t::domain:
        if (!newline && !blank(c)) {
            token_.push_back(c);
            return;
        }
        callback_.on_search({std::move(token_)});
        token_.clear();
        state_ = newline ? state_t::line_start : state_t::skip;
        return;
    case state_t::search_word:
        if (!newline && !blank(c)) {
            token_.push_back(c);
            return;
        }
        words_.push_back(std::move(token_));
        token_.clear();
        // The words are reported together at the newline. Blanks before the newline lead through
        // search_blank, which reports the same list without adding an empty word.
        if (newline) {
            callback_.on_search(std::move(words_));
            words_.clear();
            state_ = state_t::line_start;
        } else {
            state_ = state_t::search_blank;
        }
        return;
    case state_t::search_blank:
        if (blank(c))
            return;
        if (newline) {
            callback_.on_search(std::move(words_));
            words_.clear();
            state_ = state_t::line_start;
            return;
        }
        token_.assign(1, c);
        state_ = state_t::search_word;
        return;
    case state_t::option_name:
        if (c == ':') {
            option_ = token_ == "ndots"      ? ndots
                      : token_ == "timeout"  ? timeout
                      : token_ == "attempts" ? attempts
                                             : no_option;
            number_ = 0;
            // Tells a missing number from a zero: "timeout:" reports nothing, while "timeout:0"
            // reports 0, which on_timeout raises to 1.
            digits_ = false;
            state_ = option_ == no_option ? state_t::skip : state_t::option_digits;
        } else if (newline) {
            state_ = state_t::line_start;
        } else if (blank(c) || token_.size() >= longest_keyword) {
            state_ = state_t::skip;
        } else {
            token_.push_back(c);
        }
        return;
    case state_t::option_digits:
        if (c >= '0' && c <= '9') {
            // Wraps modulo 2^32, as the file format has always been read.
            number_ = number_ * 10 + static_cast<std::uint32_t>(c - '0');
            digits_ = true;
            return;
        }
        // The first byte that is not a digit ends the number, so "timeout:5s" reports 5.
        if (digits_) {
            if (option_ == ndots)
                callback_.on_ndots(number_);
            else if (option_ == timeout)
                callback_.on_timeout(number_);
            else
                callback_.on_attempts(number_);
        }
        state_ = newline ? state_t::line_start : state_t::skip;
        return;
    case state_t::skip:
        if (newline)
            state_ = state_t::line_start;
        return;
    }
}

resolver_config_t load_config(const std::string& path)
{
    // A signal can interrupt open and read; EINTR then means try again, not failure.
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "Cannot open " + path);
    fd_closer_t closer{fd};
    resolver_config_t config;
    resolver_callback_t callback(config);
    resolvconf_parser_t parser(callback);
    char block[1024];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw boost::system::system_error(errno, boost::system::system_category(), "Cannot read " + path);
        }
        if (got == 0)
            break;
        parser.feed(block, static_cast<std::size_t>(got));
    }
    // Has to come before the check below: if the only nameserver line lacks its newline, its
    // address is reported here.
    parser.finish();
    if (config.nameservers.empty())
        throw std::runtime_error(path + ": No nameservers configured");
    return config;
}

}  // namespace ks::dns
