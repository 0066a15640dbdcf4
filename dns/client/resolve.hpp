// Resolution of one query over a name-server set: CNAME and DNAME restarts,
// referrals, each bounded by the query manager's limits; and the address
// look-up of a host over both families.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "dns/client/query.hpp"
#include "dns/client/query_manager.hpp"

namespace zx::dns::client {

using addresses_handler_t =
    std::function<void(const boost::system::error_code&, std::vector<boost::asio::ip::address>)>;

// The handler runs once, with the same query. An answer without the asked
// records that is no referral (NODATA) is a success with no records; so is a
// CNAME chain in the answer with an SOA record in authority, whose target
// has none of the type. On
// success the answer section holds only records of the question name and of
// the CNAME chain from it, and a chased CNAME.
void async_resolve(const std::shared_ptr<query_manager_t>& manager, const std::shared_ptr<ns_set_t>& set,
                   const std::shared_ptr<query_t>& query, query_handler_t handler);

void async_dual_stack_resolve(const std::shared_ptr<query_manager_t>& manager, const std::shared_ptr<ns_set_t>& set,
                              std::string name, addresses_handler_t callback);

}  // namespace zx::dns::client
