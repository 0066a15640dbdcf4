// What the spamd and rspamd report drivers report through, recorded: the
// requests counted, each result ("passed", "rejected <reason>", "error"), the
// incidents and the statistics events.
#pragma once

#include <string>
#include <vector>

#include "event.pb.h"
#include "incident.pb.h"
#include "lua/mail_event_sender.hpp"
#include "policy/request_hook.hpp"

namespace ks::policy::test {

struct request_collector_t : ks::lua::policy::request_stats_t,
                             ks::lua::policy::incident_sender_t,
                             ks::lua::kestrad::mail_event_sender_t {
    int requests = 0;
    std::vector<std::string> results;
    std::vector<zx::NetIncident> incidents;
    std::vector<ca::MailEvent> events;
    void count_request() override { ++requests; }
    void count_passed() override { results.push_back("passed"); }
    void count_rejected(const std::string& reason) override { results.push_back("rejected " + reason); }
    void count_error() override { results.push_back("error"); }
    void send_incident(const zx::NetIncident& incident) override { incidents.push_back(incident); }
    bool events_enabled = true;  // what the statistics daemon wants now
    bool mail_events_enabled() override { return events_enabled; }
    void send_mail_event(const ca::MailEvent& event) override { events.push_back(event); }
};

}  // namespace ks::policy::test
