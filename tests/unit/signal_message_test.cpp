/*
 * Checks parseSignalMessage and serialize on hub messages. Keys are matched without regard to
 * case, and output lists type, from, to and data in that order. An empty "to" is dropped, and
 * escaping matches json::write. Parsing into a caller's monotonic arena or into default memory
 * gives the same result. Decoding errors carry fixed messages that name the field and the expected
 * type.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "signaling/signal_message.hpp"

namespace orx::signaling {

// A message read from "/ws" and written back out (as the hub routes it) has
// the record's key order, drops an empty "to", keeps "data" exactly when the
// sender gave it, and escapes as every other answer of the station.
TEST(SignalMessage, RoundTripsAsTheHubWritesIt) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"data":{"sdp":"v=0","type":"offer"},"to":"iosClient_1","from":"webClient_a","type":"offer"})",
         R"({"type":"offer","from":"webClient_a","to":"iosClient_1","data":{"sdp":"v=0","type":"offer"}})"},
        {R"({"TYPE":"candidate","From":"x","tO":"y","Data":[1,2.5,true,null]})",
         R"({"type":"candidate","from":"x","to":"y","data":[1,2.5,true,null]})"},
        {R"({"type":"register","from":"iosClient_2"})", R"({"type":"register","from":"iosClient_2"})"},
        {R"({"type":"register","from":"a","to":"","data":null})", R"({"type":"register","from":"a","data":null})"},
        {R"({"type":"a<b>&c","from":"\u2028","to":"é","data":{"k":"</script>"}})",
         R"({"type":"a\u003cb\u003e\u0026c","from":"\u2028","to":"é","data":{"k":"\u003c/script\u003e"}})"},
    };
    for (const auto& c : cases) {
        // The storage_ptr made from &arena does not own it, so the arena is declared first and
        // outlives the parsed message in each iteration.
        boost::json::monotonic_resource arena;
        auto m = parseSignalMessage(c.in, boost::json::storage_ptr(&arena));
        ASSERT_TRUE(m) << c.in;
        EXPECT_EQ(serialize(*m), c.out) << c.in;
        auto heap = parseSignalMessage(c.in);  // default memory: same result
        ASSERT_TRUE(heap);
        EXPECT_EQ(serialize(*heap), c.out);
    }
}

TEST(SignalMessage, DataLargerThanAnyArenaBufferSurvives) {
    // The 20000-byte sdp string is far larger than the 256-byte initial buffer below, so the arena
    // must get more memory from its upstream resource while parsing.
    std::string big(20000, 'q');
    std::string in = R"({"type":"offer","from":"w","to":"d","data":{"sdp":")" + big + R"("}})";
    unsigned char small[256];
    // monotonic_resource first uses the stack buffer "small", then grows from its upstream
    // allocator.
    boost::json::monotonic_resource arena(small, sizeof small);
    auto m = parseSignalMessage(in, boost::json::storage_ptr(&arena));
    ASSERT_TRUE(m);
    EXPECT_EQ(serialize(*m), R"({"type":"offer","from":"w","to":"d","data":{"sdp":")" + big + R"("}})");
}

TEST(SignalMessage, DecodingErrors) {
    struct Case {
        const char* in;
        const char* error;
    } cases[] = {
        {R"({"type":1})", "json: cannot unmarshal number 1 into field SignalMessage.type of type string"},
        {R"([1])", "json: cannot unmarshal array into value of type SignalMessage"},
        {R"({"type":"a")", "unexpected end of JSON input"},
    };
    // The mismatch message quotes the offending value, a top-level array is refused as a whole,
    // and an unfinished object gives the end-of-input message.
    for (const auto& c : cases) {
        boost::json::monotonic_resource arena;
        auto m = parseSignalMessage(c.in, boost::json::storage_ptr(&arena));
        ASSERT_FALSE(m) << c.in;
        EXPECT_EQ(m.error().message, c.error) << c.in;
    }
}

}  // namespace orx::signaling
