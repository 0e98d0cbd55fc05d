#pragma once

// The client's state machine. Everything below "network thread only" is
// touched by the network thread alone; the public entry points either post
// work to it or use the few locked or atomic members.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <thread>

#include "engineio.h"
#include "packet.h"
#include "sio/client.h"
#include "sio/socket.h"
#include "ws_transport.h"

namespace sio {
namespace detail {

// Emits waiting for their namespace (or for the network thread), per socket.
constexpr std::size_t max_queued_emits = 256;
// Acknowledgements awaited per socket; beyond it the oldest is given up.
constexpr std::size_t max_pending_acks = 256;

struct socket_state {
    std::string nsp;
    std::weak_ptr<client_core> client;

    std::mutex handler_mutex;
    std::map<std::string, socket::event_listener> handlers;
    socket::error_listener error_handler;

    std::atomic<bool> connected{false};
    std::atomic<uint64_t> next_ack_id{0};
    std::atomic<std::size_t> outstanding{0};  // emits posted or queued, not yet sent

    // network thread only
    bool connect_sent = false;
    struct queued {
        encoded_packet packet;
        std::optional<uint64_t> ack_id;
        socket::ack_listener ack;
    };
    std::deque<queued> queue;
    std::map<uint64_t, socket::ack_listener> acks;  // ids grow, so the first is the oldest
};

class client_core : public std::enable_shared_from_this<client_core>, private ws_transport::listener {
public:
    client_core();
    ~client_core() override;

    struct listeners {
        client::con_listener open, fail, reconnecting;
        client::close_listener close;
        client::reconnect_listener reconnect;
        client::socket_listener socket_open, socket_close;
    };
    template <typename F>
    void set_listeners(F&& change) {
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        change(m_listeners);
    }

    void connect(const std::string& uri);
    void close();
    void sync_close();
    void force_close();
    // The owning client is going away.
    void release();

    bool opened() const { return m_opened.load(); }
    std::string session_id() const;
    std::shared_ptr<sio::socket> socket(const std::string& nsp);

    std::atomic<unsigned> reconnect_attempts{0xFFFFFFFFu};
    std::atomic<unsigned> reconnect_delay_ms{5000};
    std::atomic<unsigned> reconnect_delay_max_ms{25000};
    std::atomic<unsigned> connect_timeout_ms{20000};

    // Socket entry points, from any thread.
    void emit(const std::shared_ptr<socket_state>& s, const std::string& name, const message::list& args,
              const socket::ack_listener& ack);
    void leave(const std::shared_ptr<socket_state>& s);
    // An acknowledgement deferred by a handler: sent when the session it was
    // asked in (`session`) is still the open one.
    void send_deferred_ack(const std::shared_ptr<socket_state>& s, const std::string& name, uint64_t ack_id,
                           uint64_t session, const message::list& args);

private:
    enum class state { idle, connecting, open, closing, waiting };

    void run_on_network(std::function<void()> fn);
    void post(std::function<void()> fn);
    void start_thread();
    bool on_network_thread();
    void stop_and_join(std::chrono::milliseconds grace);

    // network thread only
    void start_connect();
    void start_attempt();
    void attempt_failed(const std::string& why);
    void drop(const std::string& why, int close_code = 1001);
    void end_session();
    void schedule_reconnect_or(const std::function<void()>& give_up);
    void close_now();
    void finish_close();
    void set_state(state s);
    void restart_ping_timer();
    void arm_connect_timer();
    void protocol_error(const std::string& why);
    void send_packet(const encoded_packet& p);
    void send_connect(socket_state& s);
    void dispatch(packet&& p);
    void on_namespace_connected(const std::shared_ptr<socket_state>& s);
    void on_event(const std::shared_ptr<socket_state>& s, packet&& p);
    void on_ack(socket_state& s, packet&& p);
    void send_ack(socket_state& s, const std::string& name, uint64_t ack_id, const message::list& args);
    void send_or_queue(const std::shared_ptr<socket_state>& s, socket_state::queued&& q);
    void deliver(socket_state& s, socket_state::queued&& q);
    std::shared_ptr<socket_state> find_socket(const std::string& nsp);

    void on_ws_open() override;
    void on_ws_fail(const std::string& why) override;
    void on_ws_close(int code, const std::string& why) override;
    void on_ws_text(std::string& payload) override;
    void on_ws_binary(std::string& payload) override;

    template <typename... A, typename L>
    void call(L listeners::*which, A&&... args);

    // Lifecycle of the network thread, from the public calls.
    std::mutex m_life_mutex;
    std::thread m_thread;
    std::mutex m_done_mutex;
    std::condition_variable m_done_cv;
    bool m_thread_running = false;  // under m_done_mutex

    std::atomic<bool> m_silenced{false};
    std::atomic<bool> m_force_closed{false};
    std::atomic<bool> m_opened{false};

    std::mutex m_listener_mutex;
    listeners m_listeners;

    mutable std::mutex m_sid_mutex;
    std::string m_sid;

    std::mutex m_sockets_mutex;
    std::map<std::string, std::shared_ptr<sio::socket>> m_sockets;

    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;  // under m_life_mutex

    // network thread only
    std::string m_host, m_port;
    bool m_uri_valid = false;
    state m_state = state::idle;
    bool m_handshake_done = false;
    uint64_t m_session = 0;  // counts ended sessions, so a late acknowledgement can tell its own
    bool m_abort_retries = false;
    bool m_connect_after_close = false;
    unsigned m_attempts_made = 0;
    uint32_t m_ping_deadline_ms = 0;
    uint64_t m_ping_gen = 0;  // generations of the timers' arming
    uint64_t m_connect_gen = 0;
    uint64_t m_reconnect_gen = 0;
    bool m_connect_timer_armed = false;
    packet_decoder m_decoder;
    asio::steady_timer m_ping_timer;
    asio::steady_timer m_reconnect_timer;
    asio::steady_timer m_connect_timer;
    ws_transport m_transport;  // last: goes first, before the timers and the loop it uses
};

// Count of client cores alive, so tests can see a left-behind network thread
// finish and free everything.
std::size_t live_client_cores();

}  // namespace detail
}  // namespace sio
