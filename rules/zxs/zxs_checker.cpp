/*
 * Passes a URL to the daemon's client and turns the answer into a report_t; an error is handed on
 * beside the report, not in its place.
 */
#include "rules/zxs/zxs_checker.hpp"

#include "clients/lirvex/lirvex.hpp"

namespace ks::legacy::zxs {

void lirvex_checker_t::check(const ks::url::url_t& url, callback_t callback)
{
    client_.check(url, [callback = std::move(callback)](std::exception_ptr error, ks::lirvex::report_t answer) {
        report_t report;
        report.categories.insert(answer.categories.begin(), answer.categories.end());
        report.legal_url = std::move(answer.piracy_legal_url);
        callback(std::move(error), std::move(report));
    });
}

}  // namespace ks::legacy::zxs
