// The SPF checker: check_host() of RFC 7208 for a client address, HELO name
// and sender. Each check is one evaluation task that fetches, parses and
// evaluates records (a child task per include), bounded by the look-up and
// void-look-up budgets and by the check's timer.
#pragma once

#include "auth/spf/dns_resolver.hpp"
#include "auth/spf/limits.hpp"
#include "auth/spf/record_parser.hpp"
#include "auth/spf/status.hpp"
#include "foundation/callback_wrapper.hpp"
#include "foundation/guarded_timer.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ks::spf {

class checker_t {
public:
    using callback_t = std::function<void(status_t, std::string)>;

    checker_t(boost::asio::io_context& loop, dns_resolver_t& resolver);
    ~checker_t();
    checker_t(const checker_t&) = delete;
    checker_t& operator=(const checker_t&) = delete;

    void set_timeout(std::uint32_t seconds);
    void set_void_limit(std::uint32_t limit);
    std::uint32_t timeout() const { return timeout_; }
    std::uint32_t void_limit() const { return void_limit_; }

    // Returns at once; the callback runs once, later, from the event loop.
    void check(identity_t identity, const boost::asio::ip::address& client, std::string helo, std::string sender,
               callback_t callback);
    std::size_t running() const { return tasks_.size(); }

    class task_t;

private:
    using entry_t = std::pair<std::unique_ptr<task_t>, callback_t>;
    void on_task_finished(status_t status, std::string explanation, std::list<entry_t>::iterator entry);

    boost::asio::io_context* loop_;
    dns_resolver_t* resolver_;
    std::list<entry_t> tasks_;
    std::uint32_t timeout_ = default_check_timeout_s;
    std::uint32_t void_limit_ = default_void_limit;
};

class checker_t::task_t final : private directive_t::delegate_t,
                                private explain_t::delegate_t,
                                private macro_string_t::expander_t,
                                private macro_string_t::delegate_t,
                                private include_t::domain_checker_t,
                                private util::callback_wrapper_t,
                                private dns_resolver_t {
public:
    using done_t = std::function<void(status_t, std::string)>;

    task_t(std::unique_ptr<util::guarded_timer_t> timer, dns_resolver_t& resolver,
           std::shared_ptr<std::uint32_t> lookups, std::shared_ptr<std::uint32_t> voids,
           const boost::asio::ip::address& client, std::string helo, std::string sender, std::string domain,
           std::string macro_sender, done_t done);
    ~task_t() override;
    // Starts the check's timer (a check's own task; child tasks have none).
    void arm_timer(std::chrono::steady_clock::duration after);

private:
    void on_record(const boost::system::error_code& ec, const std::vector<std::string>& answer);
    void next();
    void step();
    void charge_and_expand(domain_spec_t& spec);
    void finish(status_t status);
    void report(status_t status, std::string explanation);
    void on_timeout(const boost::system::error_code& ec);
    void on_include_result(status_t status);
    void fetch_record();

    void on_directive_result(char qualifier, directive_t::result_t result) override;
    void on_explanation(std::string text) override;
    std::string expand(char letter) override;
    void on_expanded() override;
    void check_domain() override;
    void resolve_a(const std::string& name, a_callback_t callback) override;
    void resolve_aaaa(const std::string& name, aaaa_callback_t callback) override;
    void resolve_mx(const std::string& name, names_callback_t callback) override;
    void resolve_ptr(const std::string& name, names_callback_t callback) override;
    void resolve_txt(const std::string& name, names_callback_t callback) override;

    template <typename T>
    callback_t<T> answer_handler(callback_t<T> callback);
    template <typename T>
    void on_answer(const boost::system::error_code& ec, const std::vector<T>& answer, const callback_t<T>& callback);

    bool debug() const;
    void log(const std::string& line) const;
    bool fetching_explanation() const;

    dns_resolver_t* resolver_;
    std::unique_ptr<util::guarded_timer_t> timer_;
    std::shared_ptr<std::uint32_t> lookups_;
    std::shared_ptr<std::uint32_t> voids_;
    boost::asio::ip::address client_;
    std::string helo_;
    std::string sender_;
    std::string domain_;
    std::string macro_sender_;
    std::optional<record_t> record_;
    std::unique_ptr<task_t> child_;
    done_t done_;
    bool finished_ = false;
    status_t status_ = none;
    bool redirected_ = false;
    // Steps run in a loop rather than recursively, so that a long record of
    // address mechanisms does not grow the stack; reports during a step are
    // taken up by the loop.
    bool stepping_ = false;
    bool again_ = false;
    bool pop_pending_ = false;
    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
};

}  // namespace ks::spf
