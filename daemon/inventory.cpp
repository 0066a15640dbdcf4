#include "daemon/inventory.hpp"

#include "daemon/antispam.hpp"
#include "daemon/appinfo_reporter.hpp"
#include "daemon/appstat_reporter.hpp"
#include "daemon/bcc.hpp"
#include "daemon/cantod.hpp"
#include "daemon/client_counter.hpp"
#include "daemon/dns_resolver.hpp"
#include "daemon/drop_privileges.hpp"
#include "daemon/garbage_collector.hpp"
#include "daemon/legacy_inventory.hpp"
#include "daemon/lirvex.hpp"
#include "daemon/logger.hpp"
#include "daemon/lua.hpp"
#include "daemon/mailq.hpp"
#include "daemon/milter.hpp"
#include "daemon/native.hpp"
#include "daemon/ostrav.hpp"
#include "daemon/process_runner.hpp"
#include "daemon/rspamd.hpp"
#include "daemon/script_clients.hpp"
#include "daemon/selvad.hpp"
#include "daemon/smtp.hpp"
#include "daemon/smtp_sender.hpp"
#include "daemon/spamd.hpp"
#include "daemon/spf.hpp"
#include "daemon/store.hpp"
#include "daemon/strings.hpp"
#include "daemon/tavrix.hpp"

namespace ks::service {

// The services in their fixed order. A service whose subsystem is not built
// yet has no line; its subsystem adds the line in its place (and its
// accessors feed the services after it). The order is the order of
// application, so:
//   - the log settings (1) are in force before anything else is applied;
//   - the resolver configuration (5) is loaded before the services that
//     resolve names (11, 12, 14, 16);
//   - the Lua runtime (14) has reloaded its hooks before the listeners
//     (17 to 21) and the garbage collector (22);
//   - the change of user (26) comes after every listener has opened its sockets.
// All 26 are built (marked *).
//
//  #  service                 constructor arguments
//*  1  logger_t                configuration
//*  2  ostrav_t                event loop, tie
//*  3  lirvex_t                event loop, tie
//*  4  antispam_t              event loop, tie
//*  5  dns_resolver_t          event loop, configuration
//*  6  selvad_t                event loop, tie
//*  7  cantod_t                event loop, tie
//*  8  mailq_t                 event loop, tie
//*  9  strings_t               -
//* 10  process_runner_t        event loop, child reaper
//* 11  spf_t                   event loop, configuration, resolver (5)
//* 12  tavrix_t                event loop, configuration, resolver (5)
//* 13  store_t                 event loop, configuration
//* 14  lua_t                   event loop, configuration, clients of 2, 4, 3, resolver (5),
//                             client of 6, strings (9), runner (10), checker (11),
//                             analyzer (12), store (13)
//* 15  appstat_reporter_t      event loop, tie
//* 16  smtp_sender_t           event loop, configuration, domain connector (5)
//* 17  milter_t                event loop, configuration, Lua state (14), tie, 15, cantod client (7)
//* 18  spamd_t                 as 17
//* 19  rspamd_t                as 17
//* 20  smtp_t                  as 17, mail queue store (8), sender (16)
//* 21  bcc_t                   event loop, configuration, mail queue store (8), analyzer (12),
//                             sender (16), cantod client (7)
//* 22  garbage_collector_t     Lua state (14)
//* 23  client_counter_t        15; watches 17, 18, 19
//* 24  legacy_inventory_t      configuration; rule-engine inventory over the tie, 2, 4, 3, 6, 9, 23, 15
//* 24a native_t                event loop, configuration, inventory of 24, tie; watched by 23
//* 25  appinfo_reporter_t      tie, revision; watches 2, 4, 17, 18, 19, 20, 21
//* 26  drop_privileges_t       configuration
service_list_t make_services(boost::asio::io_context& io, zx::KestradConfig& config, ks::quorad::tie_t& tie,
                             const unsigned int& revision, ks::fork::cemetery_t& cemetery)
{
    inventory_builder_t services;
    services.add<logger_t>(config);                                     //  1
    auto& ostrav = services.add<ostrav_t>(io, tie);                     //  2
    auto& lirvex = services.add<lirvex_t>(io, tie);                     //  3
    auto& antispam = services.add<antispam_t>(io, tie);                 //  4
    auto& dns = services.add<dns_resolver_t>(io, config);               //  5
    auto& selvad = services.add<selvad_t>(io, tie);                     //  6
    auto& cantod = services.add<cantod_t>(io, tie);                     //  7
    auto& mailq = services.add<mailq_t>(io, tie);                       //  8
    auto& strings = services.add<strings_t>();                          //  9
    auto& runner = services.add<process_runner_t>(io, cemetery);        // 10
    auto& spf = services.add<spf_t>(io, config, dns.resolver());        // 11
    auto& tavrix = services.add<tavrix_t>(io, config, dns.resolver());  // 12
    auto& store = services.add<store_t>(io, config);                    // 13
    auto& lua = services.add<lua_t>(io, config, strings.strings(), runner.runner(), spf.checker(),
                                    store.store());  // 14
    dns.lend_to_scripts(lua.state());                // zarnex.dnsxl and DKIM key look-ups
    lua.set_lookup_client(&selvad.client());         // zarnex.lookup
    // Scans, spam checks, URL checks, cures and sandbox analyses for scripts.
    lua.set_script_clients(std::make_unique<script_clients_t>(lirvex.client(), antispam.client(), ostrav.scanner(),
                                                              selvad.client(), lua.scan_options(), lua.cure_options(),
                                                              &tavrix.analyzer()));
    auto& appstat = services.add<appstat_reporter_t>(io, tie);  // 15
    auto& sender = services.add<smtp_sender_t>(io, config);     // 16
    sender.set_domain_connector(dns.connector());               // deliveries to host names
    auto& milter = services.add<milter_t>(io, config, lua.state(), tie, appstat, cantod.client());    // 17
    auto& spamd = services.add<spamd_t>(io, config, lua.state(), tie, appstat, cantod.client());      // 18
    auto& rspamd = services.add<rspamd_t>(io, config, lua.state(), tie, appstat, cantod.client());    // 19
    auto& smtp = services.add<smtp_t>(io, config, lua.state(), tie, appstat, mailq.store(), sender);  // 20
    smtp.set_mail_event_sender(&cantod);  // statistics events while quorad lists cantod
    auto& bcc = services.add<bcc_t>(io, config, mailq.store(), tavrix.analyzer(), sender, cantod);  // 21
    services.add<garbage_collector_t>(lua.state());                                                 // 22
    auto& counter = services.add<client_counter_t>(appstat);                                        // 23
    counter.watch(milter);
    counter.watch(spamd);
    counter.watch(rspamd);
    auto& legacy = services.add<legacy_inventory_t>(
        io, config,
        legacy_inventory_t::clients_t{ostrav.scanner(), antispam.client(), lirvex.client(), selvad.client()},
        strings.strings(), appstat);                                             // 24
    counter.watch(services.add<native_t>(io, config, legacy.inventory(), tie));  // 24a
    auto& appinfo = services.add<appinfo_reporter_t>(tie, revision);             // 25
    appinfo.watch(appinfo_reporter_t::source_t::milter, milter.state_signal);
    appinfo.watch(appinfo_reporter_t::source_t::spamd, spamd.state_signal);
    appinfo.watch(appinfo_reporter_t::source_t::rspamd, rspamd.state_signal);
    appinfo.watch(appinfo_reporter_t::source_t::smtp, smtp.state_signal);
    appinfo.watch(appinfo_reporter_t::source_t::bcc, bcc.state_signal);
    appinfo.watch(appinfo_reporter_t::source_t::scan, ostrav.state_signal);
    appinfo.watch(appinfo_reporter_t::source_t::antispam, antispam.state_signal);
    services.add<drop_privileges_t>(config);  // 26

    (void)mailq;    // lends its queue store to the SMTP and BCC services (20, 21)
    (void)sender;   // relays for the SMTP and BCC services (20, 21)
    (void)counter;  // watches the filter servers (17 to 19)
    (void)appinfo;  // watches the scanner, the anti-spam client and the listeners
    return services.take();
}

}  // namespace ks::service
