#pragma once

// The one HTTPS client of the camera: one client object per server, its own
// asio event loop run by the caller, one kept connection per client.
//
// Every connection verifies the server's chain against the trust store and its
// host name, sends SNI and speaks TLS 1.2 or later. There is deliberately no
// way to switch verification off.

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/http_body.h"

namespace SimpleWeb {

using error_code = std::error_code;
using string_view = asio::string_view;

struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};

struct CaseInsensitiveHash {
    std::size_t operator()(const std::string& name) const noexcept;
};

using CaseInsensitiveMultimap =
    std::unordered_multimap<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

// Keeps completion handlers out of a client that is being destroyed: a handler
// enters the runner first and does nothing once the runner has been stopped.
class ScopeRunner {
public:
    class SharedLock {
        friend class ScopeRunner;
        std::atomic<long>& count;
        explicit SharedLock(std::atomic<long>& c) noexcept : count(c) {}

    public:
        SharedLock(const SharedLock&) = delete;
        SharedLock& operator=(const SharedLock&) = delete;
        ~SharedLock() noexcept { --count; }
    };

    // Null when stopped; otherwise holds the runner until it goes out of scope.
    std::unique_ptr<SharedLock> continue_lock() noexcept;
    // Waits until no handler runs, then refuses every later one.
    void stop() noexcept;

private:
    std::atomic<long> count{0};
};

// Parsing of the status line and header lines of a response (also used by the
// proxy exchange). False when the status line cannot be read.
struct ResponseMessage {
    static bool parse(std::istream& stream, std::string& version, std::string& status_code,
                      CaseInsensitiveMultimap& header);
};

// A strict unsigned decimal number (a Content-Length value): digits only, fits
// in 64 bits.
bool parseContentLength(const std::string& text, uint64_t& value) noexcept;
// A chunk size line without its CR: leading blanks, hexadecimal digits, and
// anything after the digits (chunk extensions) ignored; false without a digit
// or when the size does not fit in 64 bits.
bool parseChunkSize(const std::string& line, uint64_t& value) noexcept;

class ResponseReader;

class ClientBase {
public:
    class Content : public std::istream {
    public:
        explicit Content(asio::streambuf& buffer) noexcept : std::istream(&buffer), streambuf(buffer) {}
        std::size_t size() const noexcept { return streambuf.size(); }
        // Every byte left in the response buffer; "" if anything fails.
        std::string string() noexcept;

    private:
        asio::streambuf& streambuf;
    };

    class Response {
        friend class ClientBase;
        friend class Client;
        friend class ResponseReader;
        asio::streambuf streambuf;

    public:
        explicit Response(std::size_t max_response_size) noexcept
            : streambuf(max_response_size), content(streambuf) {}

        std::string http_version;
        std::string status_code;
        CaseInsensitiveMultimap header;
        Content content;
        uint64_t content_length = 0;
        uint64_t read_total = 0;
    };

    class Config {
    public:
        // Seconds for writing the request and reading the response; 0 = no limit.
        long timeout = 0;
        // Seconds for connecting, the proxy exchange and the TLS handshake;
        // 0 = use timeout.
        long connect_timeout = 0;
        // What a response may hold at once: its header and a body kept whole,
        // or the part of a streamed body not yet taken. A reply that needs more
        // fails with std::errc::message_size.
        std::size_t max_response_size = 1024 * 1024;
        // "host" or "host:port" of an HTTP CONNECT proxy; empty = none.
        std::string proxy;
    };

    using Callback = std::function<void(std::shared_ptr<Response>, const error_code&)>;

    Config config;
    // The event loop of this client. Callers of the asynchronous forms run it
    // (and restart it afterwards); a callback may stop it to end a transfer early.
    std::shared_ptr<asio::io_context> io_service;

    virtual ~ClientBase() noexcept;

    // Runs the request to its end on the calling thread; throws
    // std::system_error with the error code on failure.
    std::shared_ptr<Response> request(const std::string& method, const std::string& path = "/",
                                      string_view content = "",
                                      const CaseInsensitiveMultimap& header = CaseInsensitiveMultimap());

    // With stream set, the callback also runs once for each piece of a body of
    // known length (the piece is in content; take it out), error code clear.
    void request(const std::string& method, const std::string& path, string_view content,
                 const CaseInsensitiveMultimap& header, Callback request_callback, bool stream = false);

    // The body is written after the header in pieces of at most 65536 bytes.
    void request(const std::string& method, const std::string& path, std::shared_ptr<QmHttpBody> body,
                 const CaseInsensitiveMultimap& header, Callback request_callback, bool stream = false);

    // Ends every request of this client that is under way: each finishes with
    // operation_aborted through its callback, and the event loop then runs out
    // of work by itself, so nothing of the request stays queued in it. Called
    // on the thread that runs the loop (from a callback, or from a handler of
    // the caller's own on the same loop).
    void cancel() noexcept;

    // Addresses already chosen by this client, in order (diagnostics, tests).
    std::vector<std::string> pre_ips;

    // Connections kept idle for the next request (tests, diagnostics).
    std::size_t idle_connections();

protected:
    class Connection;
    class Session;

    ClientBase(const std::string& host_port, unsigned short default_port) noexcept;

    virtual std::shared_ptr<Connection> new_connection() noexcept = 0;
    virtual void start_connect(const std::shared_ptr<Session>& session) = 0;

    std::shared_ptr<Connection> acquire_connection() noexcept;
    std::unique_ptr<std::string> build_request_header(const std::string& method, const std::string& path,
                                                      const CaseInsensitiveMultimap& header) const;
    // Prints the results; the first IPv4 address not chosen before by this
    // client and the results after it, or nothing.
    std::vector<asio::ip::tcp::endpoint> choose_endpoints(const asio::ip::tcp::resolver::results_type& results);
    void write(const std::shared_ptr<Session>& session);
    void write_next_piece(const std::shared_ptr<Session>& session);
    void read(const std::shared_ptr<Session>& session);
    void on_read(const std::shared_ptr<Session>& session, const error_code& ec, std::size_t bytes);
    void finish(const std::shared_ptr<Session>& session, const error_code& ec) noexcept;
    // Runs the body of a completion handler; whatever it throws fails the
    // request instead of leaving through the caller's event loop.
    template <class Body>
    void guarded(const std::shared_ptr<Session>& session, Body&& body) noexcept;
    // The completion handler of one step of a session: stops the step's timer,
    // runs only while the client exists, and fails the request on an error
    // code or on anything thrown; otherwise goes on with next(results...).
    template <class Next>
    auto then(const std::shared_ptr<Session>& session, Next next);
    bool reconnect(const std::shared_ptr<Session>& session, const error_code& ec);
    void fail_early(Callback request_callback, const error_code& ec);

    static std::string refused_request_text(const std::string& method, const std::string& path,
                                            const CaseInsensitiveMultimap& header);

    bool io_service_created_here = false;
    std::string host;
    unsigned short port = 0;
    unsigned short default_port;
    bool server_valid = false;

    std::unique_ptr<asio::ip::tcp::resolver> resolver;
    std::string query_host;
    std::string query_port;

    std::mutex connections_mutex;
    std::vector<std::shared_ptr<Connection>> connections;

    std::shared_ptr<ScopeRunner> handler_runner;

    std::mutex synchronous_request_mutex;
    std::size_t synchronous_request_count = 0;

    // Raised by cancel(): a session started under an older value is ended at
    // its next handler.
    std::atomic<unsigned> cancel_generation{0};
};

class Client : public ClientBase {
public:
    // server: "host" or "host:port" (443 without a port). Certificate and key
    // files give a client certificate; a verify file replaces the default trust
    // store. Verification always happens: verify_certificate false does not turn
    // it off.
    explicit Client(const std::string& server, bool verify_certificate = true, const std::string& certification_file = "",
                    const std::string& private_key_file = "", const std::string& verify_file = "");
    ~Client() noexcept override;

    // Prints "Verifying <subject>"; true only for a chain the trust store
    // accepts whose server certificate names host.
    bool verifyCallback(bool preverified, asio::ssl::verify_context& ctx);

protected:
    asio::ssl::context context;

    std::shared_ptr<Connection> new_connection() noexcept override;
    void start_connect(const std::shared_ptr<Session>& session) override;
    void connect_to(const std::shared_ptr<Session>& session, std::vector<asio::ip::tcp::endpoint> endpoints);
    void proxy_exchange(const std::shared_ptr<Session>& session);
    void read_proxy_answer(const std::shared_ptr<Session>& session, const std::shared_ptr<Response>& answer,
                           const std::shared_ptr<ResponseReader>& reader);
    void handshake(const std::shared_ptr<Session>& session);
};

}  // namespace SimpleWeb
