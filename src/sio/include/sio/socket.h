#pragma once

// One socket.io namespace on a client's connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sio/message.h"

namespace sio {

namespace detail {
class client_core;
struct socket_state;
}

// The acknowledgement of one received event, sent after its handler has
// returned (event::defer_ack). Copies share the one acknowledgement.
class ack_sender {
public:
    ack_sender() = default;
    // Sends the acknowledgement, from any thread; only the first call of all
    // the copies sends. It goes only on the connection the event came on: once
    // that connection has ended or the client was closed, nothing is sent.
    void send(const message::list& ack_message) const;
    // There is an acknowledgement to send (not yet sent).
    explicit operator bool() const { return m_sent && !m_sent->load(); }

private:
    friend class event;
    ack_sender(std::weak_ptr<detail::socket_state> socket, std::string name, uint64_t ack_id, uint64_t session)
        : m_socket(std::move(socket)),
          m_name(std::move(name)),
          m_ack_id(ack_id),
          m_session(session),
          m_sent(std::make_shared<std::atomic<bool>>(false)) {}

    std::weak_ptr<detail::socket_state> m_socket;
    std::string m_name;
    uint64_t m_ack_id = 0;
    uint64_t m_session = 0;
    std::shared_ptr<std::atomic<bool>> m_sent;
};

// One event received from the server. When the server asked for an
// acknowledgement, the acknowledgement is sent with the messages put here once
// the handler returns (an empty one when nothing was put), unless the handler
// deferred or declined it.
class event {
public:
    const std::string& get_nsp() const { return m_nsp; }
    const std::string& get_name() const { return m_name; }
    // The first argument, or a null pointer when the event has none.
    const message::ptr& get_message() const;
    const message::list& get_messages() const { return m_messages; }
    bool need_ack() const { return m_need_ack; }
    void put_ack_message(const message::list& ack_message) { m_ack = ack_message; }
    const message::list& get_ack_message() const { return m_ack; }
    // Takes the acknowledgement out of the library's hands, so the handler can
    // return at once and answer later: nothing is sent when the handler
    // returns, and the returned sender sends it (a sender dropped unused sends
    // nothing). Empty when no acknowledgement was asked for, or it was already
    // deferred or declined.
    ack_sender defer_ack();
    // Leaves the server's request for an acknowledgement unanswered.
    void decline_ack() { m_ack_taken = true; }

private:
    friend class detail::client_core;
    event(std::string nsp, std::string name, message::list messages, bool need_ack)
        : m_nsp(std::move(nsp)), m_name(std::move(name)), m_messages(std::move(messages)), m_need_ack(need_ack) {}

    std::string m_nsp;
    std::string m_name;
    message::list m_messages;
    bool m_need_ack;
    message::list m_ack;
    bool m_ack_taken = false;
    // Where a deferred acknowledgement goes.
    std::weak_ptr<detail::socket_state> m_socket;
    uint64_t m_ack_id = 0;
    uint64_t m_session = 0;
};

class socket {
public:
    using ptr = std::shared_ptr<socket>;
    using event_listener = std::function<void(event& ev)>;
    using event_listener_aux =
        std::function<void(const std::string& name, const message::ptr& message, bool need_ack, message::list& ack)>;
    using error_listener = std::function<void(const message::ptr& message)>;
    using ack_listener = std::function<void(const message::list& ack)>;

    ~socket();
    socket(const socket&) = delete;
    socket& operator=(const socket&) = delete;

    // Handlers run on the client's network thread; a second one for a name
    // replaces the first. They may be set and removed from any thread.
    void on(const std::string& event_name, const event_listener& func);
    void on(const std::string& event_name, const event_listener_aux& func);
    void off(const std::string& event_name);
    void off_all();
    // Called when the server refuses the namespace.
    void on_error(const error_listener& l);
    void off_error();

    // Queues the event and returns at once, from any thread; it goes out when
    // the namespace is connected. The acknowledgement callback runs on the
    // network thread when the server answers; it is dropped when the
    // connection ends first.
    void emit(const std::string& name, const message::list& msglist = nullptr, const ack_listener& ack = nullptr);

    // Leaves the namespace (the connection stays).
    void close();

    const std::string& get_namespace() const;

private:
    friend class detail::client_core;
    explicit socket(std::shared_ptr<detail::socket_state> state);
    std::shared_ptr<detail::socket_state> m_state;
};

}  // namespace sio
