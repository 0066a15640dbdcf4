// The container in which the milter, spamd and rspamd services keep their
// protocol sessions: it builds each session in place with an owner to report
// its end to, destroys it when it ends, and signals additions and ends (the
// client counter counts connections through them).
#pragma once

#include <boost/signals2/signal.hpp>

#include <list>
#include <memory>
#include <utility>

namespace ks::util {

class stream_socket_t;

// T is a session class constructed from (T::delegate_t&, socket, further
// arguments...) whose delegate_t has one operation, on_finished(), called as
// the session's last act.
template <typename T>
class client_pool_t {
public:
    client_pool_t() = default;
    client_pool_t(const client_pool_t&) = delete;
    client_pool_t& operator=(const client_pool_t&) = delete;
    // Sessions destroyed with the pool do not report, so no signal fires.
    ~client_pool_t() = default;

    template <typename... Args>
    T& emplace(std::unique_ptr<stream_socket_t> socket, Args&&... args)
    {
        entries_.emplace_back();
        auto position = std::prev(entries_.end());
        try {
            *position =
                std::make_unique<client_entry_t>(*this, position, std::move(socket), std::forward<Args>(args)...);
        } catch (...) {
            entries_.erase(position);
            throw;
        }
        connected();
        return (*position)->client;
    }

    std::size_t size() const { return entries_.size(); }

    // Calls f(T&) for each session, oldest first; f must not end any.
    template <typename F>
    void for_each(F&& f)
    {
        for (auto& entry : entries_)
            f(entry->client);
    }

    boost::signals2::signal<void()> connected;
    boost::signals2::signal<void()> disconnected;

private:
    class client_entry_t;
    using list_t = std::list<std::unique_ptr<client_entry_t>>;

    class client_entry_t : public T::delegate_t {
    public:
        template <typename... Args>
        client_entry_t(client_pool_t& pool, typename list_t::iterator position, std::unique_ptr<stream_socket_t> socket,
                       Args&&... args)
            : pool_(&pool),
              position_(position),
              client(static_cast<typename T::delegate_t&>(*this), std::move(socket), std::forward<Args>(args)...)
        {}

        void on_finished() override
        {
            client_pool_t* pool = pool_;
            pool->disconnected();
            pool->entries_.erase(position_);  // destroys this entry and the session
        }

        client_pool_t* pool_;
        typename list_t::iterator position_;
        T client;
    };

    // Declared after the signals so that it is destroyed before them.
    list_t entries_;
};

}  // namespace ks::util
