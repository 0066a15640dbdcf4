/*
 * Reads from the socket, collects the bytes in text_ and has the parser cut replies from its front
 * until each callback has one. Each read leads through on_read to process, which posts the replies
 * found and then either reads again or reports the end. Bytes the parser has not consumed wait in
 * text_ for the next read. An error at any of these steps goes to the delegate through fail.
 */
#include "smtp/client/receiver.hpp"

#include "foundation/make_error.hpp"
#include "smtp/proto/replies.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <iomanip>
#include <sstream>
#include <utility>

namespace ks::smtp::client {

namespace {

// The reply as text, lines joined by LF, in std::quoted form.
std::string quoted_reply(const proto::raw_reply_t& reply)
{
    std::string text;
    for (std::size_t i = 0; i < reply.lines.size(); ++i) {
        if (i != 0)
            text += '\n';
        // Code 250 with the lines "one" and "two" gives "250-one", LF, "250 two": the dash marks a
        // line that has a successor, the space the last one.
        text.append(reply.code.c_str(), 3);
        text += i + 1 < reply.lines.size() ? '-' : ' ';
        text += reply.lines[i];
    }
    std::ostringstream out;
    out << std::quoted(text);
    return out.str();
}

}  // namespace

receiver_t::receiver_t(delegate_t& delegate, dumper_t& dumper, ks::util::stream_socket_t& socket,
                       std::vector<const reply_callback_t*> callbacks)
    : delegate_(delegate), dumper_(dumper), socket_(socket), callbacks_(std::move(callbacks))
{
    read_buffer();
}

void receiver_t::read_buffer()
{
    ks::util::buffer_sequence_t<boost::asio::mutable_buffer> buffers{
        boost::asio::mutable_buffer(read_buf_.data(), read_buf_.size())};
    // One read is in flight at a time, and process copies its bytes into text_ before asking for
    // another, so read_buf_ can be reused.
    socket_.async_read_some(std::move(buffers),
                            wrap([this](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n); }));
}

void receiver_t::on_read(const boost::system::error_code& ec, std::size_t size)
{
    if (ec) {
        fail(ks::util::make_error(ec));
        return;
    }
    try {
        process(size);
    } catch (...) {
        // Memory or the trace sink: the delegate hears of it, the loop does not.
        fail(std::current_exception());
    }
}

void receiver_t::process(std::size_t size)
{
    text_.append(read_buf_.data(), size);
    std::size_t done = 0;
    while (done < text_.size()) {
        auto result = parser_.parse(boost::string_view(text_).substr(done));
        // Traced before the outcome is looked at, so the bytes of a reply the parser rejects show
        // up too.
        dumper_.dump_received(boost::string_view(text_).substr(done, result.consumed));
        done += result.consumed;
        if (auto* error = std::get_if<std::exception_ptr>(&result.outcome)) {
            fail(*error);
            return;
        }
        auto* reply = std::get_if<proto::raw_reply_t>(&result.outcome);
        if (reply == nullptr)
            break;  // need more
        // With one callback and two whole replies in the text, the first is posted and the second
        // fails here. If the parser still needs more for the second, the loop ends first and the
        // receiver finishes normally.
        if (next_ == callbacks_.size()) {
            fail(ks::util::make_error("unexpected reply: " + quoted_reply(*reply)));
            return;
        }
        // The handler owns copies of the callback and the reply and does not use this, so it can
        // run after the receiver and the queue entry are gone.
        boost::asio::post(
            socket_.get_executor(),
            [callback = *callbacks_[next_++], reply = std::move(*reply)]() mutable { callback(std::move(reply)); });
    }
    // Erased once after the loop, since done is an offset into text_ that the loop relies on.
    text_.erase(0, done);
    if (next_ < callbacks_.size()) {
        read_buffer();
        return;
    }
    // What follows the last expected reply is dropped with the receiver.
    delegate_.on_receiver_finished();
}

void receiver_t::fail(std::exception_ptr error)
{
    invalidate_callbacks();
    delegate_.on_error(std::move(error));
}

}  // namespace ks::smtp::client
