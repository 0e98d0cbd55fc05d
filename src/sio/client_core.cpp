/*
 * Runs a Socket.IO client over one WebSocket on a dedicated asio network thread. Public entry
 * points may be called from any thread: they post work to m_io, and the transport callbacks,
 * timers and packet dispatch then run on that thread. The connection moves through idle,
 * connecting, open, closing and, between retries, waiting. end_session raises generation and
 * session counters, so timer handlers and deferred acknowledgements left over from an ended
 * connection do nothing. Engine.IO frames are decoded in on_ws_text, Socket.IO packets are
 * assembled by m_decoder and dispatched to each namespace's socket_state. Shared data is guarded
 * by m_sockets_mutex, m_listener_mutex and m_sid_mutex, and the thread's lifetime by m_life_mutex
 * together with m_done_mutex and m_done_cv.
 */
#include "client_core.h"

#include <asio/post.hpp>
#include <chrono>
#include <iostream>

#include "Util/logger.h"
#include "Util/util.h"
#include "backoff.h"

namespace sio {
namespace detail {

namespace {

// Raised in each constructor and lowered in each destructor; live_client_cores reports it.
std::atomic<std::size_t> g_live_cores{0};

constexpr int close_going_away = 1001;
constexpr int close_protocol_error = 1002;
// Every connection requests this path, whatever path the address gave.
constexpr const char* resource = "/socket.io/?EIO=4&transport=websocket";

using std::chrono::milliseconds;

// "wss://host[:port][/...]"; the path is ignored (the request path is the
// socket.io one), anything but wss is refused.
bool parse_uri(const std::string& uri, std::string& host, std::string& port, std::string& why) {
    const std::string scheme = "wss://";
    if (uri.size() <= scheme.size() || !std::equal(scheme.begin(), scheme.end(), uri.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        why = "only wss:// addresses are accepted";
        return false;
    }
    std::string rest = uri.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string::npos) {
        why = "user information in the address is not accepted";
        return false;
    }
    port = "443";
    // Bracketed IPv6: "[::1]:9000" gives host "::1" and port "9000", "[::1]" keeps 443, and
    // "[::1]x" is refused.
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) {
            why = "malformed IPv6 address";
            return false;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            why = "malformed address";
            return false;
        }
        if (!rest.empty()) port = rest.substr(1);
    } else {
        // Splits at the first colon, so "h:1:2" yields the port "1:2", which the digit check then
        // refuses.
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (host.empty()) {
        why = "no host in the address";
        return false;
    }
    // The length check bounds the number before stoul reads it; "00080" is still accepted as 80.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
        why = "bad port in the address";
        return false;
    }
    return true;
}

}  // namespace

std::size_t live_client_cores() { return g_live_cores.load(); }

// The work guard keeps m_io.run() from returning while there is nothing to do between connections.
client_core::client_core()
    : m_work(asio::make_work_guard(m_io)),
      m_ping_timer(m_io),
      m_reconnect_timer(m_io),
      m_connect_timer(m_io),
      m_transport(m_io, *this) {
    ++g_live_cores;
}

client_core::~client_core() {
    // Only reached once the network thread has ended or was left behind.
    if (m_thread.joinable()) m_thread.detach();
    --g_live_cores;
}

// ---- threads -------------------------------------------------------------

bool client_core::on_network_thread() { return m_io.get_executor().running_in_this_thread(); }

void client_core::post(std::function<void()> fn) { asio::post(m_io, std::move(fn)); }

void client_core::run_on_network(std::function<void()> fn) {
    // On the network thread the function runs at once, before anything already posted.
    if (on_network_thread())
        fn();
    else
        post(std::move(fn));
}

void client_core::start_thread() {
    // under m_life_mutex
    if (m_thread.joinable()) return;
    // restart() is needed because an io_context whose run() has returned stays stopped, and the
    // guard is rebuilt because stop_and_join reset it.
    m_io.restart();
    if (!m_work) m_work.emplace(asio::make_work_guard(m_io));
    {
        std::lock_guard<std::mutex> lock(m_done_mutex);
        m_thread_running = true;
    }
    // The thread holds the core through self until run() returns, then clears m_thread_running
    // under m_done_mutex and wakes stop_and_join or force_close.
    m_thread = std::thread([self = shared_from_this()] {
        toolkit::setThreadName("sio_network");
        try {
            self->m_io.run();
        } catch (const std::exception& e) {
            PrintE("sio: network loop ended by an exception: %s", e.what());
        }
        std::lock_guard<std::mutex> lock(self->m_done_mutex);
        self->m_thread_running = false;
        self->m_done_cv.notify_all();
    });
}

void client_core::stop_and_join(milliseconds grace) {
    // under m_life_mutex, not on the network thread
    m_work.reset();  // the loop ends once the close has run its course
    {
        std::unique_lock<std::mutex> lock(m_done_mutex);
        // If the loop has not ended within the grace, stop() abandons the handlers still pending
        // so that join() can return.
        if (!m_done_cv.wait_for(lock, grace, [this] { return !m_thread_running; })) {
            PrintW("sio: connection did not close within %lld ms; stopping", static_cast<long long>(grace.count()));
            m_io.stop();
        }
    }
    m_thread.join();
}

// ---- public entry points ---------------------------------------------------

void client_core::connect(const std::string& uri) {
    if (m_force_closed) {
        PrintE("sio: connect refused: the client was force-closed");
        return;
    }
    std::string host, port, why;
    // The address is parsed on the caller's thread, but even a failure is reported on the network
    // thread through the fail listener.
    bool ok = parse_uri(uri, host, port, why);
    std::lock_guard<std::mutex> life(m_life_mutex);
    // Starting the thread under m_life_mutex keeps it from racing a sync_close or release that
    // joins it.
    start_thread();
    post([this, ok, host, port, why] {
        if (m_force_closed) return;
        if (!ok) {
            PrintE("sio: cannot connect: %s", why.c_str());
            call(&listeners::fail);
            return;
        }
        if (m_state == state::closing) {
            // close() came just before: connect once the close is done.
            m_host = host;
            m_port = port;
            m_connect_after_close = true;
            return;
        }
        // A connect while connecting, waiting or open is dropped; only the log shows it.
        if (m_state != state::idle) {
            PrintW("sio: connect ignored: a connection exists or is being made");
            return;
        }
        m_host = host;
        m_port = port;
        // A new connect begins a fresh series of retries.
        m_abort_retries = false;
        m_attempts_made = 0;
        start_attempt();
    });
}

// Returns at once; the close listener reports when the close is done.
void client_core::close() { post([this] { close_now(); }); }

void client_core::sync_close() {
    // Waiting on the network thread would block the very loop that must finish the close.
    if (on_network_thread()) {
        PrintW("sio: sync_close from the network thread closes without waiting");
        close();
        return;
    }
    std::lock_guard<std::mutex> life(m_life_mutex);
    // Without a running thread there is no connection to close.
    if (!m_thread.joinable()) return;
    post([this] { close_now(); });
    stop_and_join(milliseconds(5000));
}

void client_core::force_close() {
    // The exchange makes force_close run only once, and from then on connect is refused.
    if (m_force_closed.exchange(true)) return;
    // From here on no listener, handler or acknowledgement callback is called.
    m_silenced = true;
    m_opened = false;
    {
        std::lock_guard<std::mutex> lock(m_sid_mutex);
        m_sid.clear();
    }
    // No close frame: code 1006 means exactly that none was sent, so the
    // transport is cut under whatever the network thread is doing.
    m_transport.cut_now();
    // stop() makes run() return once the handler in progress finishes, leaving the rest unrun.
    m_io.stop();
    std::lock_guard<std::mutex> life(m_life_mutex);
    if (!m_thread.joinable()) return;
    // A thread cannot join itself, so it is detached and keeps the core alive until it returns.
    if (on_network_thread()) {
        m_thread.detach();  // the thread holds the core until it returns
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_done_mutex);
        if (!m_done_cv.wait_for(lock, milliseconds(1000), [this] { return !m_thread_running; })) {
            std::cerr << "[WARNING] force_close: Timeout while waiting for m_network_thread to finish, detaching thread"
                      << std::endl;
            PrintW("sio: network thread still busy after 1000 ms; left to finish on its own");
            m_thread.detach();
            return;
        }
    }
    m_thread.join();
}

// Listeners are silenced first, so none runs while the client that owns them is being destroyed.
void client_core::release() {
    m_silenced = true;
    if (m_force_closed) return;
    std::lock_guard<std::mutex> life(m_life_mutex);
    if (!m_thread.joinable()) return;
    post([this] { close_now(); });
    // On the network thread, typically a client destroyed inside a listener, resetting the work
    // lets the loop end after the posted close has run.
    if (on_network_thread()) {
        m_work.reset();
        m_thread.detach();  // it finishes the close, then ends, holding the core
        return;
    }
    stop_and_join(milliseconds(3000));
}

std::string client_core::session_id() const {
    std::lock_guard<std::mutex> lock(m_sid_mutex);
    return m_sid;
}

// The socket is created under m_sockets_mutex, so concurrent callers get the same object. Its
// namespace connect goes out now only if a session is open; otherwise the open packet handler
// sends it.
std::shared_ptr<sio::socket> client_core::socket(const std::string& nsp) {
    std::string name = normalize_nsp(nsp);
    std::shared_ptr<sio::socket> s;
    std::shared_ptr<socket_state> created;
    {
        std::lock_guard<std::mutex> lock(m_sockets_mutex);
        auto& slot = m_sockets[name];
        if (!slot) {
            created = std::make_shared<socket_state>();
            created->nsp = name;
            created->client = weak_from_this();
            slot.reset(new sio::socket(created));
        }
        s = slot;
    }
    if (created && !m_force_closed) {
        run_on_network([this, created] {
            // connect_sent avoids a second connect when the open packet handler has already sent
            // one.
            if (m_state == state::open && !created->connect_sent) send_connect(*created);
        });
    }
    return s;
}

std::shared_ptr<socket_state> client_core::find_socket(const std::string& nsp) {
    std::lock_guard<std::mutex> lock(m_sockets_mutex);
    auto it = m_sockets.find(nsp);
    return it == m_sockets.end() ? nullptr : it->second->m_state;
}

void client_core::emit(const std::shared_ptr<socket_state>& s, const std::string& name, const message::list& args,
                       const socket::ack_listener& ack) {
    if (m_force_closed) return;
    // outstanding counts emits accepted but not yet sent; it is raised here and lowered by
    // deliver, leave and close_now.
    if (s->outstanding.load() >= max_queued_emits) {
        PrintW("sio: %zu emits already wait on %s; event %s dropped", max_queued_emits, s->nsp.c_str(), name.c_str());
        return;
    }
    packet p;
    p.type = packet_type::event;
    p.nsp = s->nsp;
    p.data = args.to_array_message(name);
    // Ids wrap at max_ack_id + 1, so a counter value of max_ack_id + 1 gives id 0 again.
    if (ack) p.ack_id = s->next_ack_id.fetch_add(1) % (max_ack_id + 1);
    auto q = std::make_shared<socket_state::queued>();
    q->packet = encode_packet(p);
    q->ack_id = p.ack_id;
    q->ack = ack;
    // The attachment count is known only after encoding, so this check comes after it.
    if (q->packet.attachments.size() > max_attachments) {
        PrintE("sio: event %s has more than %zu binary values; not sent", name.c_str(), max_attachments);
        return;
    }
    // The +1 leaves room for the Engine.IO type that send_packet puts in front of the text.
    bool too_big = q->packet.text.size() + 1 > ws_transport::max_message_size;
    for (const auto& a : q->packet.attachments) too_big = too_big || a->size() > ws_transport::max_message_size;
    if (too_big) {
        PrintE("sio: event %s is larger than %zu bytes; not sent", name.c_str(), ws_transport::max_message_size);
        return;
    }
    PrintD("sio: emit %s on %s (%s)%s", name.c_str(), s->nsp.c_str(), describe(args).c_str(),
           ack ? ", acknowledgement wanted" : "");
    // Raised before posting, so the cap also counts emits still on their way to the network
    // thread.
    ++s->outstanding;
    // send_or_queue sends at once if the namespace is joined and the session open; otherwise the
    // emit waits until on_namespace_connected flushes it.
    run_on_network([this, s, q] { send_or_queue(s, std::move(*q)); });
}

void client_core::leave(const std::shared_ptr<socket_state>& s) {
    {
        std::lock_guard<std::mutex> lock(m_sockets_mutex);
        auto it = m_sockets.find(s->nsp);
        // The entry is erased only if it still holds this state, so a socket made anew for the
        // namespace after this one is kept.
        if (it != m_sockets.end() && it->second->m_state == s) m_sockets.erase(it);
    }
    // Queue and acknowledgements are touched only on the network thread, so the rest runs there.
    run_on_network([this, s] {
        bool was = s->connected.exchange(false);
        if (was && m_state == state::open) {
            packet p;
            p.type = packet_type::disconnect;
            p.nsp = s->nsp;
            send_packet(encode_packet(p));
        }
        s->connect_sent = false;
        s->acks.clear();
        // Lowering outstanding by the dropped count keeps the emit cap accurate.
        s->outstanding -= s->queue.size();
        s->queue.clear();
        if (was) call(&listeners::socket_close, s->nsp);
    });
}

// ---- state machine (network thread) ---------------------------------------

template <typename... A, typename L>
void client_core::call(L listeners::*which, A&&... args) {
    // The listener is copied under the mutex and run outside it, so a listener may itself set
    // listeners. Its exceptions are logged and never reach the asio loop.
    if (m_silenced) return;
    L fn;
    {
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        fn = m_listeners.*which;
    }
    if (!fn) return;
    try {
        fn(std::forward<A>(args)...);
    } catch (const std::exception& e) {
        PrintE("sio: a listener threw: %s", e.what());
    } catch (...) {
        PrintE("sio: a listener threw");
    }
}

void client_core::set_state(state s) { m_state = s; }

void client_core::start_attempt() {
    // Every attempt starts with no session, an empty decoder and no session id.
    m_handshake_done = false;
    m_decoder.reset();
    {
        std::lock_guard<std::mutex> lock(m_sid_mutex);
        m_sid.clear();
    }
    set_state(state::connecting);
    PrintI("sio: connecting to %s port %s", m_host.c_str(), m_port.c_str());
    std::string err;
    // A connect that fails at once takes the same path as one that fails later.
    if (!m_transport.connect(m_host, m_port, resource, err)) {
        attempt_failed(err);
        return;
    }
    arm_connect_timer();
}

// Each timer's handler carries the generation it was armed in: a handler that
// had already fired when its timer was re-armed or cancelled finds a newer one
// and does nothing.
void client_core::arm_connect_timer() {
    // One timer covers both the session handshake and the namespace acknowledgements: expiring
    // before the handshake counts as a failed attempt, and after it as a dropped connection.
    m_connect_timer_armed = true;
    m_connect_timer.expires_after(milliseconds(connect_timeout_ms.load()));
    m_connect_timer.async_wait([this, gen = ++m_connect_gen](const asio::error_code& ec) {
        if (ec || gen != m_connect_gen) return;
        m_connect_timer_armed = false;
        if (!m_handshake_done) {
            m_transport.abandon(close_going_away, "");
            attempt_failed("no session within " + std::to_string(connect_timeout_ms.load()) + " ms");
        } else {
            drop("namespace not acknowledged within " + std::to_string(connect_timeout_ms.load()) + " ms");
        }
    });
}

void client_core::restart_ping_timer() {
    // The deadline is the ping interval plus the time-out from the handshake, and every ping from
    // the server restarts it.
    m_ping_timer.expires_after(milliseconds(m_ping_deadline_ms));
    m_ping_timer.async_wait([this, gen = ++m_ping_gen](const asio::error_code& ec) {
        if (ec || gen != m_ping_gen) return;
        drop("no ping from the server within " + std::to_string(m_ping_deadline_ms) + " ms");
    });
}

void client_core::attempt_failed(const std::string& why) {
    PrintW("sio: connection attempt failed: %s", why.c_str());
    end_session();
    schedule_reconnect_or([this] { call(&listeners::fail); });
}

void client_core::drop(const std::string& why, int code) {
    PrintW("sio: connection dropped: %s", why.c_str());
    m_transport.abandon(code, "");
    end_session();
    schedule_reconnect_or([this] { call(&listeners::close, client::close_reason_drop); });
}

void client_core::protocol_error(const std::string& why) {
    // Before the handshake the error counts as a failed attempt, reported through fail; after it
    // as a drop, reported through close.
    if (!m_handshake_done) {
        m_transport.abandon(close_protocol_error, "");
        attempt_failed("protocol error: " + why);
    } else {
        drop("protocol error: " + why, close_protocol_error);
    }
}

void client_core::end_session() {
    // The new session number makes deferred acknowledgements from the old connection void, and the
    // new generations void any timer handler already fired. Queued emits are kept for the next
    // session.
    ++m_session;
    ++m_ping_gen;
    ++m_connect_gen;
    m_ping_timer.cancel();
    m_connect_timer.cancel();
    m_connect_timer_armed = false;
    m_handshake_done = false;
    m_opened = false;
    m_decoder.reset();
    {
        std::lock_guard<std::mutex> lock(m_sid_mutex);
        m_sid.clear();
    }
    std::vector<std::shared_ptr<socket_state>> sockets;
    {
        std::lock_guard<std::mutex> lock(m_sockets_mutex);
        for (auto& [name, s] : m_sockets) sockets.push_back(s->m_state);
    }
    for (auto& s : sockets) {
        bool was = s->connected.exchange(false);
        s->connect_sent = false;
        if (!s->acks.empty())
            PrintW("sio: %zu acknowledgements on %s will not come", s->acks.size(), s->nsp.c_str());
        s->acks.clear();
        if (was) call(&listeners::socket_close, s->nsp);
    }
}

void client_core::schedule_reconnect_or(const std::function<void()>& give_up) {
    // m_attempts_made counts retries started and returns to 0 when "/" is joined. With
    // reconnect_attempts 3, a fourth failure in a row calls give_up.
    if (!m_abort_retries && !m_force_closed && m_attempts_made < reconnect_attempts.load()) {
        unsigned attempt = m_attempts_made + 1;
        unsigned delay = reconnect_delay(reconnect_delay_ms.load(), reconnect_delay_max_ms.load(), attempt);
        set_state(state::waiting);
        PrintW("sio: reconnect attempt %u in %u ms", attempt, delay);
        call(&listeners::reconnect, attempt, delay);
        // The delay runs from the report on, so the attempt never comes sooner than announced.
        m_reconnect_timer.expires_after(milliseconds(delay));
        m_reconnect_timer.async_wait([this, gen = ++m_reconnect_gen](const asio::error_code& ec) {
            // The state check drops the attempt when a close or connect has changed the state
            // meanwhile.
            if (ec || gen != m_reconnect_gen || m_state != state::waiting) return;
            ++m_attempts_made;
            PrintI("sio: reconnecting, attempt %u", m_attempts_made);
            call(&listeners::reconnecting);
            start_attempt();
        });
    } else {
        set_state(state::idle);
        give_up();
    }
}

void client_core::close_now() {
    // m_abort_retries keeps the failure or close that follows from scheduling a retry.
    m_abort_retries = true;
    m_connect_after_close = false;
    ++m_reconnect_gen;
    m_reconnect_timer.cancel();
    std::vector<std::shared_ptr<socket_state>> sockets;
    {
        std::lock_guard<std::mutex> lock(m_sockets_mutex);
        for (auto& [name, s] : m_sockets) sockets.push_back(s->m_state);
    }
    for (auto& s : sockets) {
        if (!s->queue.empty()) PrintI("sio: %zu unsent events on %s dropped by close", s->queue.size(), s->nsp.c_str());
        s->outstanding -= s->queue.size();
        s->queue.clear();
    }
    switch (m_state) {
        case state::idle:
        case state::waiting:
            set_state(state::idle);
            break;
        // With no session yet there is nothing to close politely: the transport is abandoned and
        // no close listener is called.
        case state::connecting:
            m_transport.abandon(close_going_away, "");
            end_session();
            set_state(state::idle);
            break;
        case state::open:
            // Each joined namespace gets a disconnect, then the WebSocket close; finish_close runs
            // when the transport reports the close or a failure.
            for (auto& s : sockets) {
                if (!s->connected) continue;
                packet p;
                p.type = packet_type::disconnect;
                p.nsp = s->nsp;
                send_packet(encode_packet(p));
            }
            m_opened = false;
            set_state(state::closing);
            m_transport.close(1000, "End by user");
            break;
        case state::closing:
            break;
    }
}

// The close listener runs before a connect held back during the close starts.
void client_core::finish_close() {
    end_session();
    set_state(state::idle);
    PrintI("sio: connection closed");
    call(&listeners::close, client::close_reason_normal);
    if (m_connect_after_close && !m_force_closed) {
        m_connect_after_close = false;
        m_abort_retries = false;
        m_attempts_made = 0;
        start_attempt();
    }
}

void client_core::send_packet(const encoded_packet& p) {
    m_transport.send_text(encode_eio_text(eio_type::message, p.text));
    // Attachments follow the text as separate binary frames, in order.
    for (const auto& a : p.attachments) m_transport.send_binary(*a);
}

void client_core::send_connect(socket_state& s) {
    packet p;
    p.type = packet_type::connect;
    p.nsp = s.nsp;
    send_packet(encode_packet(p));
    s.connect_sent = true;
    // All namespace connects share one timer: it is not re-armed while running, so the deadline
    // counts from the first connect still unacknowledged.
    if (!m_connect_timer_armed) arm_connect_timer();
}

void client_core::send_or_queue(const std::shared_ptr<socket_state>& s, socket_state::queued&& q) {
    if (s->connected && m_state == state::open) {
        deliver(*s, std::move(q));
    } else {
        s->queue.push_back(std::move(q));
    }
}

void client_core::deliver(socket_state& s, socket_state::queued&& q) {
    // The callback is stored before sending; past max_pending_acks the first entry in the map's
    // order is given up.
    if (q.ack_id && q.ack) {
        s.acks[*q.ack_id] = std::move(q.ack);
        if (s.acks.size() > max_pending_acks) {
            PrintW("sio: acknowledgement %llu on %s given up: too many awaited",
                   static_cast<unsigned long long>(s.acks.begin()->first), s.nsp.c_str());
            s.acks.erase(s.acks.begin());
        }
    }
    send_packet(q.packet);
    --s.outstanding;
}

void client_core::on_namespace_connected(const std::shared_ptr<socket_state>& s) {
    s->connected = true;
    PrintI("sio: namespace %s joined", s->nsp.c_str());
    // Only joining the default namespace counts as success and resets the retry count.
    if (s->nsp == "/") m_attempts_made = 0;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(m_sockets_mutex);
        for (auto& [name, other] : m_sockets)
            waiting = waiting || (other->m_state->connect_sent && !other->m_state->connected);
    }
    // The timer stays armed while another namespace still awaits its acknowledgement.
    if (!waiting) {
        ++m_connect_gen;
        m_connect_timer.cancel();
        m_connect_timer_armed = false;
    }
    call(&listeners::socket_open, s->nsp);
    // Emits made while the namespace was not joined follow what the listener sent.
    while (!s->queue.empty() && s->connected && m_state == state::open) {
        auto q = std::move(s->queue.front());
        s->queue.pop_front();
        deliver(*s, std::move(q));
    }
}

void client_core::dispatch(packet&& p) {
    auto s = find_socket(p.nsp);
    if (!s) {
        // Packets for namespaces without a socket are dropped.
        PrintD("sio: packet for namespace %s, which is not in use, ignored", p.nsp.c_str());
        return;
    }
    switch (p.type) {
        case packet_type::connect:
            if (s->connected) {
                PrintW("sio: namespace %s acknowledged twice", p.nsp.c_str());
                return;
            }
            on_namespace_connected(s);
            break;
        case packet_type::disconnect:
            // A server disconnect on any namespace drops the whole connection, with retries.
            drop("server left namespace " + p.nsp);
            break;
        case packet_type::connect_error: {
            PrintW("sio: server refused namespace %s", p.nsp.c_str());
            socket::error_listener h;
            {
                std::lock_guard<std::mutex> lock(s->handler_mutex);
                h = s->error_handler;
            }
            // The handler gets the server's data before the connection is dropped.
            if (h && !m_silenced) {
                try {
                    h(p.data);
                } catch (...) {
                    PrintE("sio: error handler of %s threw", p.nsp.c_str());
                }
            }
            drop("namespace " + p.nsp + " refused");
            break;
        }
        case packet_type::event:
        case packet_type::binary_event:
            on_event(s, std::move(p));
            break;
        case packet_type::ack:
        case packet_type::binary_ack:
            on_ack(*s, std::move(p));
            break;
    }
}

void client_core::on_event(const std::shared_ptr<socket_state>& s, packet&& p) {
    std::string name;
    message::list args;
    split_event(p.data, name, args);
    PrintD("sio: event %s on %s (%s)%s", name.c_str(), s->nsp.c_str(), describe(args).c_str(),
           p.ack_id ? ", acknowledgement wanted" : "");
    // The event keeps socket, acknowledgement id and session so that defer_ack can answer later.
    event ev(s->nsp, name, std::move(args), p.ack_id.has_value());
    ev.m_socket = s;
    ev.m_ack_id = p.ack_id.value_or(0);
    ev.m_session = m_session;
    socket::event_listener h;
    {
        std::lock_guard<std::mutex> lock(s->handler_mutex);
        auto it = s->handlers.find(name);
        if (it != s->handlers.end()) h = it->second;
    }
    if (h && !m_silenced) {
        try {
            h(ev);
        } catch (const std::exception& e) {
            PrintE("sio: handler of %s threw: %s", name.c_str(), e.what());
        } catch (...) {
            PrintE("sio: handler of %s threw", name.c_str());
        }
    }
    // Without deferral, the acknowledgement holds whatever the handler put, possibly an empty
    // list.
    if (!p.ack_id) return;
    if (ev.m_ack_taken) {
        PrintD("sio: acknowledgement of %s left to its handler", name.c_str());
        return;
    }
    send_ack(*s, name, *p.ack_id, ev.get_ack_message());
}

void client_core::send_ack(socket_state& s, const std::string& name, uint64_t ack_id, const message::list& args) {
    // Acknowledgements are dropped unless the session is open and the namespace joined.
    if (m_silenced || m_state != state::open || !s.connected) return;
    packet a;
    a.type = packet_type::ack;
    a.nsp = s.nsp;
    a.ack_id = ack_id;
    a.data = args.to_array_message();
    encoded_packet enc = encode_packet(a);
    if (enc.attachments.size() > max_attachments) {
        PrintE("sio: acknowledgement of %s has too many binary values; not sent", name.c_str());
        return;
    }
    PrintD("sio: acknowledging %s (%s)", name.c_str(), describe(args).c_str());
    send_packet(enc);
}

void client_core::send_deferred_ack(const std::shared_ptr<socket_state>& s, const std::string& name,
                                    uint64_t ack_id, uint64_t session, const message::list& args) {
    if (m_force_closed) return;
    run_on_network([this, s, name, ack_id, session, args] {
        // Checked on the network thread: an acknowledgement asked on an earlier connection is
        // dropped even after a reconnect.
        if (session != m_session) {
            PrintD("sio: acknowledgement of %s not sent: the connection it was asked on has ended", name.c_str());
            return;
        }
        send_ack(*s, name, ack_id, args);
    });
}

void client_core::on_ack(socket_state& s, packet&& p) {
    // Ids given up, cleared by end_session or never sent find nothing. The callback is removed
    // before it runs, so it runs once.
    auto it = s.acks.find(*p.ack_id);
    if (it == s.acks.end()) {
        PrintD("sio: acknowledgement %llu on %s matches no waiting emit",
               static_cast<unsigned long long>(*p.ack_id), s.nsp.c_str());
        return;
    }
    auto cb = std::move(it->second);
    s.acks.erase(it);
    message::list args;
    split_ack(p.data, args);
    PrintD("sio: acknowledgement %llu on %s (%s)", static_cast<unsigned long long>(*p.ack_id), s.nsp.c_str(),
           describe(args).c_str());
    // Silenced callbacks are removed without being called.
    if (m_silenced) return;
    try {
        cb(args);
    } catch (const std::exception& e) {
        PrintE("sio: acknowledgement callback threw: %s", e.what());
    } catch (...) {
        PrintE("sio: acknowledgement callback threw");
    }
}

// ---- transport events (network thread) ------------------------------------

void client_core::on_ws_open() { PrintD("sio: WebSocket open, awaiting the session"); }

// A failure while open, waiting or idle is ignored.
void client_core::on_ws_fail(const std::string& why) {
    if (m_state == state::closing) {
        finish_close();
    } else if (m_state == state::connecting) {
        attempt_failed(why);
    }
}

void client_core::on_ws_close(int code, const std::string& why) {
    if (m_state == state::closing) {
        finish_close();
        return;
    }
    if (!m_handshake_done) {
        attempt_failed("closed before the session opened (" + std::to_string(code) + ")");
        return;
    }
    // A normal close by the server after the handshake ends the connection without retries.
    if (code == 1000) {
        PrintI("sio: server closed the connection");
        end_session();
        set_state(state::idle);
        call(&listeners::close, client::close_reason_normal);
        return;
    }
    PrintW("sio: connection lost (close code %d%s%s)", code, why.empty() ? "" : ", ", why.c_str());
    end_session();
    schedule_reconnect_or([this] { call(&listeners::close, client::close_reason_drop); });
}

void client_core::on_ws_text(std::string& payload) {
    eio_packet p;
    if (!decode_eio_text(payload, p)) {
        protocol_error("not an Engine.IO packet");
        return;
    }
    switch (p.type) {
        case eio_type::open: {
            if (m_handshake_done) {
                protocol_error("second open packet");
                return;
            }
            eio_handshake h;
            std::string why;
            if (!parse_eio_open(p.data, h, why)) {
                protocol_error(why);
                return;
            }
            m_handshake_done = true;
            {
                std::lock_guard<std::mutex> lock(m_sid_mutex);
                m_sid = h.sid;
            }
            // With interval 25000 and time-out 20000, 45000 ms without a ping drops the
            // connection.
            m_ping_deadline_ms = h.ping_interval_ms + h.ping_timeout_ms;
            restart_ping_timer();
            set_state(state::open);
            m_opened = true;
            PrintI("sio: session open (ping every %u ms, time-out %u ms)", h.ping_interval_ms, h.ping_timeout_ms);
            // This makes sure "/" exists; run_on_network runs inline here, so a newly created
            // socket gets its connect at once.
            socket("/");
            call(&listeners::open);
            std::vector<std::shared_ptr<socket_state>> sockets;
            {
                std::lock_guard<std::mutex> lock(m_sockets_mutex);
                for (auto& [name, s] : m_sockets) sockets.push_back(s->m_state);
            }
            for (auto& s : sockets)
                if (!s->connect_sent && m_state == state::open) send_connect(*s);
            break;
        }
        case eio_type::ping:
            if (!m_handshake_done) {
                protocol_error("ping before the open packet");
                return;
            }
            // The client only answers pings; each answer restarts the deadline.
            m_transport.send_text(encode_eio_text(eio_type::pong));
            restart_ping_timer();
            break;
        case eio_type::close:
            if (m_handshake_done)
                drop("server closed the session");
            else
                protocol_error("close before the open packet");
            break;
        case eio_type::message: {
            if (!m_handshake_done) {
                protocol_error("message before the open packet");
                return;
            }
            // Binary events wait in the decoder until all their attachments have arrived; only
            // then is the packet complete.
            auto st = m_decoder.feed_text(p.data);
            if (st == packet_decoder::status::error)
                protocol_error(m_decoder.error());
            else if (st == packet_decoder::status::complete)
                dispatch(m_decoder.take());
            break;
        }
        case eio_type::pong:
        case eio_type::upgrade:
        case eio_type::noop:
            break;
    }
}

// Binary frames are valid only as attachments fed to the decoder.
void client_core::on_ws_binary(std::string& payload) {
    if (!m_handshake_done) {
        protocol_error("binary message before the open packet");
        return;
    }
    auto st = m_decoder.feed_binary(std::make_shared<const std::string>(std::move(payload)));
    if (st == packet_decoder::status::error)
        protocol_error(m_decoder.error());
    else if (st == packet_decoder::status::complete)
        dispatch(m_decoder.take());
}

}  // namespace detail
}  // namespace sio
