/*
 * Gives the public client and socket objects, which forward every request to a shared client_core
 * that runs the connection on its own network thread. A client only holds the core and hands
 * setters, connect, close and socket lookups straight to it. A socket wraps a socket_state shared
 * with the core: handlers live there under handler_mutex, and emits, leaves and acknowledgements
 * reach the core through the state's weak client pointer. Once the core is gone, those calls log
 * and return.
 */
#include "sio/client.h"

#include "Util/logger.h"
#include "client_core.h"

namespace sio {

// ---- client -----------------------------------------------------------------

client::client() : m_core(std::make_shared<detail::client_core>()) {}

// release silences all listeners first, then closes the connection and waits up to 3000 ms for the
// network thread to end. Called from the network thread, it leaves that thread to finish the close
// on its own.
client::~client() { m_core->release(); }

// Each setter replaces one slot of the core's listener set. call() copies the slot under
// m_listener_mutex and invokes the copy, so a listener replaced while it runs still finishes that
// call.
void client::set_open_listener(const con_listener& l) {
    m_core->set_listeners([&](auto& ls) { ls.open = l; });
}
void client::set_fail_listener(const con_listener& l) {
    m_core->set_listeners([&](auto& ls) { ls.fail = l; });
}
void client::set_reconnecting_listener(const con_listener& l) {
    m_core->set_listeners([&](auto& ls) { ls.reconnecting = l; });
}
void client::set_reconnect_listener(const reconnect_listener& l) {
    m_core->set_listeners([&](auto& ls) { ls.reconnect = l; });
}
void client::set_close_listener(const close_listener& l) {
    m_core->set_listeners([&](auto& ls) { ls.close = l; });
}
void client::set_socket_open_listener(const socket_listener& l) {
    m_core->set_listeners([&](auto& ls) { ls.socket_open = l; });
}
void client::set_socket_close_listener(const socket_listener& l) {
    m_core->set_listeners([&](auto& ls) { ls.socket_close = l; });
}
// Only the connection listeners are cleared; the socket open and close listeners stay until
// clear_socket_listeners.
void client::clear_con_listeners() {
    m_core->set_listeners([](auto& ls) {
        ls.open = nullptr;
        ls.fail = nullptr;
        ls.reconnecting = nullptr;
        ls.reconnect = nullptr;
        ls.close = nullptr;
    });
}
void client::clear_socket_listeners() {
    m_core->set_listeners([](auto& ls) {
        ls.socket_open = nullptr;
        ls.socket_close = nullptr;
    });
}

void client::connect(const std::string& uri) { m_core->connect(uri); }

void client::set_reconnect_attempts(int attempts) {
    // A negative count becomes 0, so schedule_reconnect_or never retries and the first failure
    // goes straight to the fail or close listener.
    m_core->reconnect_attempts = attempts < 0 ? 0u : static_cast<unsigned>(attempts);
}
// Both values are read each time a retry is scheduled; with 1000 and 5000 the delays run 1000,
// 1500, 2250, 3375, then 5000.
void client::set_reconnect_delay(unsigned millis) { m_core->reconnect_delay_ms = millis; }
void client::set_reconnect_delay_max(unsigned millis) { m_core->reconnect_delay_max_ms = millis; }
// A zero is raised to 1 ms; arm_connect_timer uses the value as it stands.
void client::set_connect_timeout(unsigned millis) { m_core->connect_timeout_ms = millis == 0 ? 1 : millis; }

// Repeated calls for the same namespace return the same socket object until that socket is closed.
sio::socket::ptr client::socket(const std::string& nsp) { return m_core->socket(nsp); }

void client::close() { m_core->close(); }
void client::sync_close() { m_core->sync_close(); }
void client::force_close() { m_core->force_close(); }

bool client::opened() const { return m_core->opened(); }
std::string client::get_sessionid() const { return m_core->session_id(); }

// ---- socket -----------------------------------------------------------------

socket::socket(std::shared_ptr<detail::socket_state> state) : m_state(std::move(state)) {}

socket::~socket() = default;

// One handler per event name: a later on() replaces an earlier one, and an empty function removes
// it.
void socket::on(const std::string& event_name, const event_listener& func) {
    std::lock_guard<std::mutex> lock(m_state->handler_mutex);
    if (func)
        m_state->handlers[event_name] = func;
    else
        m_state->handlers.erase(event_name);
}

void socket::on(const std::string& event_name, const event_listener_aux& func) {
    if (!func) {
        off(event_name);
        return;
    }
    // The list the listener fills becomes the event's acknowledgement; on_event sends it after the
    // handler unless defer_ack took the acknowledgement over.
    on(event_name, event_listener([func](event& ev) {
           message::list ack;
           func(ev.get_name(), ev.get_message(), ev.need_ack(), ack);
           if (ev.need_ack()) ev.put_ack_message(ack);
       }));
}

void socket::off(const std::string& event_name) {
    std::lock_guard<std::mutex> lock(m_state->handler_mutex);
    m_state->handlers.erase(event_name);
}

void socket::off_all() {
    std::lock_guard<std::mutex> lock(m_state->handler_mutex);
    m_state->handlers.clear();
}

void socket::on_error(const error_listener& l) {
    std::lock_guard<std::mutex> lock(m_state->handler_mutex);
    m_state->error_handler = l;
}

void socket::off_error() {
    std::lock_guard<std::mutex> lock(m_state->handler_mutex);
    m_state->error_handler = nullptr;
}

void socket::emit(const std::string& name, const message::list& msglist, const ack_listener& ack) {
    // The socket holds its client only weakly, so an emit after the core is destroyed is logged
    // and dropped, and its ack listener is never called.
    auto core = m_state->client.lock();
    if (!core) {
        PrintW("sio: event %s not sent: its client is gone", name.c_str());
        return;
    }
    core->emit(m_state, name, msglist, ack);
}

// ---- acknowledgements ---------------------------------------------------------

ack_sender event::defer_ack() {
    // Only the first call on an event that wants an acknowledgement gets a working sender. Setting
    // m_ack_taken makes on_event skip its automatic acknowledgement.
    if (!m_need_ack || m_ack_taken) return ack_sender();
    m_ack_taken = true;
    // The session is carried along so that send_deferred_ack drops the acknowledgement if its
    // connection has ended in the meantime.
    return ack_sender(m_socket, m_name, m_ack_id, m_session);
}

void ack_sender::send(const message::list& ack_message) const {
    // The exchange lets only the first send through; a second call finds the flag already set and
    // returns.
    if (!m_sent || m_sent->exchange(true)) return;
    auto s = m_socket.lock();
    auto core = s ? s->client.lock() : nullptr;
    if (!core) {
        PrintD("sio: acknowledgement of %s not sent: its client is gone", m_name.c_str());
        return;
    }
    core->send_deferred_ack(s, m_name, m_ack_id, m_session, ack_message);
}

void socket::close() {
    // Leaving removes the socket from the core, sends a disconnect if the namespace is joined, and
    // drops its queued emits and awaited acknowledgements.
    if (auto core = m_state->client.lock()) core->leave(m_state);
}

const std::string& socket::get_namespace() const { return m_state->nsp; }

}  // namespace sio
