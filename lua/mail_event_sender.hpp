// Where the drivers hand the statistics event of each message: the statistics
// daemon's client, through the entrance's service.
#pragma once

namespace ca {
class MailEvent;
}

namespace ks::lua::kestrad {

class mail_event_sender_t {
public:
    // Whether the statistics daemon wants events now; asked before an event is built.
    virtual bool mail_events_enabled() = 0;
    virtual void send_mail_event(const ca::MailEvent& event) = 0;

protected:
    ~mail_event_sender_t() = default;
};

}  // namespace ks::lua::kestrad
