// Engine.IO and socket.io packet codecs, on bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backoff.h"
#include "engineio.h"
#include "json.h"
#include "packet.h"

using namespace sio;
using namespace sio::detail;

namespace {

// Renders a message through write_json so the tests can compare decoded data as text; the
// attachments that write_json collects into att are dropped, since only the JSON shape is checked.
std::string json_of(const message::ptr& m) {
    std::string out;
    std::vector<std::shared_ptr<const std::string>> att;
    write_json(m, out, att);
    return out;
}

// Wraps bytes in a shared const string, the form that feed_binary and binary_message::create take
// for an attachment.
std::shared_ptr<const std::string> blob(const std::string& s) { return std::make_shared<const std::string>(s); }

}  // namespace

// ---- Engine.IO ---------------------------------------------------------------

TEST(EngineIo, TextFrames) {
    // A case with ok false leaves type and data unchecked, so those entries fill them with neutral
    // values.
    struct Case {
        std::string frame;
        bool ok;
        eio_type type;
        std::string data;
    } cases[] = {
        {"0{\"sid\":\"a\"}", true, eio_type::open, "{\"sid\":\"a\"}"},
        {"1", true, eio_type::close, ""},
        {"2", true, eio_type::ping, ""},
        {"3probe", true, eio_type::pong, "probe"},
        {"42[\"x\"]", true, eio_type::message, "2[\"x\"]"},
        {"5", true, eio_type::upgrade, ""},
        {"6", true, eio_type::noop, ""},
        {"", false, {}, ""},
        {"7", false, {}, ""},
        {"b4AAAA", false, {}, ""},  // base64 binary of long polling has no place on a WebSocket
        {std::string("\0", 1), false, {}, ""},
    };
    // The first character is the type digit 0 to 6 and the rest is the data: "42[\"x\"]" gives a
    // message whose data is the socket.io text "2[\"x\"]". An empty frame, "7", a "b" prefix and a
    // lone NUL are all refused.
    for (const auto& c : cases) {
        eio_packet p;
        ASSERT_EQ(decode_eio_text(c.frame, p), c.ok) << c.frame;
        if (!c.ok) continue;
        EXPECT_EQ(p.type, c.type) << c.frame;
        EXPECT_EQ(p.data, c.data) << c.frame;
    }
    // Encoding is the reverse: the type digit followed by the data, so a pong with no data is "3"
    // and a message carrying "0" is "40".
    EXPECT_EQ(encode_eio_text(eio_type::pong), "3");
    EXPECT_EQ(encode_eio_text(eio_type::message, "0"), "40");
}

TEST(EngineIo, OpenPacket) {
    // error_has is a fragment expected in the error text, which ties each refusal to the field at
    // fault rather than just to a false result.
    struct Case {
        const char* data;
        bool ok;
        const char* error_has;
    } cases[] = {
        {R"({"sid":"abc","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})", true, ""},
        {R"({"sid":"abc","pingInterval":1,"pingTimeout":600000})", true, ""},
        {R"({"pingInterval":25000,"pingTimeout":20000})", false, "sid"},
        {R"({"sid":"","pingInterval":25000,"pingTimeout":20000})", false, "sid"},
        {R"({"sid":7,"pingInterval":25000,"pingTimeout":20000})", false, "sid"},
        {R"({"sid":"a","pingInterval":-1,"pingTimeout":20000})", false, "pingInterval"},
        {R"({"sid":"a","pingInterval":0,"pingTimeout":20000})", false, "pingInterval"},
        {R"({"sid":"a","pingInterval":"25000","pingTimeout":20000})", false, "pingInterval"},
        {R"({"sid":"a","pingInterval":25000,"pingTimeout":600001})", false, "pingTimeout"},
        {R"({"sid":"a","pingInterval":25000})", false, "pingTimeout"},
        {R"({"sid":"a","pingInterval":2.5e4,"pingTimeout":20000})", false, "pingInterval"},
        {R"(["sid"])", false, "object"},
        {R"({"sid":"a",)", false, "malformed"},
        {"", false, "malformed"},
    };
    // The cases show the rules: sid must be a non-empty string, pingInterval a positive integer (1
    // passes; 0, -1, a string and 2.5e4 fail, even though 2.5e4 is whole), and pingTimeout must be
    // present and at most 600000. A non-object or truncated text fails before any field is read.
    for (const auto& c : cases) {
        eio_handshake h;
        std::string error;
        ASSERT_EQ(parse_eio_open(c.data, h, error), c.ok) << c.data;
        // Successful cases only check the return value here; the values copied into the handshake
        // are checked once, below.
        if (c.ok) continue;
        EXPECT_NE(error.find(c.error_has), std::string::npos) << c.data << " -> " << error;
    }
    eio_handshake h;
    std::string error;
    // The millisecond values land unchanged in the handshake: 300 and 200 in, 300u and 200u out.
    ASSERT_TRUE(parse_eio_open(R"({"sid":"s1","pingInterval":300,"pingTimeout":200})", h, error));
    EXPECT_EQ(h.sid, "s1");
    EXPECT_EQ(h.ping_interval_ms, 300u);
    EXPECT_EQ(h.ping_timeout_ms, 200u);
}

// ---- socket.io packets ---------------------------------------------------------

TEST(Packet, DecodesWellFormedPackets) {
    // Each row gives the text and the expected type, namespace, ack id and data, with the data
    // rendered back to JSON through json_of.
    struct Case {
        std::string text;
        packet_type type;
        std::string nsp;
        long long ack;     // -1: none
        std::string data;  // the data written back as JSON; "" when none
    } cases[] = {
        {"0", packet_type::connect, "/", -1, ""},
        {"0{\"sid\":\"x1\"}", packet_type::connect, "/", -1, "{\"sid\":\"x1\"}"},
        {"0/admin,{\"sid\":\"x\"}", packet_type::connect, "/admin", -1, "{\"sid\":\"x\"}"},
        {"1", packet_type::disconnect, "/", -1, ""},
        {"1/admin,", packet_type::disconnect, "/admin", -1, ""},
        {"2[\"hello\",1,\"a\"]", packet_type::event, "/", -1, "[\"hello\",1,\"a\"]"},
        {"2/chat,12[\"m\",{\"k\":[true,null,1.5]}]", packet_type::event, "/chat", 12,
         "[\"m\",{\"k\":[true,null,1.5]}]"},
        {"20[\"n\"]", packet_type::event, "/", 0, "[\"n\"]"},
        {"3/chat,7[]", packet_type::ack, "/chat", 7, "[]"},
        {"39007199254740991[1]", packet_type::ack, "/", 9007199254740991LL, "[1]"},
        {"4{\"message\":\"not authorized\"}", packet_type::connect_error, "/", -1, "{\"message\":\"not authorized\"}"},
        {"4/x,\"old style\"", packet_type::connect_error, "/x", -1, "\"old style\""},
        {"50-[\"e\"]", packet_type::binary_event, "/", -1, "[\"e\"]"},
        {"2[\"big\",18446744073709551615,-9223372036854775808]", packet_type::event, "/", -1,
         "[\"big\",1.8446744073709552e+19,-9223372036854775808]"},
    };
    // A fresh decoder per case keeps an earlier packet from leaving state behind. "20" yields ack
    // id 0, which differs from no id; 9007199254740991 (2^53 - 1) is the largest id accepted;
    // "50-" announces zero attachments and so completes at once.
    for (const auto& c : cases) {
        packet_decoder d;
        // A packet without attachments completes in one feed; d.error() is printed only to explain
        // a failure.
        ASSERT_EQ(d.feed_text(c.text), packet_decoder::status::complete) << c.text << ": " << d.error();
        packet p = d.take();
        EXPECT_EQ(p.type, c.type) << c.text;
        EXPECT_EQ(p.nsp, c.nsp) << c.text;
        // The optional ack id must be present exactly when the row gives a non-negative id.
        EXPECT_EQ(p.ack_id.has_value(), c.ack >= 0) << c.text;
        if (c.ack >= 0 && p.ack_id) {
            EXPECT_EQ(*p.ack_id, static_cast<uint64_t>(c.ack)) << c.text;
        }
        // A packet without data has a null data pointer, compared here as an empty string.
        EXPECT_EQ(p.data ? json_of(p.data) : "", c.data) << c.text;
    }
}

TEST(Packet, RefusesMalformedPackets) {
    // The outer array and 40 nested arrays make 41 levels, which the decoder refuses with an error
    // mentioning "deeper".
    std::string deep = "2[\"a\"," + std::string(40, '[') + std::string(40, ']') + "]";
    struct Case {
        std::string text;
        const char* error_has;
    } cases[] = {
        {"", "type"},
        {"7", "type"},
        {"x-garbage", "type"},
        {"2", "name"},
        {"2{}", "name"},
        {"2[]", "name"},
        {"2[1]", "name"},
        {"2\"e\"", "name"},
        {"3[1]", "id"},
        {"35", "argument list"},
        {"35{}", "argument list"},
        {"399999999999999999999[]", "out of range"},
        {"39007199254740992[]", "out of range"},
        {"2[\"a\"", "malformed JSON"},
        {"2[\"a\"]x", "malformed JSON"},
        {"2[\"a\",\"\xff\"]", "malformed JSON"},
        {"5-[\"e\"]", "attachment count"},
        {"5[\"e\"]", "attachment count"},
        {"51[\"e\"]", "attachment count"},
        {"5a-[\"e\"]", "attachment count"},
        {"51234-[\"e\"]", "attachment count"},
        {"59-[\"e\"]", "more than 8"},
        {"51-[\"e\",{\"_placeholder\":true,\"num\":1}]", "placeholder"},
        {"0[1]", "not an object"},
        {"15", "takes none"},
        {"44", "takes none"},
        {"4[1]", "neither an object nor a text"},
        {"1{}", "disconnect with data"},
        {"07{}", "takes none"},
        {deep, "deeper"},
    };
    // Every text fails in a single feed. "35" and "35{}" are acks without a list; the two long ids
    // overflow or pass 2^53 - 1; the binary count must be digits followed by '-', at most 8, and
    // each placeholder num below the count. "15", "44" and "07{}" carry an ack id on a type that
    // takes none.
    for (const auto& c : cases) {
        packet_decoder d;
        ASSERT_EQ(d.feed_text(c.text), packet_decoder::status::error) << c.text;
        EXPECT_NE(d.error().find(c.error_has), std::string::npos) << c.text << " -> " << d.error();
    }
}

TEST(Packet, BinaryAttachmentsReplaceTheirPlaceholders) {
    packet_decoder d;
    // The header "52-/cam,4" announces two attachments, namespace /cam and ack id 4. Placeholders
    // are matched by num, not by position: num 0 is the first blob fed and lands nested under "k",
    // num 1 is the second and becomes the first argument.
    ASSERT_EQ(d.feed_text("52-/cam,4[\"e\",{\"_placeholder\":true,\"num\":1},{\"k\":{\"_placeholder\":true,\"num\":0}}]"),
              packet_decoder::status::need_attachment);
    // need_attachment is returned until the announced count is reached; the second blob completes
    // the packet.
    ASSERT_EQ(d.feed_binary(blob(std::string("A\0a", 3))), packet_decoder::status::need_attachment);
    ASSERT_EQ(d.feed_binary(blob("BB")), packet_decoder::status::complete);
    packet p = d.take();
    EXPECT_EQ(p.type, packet_type::binary_event);
    EXPECT_EQ(p.nsp, "/cam");
    ASSERT_TRUE(p.ack_id);
    EXPECT_EQ(*p.ack_id, 4u);
    std::string name;
    message::list args;
    // split_event takes the first array element as the event name and the rest as the arguments.
    ASSERT_TRUE(split_event(p.data, name, args));
    EXPECT_EQ(name, "e");
    ASSERT_EQ(args.size(), 2u);
    ASSERT_EQ(args[0]->get_flag(), message::flag_binary);
    EXPECT_EQ(*args[0]->get_binary(), "BB");
    const auto& inner = args[1]->get_map().at("k");
    ASSERT_EQ(inner->get_flag(), message::flag_binary);
    EXPECT_EQ(*inner->get_binary(), std::string("A\0a", 3));

    // An object that is not exactly {_placeholder: true, num: N} stays an object.
    ASSERT_EQ(d.feed_text("2[\"e\",{\"_placeholder\":true,\"num\":0,\"x\":1},{\"_placeholder\":false,\"num\":0}]"),
              packet_decoder::status::complete);
    // The same decoder is reused after take(). An extra key, or _placeholder set to false, leaves
    // the object as an ordinary object.
    p = d.take();
    EXPECT_EQ(p.data->get_vector()[1]->get_flag(), message::flag_object);
    EXPECT_EQ(p.data->get_vector()[2]->get_flag(), message::flag_object);
}

TEST(Packet, AttachmentsOutOfTurnAreErrors) {
    packet_decoder d;
    // A binary frame with no text packet waiting for it is an error.
    EXPECT_EQ(d.feed_binary(blob("x")), packet_decoder::status::error);
    EXPECT_NE(d.error().find("without a packet"), std::string::npos);

    // reset() clears the error before the next scenario.
    d.reset();
    // While a packet still waits for its one attachment, a text packet is refused; the waiting
    // packet is not completed by it.
    ASSERT_EQ(d.feed_text("51-[\"e\",{\"_placeholder\":true,\"num\":0}]"), packet_decoder::status::need_attachment);
    EXPECT_EQ(d.feed_text("2[\"f\"]"), packet_decoder::status::error);
    EXPECT_NE(d.error().find("attachments were expected"), std::string::npos);
    // After an error the decoder starts afresh.
    EXPECT_EQ(d.feed_text("2[\"f\"]"), packet_decoder::status::complete);
}

TEST(Packet, Encodes) {
    // Builds an array message from the listed values, the layout an event or ack carries as its
    // data.
    auto args = [](std::initializer_list<message::ptr> l) {
        auto a = array_message::create();
        for (auto& m : l) a->get_vector().push_back(m);
        return a;
    };
    struct Case {
        packet p;
        std::string text;
        std::size_t attachments;
    } cases[] = {
        {{packet_type::connect, "/", {}, nullptr}, "0", 0},
        {{packet_type::connect, "/admin", {}, nullptr}, "0/admin,", 0},
        {{packet_type::disconnect, "/", {}, nullptr}, "1", 0},
        {{packet_type::event, "/", {}, args({string_message::create("hello"), int_message::create(-3)})},
         "2[\"hello\",-3]",
         0},
        {{packet_type::event, "/chat", 3, args({string_message::create("m")})}, "2/chat,3[\"m\"]", 0},
        {{packet_type::event, "/", 0, args({string_message::create("up"), binary_message::create(blob("xyz"))})},
         "51-0[\"up\",{\"_placeholder\":true,\"num\":0}]",
         1},
        {{packet_type::ack, "/x", 4, args({binary_message::create(blob("a")), binary_message::create(nullptr)})},
         "62-/x,4[{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]",
         2},
        {{packet_type::ack, "/", 9, args({})}, "39[]", 0},
        {{packet_type::event, "/", {},
          args({string_message::create("s"), string_message::create(std::string("a\"b\\c\x01\n\t", 8)),
                double_message::create(1.5), double_message::create(std::nan("")),
                double_message::create(std::numeric_limits<double>::infinity()), bool_message::create(false),
                null_message::create()})},
         "2[\"s\",\"a\\\"b\\\\c\\u0001\\n\\t\",1.5,null,null,false,null]",
         0},
    };
    for (const auto& c : cases) {
        encoded_packet e = encode_packet(c.p);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.attachments.size(), c.attachments) << c.text;
    }
}

TEST(Packet, EncodedEventsDecodeToTheSameValues) {
    auto obj = object_message::create();
    static_cast<object_message&>(*obj).insert("name", std::string("caf\xc3\xa9 \xe2\x82\xac"));
    static_cast<object_message&>(*obj).insert("bytes", binary_message::create(blob(std::string("\0\xff\x10", 3))));
    // A list built from an int and extended by push; pushing a blob wraps it as a binary argument,
    // which args[3] checks below.
    message::list l(int_message::create(INT64_MIN));
    l.push(double_message::create(0.1));
    l.push(obj);
    l.push(blob("tail"));
    // to_array_message puts "ev" in front of the arguments as the event name.
    packet p{packet_type::event, "/n", 77, l.to_array_message("ev")};
    encoded_packet e = encode_packet(p);

    packet_decoder d;
    auto st = d.feed_text(e.text);
    // Attachments are fed in the order encode_packet produced them, and every feed must follow a
    // need_attachment status.
    for (const auto& a : e.attachments) {
        ASSERT_EQ(st, packet_decoder::status::need_attachment);
        st = d.feed_binary(a);
    }
    ASSERT_EQ(st, packet_decoder::status::complete);
    packet back = d.take();
    EXPECT_EQ(back.nsp, "/n");
    EXPECT_EQ(*back.ack_id, 77u);
    // Re-encoding the decoded packet reproduces the text exactly, so placeholder numbering, key
    // order and number formatting all come back unchanged.
    EXPECT_EQ(encode_packet(back).text, e.text);
    std::string name;
    message::list args;
    ASSERT_TRUE(split_event(back.data, name, args));
    EXPECT_EQ(args[0]->get_int(), INT64_MIN);
    EXPECT_EQ(args[1]->get_double(), 0.1);
    EXPECT_EQ(args[2]->get_map().at("name")->get_string(), "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(*args[2]->get_map().at("bytes")->get_binary(), std::string("\0\xff\x10", 3));
    EXPECT_EQ(*args[3]->get_binary(), "tail");
}

// Numbers keep their kind through a decode and an encode: a whole-number or
// negative-zero double stays a double, the largest integer stays an integer.
TEST(Packet, NumbersKeepTheirKindThroughARoundTrip) {
    // Each row pairs a value with the exact text it must encode to inside "2[\"n\",...]".
    struct Case {
        message::ptr value;
        const char* text;
    } cases[] = {
        {double_message::create(-0.0), "-0.0"},
        {double_message::create(2.0), "2.0"},
        {double_message::create(1e300), "1e+300"},
        {double_message::create(0.1), "0.1"},
        {int_message::create(INT64_MAX), "9223372036854775807"},
        {int_message::create(-2), "-2"},
    };
    // A whole double keeps ".0" ("2.0", "-0.0"), so decoding reads it back as a double, and
    // exponent form ("1e+300") also stays a double, while INT64_MAX is written without a fraction
    // and stays an integer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        message::list l(c.value);
        packet p{packet_type::event, "/", {}, l.to_array_message("n")};
        std::string text = encode_packet(p).text;
        EXPECT_EQ(text, std::string("2[\"n\",") + c.text + "]");
        packet_decoder d;
        ASSERT_EQ(d.feed_text(text), packet_decoder::status::complete);
        packet back = d.take();
        EXPECT_EQ(encode_packet(back).text, text);
        std::string name;
        message::list args;
        ASSERT_TRUE(split_event(back.data, name, args));
        ASSERT_EQ(args.size(), 1u);
        ASSERT_EQ(args[0]->get_flag(), c.value->get_flag());
        if (c.value->get_flag() == message::flag_double) {
            EXPECT_EQ(args[0]->get_double(), c.value->get_double());
            // -0.0 compares equal to 0.0, so only signbit shows whether the sign survived.
            EXPECT_EQ(std::signbit(args[0]->get_double()), std::signbit(c.value->get_double()));
        } else {
            EXPECT_EQ(args[0]->get_int(), c.value->get_int());
        }
    }
}

// An empty name becomes the root "/", and a missing leading slash is added.
TEST(Packet, NamespaceNames) {
    EXPECT_EQ(normalize_nsp(""), "/");
    EXPECT_EQ(normalize_nsp("/"), "/");
    EXPECT_EQ(normalize_nsp("chat"), "/chat");
    EXPECT_EQ(normalize_nsp("/chat"), "/chat");
}

TEST(Json, DepthIsBounded) {
    // Exactly max_json_depth nested arrays are accepted; one more level is refused.
    std::string ok = std::string(max_json_depth, '[') + std::string(max_json_depth, ']');
    EXPECT_TRUE(parse_json(ok).value);
    std::string deep = std::string(max_json_depth + 1, '[') + std::string(max_json_depth + 1, ']');
    EXPECT_FALSE(parse_json(deep).value);
    // A megabyte of brackets is refused early, not walked into.
    std::string huge(1 << 20, '[');
    // The input is a megabyte of opening brackets with no closing ones.
    EXPECT_FALSE(parse_json(huge).value);
}

// ---- messages -------------------------------------------------------------------

TEST(Message, KindsAndLists) {
    // Pins the numeric value of every kind flag, so renumbering them breaks the build.
    static_assert(message::flag_integer == 0 && message::flag_double == 1 && message::flag_string == 2 &&
                      message::flag_binary == 3 && message::flag_array == 4 && message::flag_object == 5 &&
                      message::flag_boolean == 6 && message::flag_null == 7,
                  "kinds keep their numbers");
    // A list built from a null pointer is empty.
    message::list empty(nullptr);
    EXPECT_EQ(empty.size(), 0u);
    // A string literal becomes a string argument.
    message::list l("text");
    l.push(int_message::create(5));
    l.insert(0, bool_message::create(true));
    l.push(message::ptr());  // a null pointer is not an argument
    // After inserting at 0 the order is boolean, string, integer; the null push added nothing.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0]->get_flag(), message::flag_boolean);
    EXPECT_EQ(l[1]->get_string(), "text");
    // to_array_message adds the event name in front, so 3 arguments give 4 elements.
    EXPECT_EQ(l.to_array_message("ev")->get_vector().size(), 4u);
    // Reading a value as another kind gives a neutral answer.
    EXPECT_EQ(l[1]->get_int(), 0);
    EXPECT_FALSE(l[1]->get_binary());
    EXPECT_TRUE(l[2]->get_map().empty());
    // An integer read as a double is converted, 5 giving 5.0, unlike the other cross-kind reads,
    // which return a neutral value.
    EXPECT_EQ(l[2]->get_double(), 5.0);
    // describe names each argument's kind, and for strings their byte length ("text" is 4 bytes).
    EXPECT_EQ(describe(l), "boolean, string 4 bytes, integer");
}

// ---- reconnect delays -----------------------------------------------------------

TEST(Backoff, GrowsByHalfPerAttemptUpToTheMaximum) {
    struct Case {
        // Each row gives base, max and attempt number, with the expected delay.
        unsigned base, max, attempt, delay;
    } cases[] = {
        {100, 200, 1, 100},         {100, 200, 2, 150},         {100, 200, 3, 200},
        {100, 200, 50, 200},        {30000, 1200000, 1, 30000}, {30000, 1200000, 2, 45000},
        {30000, 1200000, 4, 101250}, {30000, 1200000, 100000, 1200000}, {100, 110, 1, 100},
        {100, 110, 2, 110},         {500, 100, 1, 100},
    };
    // Expected delay is base times 1.5 to the power attempt - 1, capped at max: 30000 at attempt 4
    // gives 30000 × 3.375 = 101250, and 100 at attempt 3 would be 225 but is held to 200. A base
    // above the max yields the max (500, 100 gives 100), and attempt 100000 still yields the max.
    for (const auto& c : cases)
        EXPECT_EQ(reconnect_delay(c.base, c.max, c.attempt), c.delay) << c.base << " " << c.max << " " << c.attempt;
}
