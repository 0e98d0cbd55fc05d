#pragma once

// A socket.io client (socket.io protocol 5 over Engine.IO 4 on a secure
// WebSocket). One network thread per client runs every listener, handler and
// acknowledgement callback; the calls here may come from any thread.
//
// TLS is fixed: wss only, the default trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), host-name verification, SNI, TLS 1.2 or later.

#include <functional>
#include <memory>
#include <string>

#include "sio/message.h"
#include "sio/socket.h"

namespace sio {

class client {
public:
    enum close_reason { close_reason_normal, close_reason_drop };

    using con_listener = std::function<void()>;
    using close_listener = std::function<void(const close_reason& reason)>;
    // Reports the reconnect attempt about to be scheduled: its number (from 1
    // since the last namespace connection) and the delay before it, in ms.
    using reconnect_listener = std::function<void(unsigned attempt, unsigned delay_ms)>;
    using socket_listener = std::function<void(const std::string& nsp)>;

    client();
    // Closes the connection without calling any listener, then ends the
    // network thread (called from a listener, the thread ends on its own).
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // The Engine.IO session is open.
    void set_open_listener(const con_listener& l);
    // A connection attempt failed and no automatic attempt is left.
    void set_fail_listener(const con_listener& l);
    // An automatic reconnect attempt starts now.
    void set_reconnecting_listener(const con_listener& l);
    // An automatic reconnect attempt is scheduled.
    void set_reconnect_listener(const reconnect_listener& l);
    // The connection closed: normal when this side closed it or the server
    // closed it with a normal WebSocket close; drop when it was lost and no
    // automatic attempt is left.
    void set_close_listener(const close_listener& l);
    // A namespace was joined / left.
    void set_socket_open_listener(const socket_listener& l);
    void set_socket_close_listener(const socket_listener& l);
    void clear_con_listeners();
    void clear_socket_listeners();

    // Starts connecting to "wss://host[:port]" and returns at once. The
    // request path is /socket.io/; every attempt opens a new Engine.IO
    // session. Ignored while a connection exists or is being made.
    void connect(const std::string& uri);

    // Automatic reconnection after a drop or a failed attempt: at most
    // `attempts` attempts (default: unlimited), the n-th after
    // delay * 1.5^(n-1) ms, at most delay_max ms (defaults 5000 and 25000).
    void set_reconnect_attempts(int attempts);
    void set_reconnect_delay(unsigned millis);
    void set_reconnect_delay_max(unsigned millis);
    // Longest time from the start of an attempt until the server has
    // acknowledged the namespaces (default 20000 ms); beyond it the
    // connection is dropped.
    void set_connect_timeout(unsigned millis);

    // The namespace's socket ("" and "/" are the default namespace); made on
    // first use and joined as soon as the connection is open.
    sio::socket::ptr socket(const std::string& nsp = "");

    // Leaves the namespaces and closes the connection gracefully; returns at
    // once. No automatic reconnect follows.
    void close();
    // close(), then waits for the connection to end and for the network
    // thread to finish (a few seconds at most).
    void sync_close();
    // Cuts the connection at once without a close frame (the server sees the
    // transport end), stops the network loop, and waits up to 1 s for the
    // network thread; a thread blocked longer (in a handler) is left behind,
    // keeping what it uses alive until it returns. No listener, handler or
    // acknowledgement callback runs after this call, and the client does not
    // connect again.
    void force_close();

    bool opened() const;
    // The Engine.IO session id of the open connection ("" when none).
    std::string get_sessionid() const;

private:
    std::shared_ptr<detail::client_core> m_core;
};

}  // namespace sio
