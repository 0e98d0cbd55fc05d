/*
 * Wraps a websocketpp TLS client endpoint so the client keeps at most one WebSocket connection,
 * named by the weak handle in current, and passes its open, fail, close and message events to a
 * listener. Every websocketpp handler first compares its handle with current through same(), so a
 * connection that connect() or abandon() has replaced is ignored, or closed if it opens late. The
 * TLS context is built once and shared, and each TLS session is checked against the host given to
 * connect(). A duplicated socket descriptor guarded by fd_mutex lets cut_now() shut the TCP link
 * from another thread, while everything else runs on the thread driving the io_context.
 */
#include "ws_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <websocketpp/client.hpp>
#include <websocketpp/concurrency/none.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "Util/logger.h"

namespace sio {
namespace detail {

namespace {

// One thread drives the endpoint, so no locks or strands inside it; no
// logging of its own (failures are reported through the listener).
struct ws_config : websocketpp::config::asio_tls_client {
    typedef ws_config type;
    typedef websocketpp::config::asio_tls_client base;
    // With concurrency none, websocketpp takes no locks, so the endpoint must only be touched from
    // the thread running the io_context.
    typedef websocketpp::concurrency::none concurrency_type;
    typedef websocketpp::log::basic<concurrency_type, websocketpp::log::elevel> elog_type;
    typedef websocketpp::log::basic<concurrency_type, websocketpp::log::alevel> alog_type;
    typedef websocketpp::random::random_device::int_generator<uint32_t, concurrency_type> rng_type;

    struct transport_config : public base::transport_config {
        typedef type::concurrency_type concurrency_type;
        typedef type::alog_type alog_type;
        typedef type::elog_type elog_type;
        static const bool enable_multithreading = false;
        // Timeouts are in milliseconds: 10 s each for DNS, TCP connect and the TLS handshake, 1 s
        // for socket shutdown.
        static const long timeout_dns_resolve = 10000;
        static const long timeout_connect = 10000;
        static const long timeout_socket_post_init = 10000;  // the TLS handshake
        static const long timeout_socket_shutdown = 1000;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;

    static const long timeout_open_handshake = 10000;
    static const long timeout_close_handshake = 1000;
    // Ties websocketpp's limit to the header constant, 1 << 20 = 1,048,576 bytes.
    static const size_t max_message_size = ws_transport::max_message_size;
    static const size_t max_http_body_size = 64 * 1024;
    static const websocketpp::log::level elog_level = websocketpp::log::elevel::none;
    static const websocketpp::log::level alog_level = websocketpp::log::alevel::none;
};

using ws_client = websocketpp::client<ws_config>;
using tls_stream = asio::ssl::stream<asio::ip::tcp::socket>;

bool same(const websocketpp::connection_hdl& a, const websocketpp::connection_hdl& b) {
    // Handles match only when neither orders before the other by owner and the connection still
    // exists, so an empty or expired current never matches; this is how events of a dropped
    // connection are filtered.
    return !a.owner_before(b) && !b.owner_before(a) && !a.expired();
}

bool is_ip_literal(const std::string& host) {
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

struct ws_transport::impl {
    impl(asio::io_context& io, listener& l) : events(l) {
        endpoint.clear_access_channels(websocketpp::log::alevel::all);
        endpoint.clear_error_channels(websocketpp::log::elevel::all);
        endpoint.init_asio(&io);
        endpoint.set_max_message_size(max_message_size);
        // Every connection gets the one context that tls_context() builds on first use.
        endpoint.set_tls_init_handler([this](websocketpp::connection_hdl) { return tls_context(); });
        endpoint.set_socket_init_handler(
            [this](websocketpp::connection_hdl, tls_stream& s) { verify_host(s.native_handle()); });
        endpoint.set_tcp_pre_init_handler([this](websocketpp::connection_hdl h) { remember_socket(h); });
        endpoint.set_open_handler([this](websocketpp::connection_hdl h) { on_open(h); });
        endpoint.set_fail_handler([this](websocketpp::connection_hdl h) { on_fail(h); });
        endpoint.set_close_handler([this](websocketpp::connection_hdl h) { on_close(h); });
        endpoint.set_message_handler(
            [this](websocketpp::connection_hdl h, ws_config::message_type::ptr m) { on_message(h, m); });
    }

    ~impl() { forget_socket(); }

    std::shared_ptr<asio::ssl::context> tls_context() {
        // Built on the first TLS connection and cached in ctx: TLS 1.2 or newer, no compression,
        // and the peer certificate verified against the default trust paths. A failure to load
        // those paths is only logged and the context is still used.
        if (ctx) return ctx;
        auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        c->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression);
        SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
        asio::error_code ec;
        c->set_default_verify_paths(ec);
        if (ec) PrintW("sio: default trust store not loaded: %s", ec.message().c_str());
        c->set_verify_mode(asio::ssl::verify_peer);
        ctx = c;
        return ctx;
    }

    // The certificate must name the host we dialled (its IP address when the
    // host is one); websocketpp sends the server name (SNI) itself.
    void verify_host(SSL* ssl) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Wildcards must cover a whole label, so a partial pattern such as w*.example.com matches
        // nothing.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An IP literal host is compared with the certificate's IP entries, any other host with
        // its DNS names.
        if (is_ip_literal(host))
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }

    // A duplicate of the connection's descriptor lets cut_now() end the TCP
    // connection from any thread without touching asio's socket object.
    void remember_socket(websocketpp::connection_hdl h) {
        // Only the current attempt's socket is kept; the new duplicate replaces an earlier one,
        // whose descriptor is closed under the lock.
        if (!same(h, current)) return;
        std::error_code ec;
        auto con = endpoint.get_con_from_hdl(h, ec);
        if (ec) return;
        // dup gives a second descriptor for the same socket, so shutdown through it ends the
        // connection while closing it leaves asio's descriptor open. If dup fails, -1 is stored,
        // which the code treats as no descriptor.
        int fd = ::dup(con->get_raw_socket().native_handle());
        std::lock_guard<std::mutex> lock(fd_mutex);
        if (dup_fd >= 0) ::close(dup_fd);
        dup_fd = fd;
    }
    void forget_socket() {
        // Called whenever current stops naming a connection, and by the destructor, so a stale
        // descriptor is never shut.
        std::lock_guard<std::mutex> lock(fd_mutex);
        if (dup_fd >= 0) ::close(dup_fd);
        dup_fd = -1;
    }

    ws_client::connection_ptr connection_of(websocketpp::connection_hdl h) {
        std::error_code ec;
        // Null when the handle is empty, expired or rejected by the endpoint.
        auto con = endpoint.get_con_from_hdl(h, ec);
        return ec ? nullptr : con;
    }

    void on_open(websocketpp::connection_hdl h) {
        if (!same(h, current)) {
            // An abandoned attempt that got through after all.
            if (auto con = connection_of(h)) {
                std::error_code ec;
                // Sent through websocketpp so the server gets a close frame; the later close event
                // is ignored because h is not current.
                con->close(websocketpp::close::status::going_away, "", ec);
            }
            return;
        }
        events.on_ws_open();
    }
    void on_fail(websocketpp::connection_hdl h) {
        if (!same(h, current)) return;
        // The text stays "unknown" only when the connection object is gone.
        std::string why = "unknown";
        if (auto con = connection_of(h)) {
            why = con->get_ec().message();
            // Why the certificate was refused, when it was.
            long verify = SSL_get_verify_result(con->get_socket().native_handle());
            if (verify != X509_V_OK) why += std::string(": ") + X509_verify_cert_error_string(verify);
            if (con->get_response_code() != websocketpp::http::status_code::uninitialized)
                why += " (HTTP " + std::to_string(static_cast<int>(con->get_response_code())) + ")";
        }
        // current is cleared and the descriptor closed before the listener runs, so a connect()
        // made from inside on_ws_fail sets a new current that nothing wipes afterwards.
        current.reset();
        forget_socket();
        events.on_ws_fail(why);
    }
    void on_close(websocketpp::connection_hdl h) {
        if (!same(h, current)) return;
        int code = websocketpp::close::status::abnormal_close;
        std::string why;
        if (auto con = connection_of(h)) {
            // This side's recorded close code; abnormal_close remains only when the connection
            // object is gone. A transport error message takes precedence over the server's close
            // reason.
            code = con->get_local_close_code();
            why = con->get_ec() ? con->get_ec().message() : con->get_remote_close_reason();
        }
        current.reset();
        forget_socket();
        events.on_ws_close(code, why);
    }
    void on_message(websocketpp::connection_hdl h, ws_config::message_type::ptr m) {
        if (!same(h, current)) return;
        // Any opcode other than text is reported as binary.
        if (m->get_opcode() == websocketpp::frame::opcode::text)
            events.on_ws_text(m->get_raw_payload());
        else
            events.on_ws_binary(m->get_raw_payload());
    }

    bool send(const std::string& payload, websocketpp::frame::opcode::value op) {
        // False with no connection; a send websocketpp refuses is logged at debug level and also
        // gives false.
        if (current.expired()) return false;
        std::error_code ec;
        endpoint.send(current, payload, op, ec);
        if (ec) {
            PrintD("sio: send failed: %s", ec.message().c_str());
            return false;
        }
        return true;
    }

    void close_current(int code, const std::string& reason) {
        auto con = connection_of(current);
        if (!con) return;
        std::error_code ec;
        // Only an open or still-connecting connection is acted on; one already closing or closed
        // is left to finish.
        if (con->get_state() == websocketpp::session::state::open ||
            con->get_state() == websocketpp::session::state::connecting) {
            if (con->get_state() == websocketpp::session::state::open)
                con->close(static_cast<websocketpp::close::status::value>(code), reason, ec);
            else
                cut_now();  // still connecting: its failure ends it
        }
    }

    void cut_now() {
        // Locks because other threads call this while the network thread may replace or close
        // dup_fd; until a descriptor has been remembered it does nothing.
        std::lock_guard<std::mutex> lock(fd_mutex);
        if (dup_fd >= 0) ::shutdown(dup_fd, SHUT_RDWR);
    }

    listener& events;
    ws_client endpoint;
    std::shared_ptr<asio::ssl::context> ctx;
    // Weak handle of the one connection whose events are reported; empty means none.
    websocketpp::connection_hdl current;
    // Set by connect() before the attempt starts and read by verify_host during its handshake.
    std::string host;
    std::mutex fd_mutex;
    // -1 means no descriptor is held.
    int dup_fd = -1;
};

ws_transport::ws_transport(asio::io_context& io, listener& l) : m_impl(std::make_unique<impl>(io, l)) {}

ws_transport::~ws_transport() = default;

bool ws_transport::connect(const std::string& host, const std::string& port, const std::string& resource,
                           std::string& error) {
    // The old attempt is closed and forgotten first, so none of its events reach the listener.
    abandon(websocketpp::close::status::going_away, "");
    m_impl->host = host;
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::error_code ec;
    auto con = m_impl->endpoint.get_connection("wss://" + h + ":" + port + resource, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    // current is set before connect() starts the attempt, so the first handler calls already match
    // it.
    m_impl->current = con->get_handle();
    m_impl->endpoint.connect(con);
    return true;
}

bool ws_transport::send_text(const std::string& payload) {
    return m_impl->send(payload, websocketpp::frame::opcode::text);
}

bool ws_transport::send_binary(const std::string& payload) {
    return m_impl->send(payload, websocketpp::frame::opcode::binary);
}

void ws_transport::close(int code, const std::string& reason) { m_impl->close_current(code, reason); }

void ws_transport::abandon(int code, const std::string& reason) {
    // Nothing live: the handle is still reset, so current ends empty either way.
    if (m_impl->current.expired()) {
        m_impl->current.reset();
        return;
    }
    // Closed while current still names it, then dropped, so its close and any later events are
    // filtered out.
    m_impl->close_current(code, reason);
    m_impl->current.reset();
    m_impl->forget_socket();
}

void ws_transport::cut_now() { m_impl->cut_now(); }

}  // namespace detail
}  // namespace sio
