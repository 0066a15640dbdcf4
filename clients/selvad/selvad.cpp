/*
 * Turns look-up and check calls into numbered jobs on one shared link and gives each answer to the
 * callback stored under its serial. A job enters jobs_ first; it is sent at once if a link is up,
 * otherwise on_link_obtained sends it with the others that waited. An answer takes its job out of
 * jobs_ before the callback runs. When the link fails or an answer is of the wrong kind, drop_link
 * fails what is pending. A repeating timer closes the link when it finds no jobs.
 */
#include "clients/selvad/selvad.hpp"

#include "foundation/stream_socket.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cctype>
#include <limits>

namespace ks::selvad {

namespace {

// Keeps a missing key apart from one with an empty value, so that only the missing one leaves its
// message field unset.
boost::optional<std::string> parameter(const selvad_t::parameters_t& p, const char* key)
{
    const auto found = p.find(key);
    if (found == p.end())
        return boost::none;
    return found->second;
}

// The callback of the job pending under serial, taken out of jobs; none when
// no job is pending there (it was cancelled). A pending job of the other kind
// is left alone and sets wrong_kind: the daemon has mixed up its answers.
template <typename Job, typename Jobs>
boost::optional<decltype(Job::callback)> take_callback(Jobs& jobs, std::uint32_t serial, bool& wrong_kind)
{
    const auto found = jobs.find(serial);
    if (found == jobs.end())
        return boost::none;
    auto* job = boost::get<Job>(&found->second);
    if (!job) {
        wrong_kind = true;
        return boost::none;
    }
    // Moved out and erased before the caller runs it, so the callback may add jobs freely, even
    // one that gets this serial.
    auto callback = std::move(job->callback);
    jobs.erase(found);
    return callback;
}

std::exception_ptr unexpected_answer(const char* tag)
{
    return std::make_exception_ptr(
        cf_proto_exception_t(zx::EC_PROTOCOL_VIOLATION, std::string("Wrong response from Selvad: unexpected ") + tag));
}

}  // namespace

selvad_t::selvad_t(boost::asio::io_context& io, link_provider_t* provider)
    : io_(io), idle_timer_(io), provider_(provider)
{}

selvad_t::~selvad_t()
{
    // The timer, the provider and posted calls may still hold wrapped callbacks that capture this.
    invalidate_callbacks();
}

// The table is built from the enum's descriptor on the first call and then kept. Only the given
// name is lowered, so the match relies on the table's keys having no upper-case letters.
boost::optional<sv::LookupType> selvad_t::lookup_type_by_name(const std::string& name)
{
    static const std::map<std::string, sv::LookupType> table = [] {
        std::map<std::string, sv::LookupType> t;
        const auto* e = sv::LookupType_descriptor();
        for (int i = 0; i < e->value_count(); ++i)
            t.emplace(cf_enum_to_lex(e->value(i)), static_cast<sv::LookupType>(e->value(i)->number()));
        return t;
    }();
    std::string lower = name;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = table.find(lower);
    if (found == table.end())
        return boost::none;
    return found->second;
}

void selvad_t::lookup(std::string type_name, std::string tag, parameters_t parameters, lookup_callback_t callback)
{
    const auto type = lookup_type_by_name(type_name);
    // The failure is posted and not delivered inside lookup, so the caller is not re-entered. No
    // job is made and no link is requested.
    if (!type)
        return boost::asio::post(io_, wrap([callback = std::move(callback)] {
                                     callback(std::make_exception_ptr(std::runtime_error("Unexpected lookup type")),
                                              {});
                                 }));
    lookup_by_type(*type, std::move(tag), std::move(parameters), std::move(callback));
}

void selvad_t::check(std::string type_name, std::string tag, std::string value, parameters_t parameters,
                     check_callback_t callback)
{
    const auto type = lookup_type_by_name(type_name);
    // Reported from the loop as in lookup, with false as the unused result.
    if (!type)
        return boost::asio::post(io_, wrap([callback = std::move(callback)] {
                                     callback(std::make_exception_ptr(std::runtime_error("Unexpected lookup type")),
                                              false);
                                 }));
    check_by_type(*type, std::move(tag), std::move(value), std::move(parameters), std::move(callback));
}

void selvad_t::lookup_by_type(sv::LookupType type, std::string tag, parameters_t parameters, lookup_callback_t callback)
{
    add_job(lookup_job_t{type, std::move(tag), std::move(parameters), std::move(callback)});
}

void selvad_t::check_by_type(sv::LookupType type, std::string tag, std::string value, parameters_t parameters,
                             check_callback_t callback)
{
    add_job(check_job_t{type, std::move(tag), std::move(value), std::move(parameters), std::move(callback)});
}

std::uint32_t selvad_t::next_job_id()
{
    // Guarantees that a free number exists, so the search below ends.
    if (jobs_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("Job serial number overflow");
    // One step, and further steps only past a wrap: a new job never replaces a pending one.
    std::uint32_t n = counter_;
    // counter_ holds the serial given out last. If it is 5 with 5 and 6 pending, the result is 7;
    // if 5 has been answered, 5 is used again.
    if (jobs_.count(n))
        ++n;
    while (jobs_.count(n))
        ++n;
    counter_ = n;
    return n;
}

void selvad_t::add_job(job_t job)
{
    const std::uint32_t serial = next_job_id();
    const auto& stored = jobs_.emplace(serial, std::move(job)).first->second;
    // The job is already stored, so on_link_obtained will send it. Returning here keeps it from
    // going out twice when the provider answers inside the call.
    if (!ipc_)
        return obtain_ipc();
    send_job(serial, stored);
}

// Of the parameters only user and domain are sent; other keys are ignored. The reference form of
// boost::get throws if the job is of neither kind handled here.
void selvad_t::send_job(std::uint32_t serial, const job_t& job)
{
    if (const auto* l = boost::get<lookup_job_t>(&job))
        return ipc_->send_lookup_request(serial, l->type, l->tag, parameter(l->parameters, "user"),
                                         parameter(l->parameters, "domain"));
    const auto& c = boost::get<check_job_t>(job);
    ipc_->send_check_request(serial, c.type, c.tag, c.value, parameter(c.parameters, "user"),
                             parameter(c.parameters, "domain"));
}

void selvad_t::obtain_ipc()
{
    if (connecting_)
        return;
    // Set before the call because the provider may answer inside it. Jobs added while it is set
    // just wait in jobs_.
    connecting_ = true;
    provider_->get_selvad_link(
        wrap([this](std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket) {
            on_link_obtained(std::move(error), std::move(socket));
        }));
}

void selvad_t::on_link_obtained(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket)
{
    // Cleared before drop_link runs, so that a callback which adds a job can ask for a new link.
    connecting_ = false;
    if (!error && !socket)
        error = std::make_exception_ptr(std::runtime_error("no link to Selvad"));
    if (error)
        return drop_link(std::move(error));
    ipc_ = std::make_unique<ipc_t>(std::move(socket), static_cast<ipc_t::delegate_t*>(this));
    // Armed once per link; from then on on_idle_timer keeps it going.
    start_idle_timer();
    for (const auto& [serial, job] : jobs_)
        send_job(serial, job);
}

void selvad_t::drop_link(std::exception_ptr error)
{
    ipc_.reset();
    // The callbacks run on a map taken aside. A job added by one goes into the emptied jobs_ and
    // is not failed with the rest. The clear is needed because a moved-from map has an unspecified
    // content.
    auto jobs = std::move(jobs_);
    jobs_.clear();
    for (auto& [serial, job] : jobs) {
        if (auto* l = boost::get<lookup_job_t>(&job))
            l->callback(error, {});
        else
            boost::get<check_job_t>(job).callback(error, false);
    }
}

void selvad_t::start_idle_timer()
{
    idle_timer_.arm(idle_period_, wrap([this](const boost::system::error_code& ec) { on_idle_timer(ec); }));
}

// Checks at fixed intervals and does not measure from the last answer. A job that ends just after
// a check can leave the link open for almost one more period.
void selvad_t::on_idle_timer(const boost::system::error_code& ec)
{
    if (ec)
        throw boost::system::system_error(ec, "Selvad: idle timer");
    if (jobs_.empty()) {
        ipc_.reset();
        return;
    }
    start_idle_timer();
}

void selvad_t::on_lookup_response(std::uint32_t serial, std::vector<std::string> data)
{
    bool wrong_kind = false;
    auto callback = take_callback<lookup_job_t>(jobs_, serial, wrong_kind);
    // The serials can no longer be relied on, so the whole link is dropped, and the job of the
    // other kind fails with the rest.
    if (wrong_kind)
        return drop_link(unexpected_answer("LOOKUP_RESPONSE"));
    if (callback)
        (*callback)(nullptr, std::move(data));
}

// The error came in a LOOKUP_RESPONSE, hence the tag named below. It fails this one job and leaves
// the link up.
void selvad_t::on_lookup_error(std::uint32_t serial, zx::Error error)
{
    bool wrong_kind = false;
    auto callback = take_callback<lookup_job_t>(jobs_, serial, wrong_kind);
    if (wrong_kind)
        return drop_link(unexpected_answer("LOOKUP_RESPONSE"));
    if (callback)
        (*callback)(cf_make_proto_exception(error), {});
}

void selvad_t::on_check_response(std::uint32_t serial, bool result)
{
    bool wrong_kind = false;
    auto callback = take_callback<check_job_t>(jobs_, serial, wrong_kind);
    if (wrong_kind)
        return drop_link(unexpected_answer("CHECK_RESPONSE"));
    // Empty when no job is pending under the serial, and the answer is then ignored.
    if (callback)
        (*callback)(nullptr, result);
}

void selvad_t::on_check_error(std::uint32_t serial, zx::Error error)
{
    bool wrong_kind = false;
    auto callback = take_callback<check_job_t>(jobs_, serial, wrong_kind);
    if (wrong_kind)
        return drop_link(unexpected_answer("CHECK_RESPONSE"));
    // The false only fills the argument; the exception is what marks the failure.
    if (callback)
        (*callback)(cf_make_proto_exception(error), false);
}

// The ipc_t has closed its link by now; drop_link destroys it and fails the pending jobs.
void selvad_t::on_error(std::exception_ptr error)
{
    drop_link(std::move(error));
}

}  // namespace ks::selvad
