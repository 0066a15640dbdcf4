/*
 * Alternates between writing a group of commands and reading its replies, with one stage alive at
 * a time in stage_. A finished sender is replaced by a receiver for the same entries; a finished
 * receiver lets the group be erased and the next one start, until none is left. The stages hold
 * pointers into entries_, so a group stays there until its receiver is gone.
 */
#include "smtp/client/negotiator.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ks::smtp::client {

// group_size_ reads the member entries_, which is declared earlier and so already filled: five
// entries give 5 with pipelining and 1 without.
negotiator_t::negotiator_t(delegate_t& delegate, dumper_t& dumper, ks::util::stream_socket_t& socket, bool pipelining,
                           std::deque<entry_t> entries)
    : delegate_(delegate),
      dumper_(dumper),
      socket_(socket),
      entries_(std::move(entries)),
      group_size_(pipelining ? entries_.size() : 1)
{
    start();
}

void negotiator_t::start()
{
    const auto n = std::min(group_size_, entries_.size());
    std::vector<proto::cmd::basic_cmd_t*> commands;
    commands.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        commands.push_back(entries_[i].command.get());
    stage_.emplace<sender_t>(*this, dumper_, socket_, std::move(commands));
}

void negotiator_t::on_sender_finished()
{
    // Same count as in start, since nothing is erased in between, so callback i belongs to command
    // i.
    const auto n = std::min(group_size_, entries_.size());
    std::vector<const reply_callback_t*> callbacks;
    callbacks.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        callbacks.push_back(&entries_[i].callback);
    try {
        // Destroys the sender, which has nothing more to do.
        stage_.emplace<receiver_t>(*this, dumper_, socket_, std::move(callbacks));
    } catch (...) {
        delegate_.on_error(std::current_exception());
    }
}

void negotiator_t::on_receiver_finished()
{
    // The receiver points at callbacks inside entries_, so it goes before they are erased. Replies
    // already posted carry their own copies.
    stage_.emplace<std::monostate>();
    const auto n = std::min(group_size_, entries_.size());
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!entries_.empty()) {
        try {
            start();
        } catch (...) {
            delegate_.on_error(std::current_exception());
        }
        return;
    }
    // Must stay the last step, because the delegate may destroy this object.
    delegate_.on_negotiator_finished();
}

void negotiator_t::on_error(std::exception_ptr error)
{
    delegate_.on_error(std::move(error));
}

}  // namespace ks::smtp::client
