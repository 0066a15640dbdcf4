// DNS block-list conditions: the client address, or the hosts of the URLs in
// the message's text parts, looked up in each listed zone. Every answered
// look-up leaves a report; a listed answer leaves a match.
#include "rules/conditions/limits.hpp"
#include "rules/conditions/sibling_conditions.hpp"
#include "rules/dnsxl/engine.hpp"
#include "rules/inventory.hpp"
#include "rules/mime/message.hpp"

#include "auth/spf/helpers.hpp"
#include "clients/url/public_suffix.hpp"
#include "clients/url/url.hpp"
#include "dns/codec/wire.hpp"
#include "foundation/make_exception.hpp"
#include "foundation/text_reader.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include "error.pb.h"
#include "rules.pb.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>
#include <boost/system/system_error.hpp>

#include <map>
#include <optional>
#include <set>

namespace ks::legacy::rules::conditions {
namespace {

constexpr const char* dnsxl_context = "DNSXL";

using host_map_t = std::map<std::string, std::set<mime::entity_ptr>>;

// The first octet is the highest byte: octets 127, 0, 0, 2 give 2130706434. Masks and values of
// the zone entries are compared with numbers in this form.
std::uint32_t address_number(const boost::asio::ip::address_v4& a)
{
    return a.to_uint();
}

// An unknown name is how a block list says "not listed", so callers treat this error as an answer
// and not as a failure.
bool is_name_error(const boost::system::error_code& ec)
{
    return ec == zx::dns::make_error_code(3);
}

using callback_t = std::function<void(const std::exception_ptr&, bool)>;

// False when the walk was cancelled or the zone's scanner could not be had;
// done has then been told of the failure.
bool zone_ready(int entry_index, const boost::system::error_code& ec, const callback_t& done)
{
    // Tested before ec, so that a cancelled walk never calls done, not even with an error.
    if (entry_index < 0)
        return false;
    if (ec) {
        done(cf_make_exception(ec, dnsxl_context), false);
        return false;
    }
    return true;
}

// Leaves the report of one answer and counts the addresses that list the
// resource; nullopt when the look-up failed otherwise than with an unknown name.
std::optional<int> report_answer(const zx::DNSxL& entry, const std::string& resource,
                                 const boost::system::error_code& error, const dnsxl::addresses_t& addresses,
                                 dnsxl_reports_t& reports)
{
    // Added before the error is looked at: a failed look-up also leaves its zone and resource,
    // without records.
    auto& report = reports.emplace_back();
    report.set_zone(entry.zone());
    report.set_resource(resource);
    if (error && !is_name_error(error))
        return std::nullopt;
    int hits = 0;
    for (const auto& a : addresses) {
        report.add_record(address_number(a));
        // Every address is recorded above, but only those that fit the mask count. With mask 255
        // and value 2, 2130706434 leaves 2 and is a hit; 2130706435 leaves 3 and is not.
        if ((address_number(a) & entry.mask()) == entry.value())
            ++hits;
    }
    return hits;
}

// A condition without the wanted list yields the shared empty default, so callers need only test
// item_size(). The reference otherwise points into the condition.
const zx::DNSxLList& list_of(const zx::RuleCondition& condition, bool url_host)
{
    if (url_host)
        return condition.has_url_host_dnsxl_in_list() ? condition.url_host_dnsxl_in_list()
                                                      : zx::DNSxLList::default_instance();
    return condition.has_src_ip_dnsxl_in_list() ? condition.src_ip_dnsxl_in_list() : zx::DNSxLList::default_instance();
}

// Logs and then always throws, so the code after a call may rely on the limit being kept.
void fail_past_limit(const std::string& what)
{
    // A host past the limit would go unasked: the condition fails instead.
    if (zx::util::get_log_level() <= zx::util::log_level_t::error)
        zx::util::log(zx::util::log_level_t::error, "url_host in dnsxl condition: " + what);
    throw boost::system::system_error(cf_make_error_code(zx::EC_SCAN_LIMIT_REACHED),
                                      std::string(dnsxl_context) + ": " + what);
}

// Adds the hosts of one part. hosts and occurrences are carried from part to part, which makes
// both limits totals for the message.
void collect_url_hosts(const mime::entity_ptr& part, host_map_t& hosts, std::size_t& occurrences)
{
    if (!part->is_text())
        return;
    // No charset hides a part's hosts.
    const std::string text = ks::util::to_utf8_lenient(part->decoded_body(), part->charset());
    ks::url::for_each_url(text, [&](const url_parser::url_match_t& match) {
        // Counts repeated URLs too. The count is raised first, so exactly the maximum passes and
        // the next one fails.
        if (++occurrences > max_url_occurrences_per_message)
            fail_past_limit("URL occurrences per message limit reached (" +
                            std::to_string(max_url_occurrences_per_message) + ")");
        std::string host(match.host(text));
        auto found = hosts.find(host);
        if (found == hosts.end()) {
            // Only a new host can break this limit; a known one just gains another part.
            if (hosts.size() == max_dnsxl_hosts_per_message)
                fail_past_limit("hosts per message limit reached (" + std::to_string(max_dnsxl_hosts_per_message) +
                                ")");
            found = hosts.emplace(std::move(host), std::set<mime::entity_ptr>()).first;
        }
        // A set, so a host named several times in one part is held once for it.
        found->second.insert(part);
        return true;
    });
}

// Walks the zones one after another and asks for all hosts of a zone at once. Each zone goes
// through start, on_zone_ready and one on_host_answer per name asked; the last answer moves on to
// the next zone. A hit does not end the walk, so every listing zone can add its report. The
// callbacks hold the object through shared_from_this, so it must be created as a shared_ptr.
class url_host_dnsxl_evalutation_t final : public evaluation_t,
                                           public std::enable_shared_from_this<url_host_dnsxl_evalutation_t> {
public:
    url_host_dnsxl_evalutation_t(const zx::DNSxLList& lists, dnsxl::engine_t& engine, host_map_t hosts,
                                 dnsxl_reports_t& reports, match_set_t& matches, bool negative)
        : lists_(lists),
          engine_(engine),
          hosts_(std::move(hosts)),
          reports_(reports),
          matches_(matches),
          negative_(negative)
    {}

    // Called by the owner for the first zone and by next_entry for each later one. The entry must
    // exist: evaluate_url_host_dnsxl_in_list makes no evaluation for an empty list.
    void start(const std::function<void(const std::exception_ptr&, bool)>& done) override
    {
        const auto& entry = lists_.item(entry_index_);
        engine_.get_scanner(entry.zone(), [self = shared_from_this(), done](const boost::system::error_code& ec,
                                                                            const dnsxl::scanner_fn_t& scanner) {
            self->on_zone_ready(ec, scanner, done);
        });
    }

    // Stops no query; it marks the walk as ended. Late callbacks see the negative index and return
    // before they touch reports_ or matches_, and done is not called.
    void cancel() override { entry_index_ = -1; }

private:
    void on_zone_ready(const boost::system::error_code& ec, const dnsxl::scanner_fn_t& scanner, const callback_t& done)
    {
        if (!zone_ready(entry_index_, ec, done))
            return;
        // A name no query can carry (a label over 63 octets, too long with
        // the zone) is not listed, and asked of no server: the other hosts
        // are still asked.
        const std::string& zone = lists_.item(entry_index_).zone();
        // Names are gathered before any is asked, because pending_ must hold the full count before
        // the first answer. The iterators stay valid since hosts_ is not changed after
        // construction.
        std::vector<std::pair<host_map_t::const_iterator, std::string>> names;
        for (auto host = hosts_.cbegin(); host != hosts_.cend(); ++host) {
            // The test covers the name together with the zone, so a host may be queryable in one
            // zone and not in another.
            if (auto name = dnsxl_query_name(host->first); ks::spf::is_queryable_name(name + "." + zone))
                names.emplace_back(host, std::move(name));
            else if (negative_)
                for (const auto& part : host->second)
                    matches_.parts[part->index()];
        }
        // With no query out, no answer would come to move the walk on, so it is moved on here.
        if (names.empty()) {
            next_entry(done);
            return;
        }
        pending_ = static_cast<int>(names.size());
        for (const auto& asked : names)
            scanner(asked.second, [self = shared_from_this(), host = asked.first, done](
                                      const boost::system::error_code& error, const dnsxl::addresses_t& addresses) {
                self->on_host_answer(host, error, addresses, done);
            });
    }

    // Past the last zone the raw result is reported: true if any host was listed in any zone. The
    // negative flag is not applied to it.
    void next_entry(const callback_t& done)
    {
        if (++entry_index_ == lists_.item_size()) {
            done(nullptr, hits_ > 0);
            return;
        }
        start(done);
    }

    void on_host_answer(host_map_t::const_iterator host, const boost::system::error_code& error,
                        const dnsxl::addresses_t& addresses, const callback_t& done)
    {
        // Covers both a cancel and an earlier failure in the same zone, whose other answers may
        // still arrive.
        if (entry_index_ < 0)
            return;
        const auto counted = report_answer(lists_.item(entry_index_), host->first, error, addresses, reports_);
        if (!counted) {
            // Set before done is called, so that the remaining answers are ignored and done is not
            // called a second time. One failed look-up fails the whole condition, even after hits.
            entry_index_ = -1;
            done(cf_make_exception(error, dnsxl_context), false);
            return;
        }
        const int hits = *counted;
        // The entry report_answer has just added; it is used before another answer can add one.
        const auto& report = reports_.back();
        // Decided for this host in this zone alone: a listed host is evidence for a plain
        // condition, an unlisted one for a negative condition.
        if ((hits > 0) != negative_) {
            for (const auto& part : host->second) {
                // For a negative condition this line does all the work: it creates the part's
                // match if there is none yet, and no report is attached.
                auto& match = matches_.parts[part->index()];
                if (!negative_) {
                    // The report list is made once and then extended, so a part collects the
                    // reports of several hosts and zones.
                    if (!match.dnsxl)
                        match.dnsxl.emplace();
                    match.dnsxl->push_back(report);
                }
            }
        }
        hits_ += hits;
        // Answers may come in any order; only the last one of the zone goes on.
        if (--pending_ > 0)
            return;
        next_entry(done);
    }

    // A copy, so the walk does not depend on the condition staying alive. The engine, reports and
    // matches are references and must outlive the walk until it ends or is cancelled.
    zx::DNSxLList lists_;
    dnsxl::engine_t& engine_;
    host_map_t hosts_;
    dnsxl_reports_t& reports_;
    match_set_t& matches_;
    // Index of the zone being asked; -1 means failed or cancelled.
    int entry_index_ = 0;
    // Answers still due for the current zone; set anew for each zone.
    int pending_ = 0;
    // Summed over all hosts and zones, never reset between them.
    int hits_ = 0;
    bool negative_;
};

// Records the client address as a match of the whole message, not of one part.
void record_src_ip(match_set_t& matches, const std::string& address)
{
    match_t match;
    match.src_ip = address;
    matches.set_whole(std::move(match));
}

// Looks up one IPv4 address zone by zone, with a single query out at a time. Unlike the URL walk
// it stops at the first zone that lists the address, so later zones are not asked and leave no
// report. It too must be held by a shared_ptr.
class dnsxl_checking_t final : public evaluation_t, public std::enable_shared_from_this<dnsxl_checking_t> {
public:
    dnsxl_checking_t(const zx::DNSxLList& lists, dnsxl::engine_t& engine, boost::asio::ip::address_v4 address,
                     dnsxl_reports_t& reports, match_set_t& matches, bool negative)
        : lists_(lists), engine_(engine), address_(address), reports_(reports), matches_(matches), negative_(negative)
    {}

    // Also called by on_answer for each later zone; the caller that creates the object makes sure
    // there is a first entry.
    void start(const std::function<void(const std::exception_ptr&, bool)>& done) override
    {
        engine_.get_scanner(
            lists_.item(entry_index_).zone(),
            [self = shared_from_this(), done](const boost::system::error_code& ec, const dnsxl::scanner_fn_t& scanner) {
                self->on_zone_ready(ec, scanner, done);
            });
    }

    // As in the URL walk, a query under way is not stopped, but its answer is ignored.
    void cancel() override { entry_index_ = -1; }

private:
    void on_zone_ready(const boost::system::error_code& ec, const dnsxl::scanner_fn_t& scanner, const callback_t& done)
    {
        if (!zone_ready(entry_index_, ec, done))
            return;
        const auto b = address_.to_bytes();
        const std::string name =
            std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." + std::to_string(b[0]);
        scanner(name, [self = shared_from_this(), done](const boost::system::error_code& error,
                                                        const dnsxl::addresses_t& addresses) {
            self->on_answer(error, addresses, done);
        });
    }

    void on_answer(const boost::system::error_code& error, const dnsxl::addresses_t& addresses, const callback_t& done)
    {
        if (entry_index_ < 0)
            return;
        const auto hits = report_answer(lists_.item(entry_index_), address_.to_string(), error, addresses, reports_);
        // No value means the look-up failed, which ends the walk with an error; a value of zero
        // means not listed, and the walk goes on.
        if (!hits) {
            entry_index_ = -1;
            done(cf_make_exception(error, dnsxl_context), false);
            return;
        }
        if (*hits > 0) {
            // Being listed is evidence only for a plain condition; the raw result is true either
            // way.
            if (!negative_)
                record_src_ip(matches_, address_.to_string());
            entry_index_ = -1;
            done(nullptr, true);
            return;
        }
        if (++entry_index_ == lists_.item_size()) {
            // Only after the last zone is it certain that the address is unlisted, so evidence for
            // a negative condition is recorded here and not per zone.
            if (negative_)
                record_src_ip(matches_, address_.to_string());
            entry_index_ = -1;
            done(nullptr, false);
            return;
        }
        start(done);
    }

    zx::DNSxLList lists_;
    dnsxl::engine_t& engine_;
    boost::asio::ip::address_v4 address_;
    dnsxl_reports_t& reports_;
    int entry_index_ = 0;
    match_set_t& matches_;
    bool negative_;
};

}  // namespace

std::string dnsxl_query_name(const std::string& host)
{
    static const boost::regex ipv4("([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})");
    boost::smatch m;
    if (boost::regex_match(host, m, ipv4))
        return m[4].str() + "." + m[3].str() + "." + m[2].str() + "." + m[1].str();
    return public_suffix_find(host);
}

// Collects the hosts first and answers later through the zone walk. Without a zone or a host there
// is nothing to ask, and the raw result is false at once.
condition_result_t evaluate_url_host_dnsxl_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                   mime::message_t& message, dnsxl_reports_t& reports,
                                                   match_set_t& matches, unsigned limit)
{
    const auto& lists = list_of(condition, true);
    if (lists.item_size() == 0)
        return condition_result_t::now(false);
    host_map_t hosts;
    std::size_t occurrences = 0;
    // The limit is handed to the entity walk; the caps on URLs and hosts are kept separately by
    // collect_url_hosts.
    message.for_each_entity(limit, [&](const mime::entity_ptr& part) { collect_url_hosts(part, hosts, occurrences); });
    if (hosts.empty())
        return condition_result_t::now(false);
    return condition_result_t::later(std::make_shared<url_host_dnsxl_evalutation_t>(
        lists, inventory.dnsxl(), std::move(hosts), reports, matches, condition.negative()));
}

// Answers at once only for an empty list; otherwise the returned evaluation does the look-ups and
// writes to matches and reports later, so both must still exist then.
condition_result_t evaluate_src_ip_dnsxl_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                 const boost::asio::ip::address_v4& client, match_set_t& matches,
                                                 dnsxl_reports_t& reports)
{
    const auto& lists = list_of(condition, false);
    if (lists.item_size() == 0) {
        // No zone can list the client, which satisfies a negative condition; the match recorded is
        // an empty one, without the address.
        if (condition.negative())
            matches.set_whole(match_t());
        return condition_result_t::now(false);
    }
    return condition_result_t::later(
        std::make_shared<dnsxl_checking_t>(lists, inventory.dnsxl(), client, reports, matches, condition.negative()));
}

// Brings a client of either family to the IPv4 overload. The calls below pass an address_v4 and so
// choose that overload, not this one again.
condition_result_t evaluate_src_ip_dnsxl_in_list(const zx::RuleCondition& condition, inventory_t& inventory,
                                                 const boost::asio::ip::address& client, match_set_t& matches,
                                                 dnsxl_reports_t& reports)
{
    if (client.is_v4())
        return evaluate_src_ip_dnsxl_in_list(condition, inventory, client.to_v4(), matches, reports);
    // An IPv4 client seen through an IPv6 socket comes in mapped form; it is looked up by its IPv4
    // octets. to_v6() is valid here because IPv4 addresses have already returned.
    if (client.to_v6().is_v4_mapped())
        return evaluate_src_ip_dnsxl_in_list(
            condition, inventory, boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, client.to_v6()), matches,
            reports);
    // IPv4 block lists cannot list an IPv6 client: not listed.
    if (zx::util::get_log_level() <= zx::util::log_level_t::debug)
        zx::util::log(zx::util::log_level_t::debug,
                      "Rules processing: client " + client.to_string() + " is not looked up in IPv4 block lists");
    // Not listed counts as evidence for a negative condition, as it does after a full walk in
    // dnsxl_checking_t.
    if (condition.negative()) {
        match_t match;
        match.src_ip = client.to_string();
        matches.set_whole(std::move(match));
    }
    return condition_result_t::now(false);
}

// Appends a copy of each report as a variable of its own, in the order the answers came; existing
// variables stay. variables must not be null.
void add_src_ip_dnsxl_reports(const dnsxl_reports_t& reports, variables_t* variables)
{
    for (const auto& report : reports)
        *variables->Add()->mutable_src_ip_dnsxl_report() = report;
}

// Same as above for the reports of URL hosts, kept in a separate field so that a reader can tell
// the two kinds apart.
void add_url_host_dnsxl_reports(const dnsxl_reports_t& reports, variables_t* variables)
{
    for (const auto& report : reports)
        *variables->Add()->mutable_url_host_dnsxl_report() = report;
}

}  // namespace ks::legacy::rules::conditions
