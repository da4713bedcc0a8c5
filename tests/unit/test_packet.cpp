/*
 * Tests the packet type through its C functions. A packet is built either byte by byte through an
 * accumulator or in one step from an address, a length and data. On the wire it is an address
 * byte, a length byte and then `length` data bytes. The cases show that the accumulator refuses a
 * zero or odd address, a length above 28, and any byte past the declared length, and that a packet
 * is complete once `2 + length` bytes are filled, which is 30 at most. The `tag` field marks a
 * live packet: a struct whose tag is 0 is refused as a destroyed one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cindervex2/common/qPacket.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

// One feeding case. `complete` is what `qPacket_IsComplete` should report after the last byte.
struct Bytes {
    const char* name;
    std::vector<uint8_t> bytes;
    qErr lastResult; // result of feeding the last byte
    bool complete;
};

// Every byte but the last must be accepted; the last one decides.
const Bytes kSequences[] = {
    {"EmptyPacket", {0x04, 0x00}, qErrNone, true},
    {"AddressOnly", {0x04}, qErrNone, false},
    {"ThreeDataBytes", {0x06, 0x03, 0x01, 0x02, 0x03}, qErrNone, true},
    {"MaximumLength",
     [] {
         // Address 0xFE with length 28; padding to 30 bytes adds 28 data bytes of 0x5A, the
         // longest packet the accumulator takes.
         std::vector<uint8_t> b{0xFE, 28};
         b.resize(30, 0x5A);
         return b;
     }(),
     qErrNone, true},
    {"OddAddress", {0x03}, qErrPacket, false},
    {"ZeroAddress", {0x00}, qErrPacket, false},
    {"LengthAbove28", {0x04, 29}, qErrPacket, false},
    {"ByteBeyondLength", {0x04, 0x01, 0x10, 0x11}, qErrPacket, false},
    {"ByteAfterEmptyPacket", {0x04, 0x00, 0x05}, qErrPacket, false},
};

class AccumulatorTest : public ::testing::TestWithParam<Bytes> {};

TEST_P(AccumulatorTest, FeedsWireBytes)
{
    const Bytes& c = GetParam();
    qPacketPtr packet(qPacket_Create());
    ASSERT_TRUE(packet);
    qErr result = qErrNone;
    for (size_t i = 0; i < c.bytes.size(); i++) {
        result = qPacket_AddByte(packet.get(), c.bytes[i]);
        // Only the last byte may produce an error, so a case fails at the first byte that was
        // refused too early.
        if (i + 1 < c.bytes.size()) {
            ASSERT_EQ(result, qErrNone) << "byte " << i;
        }
    }
    EXPECT_EQ(result, c.lastResult);
    EXPECT_EQ(qPacket_IsComplete(packet.get()), c.complete);
    if (c.complete) {
        // A complete packet keeps the first wire byte as its address and every byte from index 2
        // on as its data; the length byte itself is not stored in `data`.
        EXPECT_EQ(packet->address, c.bytes[0]);
        EXPECT_EQ(std::vector<uint8_t>(packet->data, packet->data + packet->length),
                  std::vector<uint8_t>(c.bytes.begin() + 2, c.bytes.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, AccumulatorTest, ::testing::ValuesIn(kSequences), cvtest::CaseName());

// The address, a length of 28 and 28 data bytes make 30 bytes, which fills the packet, so a 31st
// byte returns `qErrOverrun` instead of being ignored.
TEST(AccumulatorTest, ThirtyFirstByteOverruns)
{
    qPacketPtr packet(qPacket_Create());
    ASSERT_EQ(qPacket_AddByte(packet.get(), 0x04), qErrNone);
    ASSERT_EQ(qPacket_AddByte(packet.get(), 28), qErrNone);
    for (int i = 0; i < 28; i++)
        ASSERT_EQ(qPacket_AddByte(packet.get(), 0), qErrNone);
    EXPECT_EQ(qPacket_AddByte(packet.get(), 0), qErrOverrun);
    // A reset accumulator takes a new packet.
    ASSERT_EQ(qPacket_Reset(packet.get()), qErrNone);
    EXPECT_EQ(qPacket_AddByte(packet.get(), 0x08), qErrNone);
    EXPECT_EQ(qPacket_AddByte(packet.get(), 0x00), qErrNone);
    EXPECT_TRUE(qPacket_IsComplete(packet.get()));
}

TEST(PacketTest, CreateWithDataChecksItsArguments)
{
    // The buffer holds 29 bytes, so asking for length 29 reads nothing past its end and fails only
    // on the length limit. With length 28, `filled` is 2 + 28 = 30.
    uint8_t data[29] = {1, 2, 3};
    qPacketPtr full(qPacket_CreateWithData(0x04, 28, data));
    ASSERT_TRUE(full);
    EXPECT_TRUE(qPacket_IsComplete(full.get()));
    EXPECT_EQ(full->filled, 30);
    EXPECT_EQ(qPacket_CreateWithData(0x04, 29, data), nullptr);
    // Data must not be null, even when the length is 0.
    EXPECT_EQ(qPacket_CreateWithData(0x04, 0, nullptr), nullptr);
    // A zero-length packet built from real data still has its `data` array zero-filled.
    qPacketPtr empty(qPacket_CreateWithData(0xAD, 0, data));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->data[0], 0) << "unused data bytes are zero";
}

TEST(PacketTest, CopyIsCompleteAndIndependent)
{
    const uint8_t data[] = {7, 8, 9};
    qPacketPtr original(qPacket_CreateWithData(0x10, 3, data));
    qPacketPtr copy(qPacket_Copy(original.get()));
    ASSERT_TRUE(copy);
    // Changing the original after the copy shows that the copy owns its own data; `filled` 5 is 2
    // header bytes plus 3 data bytes.
    original->data[0] = 0;
    EXPECT_EQ(copy->data[0], 7);
    EXPECT_EQ(copy->filled, 5);
    EXPECT_EQ(qPacket_Copy(nullptr), nullptr);
}

// One getter case: the getter to call, the data it reads, the error expected and, on success, the
// value it should write out.
struct Accessor {
    const char* name;
    qErr (*get)(const qPacket*, uint8_t*);
    std::vector<uint8_t> data;
    qErr want;
    uint8_t value;
};

const Accessor kAccessors[] = {
    {"CmdFromFirstByte", qPacket_GetCmd, {0x95}, qErrNone, 0x95},
    {"CmdNeedsData", qPacket_GetCmd, {}, qErrPacket, 0},
    {"OptionLowSixBits", qPacket_GetOption, {0x01, 0xC5}, qErrNone, 0x05},
    {"OptionNeedsTwoBytes", qPacket_GetOption, {0x01}, qErrPacket, 0},
    {"IndexLowFiveBits", qPacket_GetIndex, {0x01, 0x00, 0xE3}, qErrNone, 0x03},
    {"IndexNeedsThreeBytes", qPacket_GetIndex, {0x01, 0x00}, qErrPacket, 0},
};

class AccessorTest : public ::testing::TestWithParam<Accessor> {};

TEST_P(AccessorTest, ExtractsField)
{
    const Accessor& c = GetParam();
    uint8_t dummy = 0;
    // An empty case still passes a real pointer (`dummy`) because `qPacket_CreateWithData` refuses
    // null data.
    qPacketPtr packet(
        qPacket_CreateWithData(0x04, static_cast<uint8_t>(c.data.size()), c.data.empty() ? &dummy : c.data.data()));
    // `out` starts as 0xFF, so a getter that claims success without writing would leave a value
    // that differs from every expected one.
    uint8_t out = 0xFF;
    EXPECT_EQ(c.get(packet.get(), &out), c.want);
    if (c.want == qErrNone) {
        EXPECT_EQ(out, c.value);
    }
    // The getters check the out pointer before the packet: a null out gives `qErrParam` even when
    // the packet is null too, and only a null packet with a valid out gives `qErrPacket`.
    EXPECT_EQ(c.get(packet.get(), nullptr), qErrParam);
    EXPECT_EQ(c.get(nullptr, nullptr), qErrParam) << "the out pointer is checked first";
    EXPECT_EQ(c.get(nullptr, &out), qErrPacket);
}

INSTANTIATE_TEST_SUITE_P(Fields, AccessorTest, ::testing::ValuesIn(kAccessors), cvtest::CaseName());

TEST(PacketTest, WireBytesAreAddressLengthData)
{
    const uint8_t data[] = {0x03, 0x48, 0x20};
    qPacketPtr packet(qPacket_CreateWithData(0x04, 3, data));
    // The 3 data bytes make a 5-byte wire form, so a 4-byte capacity is too small and yields
    // `qErrSize`.
    uint8_t wire[qPACKET_MAX_WIRE];
    size_t count = 0;
    ASSERT_EQ(qPacket_GetWireBytes(packet.get(), wire, sizeof wire, &count), qErrNone);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + count), (std::vector<uint8_t>{0x04, 3, 0x03, 0x48, 0x20}));
    EXPECT_EQ(qPacket_GetWireBytes(packet.get(), wire, 4, &count), qErrSize);
}

TEST(PacketTest, DestroyClearsThePointerAndStaleUseIsRefused)
{
    qPacket* packet = qPacket_Create();
    // The struct is copied before destroy so that a stale packet can be fed to the API afterwards
    // without touching freed memory.
    qPacket stale = *packet;
    EXPECT_EQ(qPacket_Destroy(&packet), qErrNone);
    EXPECT_EQ(packet, nullptr);
    // Destroy clears the caller's pointer, so a second call sees null and reports `qErrParam`, as
    // does a null handle.
    EXPECT_EQ(qPacket_Destroy(&packet), qErrParam);
    EXPECT_EQ(qPacket_Destroy(nullptr), qErrParam);
    stale.tag = 0; // what a destroyed packet looks like
    EXPECT_EQ(qPacket_AddByte(&stale, 0x04), qErrParam);
    EXPECT_EQ(qPacket_Reset(&stale), qErrParam);
    EXPECT_FALSE(qPacket_IsComplete(&stale));
}

} // namespace
