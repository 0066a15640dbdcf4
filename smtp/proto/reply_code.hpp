// The three-digit code of an SMTP reply as the outbound client sees it, and
// the "SMTP" error category that turns a refusal into the delivery's error.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/utility/string_view.hpp>

#include <iosfwd>

namespace ks::smtp::proto {

class reply_code_t {
public:
    // Exactly three characters: 2-5, then two decimal digits. Anything else
    // throws std::runtime_error "invalid SMTP return code".
    explicit reply_code_t(boost::string_view text);
    // 200 to 599; anything else throws the same.
    explicit reply_code_t(int value);

    boost::string_view str() const noexcept { return {digits_, 3}; }
    const char* c_str() const noexcept { return digits_; }
    int value() const noexcept;
    // 4xx and 5xx.
    bool is_failure() const noexcept { return digits_[0] == '4' || digits_[0] == '5'; }
    boost::system::error_code make_error_code() const noexcept;

    static const boost::system::error_category& error_category() noexcept;

    friend bool operator==(const reply_code_t& a, const reply_code_t& b) noexcept
    {
        return a.digits_[0] == b.digits_[0] && a.digits_[1] == b.digits_[1] && a.digits_[2] == b.digits_[2];
    }
    friend bool operator!=(const reply_code_t& a, const reply_code_t& b) noexcept { return !(a == b); }

private:
    char digits_[4] = {};
};

std::ostream& operator<<(std::ostream& out, const reply_code_t& code);

}  // namespace ks::smtp::proto
