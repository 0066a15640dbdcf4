// The service inventory: creates every service of the daemon in its fixed
// order and wires them to each other. The list order is the order in which a
// configuration is applied; the services are destroyed in reverse.
#pragma once

#include "daemon/service.hpp"

#include <list>
#include <memory>
#include <utility>

namespace boost::asio {
class io_context;
}
namespace zx {
class KestradConfig;
}
namespace ks::quorad {
class tie_t;
}
namespace ks::fork {
class cemetery_t;
}

namespace ks::service {

using service_list_t = std::list<std::unique_ptr<ks::util::service_t>>;

// All five arguments are owned by the application and outlive the services.
// The revision is read by reference: the state reporter sends the one last stored.
service_list_t make_services(boost::asio::io_context& io, zx::KestradConfig& config, ks::quorad::tie_t& tie,
                             const unsigned int& revision, ks::fork::cemetery_t& cemetery);

// Collects services in creation order; when creation fails part way, the
// ones already made are destroyed last-created first.
class inventory_builder_t {
public:
    inventory_builder_t() = default;
    inventory_builder_t(const inventory_builder_t&) = delete;
    inventory_builder_t& operator=(const inventory_builder_t&) = delete;
    ~inventory_builder_t() { destroy_in_reverse(services_); }

    template <typename Service, typename... Args>
    Service& add(Args&&... args)
    {
        auto service = std::make_unique<Service>(std::forward<Args>(args)...);
        Service& ref = *service;
        services_.push_back(std::move(service));
        return ref;
    }

    service_list_t take() { return std::move(services_); }

    // Resets the owning pointers from the back to the front; the nodes stay.
    static void destroy_in_reverse(service_list_t& services)
    {
        for (auto it = services.rbegin(); it != services.rend(); ++it)
            it->reset();
    }

private:
    service_list_t services_;
};

}  // namespace ks::service
