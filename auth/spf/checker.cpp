/*
 * Runs each SPF check as an asynchronous task that starts with a TXT query and parses the record
 * found. Directives are taken from the front until one matches or an error ends the check; if none
 * is left, a redirect replaces the record. An include runs a child task that draws on the same
 * look-up and void budgets. finish() settles the status once and report() hands it to the owner,
 * which destroys the task during that call, so code that runs after either must not touch members.
 */
#include "auth/spf/checker.hpp"

#include "auth/spf/helpers.hpp"

#include "foundation/log_escape.hpp"

#include "foundation/zx/log.hpp"

#include <boost/asio/post.hpp>

#include <chrono>

namespace ks::spf {
namespace {

namespace ip = boost::asio::ip;
using zx::util::log_level_t;

// RFC 7208 section 4.3: an empty or malformed domain has no record.
class empty_domain_name_t : public std::runtime_error {
public:
    empty_domain_name_t() : std::runtime_error("Empty domain name") {}
};

// Names and senders come from peers: escaped so that they cannot forge or
// split log lines.
std::string printable(const std::string& s)
{
    return ks::util::log_escape(s);
}

bool is_success(const boost::system::error_code& ec)
{
    return !ec;
}

// The default covers '?', which step() also passes when a record runs out of directives.
status_t status_of(char qualifier)
{
    switch (qualifier) {
    case '+':
        return pass;
    case '-':
        return fail;
    case '~':
        return softfail;
    default:
        return neutral;
    }
}

// Compares the version without regard to case and wants a space or the end after it, so "V=SPF1
// -all" is a record and "v=spf10" is not.
bool is_spf_record(const std::string& s)
{
    static const char v[] = "v=spf1";
    if (s.size() < 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != v[i])
            return false;
    }
    return s.size() == 6 || s[6] == ' ';
}

}  // namespace

checker_t::checker_t(boost::asio::io_context& loop, dns_resolver_t& resolver) : loop_(&loop), resolver_(&resolver) {}

checker_t::~checker_t() = default;

// Read when a check starts, so checks already running keep their time.
void checker_t::set_timeout(std::uint32_t seconds)
{
    // A check without time can only ever time out.
    timeout_ = seconds == 0 ? default_check_timeout_s : seconds;
}

// Copied into each check at its start. With 0, the first void answer already ends the check with
// permerror.
void checker_t::set_void_limit(std::uint32_t limit)
{
    void_limit_ = limit;
}

void checker_t::check(identity_t identity, const ip::address& client, std::string helo, std::string sender,
                      callback_t callback)
{
    if (sender.empty())
        sender = "postmaster@" + helo;
    // domain may still be a whole address here; the task cuts it down to the part after the "@".
    // An identity that is neither of the two leaves it empty, and the check ends with none.
    std::string domain, macro_sender;
    if (identity == identity_t::helo)
        domain = macro_sender = helo;
    else if (identity == identity_t::mailfrom)
        domain = macro_sender = sender;
    // The entry goes in before its task exists, because the task's completion handler needs the
    // iterator. List iterators stay valid while other checks are added and removed.
    tasks_.emplace_back(nullptr, std::move(callback));
    auto entry = std::prev(tasks_.end());
    // Both budgets are shared pointers so that include children count down the same numbers as
    // their parent.
    auto voids = std::make_shared<std::uint32_t>(void_limit_);
    auto lookups = std::make_shared<std::uint32_t>(lookup_limit);
    auto timer = std::make_unique<util::guarded_timer_t>(*loop_);
    try {
        entry->first = std::make_unique<task_t>(
            std::move(timer), *resolver_, lookups, voids, client, helo, sender, domain, macro_sender,
            [this, entry](status_t status, std::string text) { on_task_finished(status, std::move(text), entry); });
        entry->first->arm_timer(std::chrono::seconds(timeout_));
    } catch (const empty_domain_name_t&) {
        // The constructor threw, so the entry holds no task and the completion handler has not
        // run; the result has to be delivered from here.
        on_task_finished(none, {}, entry);
    } catch (const std::exception& e) {
        if (zx::util::get_log_level() <= log_level_t::warning)
            zx::util::log(log_level_t::warning, std::string("SPF check: cannot start: ") + e.what());
        on_task_finished(temperror, {}, entry);
    }
}

// The callback is moved out first, because the erase destroys it together with the task that is
// calling. Posting keeps it from running inside check() or a task, and the posted handler refers
// to nothing in the checker.
void checker_t::on_task_finished(status_t status, std::string explanation, std::list<entry_t>::iterator entry)
{
    auto callback = std::move(entry->second);
    tasks_.erase(entry);
    boost::asio::post(*loop_, [callback = std::move(callback), status, explanation = std::move(explanation)] {
        callback(status, explanation);
    });
}

// Puts the names in order and sends the first query. Without a usable domain it throws and done is
// not called, so the creator must handle that result itself.
checker_t::task_t::task_t(std::unique_ptr<util::guarded_timer_t> timer, dns_resolver_t& resolver,
                          std::shared_ptr<std::uint32_t> lookups, std::shared_ptr<std::uint32_t> voids,
                          const ip::address& client, std::string helo, std::string sender, std::string domain,
                          std::string macro_sender, done_t done)
    : resolver_(&resolver),
      timer_(std::move(timer)),
      lookups_(std::move(lookups)),
      voids_(std::move(voids)),
      client_(client),
      helo_(std::move(helo)),
      sender_(std::move(sender)),
      domain_(std::move(domain)),
      macro_sender_(std::move(macro_sender)),
      done_(std::move(done))
{
    const std::size_t at = macro_sender_.find('@');
    if (at == std::string::npos)
        macro_sender_ = "postmaster@" + macro_sender_;
    else if (at == 0)
        macro_sender_ = "postmaster" + macro_sender_;
    const std::size_t dat = domain_.find('@');
    if (domain_.empty() || (dat != std::string::npos && dat + 1 == domain_.size()))
        throw empty_domain_name_t();
    if (dat != std::string::npos)
        domain_ = domain_.substr(dat + 1);
    if (!is_queryable_name(domain_))
        throw empty_domain_name_t();
    if (debug())
        log("Started");
    fetch_record();
}

// Does nothing in a child, which is built with a null timer; the time-out of the top task destroys
// its children.
void checker_t::task_t::arm_timer(std::chrono::steady_clock::duration after)
{
    if (timer_)
        timer_->arm(after, [this](const boost::system::error_code& ec) { on_timeout(ec); });
}

checker_t::task_t::~task_t()
{
    *destroyed_ = true;
    // Answers may still be on their way, and their handlers hold this task's plain address.
    invalidate_callbacks();
}

bool checker_t::task_t::debug() const
{
    return zx::util::get_log_level() <= log_level_t::debug;
}

void checker_t::task_t::log(const std::string& line) const
{
    if (!debug())
        return;
    zx::util::log(log_level_t::debug, "SPF check (" + client_.to_string() + ", " + printable(domain_) + ", " +
                                          printable(macro_sender_) + "): " + line);
}

void checker_t::task_t::fetch_record()
{
    resolve_txt(domain_, [this](const boost::system::error_code& ec, const std::vector<std::string>& answer) {
        on_record(ec, answer);
    });
}

void checker_t::task_t::on_record(const boost::system::error_code& ec, const std::vector<std::string>& answer)
{
    // RFC 7208 section 4.4: NXDOMAIN is no record; every other code, and a
    // time-out, is a temporary error.
    if (ec) {
        // The name first asked may lack a record, which gives none, but a redirect must lead to
        // one, so there it is a permerror.
        if (is_rcode(ec, rcode_nxdomain)) {
            finish(redirected_ ? permerror : none);
            return;
        }
        if (zx::util::get_log_level() <= log_level_t::warning)
            zx::util::log(log_level_t::warning,
                          "SPF check: cannot resolve domain name \"" + printable(domain_) + "\": " + ec.message());
        finish(temperror);
        return;
    }
    // Other TXT records at the name are skipped. The pointers refer into answer and hold only
    // during this call.
    std::vector<const std::string*> records;
    for (const auto& s : answer)
        if (is_spf_record(s))
            records.push_back(&s);
    if (records.empty()) {
        if (debug())
            log("No record found");
        finish(redirected_ ? permerror : none);
        return;
    }
    if (records.size() > 1) {
        if (debug())
            log("Too many (" + std::to_string(records.size()) + ") records found");
        finish(permerror);
        return;
    }
    if (debug())
        log("Record: " + printable(*records.front()));
    record_.reset();
    try {
        record_.emplace(parse_record(*this, *this, *this, *this, *this, domain_, client_, *records.front()));
    } catch (const std::exception& e) {
        if (debug())
            log(std::string("Record refused: ") + e.what());
        finish(permerror);
        return;
    }
    next();
}

// Takes steps until one has to wait for an answer or the task finishes. A call made during a step
// only sets again_, and the loop goes on once that step has returned.
void checker_t::task_t::next()
{
    if (stepping_) {
        again_ = true;
        return;
    }
    // A step can finish the check and so destroy this task. The copy keeps the flag alive, so it
    // can be read when the members are gone.
    auto gone = destroyed_;
    stepping_ = true;
    do {
        again_ = false;
        if (pop_pending_) {
            pop_pending_ = false;
            record_->directives.pop_front();
        }
        step();
        if (*gone)
            return;
    } while ((again_ || pop_pending_) && !finished_);
    stepping_ = false;
}

void checker_t::task_t::step()
{
    if (!record_->directives.empty()) {
        // A directive with a domain is first charged and expanded, then evaluated from
        // on_expanded(). The others are evaluated directly and cost nothing from the look-up
        // budget.
        directive_t& d = *record_->directives.front();
        if (auto* spec = dynamic_cast<domain_spec_t*>(&d))
            charge_and_expand(*spec);
        else
            d.evaluate();
        return;
    }
    if (record_->redirect) {
        charge_and_expand(*record_->redirect);
        return;
    }
    // Nothing matched and there is no redirect: this acts like a matching '?' and gives neutral.
    on_directive_result('?', directive_t::match);
}

void checker_t::task_t::charge_and_expand(domain_spec_t& spec)
{
    // Testing before subtracting keeps the unsigned budget from wrapping. With 2 look-ups left, a
    // p_macro_count() of 1 costs 2 and leaves 0, while a count of 2 costs 3 and ends in permerror.
    const std::size_t cost = 1 + spec.p_macro_count();
    if (*lookups_ < cost) {
        if (debug())
            log("Too many DNS look-ups");
        finish(permerror);
        return;
    }
    *lookups_ -= static_cast<std::uint32_t>(cost);
    try {
        spec.wait_for_expansion(*this);
    } catch (const std::exception& e) {
        if (debug())
            log(e.what());
        finish(permerror);
    }
}

// The state tells which expansion is complete. finish() sets finished_ before it expands the
// explanation; otherwise it is the front directive's, or the redirect's when no directive is left.
void checker_t::task_t::on_expanded()
{
    if (finished_) {
        record_->explanation->fetch(*this);
        return;
    }
    if (!record_->directives.empty()) {
        record_->directives.front()->evaluate();
        return;
    }
    const std::string target = record_->redirect->domain();
    if (debug())
        log("Redirect to \"" + printable(target) + "\"");
    if (!is_queryable_name(target)) {
        finish(permerror);
        return;
    }
    // The redirect goes on in this same task: the budgets and the timer run on, and the HELO name
    // and sender stay, but the 'd' macro now gives the new domain.
    domain_ = target;
    record_.reset();
    redirected_ = true;
    fetch_record();
}

void checker_t::task_t::on_directive_result(char qualifier, directive_t::result_t result)
{
    if (finished_)
        return;
    switch (result) {
    case directive_t::match:
        finish(status_of(qualifier));
        return;
    case directive_t::no_match:
        if (stepping_) {
            // The directive is still on the stack: the loop removes it.
            pop_pending_ = true;
            again_ = true;
            return;
        }
        // The result came after the step had returned, so no loop is running and next() has to
        // start one.
        record_->directives.pop_front();
        next();
        return;
    case directive_t::temperror:
        finish(temperror);
        return;
    case directive_t::permerror:
        finish(permerror);
        return;
    }
    finish(permerror);
}

// The child keeps the HELO name and sender of the check, so its macros give the same values, and
// takes the include's target as its domain.
void checker_t::task_t::check_domain()
{
    auto* include = dynamic_cast<include_t*>(record_->directives.front().get());
    const std::string target = include->domain();
    if (debug())
        log("Include \"" + printable(target) + "\"");
    child_.reset();
    try {
        child_ = std::make_unique<task_t>(nullptr, *resolver_, lookups_, voids_, client_, helo_, sender_, target,
                                          macro_sender_,
                                          [this](status_t status, std::string) { on_include_result(status); });
    } catch (const empty_domain_name_t&) {
        child_.reset();
        // A target that cannot be queried counts as none, which becomes permerror for the
        // including record.
        on_include_result(none);
    }
}

// Only the child's pass makes the include match, and the include's own qualifier then sets the
// status: "-include:" with a passing child gives fail. A child's fail, softfail or neutral just
// moves on to the next directive, and none becomes permerror.
void checker_t::task_t::on_include_result(status_t status)
{
    child_.reset();
    // The include is still at the front, as a directive is removed only after its result is known.
    const char qualifier = record_->directives.front()->qualifier();
    directive_t::result_t result = directive_t::permerror;
    switch (status) {
    case pass:
        result = directive_t::match;
        break;
    case fail:
    case softfail:
    case neutral:
        result = directive_t::no_match;
        break;
    case temperror:
        result = directive_t::temperror;
        break;
    default:
        result = directive_t::permerror;
        break;
    }
    on_directive_result(qualifier, result);
}

// True while a settled fail waits for its text. Void answers are not counted then, and a time-out
// keeps the fail.
bool checker_t::task_t::fetching_explanation() const
{
    return finished_ && status_ == fail && record_ && record_->explanation;
}

// The first status wins and later calls do nothing. A fail with an explanation is not reported
// yet: the expansion leads to on_expanded(), which starts the fetch, and on_explanation() then
// reports. This expansion is not charged to the look-up budget.
void checker_t::task_t::finish(status_t status)
{
    if (finished_)
        return;
    finished_ = true;
    status_ = status;
    if (debug())
        log(std::string("Finished with status: ") + status_name(status));
    if (status == fail && record_ && record_->explanation) {
        if (debug())
            log("Getting explanation");
        try {
            record_->explanation->wait_for_expansion(*this);
        } catch (const std::exception&) {
            report(permerror, {});
        }
        return;
    }
    report(status, {});
}

void checker_t::task_t::report(status_t status, std::string explanation)
{
    // The owner destroys this task inside the call: nothing follows it.
    auto done = std::move(done_);
    // Emptied explicitly, since a moved-from std::function has no defined content; a second report
    // then does nothing. The local copy keeps the handler alive while the task that held it is
    // destroyed.
    done_ = nullptr;
    if (done)
        done(status, std::move(explanation));
}

void checker_t::task_t::on_explanation(std::string text)
{
    if (debug())
        log("Explanation: \"" + printable(text) + "\"");
    report(status_, std::move(text));
}

void checker_t::task_t::on_timeout(const boost::system::error_code& ec)
{
    // A cancelled timer does not mean that the time has run out.
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec && zx::util::get_log_level() <= log_level_t::warning)
        zx::util::log(log_level_t::warning, "SPF check: timer: " + ec.message());
    if (debug())
        log("Timed out");
    // From here the result is decided, so late answers must not reach this task or its child.
    invalidate_callbacks();
    child_.reset();
    // A fail settled before its explanation stays a fail: the explanation is
    // optional (RFC 7208 section 6.2) and gets only the check's own time.
    const bool settled = fetching_explanation();
    finished_ = true;
    report(settled ? status_ : temperror, {});
}

// Gives the value for one macro letter; upper and lower case give the same text.
std::string checker_t::task_t::expand(char letter)
{
    const char l = letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
    const std::size_t at = macro_sender_.find('@');
    switch (l) {
    case 's':
        return macro_sender_;
    case 'l':
        return at == std::string::npos || at == 0 ? std::string() : macro_sender_.substr(0, at);
    case 'o':
        return at == std::string::npos || at + 1 == macro_sender_.size() ? std::string() : macro_sender_.substr(at + 1);
    case 'd':
        return domain_;
    case 'h':
        return helo_;
    case 'c':
        return client_.to_string();
    case 'v':
        return client_.is_v4() ? "in-addr" : "ip6";
    case 'i': {
        if (client_.is_v4())
            return client_.to_string();
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char b : client_.to_v6().to_bytes()) {
            if (!out.empty())
                out += '.';
            out += hex[b >> 4];
            out += '.';
            out += hex[b & 0xf];
        }
        return out;
    }
    case 'r':
    case 't':
        return "NOTIMPLEMENTED";
    }
    throw std::runtime_error(std::string("Unknown macro %{") + letter + "}");
}

// The handler captures a plain this, so it goes through wrap(), the counterpart of
// invalidate_callbacks() in the destructor and on_timeout().
template <typename T>
dns_resolver_t::callback_t<T> checker_t::task_t::answer_handler(callback_t<T> callback)
{
    return wrap(
        [this, callback = std::move(callback)](const boost::system::error_code& ec, const std::vector<T>& answer) {
            on_answer(ec, answer, callback);
        });
}

template <typename T>
void checker_t::task_t::on_answer(const boost::system::error_code& ec, const std::vector<T>& answer,
                                  const callback_t<T>& callback)
{
    if (debug())
        log("DNS query: " + (is_success(ec) ? std::string("Ok") : ec.message()));
    // Void means success without records, or NXDOMAIN; other errors do not count. With a limit of
    // 2, two void answers bring the count to 0 and the third ends the check with permerror.
    const bool is_void = (is_success(ec) && answer.empty()) || is_rcode(ec, rcode_nxdomain);
    if (is_void && !fetching_explanation()) {
        if (*voids_ == 0) {
            if (debug())
                log("Too many void DNS look-ups");
            finish(permerror);
            return;
        }
        --*voids_;
    }
    // Has to stay last, as the callback may finish the check and destroy this task.
    callback(ec, answer);
}

// The task implements the resolver interface itself and forwards to the real resolver, so every
// answer passes through on_answer() and its void count. The four functions below do the same.
void checker_t::task_t::resolve_a(const std::string& name, a_callback_t callback)
{
    if (debug())
        log("DNS query: A " + printable(name));
    resolver_->resolve_a(name, answer_handler(std::move(callback)));
}

void checker_t::task_t::resolve_aaaa(const std::string& name, aaaa_callback_t callback)
{
    if (debug())
        log("DNS query: AAAA " + printable(name));
    resolver_->resolve_aaaa(name, answer_handler(std::move(callback)));
}

void checker_t::task_t::resolve_mx(const std::string& name, names_callback_t callback)
{
    if (debug())
        log("DNS query: MX " + printable(name));
    resolver_->resolve_mx(name, answer_handler(std::move(callback)));
}

void checker_t::task_t::resolve_ptr(const std::string& name, names_callback_t callback)
{
    if (debug())
        log("DNS query: PTR " + printable(name));
    resolver_->resolve_ptr(name, answer_handler(std::move(callback)));
}

void checker_t::task_t::resolve_txt(const std::string& name, names_callback_t callback)
{
    if (debug())
        log("DNS query: TXT " + printable(name));
    resolver_->resolve_txt(name, answer_handler(std::move(callback)));
}

}  // namespace ks::spf
