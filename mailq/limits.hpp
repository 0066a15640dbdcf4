// Limits and defaults of the mail queue client and its queues, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ks::mailq::limits {

// A link with nothing pending at an expiry of this timer is dropped; traffic does not re-arm it.
constexpr std::chrono::seconds link_idle{180};
// A request unanswered this long fails, with every other request of its link: the service is
// taken to be stuck, and the next request opens a fresh link.
constexpr std::chrono::seconds request_timeout{60};
// Keys asked for per page, and the wait before asking again after an empty page.
constexpr std::uint64_t page_size = 100;
constexpr std::chrono::seconds empty_page_poll{60};
// A stalled queue (a failed request for keys, a bad page, a lost link) tries again after this long.
constexpr std::chrono::seconds stalled_retry{60};
// After the link to the service failed, the queues list again from their start this much later
// (a deferral the link lost may have left an entry due before a queue's cursor).
constexpr std::chrono::seconds relist_wait{1};
// A removal the service did not confirm is sent again this long after its failure, on a live
// link too: a service that refused it (a full disk) still holds the entry, and a restart of the
// daemon in between would hand it out and deliver it a second time.
constexpr std::chrono::seconds removal_resend{10};
// An entry the service cannot hand over (its request refused, its message file missing, short
// or unmappable) waits this long before it is asked for again, twice as long at each failure
// in a row up to entry_fault_wait_limit; the queue goes on with the entries behind it.
constexpr std::chrono::seconds entry_fault_wait{1};
constexpr std::chrono::seconds entry_fault_wait_limit{60};
// Entries whose failures in a row a queue remembers; past it the memory starts again empty.
constexpr std::size_t remembered_faults = 10000;
// Entries whose longest deferral this process remembers (a record keeps only its due time);
// past it the memory starts again empty.
constexpr std::size_t remembered_waits = 100000;

}  // namespace ks::mailq::limits
