#include "smtp/pipeline/receive.hpp"

#include "foundation/make_error.hpp"
#include "foundation/memory/buffer.hpp"
#include "smtp/pipeline/pipeline_log.hpp"

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <sstream>
#include <utility>

namespace ks::smtp::proc {

using zx::util::log_level_t;

namespace {

std::string quoted(const boost::filesystem::path& path)
{
    std::ostringstream out;
    out << path;
    return out.str();
}

}  // namespace

receive_t::receive_t(ks::util::job_t::delegate_t& owner, boost::asio::io_context& loop,
                     const boost::filesystem::path& directory, std::shared_ptr<const std::string> id)
    : owned_job_t(owner), id_(std::move(id)), buffer_(std::make_shared<ks::memory::buffer_t>())
{
    // The four random digits keep apart the files of one connection's messages.
    path_ = directory / boost::filesystem::unique_path(*id_ + "-%%%%.eml");
    boost::system::error_code ec;
    buffer_->move_to_temp_file(path_, ec);
    if (ec) {
        log_step(log_level_t::error, "Receive", *id_,
                 "Unable to dump message to " + quoted(path_) + ": " + ec.message());
        // The step is not yet shared here, so the posted report keeps a flag
        // of its own that dies with the step.
        failure_pending_ = std::make_shared<bool>(true);
        boost::asio::post(loop, [this, alive = std::weak_ptr<bool>(failure_pending_), ec] {
            if (alive.expired())
                return;
            failure_pending_.reset();
            fail(ks::util::make_error(ec));
        });
        return;
    }
    if (logs(log_level_t::debug))
        log_step(log_level_t::debug, "Receive", *id_, "Message will be dumped to " + quoted(path_));
}

receive_t::~receive_t() = default;

// The session may still hold the step for the length of a call after the
// step has ended (a failed append); such calls do nothing.

void receive_t::begin(connect_t facts, envelope_t&& envelope)
{
    if (finished())
        return;
    connect_signal(std::make_shared<const connect_t>(std::move(facts)));
    envelope_signal(std::make_shared<const envelope_t>(std::move(envelope)));
}

void receive_t::data(const void* bytes, std::size_t size)
{
    if (finished())
        return;
    boost::system::error_code ec;
    buffer_->append(bytes, size, ec);
    if (!ec)
        return;
    // A full spool fails this message only: the client hears the temporary
    // failure when its body ends, and the session goes on.
    log_step(log_level_t::error, "Receive", *id_, "Unable to dump message to " + quoted(path_) + ": " + ec.message());
    fail(ks::util::make_error(ec));
}

void receive_t::end()
{
    if (finished())
        return;
    message_signal(std::shared_ptr<ks::memory::const_buffer_t>(buffer_));
    finish();
}

void receive_t::error(std::exception_ptr error)
{
    if (finished())
        return;
    log_step_error("Receive", *id_, "Server session error: ", error);
    fail(std::move(error));
}

void receive_t::fail(std::exception_ptr error)
{
    error_signal(error);
    finish();
}

}  // namespace ks::smtp::proc
