// The trace sink of the outbound SMTP client: the session implements it, the
// sender and receiver report through it what goes over the wire.
#pragma once

#include <boost/utility/string_view.hpp>

#include <list>

namespace ks::smtp::client {

class dumper_t {
public:
    virtual ~dumper_t() = default;
    // The pieces about to be written in one go: one command, a pipelined
    // group with its line ends, or one chunk of the message body.
    virtual void dump_sent(const std::list<boost::string_view>& pieces) = 0;
    // The bytes one parser step has consumed, possibly none.
    virtual void dump_received(boost::string_view bytes) = 0;
};

}  // namespace ks::smtp::client
