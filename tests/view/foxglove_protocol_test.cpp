/*
 * Checks the binary and JSON sides of the viewer protocol, and the bounded queue that discards old
 * entries when full. Requests are parsed from literal JSON, and malformed ones must yield no value
 * instead of a partly filled request.
 */
#include <gtest/gtest.h>

#include "view/foxglove_protocol.h"
#include "view/newest_queue.h"

namespace lirex::view {
namespace {

TEST(FoxgloveProtocol, MessageDataIsOpcodeSubscriptionTimeAndBytes)
{
    // Integers go out little-endian, so 0x01020304 becomes 04 03 02 01. The length is 1 + 4 + 8 +
    // 2 = 15 bytes.
    const std::string m = message_data(0x01020304, 0x1122334455667788ull, {0xAA, 0xBB});
    const std::string expected("\x01\x04\x03\x02\x01\x88\x77\x66\x55\x44\x33\x22\x11\xAA\xBB", 15);
    EXPECT_EQ(m, expected);
}

TEST(FoxgloveProtocol, ClientRequests)
{
    const auto s = parse_client_request(R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":2},{"id":8,"channelId":3}]})");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->kind, ClientRequest::Kind::Subscribe);
    ASSERT_EQ(s->subscriptions.size(), 2u);
    EXPECT_EQ(s->subscriptions[1].id, 8u);
    EXPECT_EQ(s->subscriptions[1].channel_id, 3u);
    const auto u = parse_client_request(R"({"op":"unsubscribe","subscriptionIds":[7]})");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->kind, ClientRequest::Kind::Unsubscribe);
    // A well-formed request with an unhandled op is not an error; it parses as Other and keeps its
    // name.
    const auto other = parse_client_request(R"({"op":"getParameters","parameterNames":[]})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, ClientRequest::Kind::Other);
    EXPECT_EQ(other->op, "getParameters");
    // 4294967296 is 2^32, one more than a 32-bit id can hold, and must not wrap to 0.
    for (const char* bad : {"", "[]", "{", R"({"op":1})", R"({"subscriptions":[]})",
                            R"({"op":"subscribe"})", R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":2}]})",
                            R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":2}]})",
                            R"({"op":"subscribe","subscriptions":[{"id":1}]})", R"({"op":"unsubscribe","subscriptionIds":["1"]})"})
        EXPECT_FALSE(parse_client_request(bad).has_value()) << bad;
}

TEST(NewestQueue, AFullQueueDropsTheOldest)
{
    // push returns how many entries it dropped: with room for two, the third push drops the 1.
    NewestQueue<int> q(2);
    EXPECT_EQ(q.push(1), 0u);
    EXPECT_EQ(q.push(2), 0u);
    EXPECT_EQ(q.push(3), 1u);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.pop(), 2);
    EXPECT_EQ(q.pop(), 3);
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace lirex::view
