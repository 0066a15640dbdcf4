// The look-up daemon's client: look-ups of a tag's values and checks of one
// value against a tag's list. Jobs are registered at once and all sent when
// a link exists; every job fails when the link breaks; the link lives in
// periods of a fixed length and closes at the first period end with no job.
#pragma once

#include "clients/selvad/ipc.hpp"
#include "foundation/guarded_timer.hpp"

#include "foundation/callback_wrapper.hpp"

#include "selvad_client_ipc.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/optional/optional.hpp>
#include <boost/variant.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace ks::selvad {

inline constexpr std::chrono::seconds idle_period{180};

class selvad_t final : private ipc_t::delegate_t, public ks::util::callback_wrapper_t {
public:
    using parameters_t = std::unordered_map<std::string, std::string>;
    using lookup_callback_t = std::function<void(std::exception_ptr, std::vector<std::string>)>;
    using check_callback_t = std::function<void(std::exception_ptr, bool)>;

    class link_provider_t {
    public:
        virtual ~link_provider_t() = default;
        virtual void get_selvad_link(
            std::function<void(std::exception_ptr, std::unique_ptr<ks::util::stream_socket_t>)> callback) = 0;
    };

    struct lookup_job_t {
        sv::LookupType type;
        std::string tag;
        parameters_t parameters;
        lookup_callback_t callback;
    };
    struct check_job_t {
        sv::LookupType type;
        std::string tag;
        std::string value;
        parameters_t parameters;
        check_callback_t callback;
    };

    selvad_t(boost::asio::io_context& io, link_provider_t* provider);
    selvad_t(const selvad_t&) = delete;
    selvad_t& operator=(const selvad_t&) = delete;
    ~selvad_t() override;

    // A type name not in the table posts "Unexpected lookup type"; nothing is sent.
    void lookup(std::string type_name, std::string tag, parameters_t parameters, lookup_callback_t callback);
    void check(std::string type_name, std::string tag, std::string value, parameters_t parameters,
               check_callback_t callback);
    // Throw std::runtime_error "Job serial number overflow".
    void lookup_by_type(sv::LookupType type, std::string tag, parameters_t parameters, lookup_callback_t callback);
    void check_by_type(sv::LookupType type, std::string tag, std::string value, parameters_t parameters,
                       check_callback_t callback);

    static boost::optional<sv::LookupType> lookup_type_by_name(const std::string& name);

    bool linked() const { return ipc_ != nullptr; }
    std::size_t pending() const { return jobs_.size(); }
    void set_idle_period(std::chrono::steady_clock::duration period) { idle_period_ = period; }

private:
    using job_t = boost::variant<lookup_job_t, check_job_t>;

    std::uint32_t next_job_id();
    void add_job(job_t job);
    void send_job(std::uint32_t serial, const job_t& job);
    void obtain_ipc();
    void on_link_obtained(std::exception_ptr error, std::unique_ptr<ks::util::stream_socket_t> socket);
    void drop_link(std::exception_ptr error);
    void start_idle_timer();
    void on_idle_timer(const boost::system::error_code& ec);

    void on_lookup_response(std::uint32_t serial, std::vector<std::string> data) override;
    void on_lookup_error(std::uint32_t serial, zx::Error error) override;
    void on_check_response(std::uint32_t serial, bool result) override;
    void on_check_error(std::uint32_t serial, zx::Error error) override;
    void on_error(std::exception_ptr error) override;

    boost::asio::io_context& io_;
    ks::util::guarded_timer_t idle_timer_;
    link_provider_t* provider_;
    std::unique_ptr<ipc_t> ipc_;
    std::map<std::uint32_t, job_t> jobs_;
    std::uint32_t counter_ = 0;
    bool connecting_ = false;
    std::chrono::steady_clock::duration idle_period_ = idle_period;
};

}  // namespace ks::selvad
