/*
 * Keeps a reply code as three digit characters and a NUL, filled from text or from a number and
 * read back as text, number or error code. Both constructors throw outside 200 to 599, so the
 * accessors convert without checks of their own.
 */
#include "smtp/proto/reply_code.hpp"

#include <ostream>
#include <stdexcept>
#include <string>

namespace ks::smtp::proto {

namespace {

class bad_reply_code_t : public std::runtime_error {
public:
    bad_reply_code_t() : std::runtime_error("invalid SMTP return code") {}
};

class smtp_error_category_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "SMTP"; }
    std::string message(int value) const override { return std::to_string(value); }
};

bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

}  // namespace

reply_code_t::reply_code_t(boost::string_view text)
{
    // The size is tested first, which keeps the index reads in range.
    if (text.size() != 3 || text[0] < '2' || text[0] > '5' || !is_digit(text[1]) || !is_digit(text[2]))
        throw bad_reply_code_t();
    digits_[0] = text[0];
    digits_[1] = text[1];
    digits_[2] = text[2];
    digits_[3] = '\0';
}

reply_code_t::reply_code_t(int value)
{
    if (value < 200 || value > 599)
        throw bad_reply_code_t();
    // 354 gives 3, then 35 % 10 = 5, then 354 % 10 = 4.
    digits_[0] = static_cast<char>('0' + value / 100);
    digits_[1] = static_cast<char>('0' + value / 10 % 10);
    digits_[2] = static_cast<char>('0' + value % 10);
    digits_[3] = '\0';
}

int reply_code_t::value() const noexcept
{
    return (digits_[0] - '0') * 100 + (digits_[1] - '0') * 10 + (digits_[2] - '0');
}

boost::system::error_code reply_code_t::make_error_code() const noexcept
{
    return {value(), error_category()};
}

const boost::system::error_category& reply_code_t::error_category() noexcept
{
    // Error codes refer to their category by address, so there must be a single long-lived
    // instance.
    static const smtp_error_category_impl_t category;
    return category;
}

std::ostream& operator<<(std::ostream& out, const reply_code_t& code)
{
    return out.write(code.c_str(), 3);
}

}  // namespace ks::smtp::proto
