// The serial download client against a scripted transport: command layouts, the data
// packets of a write, the exchanges' result codes and the bounds of reply parsing.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

using Bytes = std::vector<uint8_t>;

// Reads text laid out as two hex digits and a separator per byte, three characters at a time; the
// loop stops once fewer than two characters remain, so "04 05 " and "04 05" both give {0x04,
// 0x05}.
Bytes sHex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A HID reply: report 3 with the security state, report 4 beginning with `word`.
Bytes sHidReply(uint32_t word)
{
    // The six fixed bytes come first, so the word's bytes land at indices 6 to 9, lowest byte
    // first: 0x0000000F puts 0F 00 00 00 there, where the HID parsing below reads a word at offset
    // 0.
    Bytes reply = {3, 0x56, 0x78, 0x78, 0x56, 4};
    for (int i = 0; i < 4; ++i)
        reply.push_back(uint8_t(word >> (8 * i)));
    // The padding matters because the HID parser refuses replies of 69 or 71 bytes in the bounds
    // cases.
    reply.resize(HID_SDPLoader::REPLY_SIZE, 0);
    return reply;
}

// Records what is written; each read hands out the next scripted reply (nothing once they
// run out), whatever the time-out.
class ScriptedTransport : public HID_SDPLoader {
public:
    // sent is held by reference, so the test's vector must outlive the transport, which is handed
    // to setLoader and never deleted by the tests once accepted.
    ScriptedTransport(std::vector<Bytes>& sentPackets, std::deque<Bytes> script)
        : HID_SDPLoader(0, 0), sent(sentPackets), replies(std::move(script))
    {
    }
    bool init() override { return true; }
    ssize_t writeData(const Bytes& packet) override
    {
        sent.push_back(packet);
        return ssize_t(packet.size());
    }
    // An empty scripted reply and an exhausted script both return 0 bytes, so kNothing only fills
    // a read slot to keep later replies in step with the exchange; bytes are appended to into.
    ssize_t readData(Bytes& into, uint32_t) override
    {
        if (replies.empty())
            return 0;
        Bytes next = replies.front();
        replies.pop_front();
        into.insert(into.end(), next.begin(), next.end());
        return ssize_t(next.size());
    }

private:
    std::vector<Bytes>& sent;
    std::deque<Bytes> replies;
};

// expected is parsed by sHex and must follow COMMAND_REPORT byte for byte, so it also fixes the
// zero padding.
struct PacketCase {
    const char* name;
    void (*build)(Bytes&);
    const char* expected; /* after the report ID */
};

class SDPPacketTest : public ::testing::TestWithParam<PacketCase> {};

// For the first case, address 0x20000000 goes out as 20 00 00 00 and the count 2500 = 0x09C4 as 00
// 00 09 C4, highest byte first, with zeros out to sixteen bytes after the report ID.
TEST_P(SDPPacketTest, CommandBytesAreBigEndianAndPadded)
{
    Bytes packet;
    GetParam().build(packet);
    Bytes expected = {SDPLoader::COMMAND_REPORT};
    Bytes fields = sHex(GetParam().expected);
    expected.insert(expected.end(), fields.begin(), fields.end());
    EXPECT_EQ(packet, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SDPPacketTest,
    ::testing::Values(PacketCase{"WriteFile2500At20000000",
                                 [](Bytes& p) { SDPLoader::_createWriteFilePacket(p, 0x20000000, 2500); },
                                 "04 04 20 00 00 00 20 00 00 09 C4 00 00 00 00 00 "},
                      PacketCase{"JumpTo20000400", [](Bytes& p) { SDPLoader::_createJumpPacket(p, 0x20000400); },
                                 "0B 0B 20 00 04 00 00 00 00 00 00 00 00 00 00 00 "},
                      PacketCase{"Status", [](Bytes& p) { SDPLoader::_createStatusPacket(p); },
                                 "05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "},
                      PacketCase{"ReadRegister401F4410",
                                 [](Bytes& p) { SDPLoader::_create4ByteReadRegisterPacket(p, 0x401F4410); },
                                 "01 01 40 1F 44 10 20 00 00 00 04 00 00 00 00 00 "},
                      PacketCase{"BuilderClearsOldBytes",
                                 [](Bytes& p) {
                                     // Forty stale bytes first: the case passes only if the
                                     // builder replaces the whole vector rather than writing over
                                     // its start.
                                     p.assign(40, 0xEE);
                                     SDPLoader::_createStatusPacket(p);
                                 },
                                 "05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "}),
    cvtest::CaseName());

struct WriteCase {
    const char* name;
    std::deque<Bytes> replies;
    int expected;
    size_t packetsSent; /* commands and data packets */
};

class SDPWriteLoaderTest : public ::testing::TestWithParam<WriteCase> {};

// 2500 bytes make data packets of 1024, 1024 and 452, so a full exchange is five writes: status,
// write command and three data packets.
TEST_P(SDPWriteLoaderTest, ResultCodeAndWhatWasSent)
{
    std::vector<Bytes> sent;
    SDPLoader sdp;
    ASSERT_TRUE(sdp.setLoader(new ScriptedTransport(sent, GetParam().replies)));
    ASSERT_EQ(sdp.init(), 0);
    EXPECT_EQ(sdp.writeLoader(Bytes(2500, 0x5A), 0x20000000), GetParam().expected);
    EXPECT_EQ(sent.size(), GetParam().packetsSent);
}

const Bytes kNothing;
const Bytes kStatus = sHidReply(0xF0F0F0F0);

// Five unanswered or wrongly sized status replies give 2 after five writes, with no write command;
// nine writes mean the status command went out five times before its answer. A non-empty third
// reply gives 3 after three writes, before the next data packet; a missing or different final word
// gives 4 after all five writes.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, SDPWriteLoaderTest,
    ::testing::Values(
        // status, then one empty poll per data packet, then the completion
        WriteCase{"Completes", {kStatus, kNothing, kNothing, kNothing, sHidReply(0x88888888)}, 0, 5},
        WriteCase{
            "StatusAnsweredOnLastTry",
            {kNothing, kNothing, kNothing, kNothing, kStatus, kNothing, kNothing, kNothing, sHidReply(0x88888888)},
            0,
            9},
        WriteCase{"NoStatusSendsNoWriteFile", {}, 2, 5},
        WriteCase{"StatusOfWrongLength", {Bytes(69, 0), Bytes(71, 0), Bytes(8, 0), Bytes(5, 3), Bytes(65, 4)}, 2, 5},
        WriteCase{"StrayByteAbortsBeforeNextPacket", {kStatus, kNothing, Bytes{3}}, 3, 3},
        WriteCase{"OtherCompletionWord", {kStatus, kNothing, kNothing, kNothing, sHidReply(0x12345678)}, 4, 5},
        WriteCase{"NoCompletion", {kStatus}, 4, 5}),
    cvtest::CaseName());

// Bytes of i*7 (mod 256) change along the image, so a chunk sent twice, out of order or shifted by
// the report byte would break joined == image.
TEST(SDPWriteLoaderTest, DataGoesInPacketsOf1024)
{
    std::vector<Bytes> sent;
    SDPLoader sdp;
    sdp.setLoader(new ScriptedTransport(sent, {kStatus, kNothing, kNothing, kNothing, sHidReply(0x88888888)}));
    Bytes image(2500);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    ASSERT_EQ(sdp.writeLoader(image, 0x20000000), 0);
    ASSERT_EQ(sent.size(), 5u);
    Bytes joined;
    // Writes 0 and 1 are the status and write commands; 2 to 4 carry the data, each led by
    // DATA_REPORT, hence 1025-byte packets for 1024 data bytes and 453 for the last 452.
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(sent[i][0], SDPLoader::DATA_REPORT);
        joined.insert(joined.end(), sent[i].begin() + 1, sent[i].end());
    }
    EXPECT_EQ((std::vector<size_t>{sent[2].size(), sent[3].size(), sent[4].size()}),
              (std::vector<size_t>{1025, 1025, 453}));
    EXPECT_EQ(joined, image);
}

// init gives 1 while no transport is set. A null pointer and a second transport are refused; the
// refused one stays with the test, hence the delete.
TEST(SDPLoaderTest, SetLoaderTakesOneTransportOnly)
{
    std::vector<Bytes> sent;
    SDPLoader sdp;
    EXPECT_EQ(sdp.init(), 1);
    EXPECT_FALSE(sdp.setLoader(nullptr));
    EXPECT_TRUE(sdp.setLoader(new ScriptedTransport(sent, {})));
    auto* second = new ScriptedTransport(sent, {});
    EXPECT_FALSE(sdp.setLoader(second));
    delete second;
}

// Replies follow the exchange: status, then the word read at 0x401F4410, then the one at
// 0x401F4420; the first fills the low 32 bits and the second the high, giving 0x0123456789ABCDEF.
TEST(SDPLoaderTest, FingerprintJoinsTheTwoFuseWords)
{
    std::vector<Bytes> sent;
    SDPLoader sdp;
    sdp.setLoader(new ScriptedTransport(sent, {kStatus, sHidReply(0x89ABCDEF), sHidReply(0x01234567)}));
    uint64_t id = 0;
    ASSERT_EQ(sdp.getFingerprint(id), 0);
    EXPECT_EQ(id, 0x0123456789ABCDEFull);
    Bytes low, high;
    SDPLoader::_create4ByteReadRegisterPacket(low, 0x401F4410);
    SDPLoader::_create4ByteReadRegisterPacket(high, 0x401F4420);
    EXPECT_EQ(sent[1], low);
    EXPECT_EQ(sent[2], high);
}

// The second register read finds the script exhausted, and that ends the call with 7.
TEST(SDPLoaderTest, FingerprintWithoutRegisterReplyFails)
{
    std::vector<Bytes> sent;
    SDPLoader sdp;
    sdp.setLoader(new ScriptedTransport(sent, {kStatus, sHidReply(1)}));
    uint64_t id = 0;
    EXPECT_EQ(sdp.getFingerprint(id), 7);
}

struct BoundsCase {
    const char* name;
    bool hid;
    size_t length;
    uint32_t offset;
    bool ok;
};

class SDPReplyBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

// Each reply byte equals its index, so the expected word is the four bytes from position at,
// lowest first: HidOffset15 reads from 21 and expects 0x18171615.
TEST_P(SDPReplyBoundsTest, WordOnlyInsideTheReply)
{
    const BoundsCase& c = GetParam();
    Bytes reply(c.length);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = uint8_t(i);
    HID_SDPLoader hid(0, 0);
    Serial_SDPLoader serial(nullptr);
    SDPLoader_Interface& transport = c.hid ? static_cast<SDPLoader_Interface&>(hid) : serial;
    uint32_t value = 0;
    ASSERT_EQ(transport.getDataFromBuffer(reply, c.offset, value), c.ok);
    if (c.ok) {
        size_t at = c.offset + (c.hid ? 6 : 4);
        EXPECT_EQ(value, uint32_t(at) | uint32_t(at + 1) << 8 | uint32_t(at + 2) << 16 | uint32_t(at + 3) << 24);
    } else {
        EXPECT_EQ(value, 0u);
    }
}

// HID replies are taken only at exactly 70 bytes and offsets up to 15. Serial replies need 8 bytes
// at offset 0 and 68 at offset 15, where the word read starts at byte 19; offset 16 is refused
// even with 200 bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, SDPReplyBoundsTest,
    ::testing::Values(BoundsCase{"HidExact", true, 70, 0, true}, BoundsCase{"HidOffset15", true, 70, 15, true},
                      BoundsCase{"HidOffset16", true, 70, 16, false}, BoundsCase{"HidShort", true, 69, 0, false},
                      BoundsCase{"HidLong", true, 71, 0, false}, BoundsCase{"HidEmpty", true, 0, 0, false},
                      BoundsCase{"SerialEight", false, 8, 0, true}, BoundsCase{"SerialSeven", false, 7, 0, false},
                      BoundsCase{"SerialOffset15Fits", false, 68, 15, true},
                      BoundsCase{"SerialOffset15Short", false, 67, 15, false},
                      BoundsCase{"SerialOffset16", false, 200, 16, false}),
    cvtest::CaseName());

// The word is ORed into value, so 0xF0000000 | 0x0F gives 0xF000000F; callers zero value first, as
// the fingerprint tests do with id.
TEST(SDPReplyBoundsTest, WordIsOredIn)
{
    HID_SDPLoader hid(0, 0);
    uint32_t value = 0xF0000000;
    ASSERT_TRUE(hid.getDataFromBuffer(sHidReply(0x0000000F), 0, value));
    EXPECT_EQ(value, 0xF000000Fu);
}

} // namespace
