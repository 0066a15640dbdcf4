// Receive step: takes the DATA body from the server session into a message
// buffer backed by an unnamed file in the spool directory, then hands the
// complete message on as one shared buffer.
#pragma once

#include "smtp/pipeline/job.hpp"
#include "smtp/server/server_session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include <exception>
#include <memory>
#include <string>

namespace ks::memory {
class buffer_t;
}

namespace ks::smtp::proc {

class receive_t : public server::session_t::data_handler_t, public owned_job_t, public message_source_t {
public:
    // Creates the message file at once; a failure is reported from a posted
    // handler, so it reaches the listeners after they are connected.
    receive_t(ks::util::job_t::delegate_t& owner, boost::asio::io_context& loop,
              const boost::filesystem::path& directory, std::shared_ptr<const std::string> id);
    ~receive_t() override;

    void begin(connect_t facts, envelope_t&& envelope) override;
    void data(const void* bytes, std::size_t size) override;
    void end() override;
    void error(std::exception_ptr error) override;

private:
    void fail(std::exception_ptr error);

    std::shared_ptr<const std::string> id_;
    std::shared_ptr<ks::memory::buffer_t> buffer_;
    boost::filesystem::path path_;
    // Present only while a file failure waits to be reported.
    std::shared_ptr<bool> failure_pending_;
};

}  // namespace ks::smtp::proc
