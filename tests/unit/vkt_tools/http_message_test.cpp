// Header map, response header parsing, number readers and request bodies:
// the parts of the HTTPS client that work on bytes alone.
#include <gtest/gtest.h>

#include <sstream>

#include "http/client_https.h"
#include "http/http_body.h"

using SimpleWeb::CaseInsensitiveMultimap;
using SimpleWeb::ResponseMessage;

// Lookup ignores case only in the name: "user-agent" and "CONTENT-LENGTH" both find their entries
// and the stored value comes back unchanged. A name one letter short finds nothing. The hash must
// also give the same result across case, or equal names could land in different buckets.
TEST(HttpHeaderMap, NamesMatchInAnyCaseValuesStayExact) {
    CaseInsensitiveMultimap header{{"User-Agent", "Kestrel Camera"}, {"Content-Length", "5"}};
    auto it = header.find("user-agent");
    ASSERT_NE(it, header.end());
    EXPECT_EQ(it->second, "Kestrel Camera");
    EXPECT_NE(header.find("CONTENT-LENGTH"), header.end());
    EXPECT_EQ(header.find("Content-Lengt"), header.end());
    EXPECT_EQ(SimpleWeb::CaseInsensitiveHash()("Token"), SimpleWeb::CaseInsensitiveHash()("tOKEN"));
}

TEST(HttpResponseParse, StatusLineAndHeaderLines) {
    // The input carries several spaces after a colon, an empty value, a repeated name, and body
    // bytes after the blank line that ends the header.
    std::istringstream in(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type:    text/html\r\n"
        "X-Empty:\r\n"
        "Set-Cookie: a=1\r\n"
        "Set-Cookie: b=2\r\n"
        "\r\n"
        "body");
    std::string version, status;
    CaseInsensitiveMultimap header;
    // The status line is split after the "HTTP/" prefix at its first space: version gets "1.1" and
    // status keeps all the rest, "200 OK".
    ASSERT_TRUE(ResponseMessage::parse(in, version, status, header));
    EXPECT_EQ(version, "1.1");
    EXPECT_EQ(status, "200 OK");
    // Spaces after the colon are not part of the value.
    EXPECT_EQ(header.find("content-type")->second, "text/html");
    ASSERT_NE(header.find("X-Empty"), header.end());
    EXPECT_EQ(header.find("X-Empty")->second, "");
    // A repeated name is kept as two separate entries, not merged into one.
    EXPECT_EQ(header.count("Set-Cookie"), 2u);
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "body");  // the empty line was consumed, the body is next
}

TEST(HttpResponseParse, UnreadableStatusLinesFail) {
    // Each input lacks something the status line needs: any text at all, a version, a status after
    // the version (even with a trailing space), or the "HTTP/" prefix. Only the false result is
    // checked; the outputs are not.
    for (const char* text : {"", "HTTP/\r\n", "HTTP/1.1\r\n", "HTTP/1.1 \n", "HT 200 OK\r\n"}) {
        std::istringstream in(text);
        std::string version, status;
        CaseInsensitiveMultimap header;
        EXPECT_FALSE(ResponseMessage::parse(in, version, status, header)) << text;
    }
}

TEST(HttpNumbers, ContentLengthIsStrictDecimal) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"100000", true, 100000},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"12abc", false, 0},
        {"-1", false, 0},
        {" 5", false, 0},
    };
    for (auto& c : cases) {
        // v starts at 7, not 0, so the "0" case proves that a successful parse writes the value.
        // UINT64_MAX itself is accepted, one more fails instead of wrapping, and a sign or leading
        // space is rejected.
        uint64_t v = 7;
        EXPECT_EQ(SimpleWeb::parseContentLength(c.text, v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(HttpNumbers, ChunkSizeIsHexWithExtensionsIgnored) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"4", true, 4},
        {"1aF", true, 0x1af},
        {" 10;name=value", true, 16},
        {"0", true, 0},
        {"zz", false, 0},
        {"", false, 0},
        {"10000000000000000", false, 0},
    };
    for (auto& c : cases) {
        // Hex digits are read in either case and a leading space is skipped. Everything from ';'
        // on is ignored, so " 10;name=value" gives 0x10 = 16. Seventeen hex digits exceed 64 bits
        // and fail.
        uint64_t v = 7;
        EXPECT_EQ(SimpleWeb::parseChunkSize(c.text, v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
}

// read returns a pointer into the buffer given to setBody, not a copy, and moves past the bytes it
// hands out. size is the count still unread, and reading past the end gives null and 0. A second
// setBody starts over at the first byte of the new buffer, so read(2) of 3 leaves 1.
TEST(HttpBody, BufferBodyHandsOutPiecesOfTheSharedBuffer) {
    std::shared_ptr<uint8_t[]> bytes(new uint8_t[4]{1, 2, 3, 4});
    auto body = std::make_shared<QmHttpBufferBody>();
    EXPECT_EQ(body->size(), 0u);
    body->setBody(bytes, 4);
    EXPECT_EQ(body->size(), 4u);
    auto piece = body->read(10);
    EXPECT_EQ(piece.first, bytes.get());  // no copy
    EXPECT_EQ(piece.second, 4u);
    EXPECT_EQ(body->size(), 0u);
    piece = body->read(10);
    EXPECT_EQ(piece.first, nullptr);
    EXPECT_EQ(piece.second, 0u);

    std::shared_ptr<uint8_t[]> next(new uint8_t[3]{9, 8, 7});
    body->setBody(next, 3);
    EXPECT_EQ(body->size(), 3u);
    piece = body->read(2);
    EXPECT_EQ(piece.first, next.get());
    EXPECT_EQ(piece.second, 2u);
    EXPECT_EQ(body->size(), 1u);

    QmHttpBody empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.read(65536).first, nullptr);
}

namespace {
// Opens the request-header builder to the test; nothing is connected.
class HeaderClient : public SimpleWeb::Client {
public:
    using SimpleWeb::Client::Client;
    // build_request_header is reachable only from a subclass; the wrapper dereferences its result
    // so the text can be compared.
    std::string header(const std::string& method, const std::string& path, const CaseInsensitiveMultimap& fields) {
        return *build_request_header(method, path, fields);
    }
};
}  // namespace

TEST(HttpRequestHeader, HostLineCarriesThePortOnlyWhenItIsNot443) {
    struct Case {
        const char* server;
        const char* expected;
    } cases[] = {
        {"images.example.net", "PUT /c/snapshot HTTP/1.1\r\nHost: images.example.net\r\nToken: t\r\n"},
        {"images.example.net:443", "PUT /c/snapshot HTTP/1.1\r\nHost: images.example.net\r\nToken: t\r\n"},
        {"images.example.net:8443", "PUT /c/snapshot HTTP/1.1\r\nHost: images.example.net:8443\r\nToken: t\r\n"},
    };
    // Host drops the port when it is absent or ":443" and keeps any other port, such as ":8443".
    // The header text ends with the last field's CRLF and adds no blank line.
    for (auto& c : cases) {
        HeaderClient client(c.server, true);
        EXPECT_EQ(client.header("PUT", "/c/snapshot", {{"Token", "t"}}), c.expected) << c.server;
    }
    HeaderClient client("images.example.net", true);
    // An empty path is sent as "/".
    EXPECT_EQ(client.header("GET", "", {}), "GET / HTTP/1.1\r\nHost: images.example.net\r\n");
}
