/*
 * Formats the text first, then stores code and text together, so whoever rethrows can test the
 * code itself.
 */
#include "foundation/make_exception.hpp"

#include "foundation/zx/error.hpp"

std::exception_ptr cf_make_exception(const boost::system::error_code& error, const std::string& context)
{
    if (!error.failed())
        return {};
    std::string text = context.empty() ? error.message() : context + ": " + error.message();
    return std::make_exception_ptr(cf_exception_t(error, text));
}
