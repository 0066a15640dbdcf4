// The wire layer of one MTA connection: the big-endian framed stream below,
// one typed callback per received command above, one sender per reply. It
// keeps no protocol state; the order of commands is the session's.
#pragma once

#include "foundation/callback_wrapper.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks::util {
class stream_socket_t;
}

namespace ks::milter {

class packet_writer_t;

class ipc_t : private ks::util::callback_wrapper_t {
public:
    // Implemented by the session. Strings and lists are moved in; body views
    // point into the link's buffer and are valid during the call only. Any
    // callback may destroy the ipc_t (and must then return normally);
    // nothing of it is touched afterwards. An exception thrown out of a
    // callback ends the link like a broken packet: on_link_error follows.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_abort() = 0;
        virtual void on_body(const char* data, std::size_t size) = 0;
        virtual void on_connect(std::string host, char family, std::optional<std::uint16_t> port,
                                std::string address) = 0;
        virtual void on_macro(char command, std::vector<std::pair<std::string, std::string>> macros) = 0;
        virtual void on_end_of_body(const char* data, std::size_t size) = 0;
        virtual void on_helo(std::string name) = 0;
        virtual void on_header(std::string name, std::string value) = 0;
        virtual void on_mail(std::string sender, std::vector<std::string> arguments) = 0;
        virtual void on_end_of_headers() = 0;
        virtual void on_optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol) = 0;
        virtual void on_rcpt(std::string recipient, std::vector<std::string> arguments) = 0;
        virtual void on_quit() = 0;
        virtual void on_data() = 0;
        // 'U', an SMTP command the MTA did not recognise.
        virtual void on_unknown(std::string command) = 0;
        // The connection is unusable; the link is already gone.
        virtual void on_link_error(std::exception_ptr error) = 0;
    };

    // Packet-log switches of every connection, set by the milter service
    // from milter_debug_ipc and milter_trace_content; read per packet.
    static inline bool debug_ipc = false;
    static inline bool trace_content = false;

    // Reading starts at once; nothing is sent.
    ipc_t(delegate_t& delegate, std::unique_ptr<ks::util::stream_socket_t> socket, std::string id);
    ipc_t(const ipc_t&) = delete;
    ipc_t& operator=(const ipc_t&) = delete;
    ~ipc_t();

    // Replies queued while a batch is open leave together in one write when
    // the last batch closes; so do those of one received packet. Nothing of
    // the link is touched by the guard once the link is gone.
    class batch_t {
    public:
        explicit batch_t(ipc_t& link);
        batch_t(const batch_t&) = delete;
        batch_t& operator=(const batch_t&) = delete;
        ~batch_t();

    private:
        ipc_t* link_;
        std::shared_ptr<bool> gone_;
    };

    // Each queues one packet (a replaced body: one per 64 KiB piece) and
    // returns; replies leave in call order. Not after on_link_error.
    void send_add_recipient(const std::string& recipient);
    void send_delete_recipient(const std::string& recipient);
    void send_accept();
    void send_replace_body(const std::string& body);
    void send_continue();
    void send_discard();
    void send_add_header(const std::string& name, const std::string& value);
    void send_insert_header(std::uint32_t index, const std::string& name, const std::string& value);
    void send_change_header(std::uint32_t index, const std::string& name, const std::string& value);
    void send_reject();
    void send_tempfail();
    // code: exactly three characters.
    void send_replycode(const char* code, const std::string& text);
    void send_optneg(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol);

private:
    struct wire_t;

    void read_next();
    void on_read(std::size_t n);
    void arm_read_timer();
    void start_timer();
    void on_timer();
    void flush();
    void write_some();
    void on_written(std::size_t n);
    void on_message(const char* data, std::size_t size);
    void fail(std::exception_ptr error);

    // The emptied writer in which the next reply packet is built; queue
    // frames it into the output.
    static packet_writer_t& writer();
    void queue(packet_writer_t& w);
    static bool packet_log_on();
    void log_packet(const std::string& text) const;
    void send_bare(char reply, const char* name);

    // The socket, the one read timer of the connection and both buffers;
    // null after a link error.
    std::unique_ptr<wire_t> wire_;
    delegate_t* delegate_;
    std::string id_;
    int batches_ = 0;
    // Set when the link is destroyed, for batch guards that outlive it.
    std::shared_ptr<bool> gone_;
};

}  // namespace ks::milter
