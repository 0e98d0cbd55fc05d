// The HTTPS client against real TLS servers (tests/peers/https) with
// certificates from the test CA, trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "http/client_https.h"
#include "https_peer.h"
#include "test_timing.h"

using SimpleWeb::CaseInsensitiveMultimap;
using SimpleWeb::Client;
using testpeer::HttpsPeer;
using json = nlohmann::json;

namespace {

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // Byte i is i mod 251, so a value repeats every 251 bytes rather than every 256 or 65536, and
    // a shifted or repeated piece changes the content.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

std::string sha256Hex(const void* data, std::size_t n) {
    unsigned char md[32];
    unsigned int len = 0;
    // Hashes in one shot with OpenSSL's EVP_Digest; len comes back as 32 for SHA-256.
    EVP_Digest(data, n, md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Runs an asynchronous request the way the services do: the caller runs the loop.
struct AsyncResult {
    std::shared_ptr<Client::Response> response;
    std::error_code ec;
    // Counts callback invocations; a non-streamed request must call back exactly once.
    int calls = 0;
};

class HttpClient : public ::testing::Test {
protected:
    // Every test needs the test CA trusted before any handshake.
    void SetUp() override { testpeer::trustTestCa(); }
};

}  // namespace

TEST_F(HttpClient, SynchronousGetReadsAJsonReply) {
    HttpsPeer peer("localhost");
    // The second argument turns on certificate checking, which is why untrusted servers fail later
    // on.
    Client client(peer.server(), true);
    // A timeout in seconds keeps a silent peer from hanging the test.
    client.config.timeout = 5;
    auto response = client.request("GET", "/json");
    EXPECT_EQ(response->status_code, "200 OK");
    EXPECT_EQ(response->http_version, "1.1");
    auto reply = json::parse(response->content.string());
    EXPECT_EQ(reply["hello"], "world");
}

TEST_F(HttpClient, TwoRequestsShareOneTlsConnection) {
    HttpsPeer peer("localhost");
    Client client(peer.server(), true);
    client.config.timeout = 5;
    EXPECT_EQ(client.request("GET", "/json")->status_code, "200 OK");
    // After a complete reply, the connection goes back to the idle set instead of being closed.
    EXPECT_EQ(client.idle_connections(), 1u);

    // Captures standard output, where the client prints its connection diagnostics.
    testing::internal::CaptureStdout();
    auto second = client.request("GET", "/json");
    std::string out = testing::internal::GetCapturedStdout();
    // The peer numbers its connections, so "1" means the first connection carried this request as
    // well.
    EXPECT_EQ(second->header.find("X-Connection")->second, "1");
    EXPECT_EQ(out.find("Resolved IP: "), std::string::npos) << out;
    EXPECT_EQ(out.find("connected"), std::string::npos) << out;
    EXPECT_EQ(client.idle_connections(), 1u);

    auto stats = peer.stats();
    // Two requests over one handshake confirm the reuse from the peer's side.
    EXPECT_EQ(stats["handshakes"], 1);
    EXPECT_EQ(stats["requests"], 2);
}

TEST_F(HttpClient, FirstConnectionPrintsItsDiagnostics) {
    HttpsPeer peer("localhost");
    Client client(peer.server("127.0.0.1"), true);
    client.config.timeout = 5;
    testing::internal::CaptureStdout();
    client.request("GET", "/json");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Resolved IP: 127.0.0.1\n"), std::string::npos) << out;
    // pre_ips size 0 means no address had been tried before this first attempt.
    EXPECT_NE(out.find("try connect ip: 127.0.0.1 pre_ips size: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("connected\n"), std::string::npos) << out;
    // Each certificate of the chain is printed as it is verified.
    EXPECT_NE(out.find("Verifying /CN=Camera Test CA\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Verifying /CN=localhost\n"), std::string::npos) << out;
}

TEST_F(HttpClient, RequestLineHostLineAndContentLength) {
    HttpsPeer peer("localhost");
    Client client(peer.server(), true);
    client.config.timeout = 5;

    struct Case {
        const char* name;
        std::string content;
        CaseInsensitiveMultimap header;
        std::vector<std::string> lengths;  // Content-Length values that must arrive
    } cases[] = {
        {"empty content", "", {}, {}},
        {"five bytes", "hello", {}, {"5"}},
        {"caller's own length", "hello", {{"content-length", "5"}}, {"5"}},
    };
    for (auto& c : cases) {
        // An empty path goes out as "/", as the echoed path shows.
        auto response = client.request("PUT", "", c.content, c.header);
        auto echo = json::parse(response->content.string());
        EXPECT_EQ(echo["path"], "/") << c.name;
        std::vector<std::string> lengths;
        std::string host;
        for (auto& h : echo["headers"]) {
            std::string name = h[0];
            // Names are lower-cased before comparison, since the client may send either spelling.
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (name == "content-length") lengths.push_back(h[1]);
            if (name == "host") host = h[1];
        }
        // Exactly one Content-Length, even when the caller supplies its own, and none for empty
        // content.
        EXPECT_EQ(lengths, c.lengths) << c.name;
        // Host carries the same server text the client was built with.
        EXPECT_EQ(host, peer.server()) << c.name;
        EXPECT_EQ(echo["body_length"], c.content.size()) << c.name;
    }
}

// A body that records the pieces the client asks for.
class RecordingBody : public QmHttpBufferBody {
public:
    std::vector<std::size_t> pieces;
    Piece read(std::size_t max) override {
        // Records the size of each non-empty piece and returns the piece unchanged.
        Piece p = QmHttpBufferBody::read(max);
        if (p.second) pieces.push_back(p.second);
        return p;
    }
};

TEST_F(HttpClient, BodyOf100000BytesIsWrittenIn65536And34464) {
    HttpsPeer peer("localhost");
    Client client(peer.server(), true);
    client.config.timeout = 5;
    std::string bytes = pattern(100000);
    // shared_ptr<uint8_t[]> frees with delete[], which matches the new[].
    std::shared_ptr<uint8_t[]> buffer(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    auto body = std::make_shared<RecordingBody>();
    body->setBody(buffer, static_cast<int>(bytes.size()));

    AsyncResult result;
    client.request("PUT", "/echo", body, {{"User-Agent", "Kestrel Camera"}},
                   [&](std::shared_ptr<Client::Response> r, const std::error_code& ec) {
                       ++result.calls;
                       result.response = r;
                       result.ec = ec;
                   });
    // run returns once the request has nothing left queued, and restart lets the same io_service
    // run again.
    client.io_service->run();
    client.io_service->restart();

    ASSERT_FALSE(result.ec) << result.ec.message();
    EXPECT_EQ(result.calls, 1);
    // 65536 + 34464 = 100000, so the body is read in pieces of at most 64 KiB.
    EXPECT_EQ(body->pieces, (std::vector<std::size_t>{65536, 34464}));
    auto echo = json::parse(result.response->content.string());
    EXPECT_EQ(echo["body_length"], 100000);
    // The hash shows that the pieces arrived in order and unchanged.
    EXPECT_EQ(echo["body_sha256"], sha256Hex(bytes.data(), bytes.size()));
    bool sawLength = false;
    for (auto& h : echo["headers"]) {
        if (h[0] == "Content-Length") {
            EXPECT_EQ(h[1], "100000");
            sawLength = true;
        }
    }
    EXPECT_TRUE(sawLength);
}

TEST_F(HttpClient, EmptyBodiesSendNoLengthAndNoBytes) {
    HttpsPeer peer("localhost");
    Client client(peer.server(), true);
    client.config.timeout = 5;
    // A plain QmHttpBody and a buffer body with nothing set must both send no length and no bytes.
    std::shared_ptr<QmHttpBody> bodies[] = {std::make_shared<QmHttpBody>(), std::make_shared<QmHttpBufferBody>()};
    for (auto& body : bodies) {
        AsyncResult result;
        client.request("PUT", "/echo", body, {}, [&](std::shared_ptr<Client::Response> r, const std::error_code& ec) {
            result.response = r;
            result.ec = ec;
        });
        client.io_service->run();
        client.io_service->restart();
        ASSERT_FALSE(result.ec) << result.ec.message();
        auto echo = json::parse(result.response->content.string());
        EXPECT_EQ(echo["body_length"], 0);
        for (auto& h : echo["headers"]) EXPECT_NE(h[0], "Content-Length");
    }
}

TEST_F(HttpClient, StreamFormHandsOverPiecesOf65536) {
    HttpsPeer peer("localhost");
    Client client(peer.server(), true);
    client.config.timeout = 5;
    std::vector<uint64_t> totals;
    std::vector<std::size_t> taken;
    std::string received;
    std::error_code last;
    client.request("GET", "/stream200k", "", {},
                   [&](std::shared_ptr<Client::Response> r, const std::error_code& ec) {
                       last = ec;
                       // read_total is the running count of body bytes received so far.
                       totals.push_back(r->read_total);
                       // Each call takes out only what arrived since the previous one.
                       std::string piece = r->content.string();
                       taken.push_back(piece.size());
                       received += piece;
                   },
                   true);
    client.io_service->run();
    client.io_service->restart();
    ASSERT_FALSE(last) << last.message();
    // 1000 bytes came with the header, then 65536, 65536, 65536 and 2392.
    EXPECT_EQ(totals, (std::vector<uint64_t>{66536, 132072, 197608, 200000}));
    // Each piece is the difference of successive totals, for example 132072 - 66536 = 65536 and
    // 200000 - 197608 = 2392.
    EXPECT_EQ(taken, (std::vector<std::size_t>{66536, 65536, 65536, 2392}));
    EXPECT_EQ(received, pattern(200000));
}

TEST_F(HttpClient, CallbackMayStopTheLoopToEndATransferEarly) {
    HttpsPeer peer("localhost");
    // Held by unique_ptr so the test can destroy the client while a read is still pending.
    auto client = std::make_unique<Client>(peer.server(), true);
    client->config.timeout = 5;
    int calls = 0;
    client->request("GET", "/stream200k", "", {},
                    [&](std::shared_ptr<Client::Response> r, const std::error_code& ec) {
                        ++calls;
                        r->content.string();
                        // stop makes run return after this handler, leaving the transfer
                        // unfinished.
                        client->io_service->stop();
                    },
                    true);
    client->io_service->run();
    EXPECT_EQ(calls, 1);
    client.reset();  // with a read still pending: nothing runs into the gone client
}

TEST_F(HttpClient, CancelEndsTheRequestAndTheLoopRunsOutByItself) {
    HttpsPeer peer("localhost");
    struct Case {
        const char* name;
        bool fromFirstPiece;  // else from a handler of the caller's while the request connects
    } cases[] = {{"from the callback of the first piece", true}, {"while connecting", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(peer.server(), true);
        client.config.timeout = 5;
        std::vector<std::error_code> calls;
        client.request("GET", "/stream200k", "", {},
                       [&](std::shared_ptr<Client::Response> r, const std::error_code& ec) {
                           calls.push_back(ec);
                           r->content.string();
                           // A cancel from inside the first piece's callback leads to a second
                           // call that reports the abort.
                           if (c.fromFirstPiece && calls.size() == 1) client.cancel();
                       },
                       true);
        // Posted before run, so the cancel runs once the loop starts, before the connection
        // completes.
        if (!c.fromFirstPiece) asio::post(*client.io_service, [&] { client.cancel(); });
        // Returns without a stop: nothing of the request is left in the loop.
        client.io_service->run();
        client.io_service->restart();
        // Two calls when cancelled from the first piece (the piece, then the abort), and one when
        // cancelled while connecting.
        ASSERT_EQ(calls.size(), c.fromFirstPiece ? 2u : 1u);
        EXPECT_EQ(calls.back(), std::error_code(asio::error::operation_aborted));
        // Its connection is closed, not left open in a loop nobody runs.
        auto s = peer.waitStats([](const json& s) { return s["closed"] == s["accepted"]; });
        EXPECT_EQ(s["closed"], s["accepted"]);
    }
}

TEST_F(HttpClient, BodyEndings) {
    HttpsPeer peer("localhost");
    struct Case {
        const char* path;
        std::string body;
    } cases[] = {
        {"/chunked", "Wikipedia"},
        {"/close-clean", pattern(5000)},
        {"/close-abrupt", pattern(5000)},  // no close_notify: still the whole body
        {"/connection-close", "until close"},
        {"/bytes/100000", pattern(100000)},
    };
    for (auto& c : cases) {
        // A new client for each case, so one case's connection is never reused by the next.
        Client client(peer.server(), true);
        client.config.timeout = 5;
        std::shared_ptr<Client::Response> response;
        // The request must not throw, even when the peer ends the body by closing.
        ASSERT_NO_THROW(response = client.request("GET", c.path)) << c.path;
        EXPECT_EQ(response->content.string(), c.body) << c.path;
    }
}

TEST_F(HttpClient, TrailersAfterTheLastChunkAreConsumed) {
    HttpsPeer peer("localhost");
    Client client(peer.server(), true);
    client.config.timeout = 5;
    EXPECT_EQ(client.request("GET", "/chunked")->content.string(), "Wikipedia");
    // The kept connection carries no stale trailer bytes into the next reply.
    auto second = client.request("GET", "/json");
    EXPECT_EQ(second->status_code, "200 OK");
    // Still connection 1, so the chunked reply left the connection reusable.
    EXPECT_EQ(second->header.find("X-Connection")->second, "1");
    EXPECT_EQ(json::parse(second->content.string())["hello"], "world");
}

TEST_F(HttpClient, ErrorsOfTheReply) {
    HttpsPeer peer("localhost");
    struct Case {
        const char* path;
        std::size_t max_response_size;
        std::errc expected;
    } cases[] = {
        {"/badlength", SIZE_MAX, std::errc::protocol_error},
        {"/bytes/5000", 1024, std::errc::message_size},
        {"/json", 16, std::errc::message_size},  // the header alone does not fit
        {"/chunked", 8, std::errc::message_size},
    };
    for (auto& c : cases) {
        Client client(peer.server(), true);
        client.config.timeout = 5;
        client.config.max_response_size = c.max_response_size;
        try {
            client.request("GET", c.path);
            ADD_FAILURE() << c.path << " did not fail";
        } catch (const std::system_error& e) {
            // Reply errors arrive as std::system_error with generic errc codes.
            EXPECT_EQ(e.code(), std::make_error_code(c.expected)) << c.path << ": " << e.what();
        }
        // A failed reply never returns its connection to the idle set.
        EXPECT_EQ(client.idle_connections(), 0u) << c.path;
    }
}

TEST_F(HttpClient, ServerThatClosedTheKeptConnectionGetsTheRequestOnANewOne) {
    HttpsPeer peer("localhost");
    Client client(peer.server(), true);
    client.config.timeout = 5;
    EXPECT_EQ(client.request("GET", "/json-then-close")->status_code, "200 OK");
    // Waits until the peer has closed the first connection, so the kept connection is dead when
    // the second request starts.
    peer.waitStats([](const json& s) { return s["closed"] == 1; });
    auto second = client.request("GET", "/json");
    EXPECT_EQ(second->status_code, "200 OK");
    // Connection 2 while the peer counts only two requests, so the request was sent once, on a new
    // connection.
    EXPECT_EQ(second->header.find("X-Connection")->second, "2");
    auto stats = peer.stats();
    EXPECT_EQ(stats["handshakes"], 2);
    EXPECT_EQ(stats["requests"], 2);
}

TEST_F(HttpClient, StalledBodyTimesOutWithoutRetry) {
    HttpsPeer peer("localhost");
    Client client(peer.server(), true);
    client.config.timeout = 1;
    EXPECT_EQ(client.request("GET", "/json")->status_code, "200 OK");
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.request("GET", "/stall-body"), std::system_error);
    // The failure must come within the 1 s timeout plus the slack that bound allows.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1) + camera_test::bound(std::chrono::seconds(5)));
    EXPECT_EQ(client.idle_connections(), 0u);
    auto stats = peer.stats();
    EXPECT_EQ(stats["requests"], 2);  // the stalled request was not sent again
    EXPECT_EQ(stats["handshakes"], 1);
}

TEST_F(HttpClient, StalledHandshakeFailsWithinConnectTimeout) {
    // A server that accepts TCP (the kernel does it) and never answers TLS.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog of 4, the kernel completes TCP handshakes into the queue, but nothing ever
    // accepts them or answers.
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    // Port 0 was bound, so getsockname reads back the port the kernel chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    Client client("localhost:" + std::to_string(ntohs(addr.sin_port)), true);
    // With timeout 0, the 1 s connect_timeout has to end the stalled handshake: no sooner than 900
    // ms, but under 1 s plus slack.
    client.config.timeout = 0;
    client.config.connect_timeout = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.request("GET", "/"), std::system_error);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(1) + camera_test::bound(std::chrono::seconds(5)));
    close(fd);
}

TEST_F(HttpClient, UntrustedOrMisnamedServersReceiveNoRequestByte) {
    for (const char* certificate : {"selfsigned", "otherhost"}) {
        HttpsPeer peer(certificate);
        Client client(peer.server(), true);
        client.config.timeout = 5;
        try {
            // Body and header carry a secret that must never reach the peer.
            client.request("GET", "/json", "secret", {{"Token", "secret"}});
            ADD_FAILURE() << certificate << " was accepted";
        } catch (const std::system_error& e) {
            // The error belongs to the TLS error category, so it comes from the handshake and
            // certificate check.
            EXPECT_EQ(e.code().category(), asio::error::get_ssl_category()) << certificate << ": " << e.what();
        }
        auto stats = peer.waitStats([](const json& s) { return s["closed"] == 1; });
        EXPECT_EQ(stats["closed"], 1) << certificate;
        EXPECT_EQ(stats["handshakes"], 0) << certificate;
        // Not one byte of the request was written before the check failed.
        EXPECT_EQ(stats["request_bytes"], 0) << certificate;
        EXPECT_EQ(stats["requests"], 0) << certificate;
    }
}

TEST_F(HttpClient, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
    HttpsPeer peer("localhost");
    struct Case {
        const char* name;
        std::string method, path;
        CaseInsensitiveMultimap header;
    } cases[] = {
        {"CR LF in a value", "GET", "/json", {{"Token", "abc\r\nX-Evil: 1"}}},
        {"LF in a value", "GET", "/json", {{"Token", "abc\nX-Evil: 1"}}},
        {"NUL in a value", "GET", "/json", {{"Token", std::string("ab\0c", 4)}}},
        {"CR in a name", "GET", "/json", {{"X-A\rB", "1"}}},
        {"CR LF in the path", "GET", "/json\r\nX-Evil: 1", {}},
        {"blank in the path", "GET", "/json HTTP/1.0", {}},
        {"blank in the method", "GET /x", "/json", {}},
    };
    for (auto& c : cases) {
        Client client(peer.server(), true);
        client.config.timeout = 5;
        try {
            client.request(c.method, c.path, "", c.header);
            ADD_FAILURE() << c.name << " was sent";
        } catch (const std::system_error& e) {
            // Every case is refused with invalid_argument before any connection is made.
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument)) << c.name;
        }
        // The asynchronous form reports it through the callback.
        std::error_code ec;
        client.request(c.method, c.path, "", c.header,
                       [&](std::shared_ptr<Client::Response>, const std::error_code& e) { ec = e; });
        // The async form must not connect either, and run returns once the callback has the error.
        client.io_service->run();
        client.io_service->restart();
        EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument)) << c.name;
    }
    // Nothing was accepted across all seven cases and both call forms.
    EXPECT_EQ(peer.stats()["accepted"], 0);
}

TEST_F(HttpClient, BadServerTextFailsTheRequestNotTheProcess) {
    // A port out of range, a service name, an empty port and an empty host.
    for (const char* server : {"localhost:99999", "localhost:http", "localhost:", ":443"}) {
        std::unique_ptr<Client> client;
        // Building the client must not throw for these; the fault appears as a system_error from
        // request.
        ASSERT_NO_THROW(client.reset(new Client(server, true))) << server;
        EXPECT_THROW(client->request("GET", "/"), std::system_error) << server;
    }
}

TEST_F(HttpClient, EachAttemptOfOneClientTakesTheNextAddress) {
    // A closed port: the first attempt is refused, the second finds no address
    // this client has not tried yet.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // Bound but never listening, so connections to this port are refused.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    Client client("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), true);
    // Bounds each attempt so a refused or unreachable address cannot hang the test.
    client.config.connect_timeout = 2;
    try {
        client.request("GET", "/");
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::connection_refused);
    }
    try {
        client.request("GET", "/");
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        // not_found because the only address is already in pre_ips, and this client does not try
        // it again.
        EXPECT_EQ(e.code(), asio::error::not_found);
    }
    // pre_ips keeps the tried address across requests of the same client.
    EXPECT_EQ(client.pre_ips, (std::vector<std::string>{"127.0.0.1"}));
    close(fd);
}

TEST_F(HttpClient, ThroughAConnectProxy) {
    HttpsPeer peer("localhost");
    for (bool deny : {false, true}) {
        std::vector<std::string> args;
        if (deny) args.push_back("--deny");
        HttpsPeer proxy(HttpsPeer::Script{"connect_proxy.py"}, args);
        Client client(peer.server(), true);
        client.config.timeout = 5;
        // The client tunnels to peer.server() through the proxy named here.
        client.config.proxy = proxy.server("127.0.0.1");
        testing::internal::CaptureStdout();
        try {
            auto response = client.request("GET", "/json");
            EXPECT_FALSE(deny);
            EXPECT_EQ(json::parse(response->content.string())["hello"], "world");
        } catch (const std::system_error& e) {
            EXPECT_TRUE(deny) << e.what();
            // A refused CONNECT becomes permission_denied.
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::permission_denied));
        }
        std::string out = testing::internal::GetCapturedStdout();
        // The TLS session is with the server behind the proxy, checked by its name.
        if (!deny) EXPECT_NE(out.find("Verifying /CN=localhost\n"), std::string::npos) << out;
    }
    // Only the allowed run reaches the server, so it counts one request in total.
    EXPECT_EQ(peer.stats()["requests"], 1);
}

namespace {

// tests/peers/https/hostile_peer.py with the test CA's localhost certificate.
HttpsPeer hostilePeer() {
    // Reads the test CA folder from the environment, and the script serves with its localhost key
    // pair.
    std::string ca = testpeer::env("CAMERA_TEST_CA");
    return HttpsPeer(HttpsPeer::Script{"hostile_peer.py"},
                     {"--cert", ca + "/localhost.pem", "--key", ca + "/localhost.key"});
}

}  // namespace

TEST_F(HttpClient, HostileLengthsEndAsCleanErrors) {
    auto peer = hostilePeer();
    // 0x1001 is 4097, one byte over this bound, and 4294967301 is 2^32 + 5, which a 32-bit length
    // would wrap to 5.
    constexpr std::size_t kBound = 4096;
    struct Case {
        std::string path;
        std::size_t max_response_size;  // 0: the client's default
        std::errc expected;
    } cases[] = {
        // Chunk sizes near 2^64 must not wrap the length arithmetic.
        {"/chunk/fffffffffffffffe", 0, std::errc::message_size},
        {"/chunk/ffffffffffffffff", kBound, std::errc::message_size},
        {"/chunk/1001", kBound, std::errc::message_size},  // one above the bound
        {"/chunk/4", kBound, std::errc::protocol_error},   // data not followed by CR LF
        {"/length/4097", kBound, std::errc::message_size},
        {"/length/4294967301", kBound, std::errc::message_size},  // over 4 GiB
        {"/length/2000000", 0, std::errc::message_size},          // the default bound is finite
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        Client client(peer.server(), true);
        client.config.timeout = 5;
        // 0 leaves the client's own default bound in place.
        if (c.max_response_size) client.config.max_response_size = c.max_response_size;
        try {
            client.request("GET", c.path);
            ADD_FAILURE() << "did not fail";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(c.expected)) << e.what();
        }
    }
}

TEST_F(HttpClient, StreamedBodyOver4GiBEndingEarlyIsNeverComplete) {
    auto peer = hostilePeer();
    Client client(peer.server(), true);
    client.config.timeout = 5;
    client.config.max_response_size = 4096;  // bounds what is held, not what is streamed
    std::error_code last;
    int calls = 0;
    std::string received;
    client.request("GET", "/length/4294967301", "", {},
                   [&](std::shared_ptr<Client::Response> r, const std::error_code& ec) {
                       ++calls;
                       last = ec;
                       received += r->content.string();
                   },
                   true);
    client.io_service->run();
    client.io_service->restart();
    // A single call that carries both the 5 bytes and the error, since the announced 2^32 + 5
    // bytes never arrive.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(last) << "a 5-byte body announced as 4 GiB + 5 ended as complete";
    EXPECT_EQ(received, "hello");
}

TEST_F(HttpClient, ThrowingCallbackFailsTheRequestNotTheLoop) {
    HttpsPeer peer("localhost");
    Client client(peer.server(), true);
    client.config.timeout = 5;
    std::vector<std::error_code> codes;
    client.request("GET", "/stream200k", "", {},
                   [&](std::shared_ptr<Client::Response>, const std::error_code& ec) {
                       codes.push_back(ec);
                       // The exception is thrown only from the first piece; the request then ends
                       // with protocol_error in a second call.
                       if (codes.size() == 1) throw std::runtime_error("caller's fault");
                   },
                   true);
    EXPECT_NO_THROW(client.io_service->run());
    client.io_service->restart();
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_FALSE(codes[0]);
    EXPECT_EQ(codes[1], std::make_error_code(std::errc::protocol_error));
    // The connection of the failed request is not kept.
    EXPECT_EQ(client.idle_connections(), 0u);
}
