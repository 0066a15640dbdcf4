#include "smtp/client/negotiator.hpp"

#include "foundation/make_error.hpp"
#include "smtp/proto/replies.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <iomanip>
#include <sstream>
#include <stdexcept>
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
        text.append(reply.code.c_str(), 3);
        text += i + 1 < reply.lines.size() ? '-' : ' ';
        text += reply.lines[i];
    }
    std::ostringstream out;
    out << std::quoted(text);
    return out.str();
}

} // namespace

// ---- sender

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
    while (current_ < commands_.size()) {
        auto step = commands_[current_]->next_pieces();
        pending_.splice(pending_.end(), step.pieces);
        if (!step.complete)
            break;
        pending_.emplace_back("\r\n");
        ++current_;
    }
    dumper_.dump_sent(pending_);
    send_buffer();
}

void sender_t::send_buffer()
{
    ks::util::buffer_sequence_t<boost::asio::const_buffer> buffers;
    for (const auto& piece : pending_)
        if (!piece.empty())
            buffers.emplace_back(piece.data(), piece.size());
    socket_.async_write_some(std::move(buffers), wrap([this](const boost::system::error_code& ec, std::size_t n) {
                                 on_written(ec, n);
                             }));
}

void sender_t::on_written(const boost::system::error_code& ec, std::size_t written)
{
    if (ec) {
        fail(ks::util::make_error(ec));
        return;
    }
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
    while (!pending_.empty() && pending_.front().empty())
        pending_.pop_front();
    if (!pending_.empty()) {
        send_buffer();
        return;
    }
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

// ---- receiver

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
    socket_.async_read_some(std::move(buffers), wrap([this](const boost::system::error_code& ec, std::size_t n) {
                                on_read(ec, n);
                            }));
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
        dumper_.dump_received(boost::string_view(text_).substr(done, result.consumed));
        done += result.consumed;
        if (auto* error = std::get_if<std::exception_ptr>(&result.outcome)) {
            fail(*error);
            return;
        }
        auto* reply = std::get_if<proto::raw_reply_t>(&result.outcome);
        if (reply == nullptr)
            break;  // need more
        if (next_ == callbacks_.size()) {
            fail(ks::util::make_error("unexpected reply: " + quoted_reply(*reply)));
            return;
        }
        boost::asio::post(socket_.get_executor(),
                          [callback = *callbacks_[next_++], reply = std::move(*reply)]() mutable {
                              callback(std::move(reply));
                          });
    }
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

// ---- negotiator

negotiator_t::negotiator_t(delegate_t& delegate, dumper_t& dumper, ks::util::stream_socket_t& socket,
                           bool pipelining, std::deque<entry_t> entries)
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
    delegate_.on_negotiator_finished();
}

void negotiator_t::on_error(std::exception_ptr error)
{
    delegate_.on_error(std::move(error));
}

} // namespace ks::smtp::client
