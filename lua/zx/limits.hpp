// Limits of the script runtime, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zx::lua::limits {

// All Lua memory of the daemon's one state. A script that allocates without
// end meets "not enough memory" in its own hook instead of the system's
// out-of-memory killer; real hooks stay far below (a 64 MiB message read
// whole a few times over).
inline constexpr std::size_t state_memory = std::size_t(2) << 30;
// Part of state_memory that script code cannot take: a hook that fills its
// allowance with objects it still holds leaves this much for the framework's
// own allocations afterwards (summary, error text, the next message's thread),
// which run outside any protected call and would otherwise abort the process.
inline constexpr std::size_t framework_headroom = std::size_t(4) << 20;

// Parts nested deeper than this in a message fail its parse. GMime stops
// splitting at a depth of its own (1,024 of its levels, each at most two of
// these) and shows the container there as empty, so what it holds would
// reach no check.
inline constexpr unsigned mime_part_depth = 500;
// A message/rfc822 or multipart in base64 or quoted-printable is read from a
// copy of its decoded bytes (as it stands when only labelled so), and each
// one nested inside copies its content again: at most this many nest, and all
// of them together copy at most this many bytes; past either the parse fails.
inline constexpr unsigned encoded_container_nesting = 8;
inline constexpr std::size_t encoded_container_bytes = std::size_t{128} << 20;
// Header fields a message's parse builds, its parts' and embedded messages'
// included; a message with more fails its parse. GMime keeps some 600 bytes
// for each field, 40 times what a short field takes in the message. Ample
// for real mail: a digest of 400 messages of 25 fields each fits.
inline constexpr std::size_t header_fields = 10000;
// Distinct URLs in one text's list (a body's url, the Subject's): repeats are
// one entry; a text with more raises an error in the hook that reads the
// list, so that neither the hook nor the incident record holds every one.
inline constexpr std::size_t text_urls = 1000;
// URLs a message's statistics event lists, its parts' together, in the order
// the parts were walked; the rest are counted (more_urls), so that one
// message of many texts does not make an event of megabytes.
inline constexpr std::size_t event_urls = 100;
// A file name pattern with a star (the iterators' and has_valid_signature's
// filters) costs up to some 13 ns per pattern byte per byte of the text it is
// matched against, in one call the run limit cannot stop: past this product
// of the two the match raises an error instead (about 0.2 s).
inline constexpr std::size_t glob_work = std::size_t(16) << 20;
// Bytes of a child process's arguments and environment (each with its NUL)
// that zarnex.subprocess.run copies: a hook names one string many times over
// at no cost of its own. An exec takes at most a quarter of the stack limit
// (2 MiB by default): this refuses only what could not start below a stack
// limit of 64 MiB.
inline constexpr std::size_t child_argument_bytes = std::size_t(16) << 20;
// Bytes of the parameters (keys and values) of one zarnex.lookup call, which
// are copied for the request: one value can be named under every key.
inline constexpr std::size_t lookup_parameter_bytes = std::size_t(1) << 20;
// A message parsed on a worker thread that built at least this many header
// fields (some 600 bytes each), or has at least this many bytes, makes that
// worker give its free memory back once the message is freed: what one thread
// frees of another's pages waits for the owner to collect, and an idle worker
// never does. Smaller messages leave their pages to the next parse.
inline constexpr std::size_t worker_release_fields = 1000;
inline constexpr std::size_t worker_release_bytes = std::size_t(1) << 20;

// Collection of what finished messages leave in the state. Each finished
// message pays an incremental step of collector work for a part (1 in
// finished_message_spread, times the factor) of what the state allocated and
// no step has paid for yet: in a steady flow that is what one message
// allocates, so its cost follows its own garbage, not the messages in flight.
inline constexpr int finished_message_step_factor = 1;
inline constexpr int finished_message_spread = 16;
// Most one finished message pays at once, so that the first to end after a
// burst does not stall the loop for the burst's garbage: a step of this size
// takes a millisecond or two. The rest is paid by the messages after it.
inline constexpr std::uint64_t finished_message_step_cap = std::uint64_t(128) << 10;
// Finished messages whose objects (mapped files, descriptors, sibling
// requests) may still wait for the collector, when fewer are in flight; one
// more runs a full collection.
inline constexpr int uncollected_messages = 128;
// A state that allocated nothing for this long is idle: the garbage of its
// finished messages is then collected in full.
inline constexpr int idle_collection_ms = 20;

// A full collection (the idle one, the one a backlog of finished messages
// asks for) runs in slices of this much time with a turn of the event loop
// between them, each made of collector steps of this many KiB: a hook that
// keeps a large heap (20 million tables in 1.6 GB took 0.8 s to collect at
// once) does not stall the other sessions for its whole heap.
inline constexpr std::chrono::microseconds collection_slice{1000};
inline constexpr int collection_step_kib = 64;

// A collection that leaves the state this much below its peak since the last
// release hands the freed memory back to the system (so does the full
// collection that follows a hook that ran into the cap): a greedy hook must
// not leave the daemon at its peak for good. Smaller amounts stay with the
// allocator for reuse by the next messages.
inline constexpr std::size_t release_after_freeing = std::size_t(64) << 20;

// Longest stretch a hook may run without yielding, in processor time of the
// thread, its library calls included: beyond it the script is stopped with
// an error instead of holding the event loop for ever. With one
// event loop this is how long every other client of every entrance waits
// for a runaway hook; real hooks yield or end within milliseconds.
inline constexpr int run_seconds = 1;
// Instructions between two looks at the clock. One instruction can take
// long (a large string.rep, a compare of long strings): at the deadline the
// watchdog makes the next instruction look, and arms it again this often
// while the script still runs.
inline constexpr int run_check_interval = 10000;
// Past the deadline a hook's allocations of at least this size are refused:
// one library call that grows a buffer towards state_memory (a read of a
// long /proc file, a format of long strings) ends at its next growth instead
// of running on to the cap. Smaller ones go on, so that the error can be raised.
inline constexpr std::size_t late_allocation = std::size_t(1) << 20;
inline constexpr std::chrono::milliseconds run_rearm_interval{10};
// Steps of a pattern match (Lua patterns, zarnex.regex) between two looks at
// the clock: a single call can backtrack for minutes.
inline constexpr int match_check_steps = 4096;
// Bytes of a set a pattern step scans that count as one more step: 4,096
// steps of such work are 4 MiB, not 4,096 scans of a set as long as a subject.
inline constexpr std::size_t match_step_bytes = 1024;
// Longest pattern zarnex.regex compiles, in bytes: compiling a list of names
// this long takes 0.2 to 0.3 s and 64 to 128 bytes of native memory per
// pattern byte, "|" repeated 1.5 s and 512.
// A list of 10,000 domains joined with "|" is some 200 KiB.
inline constexpr std::size_t regex_pattern_bytes = std::size_t(1) << 20;
// A longer pattern is compiled on a worker thread while the hook waits, when
// the hook can wait there (not at a hook file's top level, in a coroutine the
// hook made or in a metamethod native code calls, where the event loop waits
// for it at most until the run limit); a compile of this size takes about a
// millisecond.
inline constexpr std::size_t regex_inline_compile_bytes = 4096;
// Native bytes reserved toward state_memory for a compile on the worker, per
// pattern byte, on top of regex_compiled_base: a bound of what a compiled
// pattern holds (a pattern of "|" repeated builds 316 bytes of states per
// pattern byte in a buffer that doubles as it grows). A kept pattern is then
// counted as its buffer's size, plus regex_compiled_base (each pattern's
// ICU collator and traits take some 30 KiB).
inline constexpr std::size_t regex_compiled_per_byte = 640;
inline constexpr std::size_t regex_compiled_base = 64 << 10;
// Compiled patterns kept for reuse, counted as above; the least recently
// used go first.
inline constexpr std::size_t regex_cache_bytes = std::size_t(256) << 20;

// Bytes zarnex.load_set and zarnex.load_array read from one list file; a
// longer file fails the call. Far above real lists (a million domains is
// some 20 MiB); what is read counts toward state_memory.
inline constexpr std::size_t list_file_bytes = std::size_t(128) << 20;

// Bytes of a script's text that one log line carries (print, io.write,
// zarnex.log and the like); the rest is left out and counted. The log is
// written on the event loop, and a line of a state's whole cap held it for
// seconds and took several times its size in escaped copies.
inline constexpr std::size_t hook_log_line_bytes = std::size_t(64) << 10;

// Bytes a library call copies or scans (string.rep, utf8.len) between two
// looks at the clock; each element a table function moves counts as one of
// match_check_steps.
inline constexpr std::size_t library_step_bytes = std::size_t(1) << 20;

}  // namespace zx::lua::limits
