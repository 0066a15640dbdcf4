// The URL scanner of the URL-category conditions: finds the URLs of the
// message's top-level header and of its text parts, has each distinct URL
// of a part categorised, and reports each part once all its URLs are
// answered.
#pragma once

#include "rules/engine/caches.hpp"
#include "rules/mime/message.hpp"
#include "rules/zxs/zxs_checker.hpp"

#include "clients/url/url.hpp"
#include "foundation/callback_wrapper.hpp"

#include <boost/system/error_code.hpp>

#include <functional>
#include <list>
#include <map>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

namespace ks::legacy::zxs {

class scanner_t : public ks::util::callback_wrapper_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_part_checked(const mime::entity_ptr& part, const rules::header_categories_t& headers,
                                     const rules::url_categories_t& categories) = 0;
        // A code that is no failure means success.
        virtual void on_finished(const boost::system::error_code& error) = 0;
    };

    explicit scanner_t(checker_t& checker) : checker_(checker) {}
    scanner_t(const scanner_t&) = delete;
    scanner_t& operator=(const scanner_t&) = delete;
    ~scanner_t()
    {
        stop();
        *alive_ = false;
    }

    // Sends nothing; true when some part holds a URL. More distinct URLs
    // than max_url_checks_per_message, or more occurrences than
    // max_url_occurrences_per_message, throw boost::system::system_error
    // (EC_SCAN_LIMIT_REACHED).
    bool prepare(const std::list<mime::entity_ptr>& parts);
    // Sends every check; answers may come before it returns.
    void start(delegate_t* delegate);
    // Abandons the scan without reporting.
    void stop();

    std::size_t pending_parts() const { return pending_.size(); }
    // Checks sent so far.
    std::size_t checks() const { return checks_; }

private:
    struct header_url_t {
        std::string index;
        ks::url::url_t url;
    };
    struct pending_part_t {
        mime::entity_ptr part;
        std::list<header_url_t> header_urls;
        std::list<ks::url::url_t> body_urls;
        std::shared_ptr<rules::header_categories_t> headers;
        std::shared_ptr<rules::url_categories_t> categories;
    };
    using part_iterator_t = std::list<pending_part_t>::iterator;

    using deliver_t = std::function<void(const std::exception_ptr&, const checker_t::report_t&)>;
    struct answer_t {
        std::exception_ptr error;
        checker_t::report_t report;
    };

    // One check per distinct URL; every occurrence gets its answer.
    void check_once(const ks::url::url_t& url, deliver_t deliver);
    void on_answer(part_iterator_t part, const std::exception_ptr& error, const checker_t::report_t& report,
                   const std::string* header_index);
    void fail(const std::exception_ptr& error);

    checker_t& checker_;
    std::list<pending_part_t> pending_;
    delegate_t* delegate_ = nullptr;
    std::map<std::string, std::vector<deliver_t>> waiting_;
    std::map<std::string, answer_t> answered_;
    std::size_t checks_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ks::legacy::zxs
