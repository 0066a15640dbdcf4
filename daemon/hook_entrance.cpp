/*
 * Forwards what the hook drivers report, incidents to the quorad tie and mail events to cantod,
 * without queuing or filtering anything itself.
 */
#include "daemon/hook_entrance.hpp"

#include "clients/cantod/cantod.hpp"
#include "daemon/quorad/tie.hpp"
#include "policy/milter/driver.hpp"
#include "policy/request_hook.hpp"

#include "kestrad_config.pb.h"

namespace ks::service {

// The spool directory is copied here, so a later configuration change does not reach it; the
// references and the Lua state must outlive the entrance.
template <class IncidentSender>
hook_entrance_t<IncidentSender>::hook_entrance_t(boost::asio::io_context& io, const zx::KestradConfig& config,
                                                 lua_State* lua_state, ks::quorad::tie_t& tie,
                                                 ks::cantod::cantod_t& cantod)
    : io_(io), config_(config), spool_dir_(config.spool_dir()), lua_state_(lua_state), tie_(tie), cantod_(cantod)
{}

template <class IncidentSender>
void hook_entrance_t<IncidentSender>::send_incident(const zx::NetIncident& incident)
{
    tie_.send_incident(incident);
}

template <class IncidentSender>
bool hook_entrance_t<IncidentSender>::mail_events_enabled()
{
    return cantod_.is_enabled();
}

template <class IncidentSender>
void hook_entrance_t<IncidentSender>::send_mail_event(const ca::MailEvent& event)
{
    cantod_.send_event(event);
}

// The member bodies are visible only in this source, so each incident interface in use needs its
// own instantiation here.
template class hook_entrance_t<ks::lua::milter::driver_t::incident_sender_t>;
template class hook_entrance_t<ks::lua::policy::incident_sender_t>;

}  // namespace ks::service
