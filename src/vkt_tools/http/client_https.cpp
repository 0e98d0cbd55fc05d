/*
 * Sends HTTP/1.1 requests over TLS with asio, keeping a small pool of connections per client and
 * reporting each result through a callback. A request is validated, given an idle or new
 * Connection, turned into request text and wrapped in a Session. That Session then passes through
 * resolve, connect, an optional proxy CONNECT, the TLS handshake, the writes and the reads, and
 * finish() releases the connection and calls back. Every asynchronous handler first takes a
 * ScopeRunner lock, so nothing runs once the client is stopping, and checks the client's cancel
 * generation. The blocking request() drives the same path by running the io_context itself.
 */
#include "http/client_https.h"

#include "http/response_reader.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <thread>

namespace SimpleWeb {

namespace {

using socket_type = asio::ssl::stream<asio::ip::tcp::socket>;

// Bytes asked of a QmHttpBody per read; each piece goes out as its own async_write.
constexpr std::size_t kPieceSize = 65536;

error_code make_error(std::errc e) { return std::make_error_code(e); }

// Used to keep caller text from ending a line or a field early. "GET" gives false, while a path
// "/a b" gives true once blank_too is set.
bool has_control_or_blank(const std::string& text, bool blank_too) {
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return true;
        if (blank_too && c == ' ') return true;
    }
    return false;
}

// "host" or "host:port"; false when the port is not a decimal number in 1..65535.
bool split_host_port(const std::string& text, unsigned short default_port, std::string& host,
                     unsigned short& port) {
    // The split is at the first colon, so "srv:8443" gives host "srv" and port 8443. "::1" gives
    // an empty host, then fails on the non-digit ':' in the port part.
    auto colon = text.find(':');
    host = text.substr(0, colon);
    port = default_port;
    if (colon == std::string::npos) return !host.empty();
    std::string digits = text.substr(colon + 1);
    // Capping the length at five digits keeps the accumulation below from overflowing. "70000"
    // still passes this check but fails the range test.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return !host.empty();
}

}  // namespace

// ---------------------------------------------------------------- header map

bool CaseInsensitiveEqual::operator()(const std::string& a, const std::string& b) const noexcept {
    // Strings of different length can't be equal, so no scan is needed.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::size_t CaseInsensitiveHash::operator()(const std::string& name) const noexcept {
    // Each byte is lowercased before it is mixed in, so names that differ only in case hash alike,
    // as CaseInsensitiveEqual requires. The result is 32 bits widened to size_t.
    uint32_t h = 0;
    for (unsigned char c : name) {
        h ^= static_cast<uint32_t>(std::tolower(c)) + 0x9e3779b9u + (h << 6) + (h >> 2);
    }
    return h;
}

// ---------------------------------------------------------------- scope runner

std::unique_ptr<ScopeRunner::SharedLock> ScopeRunner::continue_lock() noexcept {
    // count is the number of holders while running and negative once stopped. The loop increments
    // it only while it is non-negative. compare_exchange_weak reloads expected on each failure, so
    // a stop that lands meanwhile ends the loop.
    long expected = count.load();
    while (expected >= 0 && !count.compare_exchange_weak(expected, expected + 1)) {
    }
    // Stopped: callers must return without touching the client.
    if (expected < 0) return nullptr;
    return std::unique_ptr<SharedLock>(new SharedLock(count));
}

void ScopeRunner::stop() noexcept {
    // This spins until no lock is held, then flips to -1. Calling it while the current thread
    // holds a lock from this runner would never return. A second call sees a negative value and
    // returns at once.
    long expected = 0;
    while (!count.compare_exchange_weak(expected, -1)) {
        if (expected < 0) return;
        // A failed exchange wrote the current count into expected, so it is reset to 0 before the
        // next attempt.
        expected = 0;
        std::this_thread::yield();
    }
}

// ---------------------------------------------------------------- parsing

bool ResponseMessage::parse(std::istream& stream, std::string& version, std::string& status_code,
                            CaseInsensitiveMultimap& header) {
    // getline strips only '\n', so every line still ends in '\r'. For "HTTP/1.1 200 OK\r" (16
    // chars), blank is 8, version becomes substr(5,3) = "1.1" and status_code becomes substr(9,6)
    // = "200 OK".
    std::string line;
    if (!std::getline(stream, line)) return false;
    auto blank = line.find(' ');
    // Only the positions are checked, not that the first five chars are "HTTP/": the first blank
    // must come at index 5 or later.
    if (blank == std::string::npos || line.size() < 6 || blank < 5) return false;
    if (blank + 1 >= line.size()) return false;
    version = line.substr(5, blank - 5);
    status_code = line.substr(blank + 1, line.size() - (blank + 1) - 1);

    // Header lines end at the first line with no colon, which is normally the bare "\r" before the
    // body.
    while (std::getline(stream, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) break;
        std::size_t value_start = colon + 1;
        // "Name:\r" has no value at all and is skipped. "Name:" with nothing after it has no room
        // for a '\r' either.
        if (value_start >= line.size()) continue;
        while (value_start < line.size() - 1 && line[value_start] == ' ') ++value_start;
        // Duplicate names, such as several Set-Cookie lines, each get their own entry. The name
        // itself is not trimmed.
        header.emplace(line.substr(0, colon), line.substr(value_start, line.size() - value_start - 1));
    }
    return true;
}

// Accepts only plain decimal digits, with no sign or blanks. On any failure value is left
// untouched.
bool parseContentLength(const std::string& text, uint64_t& value) noexcept {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // This holds exactly when v*10+digit would pass UINT64_MAX, so the test runs before the
        // multiply can wrap.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

// Leading whitespace is skipped and hex digits are read until the first other char. "1a;ext\r"
// gives 26, and the extension is ignored.
bool parseChunkSize(const std::string& line, uint64_t& value) noexcept {
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    uint64_t v = 0;
    std::size_t digits = 0;
    for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i, ++digits) {
        // When any of the top four bits is set, one more *16 would overflow, so over-long sizes
        // are rejected.
        if (v >> 60) return false;
        char c = line[i];
        // Lowercasing maps both 'a'..'f' and 'A'..'F' to 10..15.
        v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    // At least one hex digit is required. A line of only blanks or ";x" fails and value is left
    // unchanged.
    if (digits == 0) return false;
    value = v;
    return true;
}

// Copies everything buffered so far, then consumes it, so the next call returns only bytes that
// arrived after this one. Any exception yields an empty string.
std::string ClientBase::Content::string() noexcept {
    try {
        auto data = streambuf.data();
        std::string text(asio::buffers_begin(data), asio::buffers_end(data));
        streambuf.consume(text.size());
        return text;
    } catch (...) {
        return std::string();
    }
}

// ---------------------------------------------------------------- connection and session

class ClientBase::Connection : public std::enable_shared_from_this<Connection> {
public:
    // One TLS stream and its optional timer. A Connection is shared by the client's pool and by
    // the Session using it. The socket's I/O runs on io, and its TLS settings come from ctx.
    Connection(std::shared_ptr<ScopeRunner> runner, long timeout, asio::io_context& io, asio::ssl::context& ctx)
        : handler_runner(std::move(runner)), timeout(timeout), socket(new socket_type(io, ctx)) {}

    std::shared_ptr<ScopeRunner> handler_runner;
    long timeout;
    std::unique_ptr<socket_type> socket;
    // Changed only under connections_mutex: set when a request takes the connection, cleared in
    // finish().
    bool in_use = false;
    // Only a connection kept from an earlier request may have been closed by
    // the server while idle; only such a one is retried on a fresh connection.
    bool may_reconnect = false;
    // Set by the timer handler. A request that timed out is not retried on a fresh connection.
    bool timed_out = false;
    // False once the response told the server would close, or left bytes that
    // belong to no request.
    bool reusable = true;
    // Set once async_connect succeeds. Together with endpoint, it lets reconnect() go back to the
    // same address without resolving again.
    bool connected = false;
    asio::ip::tcp::endpoint endpoint;
    // A fresh connection that replaces a stale kept one goes to the same address.
    std::unique_ptr<asio::ip::tcp::endpoint> reconnect_endpoint;
    std::unique_ptr<asio::steady_timer> timer;
    unsigned timer_generation = 0;

    // 0 takes the connection's timeout; when that is 0 too, no limit.
    void set_timeout(long seconds = 0) noexcept {
        // Taking a new generation makes any earlier wait's handler do nothing.
        unsigned generation = ++timer_generation;
        if (seconds == 0) seconds = timeout;
        if (seconds == 0) {
            if (timer) timer->cancel();
            return;
        }
        // The timer is created on first use, on the socket's executor, so its handler runs where
        // the socket's handlers run.
        if (!timer) timer.reset(new asio::steady_timer(socket->get_executor()));
        // Re-arming cancels the previous wait; the generation also stops a wait
        // that had already expired but not yet run.
        timer->expires_after(std::chrono::seconds(seconds));
        // A weak pointer keeps a pending wait from holding the connection alive. shared_from_this
        // needs the Connection to be owned by a shared_ptr, which new_connection() does through
        // make_shared.
        std::weak_ptr<Connection> weak = shared_from_this();
        timer->async_wait([weak, generation](const error_code& ec) {
            // A cancelled or re-armed wait completes with an error and must not close anything.
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->timer_generation != generation) return;
            self->timed_out = true;
            // Closing makes the pending socket operation complete with an error, and that
            // operation's handler then ends the request.
            self->close();
        });
    }

    void cancel_timeout() noexcept {
        // Bumping the generation matters when the wait has already expired and its handler is
        // queued, since cancel() can no longer stop it.
        ++timer_generation;
        if (timer) timer->cancel();
    }

    void close() noexcept {
        // Errors from cancel and close are ignored, so close() can run on a socket that is already
        // closed.
        error_code ec;
        socket->lowest_layer().cancel(ec);
        socket->lowest_layer().close(ec);
    }
};

class ClientBase::Session {
public:
    // response is declared before reader, so it is built first and the reader holds a reference to
    // a live Response for the Session's whole life.
    Session(std::size_t max_response_size, std::shared_ptr<Connection> connection,
            std::unique_ptr<std::string> request, std::shared_ptr<QmHttpBody> body, bool stream) noexcept
        : connection(std::move(connection)),
          request(std::move(request)),
          response(new Response(max_response_size)),
          body(std::move(body)),
          stream(stream),
          reader(new ResponseReader(*response, stream)) {}

    std::shared_ptr<Connection> connection;
    // Header, and content for the text forms; kept whole so that a request on
    // a stale kept connection can be sent again on a fresh one.
    std::unique_ptr<std::string> request;
    std::shared_ptr<Response> response;
    std::shared_ptr<QmHttpBody> body;
    // Once a body piece has been read from the body, it can't be sent again, so reconnect()
    // refuses.
    bool body_started = false;
    Callback callback;
    bool stream;
    std::unique_ptr<ResponseReader> reader;
    // Makes finish() run its work and the callback only once per Session, even if several handlers
    // reach it.
    bool finished = false;
    unsigned generation = 0;  // the client's cancel generation when the request began
};

template <class Body>
void ClientBase::guarded(const std::shared_ptr<Session>& session, Body&& body) noexcept {
    try {
        if (session->generation != cancel_generation) {
            // Whatever this step brought, the request was cancelled meanwhile.
            finish(session, asio::error::operation_aborted);
            return;
        }
        body();
    } catch (const std::exception& e) {
        std::cout << "HTTPS request failed: " << e.what() << std::endl;
        finish(session, make_error(std::errc::protocol_error));
    } catch (...) {
        std::cout << "HTTPS request failed" << std::endl;
        finish(session, make_error(std::errc::protocol_error));
    }
}

template <class Next>
auto ClientBase::then(const std::shared_ptr<Session>& session, Next next) {
    // Builds the completion handler for one asio operation. It stops the timeout and bails out if
    // the runner is stopped. Otherwise it ends the request on error or passes the operation's
    // results to next.
    return [this, session, next](const error_code& ec, auto&&... results) {
        session->connection->cancel_timeout();
        auto lock = session->connection->handler_runner->continue_lock();
        if (!lock) return;
        guarded(session, [&] {
            if (ec)
                finish(session, ec);
            else
                next(results...);
        });
    };
}

// ---------------------------------------------------------------- client base

ClientBase::ClientBase(const std::string& host_port, unsigned short default_port) noexcept
    : default_port(default_port), handler_runner(new ScopeRunner()) {
    // An unusable host or port is noted once here. Every later request then fails early with
    // invalid_argument.
    server_valid = split_host_port(host_port, default_port, host, port);
    if (!server_valid) std::cout << "invalid server: " << host_port << std::endl;
}

ClientBase::~ClientBase() noexcept {
    // Stopping first waits out any running handler and keeps new ones from starting before the
    // sockets are cancelled.
    handler_runner->stop();
    std::lock_guard<std::mutex> lock(connections_mutex);
    for (auto& connection : connections) {
        error_code ec;
        connection->socket->lowest_layer().cancel(ec);
    }
    connections.clear();
}

void ClientBase::cancel() noexcept {
    // Sessions started before this point now carry an older generation, so guarded() aborts each
    // of them at its next step.
    ++cancel_generation;
    std::lock_guard<std::mutex> lock(connections_mutex);
    // The pending step of each request completes with an error at once (a
    // resolution, once the resolver's lookup returns); its handler then ends
    // the request.
    for (auto& connection : connections)
        if (connection->in_use) connection->close();
    if (resolver) resolver->cancel();
}

std::size_t ClientBase::idle_connections() {
    // Counts pooled connections not held by a request; finish() keeps this at one or less.
    std::lock_guard<std::mutex> lock(connections_mutex);
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const auto& c) { return !c->in_use; }));
}

// Returns the name of the first offending part, or an empty string when all are acceptable. Method
// and path may hold no blank, while header names and values may hold blanks but no CR, LF or NUL.
// An empty path is allowed because build_request_header turns it into "/".
std::string ClientBase::refused_request_text(const std::string& method, const std::string& path,
                                             const CaseInsensitiveMultimap& header) {
    if (method.empty() || has_control_or_blank(method, true)) return "method";
    if (has_control_or_blank(path, true)) return "path";
    for (auto& field : header) {
        if (field.first.empty() || has_control_or_blank(field.first, false)) return "header name";
        if (has_control_or_blank(field.second, false)) return "header value";
    }
    return std::string();
}

void ClientBase::fail_early(Callback request_callback, const error_code& ec) {
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        // The callback is still delivered through the io_context, so an invalid request reports
        // the same way as a failed one.
        if (!io_service) {
            io_service = std::make_shared<asio::io_context>();
            io_service_created_here = true;
        }
    }
    auto response = std::make_shared<Response>(config.max_response_size);
    auto runner = handler_runner;
    asio::post(*io_service, [runner, response, ec, callback = std::move(request_callback)] {
        // A client that is stopping drops the callback rather than calling into it.
        auto lock = runner->continue_lock();
        if (!lock || !callback) return;
        try {
            callback(response, ec);
        } catch (const std::exception& e) {
            std::cout << "HTTPS request callback threw: " << e.what() << std::endl;
        }
    });
}

// The first idle pooled connection is reused, otherwise a new one is made and pooled.
// may_reconnect records whether the connection was kept from before.
std::shared_ptr<ClientBase::Connection> ClientBase::acquire_connection() noexcept {
    std::lock_guard<std::mutex> lock(connections_mutex);
    if (!io_service) {
        io_service = std::make_shared<asio::io_context>();
        io_service_created_here = true;
    }
    std::shared_ptr<Connection> connection;
    for (auto& c : connections) {
        if (!c->in_use) {
            connection = c;
            break;
        }
    }
    bool kept = connection != nullptr;
    if (!connection) {
        connection = new_connection();
        connections.push_back(connection);
    }
    connection->in_use = true;
    connection->may_reconnect = kept;
    connection->timed_out = false;
    // The resolver and the lookup target are set up once per client, on its first request. With a
    // proxy, the lookup goes to the proxy rather than the server.
    if (!resolver) {
        resolver.reset(new asio::ip::tcp::resolver(*io_service));
        if (config.proxy.empty()) {
            query_host = host;
            query_port = std::to_string(port);
        } else {
            unsigned short proxy_port = 8080;
            // The result is not checked: with text such as "proxy:abc", query_host still gets
            // "proxy" and the port stays 8080.
            split_host_port(config.proxy, 8080, query_host, proxy_port);
            query_port = std::to_string(proxy_port);
        }
    }
    return connection;
}

std::unique_ptr<std::string> ClientBase::build_request_header(const std::string& method, const std::string& path,
                                                              const CaseInsensitiveMultimap& header) const {
    // Builds the request line and Host field, plus the caller's fields, but no blank line: callers
    // add Content-Length and the end of the header. GET with an empty path to host "h" on port
    // 8443 (default 443) gives "GET / HTTP/1.1\r\nHost: h:8443\r\n".
    std::unique_ptr<std::string> text(new std::string());
    text->reserve(256);
    *text += method;
    *text += ' ';
    *text += path.empty() ? std::string("/") : path;
    *text += " HTTP/1.1\r\nHost: ";
    *text += host;
    // The port appears in Host only when it differs from the default, as HTTP allows.
    if (port != default_port) {
        *text += ':';
        *text += std::to_string(port);
    }
    *text += "\r\n";
    for (auto& field : header) {
        *text += field.first;
        *text += ": ";
        *text += field.second;
        *text += "\r\n";
    }
    return text;
}

std::shared_ptr<ClientBase::Response> ClientBase::request(const std::string& method, const std::string& path,
                                                          string_view content,
                                                          const CaseInsensitiveMultimap& header) {
    struct Outcome {
        bool done = false;
        std::shared_ptr<Response> response;
        error_code ec;
    };
    // The callback only records the outcome. The result is read after run() returns, on this
    // thread.
    auto outcome = std::make_shared<Outcome>();
    request(method, path, content, header, [outcome](std::shared_ptr<Response> response, const error_code& ec) {
        outcome->done = true;
        outcome->response = std::move(response);
        outcome->ec = ec;
    });

    {
        std::lock_guard<std::mutex> lock(synchronous_request_mutex);
        ++synchronous_request_count;
    }
    struct Restart {
        ClientBase& client;
        ~Restart() {
            std::lock_guard<std::mutex> lock(client.synchronous_request_mutex);
            // run() leaves the io_context stopped once it is out of work, and a later run() would
            // then return at once. Only the last of several concurrent blocking callers restarts
            // it. As a destructor, this also happens when run() throws.
            if (--client.synchronous_request_count == 0) client.io_service->restart();
        }
    } restart{*this};
    // The io_context exists here because request() or fail_early() created it. run() returns only
    // when no work is left, including work of other requests on this client.
    io_service->run();

    // The callback never ran, for example because the client was stopped before the handler got
    // its lock.
    if (!outcome->done) throw std::system_error(asio::error::operation_aborted);
    if (outcome->ec) throw std::system_error(outcome->ec);
    return outcome->response;
}

void ClientBase::request(const std::string& method, const std::string& path, string_view content,
                         const CaseInsensitiveMultimap& header, Callback request_callback, bool stream) {
    std::string refused = refused_request_text(method, path, header);
    if (!refused.empty()) std::cout << "request refused: CR, LF, NUL or blank in the " << refused << std::endl;
    if (!refused.empty() || !server_valid) {
        fail_early(std::move(request_callback), make_error(std::errc::invalid_argument));
        return;
    }
    auto connection = acquire_connection();
    auto text = build_request_header(method, path, header);
    // Content-Length is added only for non-empty content, when the caller set none and did not ask
    // for chunked transfer. With chunked, the content is sent exactly as given.
    if (!content.empty() && header.find("Content-Length") == header.end()) {
        auto range = header.equal_range("Transfer-Encoding");
        // Only a value exactly equal to "chunked" counts; "gzip, chunked" does not.
        bool chunked = std::any_of(range.first, range.second, [](const auto& f) { return f.second == "chunked"; });
        if (!chunked) {
            *text += "Content-Length: ";
            *text += std::to_string(content.size());
            *text += "\r\n";
        }
    }
    *text += "\r\n";
    // Putting the content after the header makes the whole request one buffer, which reconnect()
    // can send again.
    text->append(content.data(), content.size());
    auto session = std::make_shared<Session>(config.max_response_size, connection, std::move(text), nullptr, stream);
    session->callback = std::move(request_callback);
    // This snapshot is what guarded() compares with the client's generation.
    session->generation = cancel_generation;
    start_connect(session);
}

void ClientBase::request(const std::string& method, const std::string& path, std::shared_ptr<QmHttpBody> body,
                         const CaseInsensitiveMultimap& header, Callback request_callback, bool stream) {
    std::string refused = refused_request_text(method, path, header);
    if (!refused.empty()) std::cout << "request refused: CR, LF, NUL or blank in the " << refused << std::endl;
    if (!refused.empty() || !server_valid) {
        fail_early(std::move(request_callback), make_error(std::errc::invalid_argument));
        return;
    }
    auto connection = acquire_connection();
    auto text = build_request_header(method, path, header);
    // Here the body is not in the request text: write_next_piece() streams it after the header. An
    // empty or null body adds no Content-Length.
    if (body && body->size() != 0 && header.find("Content-Length") == header.end()) {
        *text += "Content-Length: ";
        *text += std::to_string(body->size());
        *text += "\r\n";
    }
    *text += "\r\n";
    auto session =
        std::make_shared<Session>(config.max_response_size, connection, std::move(text), std::move(body), stream);
    session->callback = std::move(request_callback);
    session->generation = cancel_generation;
    start_connect(session);
}

// Chooses the first IPv4 result not yet in pre_ips and keeps every result after it, of either
// family, as fallbacks. pre_ips is kept across calls, so with results A (v4), B (v6), C (v4), the
// first call gives [A, B, C]. The second gives [C], and the third gives nothing, which
// connect_to() ends with not_found.
std::vector<asio::ip::tcp::endpoint> ClientBase::choose_endpoints(
    const asio::ip::tcp::resolver::results_type& results) {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (auto it = results.begin(); it != results.end(); ++it) {
        auto address = it->endpoint().address();
        std::string text = address.to_string();
        std::cout << "Resolved IP: " << text << std::endl;
        if (!endpoints.empty()) {
            // Once an address is chosen, the later results are where connecting
            // goes on when it fails.
            endpoints.push_back(it->endpoint());
            continue;
        }
        if (!address.is_v4()) continue;
        std::cout << "try connect ip: " << text << " pre_ips size: " << pre_ips.size() << std::endl;
        if (std::find(pre_ips.begin(), pre_ips.end(), text) == pre_ips.end()) {
            pre_ips.push_back(text);
            endpoints.push_back(it->endpoint());
        }
    }
    return endpoints;
}

void ClientBase::write(const std::shared_ptr<Session>& session) {
    // This is not built with then(), because a failed write on a kept connection may retry the
    // request on a fresh one instead of ending it.
    auto& connection = session->connection;
    connection->set_timeout();
    // The buffer is the Session's request string, which the Session keeps alive until this write
    // completes.
    asio::async_write(*connection->socket, asio::buffer(*session->request),
                      [this, session](const error_code& ec, std::size_t) {
                          session->connection->cancel_timeout();
                          auto lock = session->connection->handler_runner->continue_lock();
                          if (!lock) return;
                          guarded(session, [&] {
                              if (ec) {
                                  if (!reconnect(session, ec)) finish(session, ec);
                                  return;
                              }
                              write_next_piece(session);
                          });
                      });
}

void ClientBase::write_next_piece(const std::shared_ptr<Session>& session) {
    // Reads and writes one piece at a time until read() returns no data or zero bytes, then reads
    // the response. body_started is set before the first read, so a retry is no longer possible.
    if (session->body && session->body->size() != 0) {
        session->body_started = true;
        auto piece = session->body->read(kPieceSize);
        if (piece.first && piece.second > 0) {
            auto& connection = session->connection;
            connection->set_timeout();
            // The piece stays valid until the next read(), which comes only
            // after this write has completed.
            asio::async_write(*connection->socket, asio::buffer(piece.first, piece.second),
                              then(session, [this, session](std::size_t) { write_next_piece(session); }));
            return;
        }
    }
    read(session);
}

// A retry happens only for a connection kept from an earlier request, and only when it did not
// time out, was not cancelled and had no body piece read. The fresh connection has may_reconnect
// false, so each request is retried at most once. Returning false leaves the caller to end the
// request with the original error.
bool ClientBase::reconnect(const std::shared_ptr<Session>& session, const error_code& ec) {
    auto old = session->connection;
    if (!old->may_reconnect || old->timed_out || ec == asio::error::operation_aborted || session->body_started)
        return false;
    std::unique_lock<std::mutex> lock(connections_mutex);
    auto it = std::find(connections.begin(), connections.end(), old);
    // The connection has already left the pool, for example when the client cleared it, so there
    // is nothing to replace.
    if (it == connections.end()) return false;
    connections.erase(it);
    auto fresh = new_connection();
    fresh->in_use = true;
    fresh->may_reconnect = false;
    if (old->connected) fresh->reconnect_endpoint.reset(new asio::ip::tcp::endpoint(old->endpoint));
    connections.push_back(fresh);
    session->connection = fresh;
    lock.unlock();

    // The old socket is closed after the lock is released. Any of its handlers still pending then
    // complete with an error.
    old->close();
    auto& buffer = session->response->streambuf;
    // Bytes from the failed attempt are dropped and the reader starts over, so the reply on the
    // fresh connection is parsed from its first byte.
    buffer.consume(buffer.size());
    session->reader.reset(new ResponseReader(*session->response, session->stream));
    start_connect(session);
    return true;
}

void ClientBase::read(const std::shared_ptr<Session>& session) {
    auto& connection = session->connection;
    // The reader decides how many bytes to ask for next; on_read() commits what actually arrived.
    auto buffer = session->response->streambuf.prepare(session->reader->wanted());
    connection->set_timeout();
    connection->socket->async_read_some(buffer, [this, session](const error_code& ec, std::size_t bytes) {
        session->connection->cancel_timeout();
        auto lock = session->connection->handler_runner->continue_lock();
        if (!lock) return;
        guarded(session, [&] { on_read(session, ec, bytes); });
    });
}

void ClientBase::on_read(const std::shared_ptr<Session>& session, const error_code& ec, std::size_t bytes) {
    auto& response = session->response;
    auto& reader = *session->reader;
    // Bytes are committed before the error check so that a read ending in eof still hands its data
    // to the reader.
    response->streambuf.commit(bytes);
    // A server that ends the body by closing TCP without close_notify has
    // still sent the whole body.
    bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    // A close is acceptable only when the reader says the body is delimited by the connection's
    // end. Any other error ends the request.
    if (ec && !(closed && reader.ends_at_close())) {
        // A kept connection the server has closed meanwhile fails before any
        // byte of the reply: the request goes again on a fresh one.
        if (!(reader.in_header() && reconnect(session, ec))) finish(session, ec);
        return;
    }
    switch (reader.advance(bytes, closed)) {
        case ResponseReader::Step::more: read(session); return;
        case ResponseReader::Step::piece:
            // In stream mode the callback sees each piece with no error and may run many times.
            // finish() then calls it once more at the end.
            if (session->callback) session->callback(response, error_code());
            read(session);
            return;
        case ResponseReader::Step::done:
            // The reader saw, for example, that the server will close, so finish() drops this
            // connection instead of pooling it.
            if (!reader.reusable()) session->connection->reusable = false;
            finish(session, error_code());
            return;
        case ResponseReader::Step::failed: finish(session, reader.error()); return;
    }
}


void ClientBase::finish(const std::shared_ptr<Session>& session, const error_code& ec) noexcept {
    if (session->finished) return;
    session->finished = true;
    auto connection = session->connection;
    // A connection is dropped on error or when it is no longer reusable; otherwise it goes back to
    // the pool.
    bool drop = ec || !connection->reusable;
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        connection->in_use = false;
        bool idle_kept = false;
        // Keeps every busy connection and only the first idle one. With [A busy, B idle, C = this
        // one, reusable], B stays as the idle one and C is removed from the pool anyway.
        for (auto it = connections.begin(); it != connections.end();) {
            if (*it == connection && drop) {
                it = connections.erase(it);
            } else if ((*it)->in_use) {
                ++it;
            } else if (!idle_kept) {
                idle_kept = true;
                ++it;
            } else {
                it = connections.erase(it);
            }
        }
    }
    // Closing happens outside the lock; its pending operations then complete with an error.
    if (drop) connection->close();
    // The callback runs last, after the connection is released, so it may start another request
    // that reuses that connection. Exceptions it throws are logged and swallowed.
    if (!session->callback) return;
    try {
        session->callback(session->response, ec);
    } catch (const std::exception& e) {
        std::cout << "HTTPS request callback threw: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "HTTPS request callback threw" << std::endl;
    }
}

// ---------------------------------------------------------------- HTTPS client

Client::Client(const std::string& server, bool verify_certificate, const std::string& certification_file,
               const std::string& private_key_file, const std::string& verify_file)
    : ClientBase(server, 443), context(asio::ssl::context::tls_client) {
    (void)verify_certificate;
    // Compression and every protocol older than TLS 1.2 are turned off, and the minimum version is
    // also set on the OpenSSL context.
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                        asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // A client certificate is loaded only when both the chain and key files are named.
    if (!certification_file.empty() && !private_key_file.empty()) {
        context.use_certificate_chain_file(certification_file);
        context.use_private_key_file(private_key_file, asio::ssl::context::pem);
    }
    // verify_certificate is ignored: peers are always verified against the CA file or the default
    // paths, with a host-name check.
    context.set_verify_callback(
        [this](bool preverified, asio::ssl::verify_context& ctx) { return verifyCallback(preverified, ctx); });
    if (!verify_file.empty())
        context.load_verify_file(verify_file);
    else
        context.set_default_verify_paths();
    context.set_verify_mode(asio::ssl::verify_peer);
}

// Client's members, including context, are destroyed before ClientBase's destructor runs, so the
// streams are released here first. The base destructor's second stop() then returns at once.
Client::~Client() noexcept {
    // Stop handlers and drop the TLS streams while the context they use exists.
    handler_runner->stop();
    std::lock_guard<std::mutex> lock(connections_mutex);
    for (auto& connection : connections) {
        error_code ec;
        connection->socket->lowest_layer().cancel(ec);
    }
    connections.clear();
}

bool Client::verifyCallback(bool preverified, asio::ssl::verify_context& ctx) {
    // The buffer starts zeroed, so an absent certificate logs an empty subject; X509_NAME_oneline
    // cuts longer names at 255 chars.
    char subject[256] = {0};
    X509* cert = X509_STORE_CTX_get_current_cert(ctx.native_handle());
    if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    std::cout << "Verifying " << subject << "\n";
    return asio::ssl::host_name_verification(host)(preverified, ctx);
}

std::shared_ptr<ClientBase::Connection> Client::new_connection() noexcept {
    // io_service must already exist; acquire_connection() creates it before any call reaches here.
    return std::make_shared<Connection>(handler_runner, config.timeout, *io_service, context);
}

void Client::start_connect(const std::shared_ptr<Session>& session) {
    auto& connection = session->connection;
    // A kept connection is still open, so the request goes straight to writing with no new
    // handshake.
    if (connection->socket->lowest_layer().is_open()) {
        write(session);
        return;
    }
    // The saved address is used once; a later reconnect of this connection resolves afresh.
    if (connection->reconnect_endpoint) {
        std::vector<asio::ip::tcp::endpoint> endpoints{*connection->reconnect_endpoint};
        connection->reconnect_endpoint.reset();
        connect_to(session, std::move(endpoints));
        return;
    }
    // numeric_service tells the resolver that query_port is a port number rather than a service
    // name.
    resolver->async_resolve(query_host, query_port, asio::ip::resolver_base::numeric_service,
                            then(session, [this, session](const asio::ip::tcp::resolver::results_type& results) {
                                connect_to(session, choose_endpoints(results));
                            }));
}

void Client::connect_to(const std::shared_ptr<Session>& session, std::vector<asio::ip::tcp::endpoint> endpoints) {
    if (endpoints.empty()) {
        finish(session, asio::error::not_found);
        return;
    }
    auto& connection = session->connection;
    // The list lives in a shared_ptr captured by the handler, so the range async_connect walks
    // stays valid until it completes.
    auto list = std::make_shared<std::vector<asio::ip::tcp::endpoint>>(std::move(endpoints));
    // One connect_timeout covers the whole walk over all endpoints, not each attempt.
    connection->set_timeout(config.connect_timeout);
    asio::async_connect(connection->socket->lowest_layer(), *list,
                        then(session, [this, session, list](const asio::ip::tcp::endpoint& endpoint) {
                            auto& connection = session->connection;
                            error_code ignored;
                            // Nagle's algorithm is turned off; a failure to set the option is
                            // ignored.
                            connection->socket->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
                            connection->endpoint = endpoint;
                            connection->connected = true;
                            std::cout << "connected" << std::endl;
                            // With a proxy, a CONNECT tunnel must exist before TLS can start
                            // through it.
                            if (config.proxy.empty())
                                handshake(session);
                            else
                                proxy_exchange(session);
                        }));
}

void Client::proxy_exchange(const std::shared_ptr<Session>& session) {
    auto& connection = session->connection;
    // The CONNECT target always carries the port, even the default one.
    std::string target = host + ":" + std::to_string(port);
    auto proxy_request =
        std::make_shared<std::string>("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    connection->set_timeout(config.connect_timeout);
    // Written on the plain TCP layer, since TLS starts only after the tunnel is up; the captured
    // string keeps the buffer alive.
    asio::async_write(connection->socket->next_layer(), asio::buffer(*proxy_request),
                      then(session, [this, session, proxy_request](std::size_t) {
                          auto answer = std::make_shared<Response>(config.max_response_size);
                          // Each CONNECT gets its own Response and reader, separate from the
                          // Session's.
                          read_proxy_answer(session, answer, std::make_shared<ResponseReader>(*answer, false, true));
                      }));
}

void Client::read_proxy_answer(const std::shared_ptr<Session>& session, const std::shared_ptr<Response>& answer,
                               const std::shared_ptr<ResponseReader>& reader) {
    auto& connection = session->connection;
    // Reads raw bytes from the TCP layer until the reader reports the answer is complete or has
    // failed.
    auto buffer = answer->streambuf.prepare(reader->wanted());
    connection->set_timeout(config.connect_timeout);
    connection->socket->next_layer().async_read_some(
        buffer, [this, session, answer, reader](const error_code& ec, std::size_t bytes) {
            auto& connection = session->connection;
            connection->cancel_timeout();
            auto lock = connection->handler_runner->continue_lock();
            if (!lock) return;
            guarded(session, [&] {
                answer->streambuf.commit(bytes);
                if (ec) {
                    finish(session, ec);
                    return;
                }
                switch (reader->advance(bytes, false)) {
                    case ResponseReader::Step::done:
                        // Only the first three chars count, so "200 Connection established" passes
                        // and any other status ends the request with permission_denied.
                        if (answer->status_code.compare(0, 3, "200") != 0)
                            finish(session, make_error(std::errc::permission_denied));
                        else
                            handshake(session);
                        return;
                    case ResponseReader::Step::failed: finish(session, reader->error()); return;
                    default: read_proxy_answer(session, answer, reader); return;
                }
            });
        });
}

void Client::handshake(const std::shared_ptr<Session>& session) {
    auto& connection = session->connection;
    error_code ignored;
    asio::ip::make_address(host, ignored);
    // SNI carries host names only, never address literals.
    if (ignored) SSL_set_tlsext_host_name(connection->socket->native_handle(), host.c_str());
    // The handshake falls under connect_timeout; write() then switches to the connection's general
    // timeout.
    connection->set_timeout(config.connect_timeout);
    connection->socket->async_handshake(asio::ssl::stream_base::client,
                                        then(session, [this, session] { write(session); }));
}

}  // namespace SimpleWeb
