// The sharing server's packet rules and upload pools, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cindervex2/common/qServerAdmission.h"
#include "Cindervex2/common/qServerPacketRules.h"
#include "Cindervex2/common/qServerPool.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

using Bytes = std::vector<uint8_t>;

// A byte-array packet of `chunk` payload bytes with its trailer.
Bytes sBytesPacket(uint8_t command, size_t chunk, bool more, uint8_t sequence)
{
    // Command, two fixed bytes, chunk filler bytes of 0x11, then a trailer whose top bit marks
    // more to come and whose low seven bits carry the sequence; chunk 24 gives the full 28 data
    // bytes, and more with sequence 3 gives trailer 0x83.
    Bytes data = {command, 0x85, 0x20};
    data.insert(data.end(), chunk, 0x11);
    data.push_back(uint8_t((more ? 0x80 : 0) | (sequence & 0x7F)));
    return data;
}

struct RuleCase {
    const char* name;
    uint8_t address;
    Bytes data;
    bool expectsReply;
    bool continues;
};

class ServerRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ServerRuleTest, BrokerAndCommandThreadAgree)
{
    const RuleCase& c = GetParam();
    static const uint8_t kNone = 0;
    // kNone gives a valid pointer for an empty packet; the length fits a uint8_t since no case
    // exceeds 28 bytes.
    qPacket* p = qPacket_CreateWithData(c.address, uint8_t(c.data.size()), c.data.empty() ? &kNone : c.data.data());
    ASSERT_NE(p, nullptr);
    // In every case here a packet that continues is one that expects no reply.
    EXPECT_EQ(qServer_ExpectsReply(p), c.expectsReply);
    EXPECT_EQ(qServer_PacketContinues(p), c.continues);
    qPacket_Destroy(&p);
}

// Packets to 0xAF are never answered; a continued packet needs command 12, the full 28 data bytes
// and the trailer's top bit; the remaining cases, the empty one included, are answered.
const RuleCase kRuleCases[] = {
    {"EchoIsAnswered", 0x04, {23, 1, 2, 3}, true, false},
    {"RouteIsNotAnswered", 0xAF, {1}, false, false},
    {"RouteWithMoreDataIsNotAnswered", 0xAF, {1, 0}, false, false},
    {"ContinuedUploadPacketIsNotAnswered", 0x04, sBytesPacket(12, 24, true, 3), false, true},
    {"LastUploadPacketIsAnswered", 0x04, sBytesPacket(12, 5, false, 4), true, false},
    {"FullLastUploadPacketIsAnswered", 0x04, sBytesPacket(12, 24, false, 4), true, false},
    // Only 28 data bytes make a continued packet, whatever the last byte says.
    {"ContinueBitIn27BytesIsAnswered", 0x04, sBytesPacket(12, 23, true, 3), true, false},
    {"ContinueBitOfANonUeiCommandIsAnswered", 0x04, sBytesPacket(23, 24, true, 3), true, false},
    {"EmptyPacketIsAnswered", 0x04, {}, true, false},
};

INSTANTIATE_TEST_SUITE_P(Packets, ServerRuleTest, ::testing::ValuesIn(kRuleCases), cvtest::CaseName());

struct FrameCase {
    const char* name;
    Bytes frame;
    bool accepted;
};

class ServerFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ServerFrameTest, TakesOnlyWholePackets)
{
    const FrameCase& c = GetParam();
    // A frame is address, length, data: it is taken only when the length byte equals the bytes
    // that follow and is at most 28, and the packet's data is the frame after its first two bytes.
    qPacket* p = qServer_PacketFromFrame(c.frame.data(), c.frame.size());
    EXPECT_EQ(p != nullptr, c.accepted);
    if (p != nullptr) {
        EXPECT_EQ(Bytes(p->data, p->data + p->length), Bytes(c.frame.begin() + 2, c.frame.end()));
    }
    qPacket_Destroy(&p);
}

// 29 data bytes (31 in all) exceed the 28 a packet holds; a single byte has no length.
const FrameCase kFrameCases[] = {
    {"EmptyPacket", {4, 0}, true},
    {"FullPacket",
     [] {
         Bytes b = {4, 28};
         b.insert(b.end(), 28, 7);
         return b;
     }(),
     true},
    {"OneByte", {4}, false},
    {"ThirtyOneBytes",
     [] {
         Bytes b = {4, 29};
         b.insert(b.end(), 29, 7);
         return b;
     }(),
     false},
    {"LengthPromisesMore", {4, 3, 1, 2}, false},
    {"LengthPromisesLess", {4, 1, 1, 2}, false},
};

INSTANTIATE_TEST_SUITE_P(Frames, ServerFrameTest, ::testing::ValuesIn(kFrameCases), cvtest::CaseName());

class ServerPoolTest : public ::testing::Test {
protected:
    // Every offer uses address 0x04; pools and upload persist across the offers of one test.
    qServerPoolResult offer(const std::string& client, const Bytes& data)
    {
        static const uint8_t kNone = 0;
        qPacket* p = qPacket_CreateWithData(0x04, uint8_t(data.size()), data.empty() ? &kNone : data.data());
        qServerPoolResult r = qServerPool_Offer(&pools, client, p, &upload);
        qPacket_Destroy(&p);
        return r;
    }
    qServerPools pools;
    std::vector<Bytes> upload;
};

TEST_F(ServerPoolTest, UploadOfMoreThan128PacketsCompletesInOrder)
{
    const int count = 300; // sequence numbers wrap twice
    for (int n = 0; n + 1 < count; n++)
        ASSERT_EQ(offer("a", sBytesPacket(12, 24, true, uint8_t(n))), kServerPoolHeld) << "packet " << n;
    ASSERT_EQ(offer("a", sBytesPacket(12, 4, false, uint8_t(count - 1))), kServerPoolComplete);
    ASSERT_EQ(upload.size(), size_t(count));
    for (int n = 0; n < count; n++)
        EXPECT_EQ(upload[n].back() & 0x7F, n & 0x7F);
    EXPECT_TRUE(pools.empty());
}

// Pools are keyed by client, and upload holds only the latest completed upload: b's two packets,
// then a's three, not five.
TEST_F(ServerPoolTest, PoolsOfTwoClientsStayApart)
{
    ASSERT_EQ(offer("a", sBytesPacket(12, 24, true, 0)), kServerPoolHeld);
    ASSERT_EQ(offer("b", sBytesPacket(12, 24, true, 0)), kServerPoolHeld);
    ASSERT_EQ(offer("b", sBytesPacket(12, 2, false, 1)), kServerPoolComplete);
    EXPECT_EQ(upload.size(), 2u);
    ASSERT_EQ(offer("a", sBytesPacket(12, 24, true, 1)), kServerPoolHeld);
    ASSERT_EQ(offer("a", sBytesPacket(12, 2, false, 2)), kServerPoolComplete);
    EXPECT_EQ(upload.size(), 3u);
}

// Sequence 5 after 0 is reported held but not kept; qSERVER_POOL_TTL unpooled packets from b then
// age a's pool out, so a's sequence 1 finds no pool and passes as NotPooled.
TEST_F(ServerPoolTest, PacketOutOfSequenceIsSwallowedAndThePoolAgesOut)
{
    ASSERT_EQ(offer("a", sBytesPacket(12, 24, true, 0)), kServerPoolHeld);
    EXPECT_EQ(offer("a", sBytesPacket(12, 24, true, 5)), kServerPoolHeld);
    for (int n = 0; n < qSERVER_POOL_TTL; n++)
        ASSERT_EQ(offer("b", {12, 0x45, 0x20}), kServerPoolNotPooled);
    EXPECT_TRUE(pools.empty()) << "abandoned after 2000 payload packets";
    EXPECT_EQ(offer("a", sBytesPacket(12, 2, false, 1)), kServerPoolNotPooled);
}

// A second 0 after 1 restarts a's pool, so the completion releases only the new 0 and 1.
TEST_F(ServerPoolTest, SequenceZeroStartsAnUploadAgainUnlessItFollows127)
{
    ASSERT_EQ(offer("a", sBytesPacket(12, 24, true, 0)), kServerPoolHeld);
    ASSERT_EQ(offer("a", sBytesPacket(12, 24, true, 1)), kServerPoolHeld);
    ASSERT_EQ(offer("a", sBytesPacket(12, 24, true, 0)), kServerPoolHeld);
    ASSERT_EQ(offer("a", sBytesPacket(12, 2, false, 1)), kServerPoolComplete);
    EXPECT_EQ(upload.size(), 2u) << "the abandoned start is dropped";
}

// Packets of another command and empty ones pass as NotPooled while a's pool is open.
TEST_F(ServerPoolTest, NonPayloadPacketsPassAPool)
{
    ASSERT_EQ(offer("a", sBytesPacket(12, 24, true, 0)), kServerPoolHeld);
    EXPECT_EQ(offer("a", {23, 1, 2, 3}), kServerPoolNotPooled);
    EXPECT_EQ(offer("a", {}), kServerPoolNotPooled);
}

struct Sent {
    uint8_t address;
    Bytes data;
};

struct AdmissionCase {
    const char* name;
    std::vector<Sent> packets; /* one client's packets; the last one is judged */
    size_t forwarded;
    bool waits;
};

class ServerAdmissionTest : public ::testing::TestWithParam<AdmissionCase> {};

// The client waits exactly when the command thread will answer: a wait without an answer
// would hand every later reply to the wrong client.
TEST_P(ServerAdmissionTest, ClientWaitsExactlyWhenAnAnswerComes)
{
    const AdmissionCase& c = GetParam();
    qServerPools pools;
    qServerAdmission admission{};
    for (const Sent& sent : c.packets) {
        Bytes frame = {sent.address, uint8_t(sent.data.size())};
        frame.insert(frame.end(), sent.data.begin(), sent.data.end());
        qPacket* p = qServer_PacketFromFrame(frame.data(), frame.size());
        ASSERT_NE(p, nullptr);
        admission = qServer_Admit(&pools, "a", p, frame.data(), frame.size());
        qPacket_Destroy(&p);
    }
    EXPECT_EQ(admission.forward.size(), c.forwarded);
    EXPECT_EQ(admission.waits, c.waits);
}

// A route switch alone is dropped; a longer route packet is forwarded without a wait; an upload
// start is held, and its completion forwards both packets, waiting only when the last one is
// answered under the packet rules.
const AdmissionCase kAdmissionCases[] = {
    {"Echo", {{0x04, {23, 1, 2, 3}}}, 1, true},
    {"RouteSwitchIsDropped", {{0xAF, {1}}}, 0, false},
    {"RoutePacketWithMoreDataGoesUnanswered", {{0xAF, {1, 0}}}, 1, false},
    {"UploadStartIsHeld", {{0x04, sBytesPacket(12, 24, true, 0)}}, 0, false},
    {"UploadGoesWhole", {{0x04, sBytesPacket(12, 24, true, 0)}, {0x04, sBytesPacket(12, 3, false, 1)}}, 2, true},
    {"UploadEndingInARoutePacketGoesUnanswered",
     {{0x04, sBytesPacket(12, 24, true, 0)}, {0xAF, sBytesPacket(12, 3, false, 1)}},
     2,
     false},
};

INSTANTIATE_TEST_SUITE_P(Packets, ServerAdmissionTest, ::testing::ValuesIn(kAdmissionCases), cvtest::CaseName());

} // namespace
