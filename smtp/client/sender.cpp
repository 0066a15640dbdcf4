/*
 * Turns commands into wire text and writes it until nothing is left. fill gathers pieces into
 * pending_, send_buffer offers them to the socket, and on_written removes what went out, then
 * sends the rest, fills again or reports the end. pending_ holds views only, so the text behind
 * them must stay valid until written.
 */
#include "smtp/client/sender.hpp"

#include "foundation/make_error.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace ks::smtp::client {

sender_t::sender_t(delegate_t& delegate, dumper_t& dumper, ks::util::stream_socket_t& socket,
                   std::vector<proto::cmd::basic_cmd_t*> commands)
    : delegate_(delegate), dumper_(dumper), socket_(socket), commands_(std::move(commands))
{
    try {
        fill();
    } catch (...) {
        // Never report inside the constructor: the owner is still building us.
        invalidate_callbacks();
        boost::asio::post(socket_.get_executor(),
                          wrap([this, error = std::current_exception()] { delegate_.on_error(error); }));
    }
}

void sender_t::fill()
{
    // Complete commands are joined into one write. An incomplete one ends the loop with current_
    // still on it, so the next fill asks it for its further pieces.
    while (current_ < commands_.size()) {
        auto step = commands_[current_]->next_pieces();
        pending_.splice(pending_.end(), step.pieces);
        if (!step.complete)
            break;
        pending_.emplace_back("\r\n");
        ++current_;
    }
    // Traced here and not in send_buffer, which runs again for the rest after a partial write and
    // would repeat text.
    dumper_.dump_sent(pending_);
    send_buffer();
}

void sender_t::send_buffer()
{
    ks::util::buffer_sequence_t<boost::asio::const_buffer> buffers;
    for (const auto& piece : pending_)
        if (!piece.empty())
            buffers.emplace_back(piece.data(), piece.size());
    socket_.async_write_some(std::move(buffers),
                             wrap([this](const boost::system::error_code& ec, std::size_t n) { on_written(ec, n); }));
}

void sender_t::on_written(const boost::system::error_code& ec, std::size_t written)
{
    if (ec) {
        fail(ks::util::make_error(ec));
        return;
    }
    // With pieces of 10 and 2 bytes and 11 written, the first is removed and the second keeps its
    // last byte for the next write.
    while (written != 0 && !pending_.empty()) {
        auto& front = pending_.front();
        if (front.size() <= written) {
            written -= front.size();
            pending_.pop_front();
        } else {
            front.remove_prefix(written);
            written = 0;
        }
    }
    // The loop above stops once written is used up, which can leave empty pieces in front; they
    // would cause a write of nothing.
    while (!pending_.empty() && pending_.front().empty())
        pending_.pop_front();
    if (!pending_.empty()) {
        send_buffer();
        return;
    }
    // Everything gathered is out, but the command at current_ has more to give.
    if (current_ < commands_.size()) {
        try {
            fill();
        } catch (...) {
            fail(std::current_exception());
        }
        return;
    }
    delegate_.on_sender_finished();
}

void sender_t::fail(std::exception_ptr error)
{
    invalidate_callbacks();
    delegate_.on_error(std::move(error));
}

}  // namespace ks::smtp::client
