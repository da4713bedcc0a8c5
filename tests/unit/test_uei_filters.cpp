// The reply filters of the UEI exchange, fed packets directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cindervex2/classes/EntityClass.h"
#include "Cindervex2/classes/Link.h"
#include "tests/unit/support/NamedCase.h"

using namespace Quorvel::Cindervex;

namespace {

using cvtest::operator<<;

// No empty-data guard as in test_uei.cpp; every case here passes at least two bytes.
qPacketPtr sPacket(uint8_t address, std::vector<uint8_t> data)
{
    return qPacketPtr(qPacket_CreateWithData(address, uint8_t(data.size()), data.data()));
}

// Sets up a request waiting for a reply from module 2 to command 3 with the given option; the
// tests match address against module, first byte against command, second against option and third
// against specifier 0.
uei sAwaiting(uint8_t option, int32_t type)
{
    uei u{};
    u.module = 2;
    u.command = 3;
    u.option = option;
    u.specifier = 0;
    u.type = type;
    return u;
}

// accepted is the filter result; type, value and specifier are what the uei should hold
// afterwards.
struct FilterCase {
    const char* name;
    uint8_t address;
    std::vector<uint8_t> data;
    bool accepted;
    int32_t type;
    uint32_t value;
    uint8_t specifier;
};

class UEIFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(UEIFilterTest, AcceptsOnlyTheAwaitedReplyAndStoresItsValue)
{
    const FilterCase& c = GetParam();
    uei u = sAwaiting(7, ueiTypeInt);
    // Preset so each case shows which bytes the filter wrote; the error reply replaces only the
    // low byte, giving 0xAAAAAA12.
    u.intValue = 0xAAAAAAAA;
    qPacketPtr p = sPacket(c.address, c.data);
    // The filter returns 1 when it takes the packet as the awaited reply and 0 otherwise.
    EXPECT_EQ(Link::sUEIFilter(p.get(), &u), c.accepted ? 1 : 0);
    EXPECT_EQ(u.type, c.type);
    EXPECT_EQ(u.specifier, c.specifier);
    // The type left by the filter chooses which value member to check.
    switch (c.type) {
    case ueiTypeByte:
        EXPECT_EQ(u.byteValue, c.value);
        break;
    case ueiTypeShort:
        EXPECT_EQ(u.shortValue, c.value);
        break;
    default:
        EXPECT_EQ(u.intValue, c.value);
    }
}

// Reply length sets the type: 7 bytes give an int, 5 a short, 4 a byte, 3 void, while 6 bytes
// leave type and value alone. Third byte 0x80 marks an error, keeps the int type and stores
// specifier 0x80; 0x20 there is ignored, but 1 or 0x40 there, 0x40 in the option byte, another
// address or fewer than three bytes are refused.
INSTANTIATE_TEST_SUITE_P(
    Replies, UEIFilterTest,
    ::testing::Values(FilterCase{"Int", 2, {3, 7, 0, 1, 2, 3, 4}, true, ueiTypeInt, 0x01020304, 0},
                      FilterCase{"Short", 2, {3, 7, 0, 0xBE, 0xEF}, true, ueiTypeShort, 0xBEEF, 0},
                      FilterCase{"Byte", 2, {3, 7, 0, 0x12}, true, ueiTypeByte, 0x12, 0},
                      FilterCase{"Void", 2, {3, 7, 0}, true, ueiTypeVoid, 0xAAAAAAAA, 0},
                      FilterCase{"ErrorReplyKeepsKind", 2, {3, 7, 0x80, 0x12}, true, ueiTypeInt, 0xAAAAAA12, 0x80},
                      FilterCase{"SixBytesKeepValue", 2, {3, 7, 0, 1, 2, 3}, true, ueiTypeInt, 0xAAAAAAAA, 0},
                      FilterCase{"OptionFlagsMustMatch", 2, {3, 0x47, 0, 0}, false, ueiTypeInt, 0xAAAAAAAA, 0},
                      FilterCase{"OtherModule", 4, {3, 7, 0, 0}, false, ueiTypeInt, 0xAAAAAAAA, 0},
                      FilterCase{"OtherIndex", 2, {3, 7, 1, 0}, false, ueiTypeInt, 0xAAAAAAAA, 0},
                      FilterCase{"RequestFlagInIndexIgnored", 2, {3, 7, 0x20, 9}, true, ueiTypeByte, 0x09, 0},
                      FilterCase{"TooShort", 2, {3, 7}, false, ueiTypeInt, 0xAAAAAAAA, 0},
                      FilterCase{
                          "StreamSampleIsNoReply", 2, {3, 7, 0x40, 1, 2, 3, 4}, false, ueiTypeInt, 0xAAAAAAAA, 0}),
    cvtest::CaseName());

// error is what the filter should store; written and more are what should be reported back when no
// error is stored.
struct BytesCase {
    const char* name;
    std::vector<uint8_t> data;
    uint8_t expectedSequence;
    size_t capacity;
    bool accepted;
    qErr error; // qErrNone: no error stored
    size_t written;
    uint8_t more;
};

class UEIBytesFilterTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(UEIBytesFilterTest, CopiesPayloadInSequenceAndWithinCapacity)
{
    const BytesCase& c = GetParam();
    // The 0xEE fill lets the loop at the end detect any write past the reported length.
    std::vector<uint8_t> buffer(64, 0xEE);
    size_t written = 0;
    // Option 32 matches the second byte of every case's data.
    uei u = sAwaiting(32, ueiTypeBytes);
    // Built positionally with the buffer, the expected sequence, a zero, the capacity and the
    // counter the filter writes to.
    u.bytes = ueiBytes{buffer.data(), c.expectedSequence, 0, c.capacity, &written};
    qPacketPtr p = sPacket(2, c.data);
    EXPECT_EQ(EntityClass::sUEIBytesFilter(p.get(), &u), c.accepted ? 1 : 0);
    EXPECT_EQ(written, c.written);
    // An error is stored as the 0x80 bit in the specifier with the error code in byteValue.
    if (c.error != qErrNone) {
        EXPECT_TRUE(u.specifier & 0x80);
        EXPECT_EQ(u.byteValue, c.error);
    } else {
        EXPECT_FALSE(u.specifier & 0x80);
        EXPECT_EQ(u.bytes.more, c.more);
    }
    for (size_t i = c.written; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " written past the payload";
}

// Trailer 0x81 with sequence 1 awaited copies 'abc' and sets more; trailer 0x02 against sequence 1
// is refused without copying. Three bytes into capacity 2 is accepted but stores qErrMemory and
// copies nothing, a reply with no trailer byte stores qErrPacket, and error code 29 stores
// qErrInvalidOption.
INSTANTIATE_TEST_SUITE_P(
    Packets, UEIBytesFilterTest,
    ::testing::Values(BytesCase{"PayloadWithMore", {3, 32, 0, 'a', 'b', 'c', 0x81}, 1, 64, true, qErrNone, 3, 1},
                      BytesCase{"EmptyArray", {3, 32, 0, 0x00}, 0, 64, true, qErrNone, 0, 0},
                      BytesCase{"WrongSequenceStaysQueued", {3, 32, 0, 'a', 0x02}, 1, 64, false, qErrNone, 0, 0},
                      BytesCase{"LargerThanCapacity", {3, 32, 0, 'a', 'b', 'c', 0x00}, 0, 2, true, qErrMemory, 0, 0},
                      BytesCase{"NoTrailerIsMalformed", {3, 32, 0}, 0, 64, true, qErrPacket, 0, 0},
                      BytesCase{"ErrorReply", {3, 32, 0x80, 29}, 0, 64, true, qErrInvalidOption, 0, 0},
                      BytesCase{"StreamSampleIsNoReply", {3, 32, 0x40, 'a', 0x00}, 0, 64, false, qErrNone, 0, 0}),
    cvtest::CaseName());

// Turns a byte count into a unit count in place: 12 bytes of size 4 become 3; 13 is no multiple of
// 4 and gives qErrMemory; a null count or zero size gives qErrParam.
TEST(UEIBytesCheckTest, ConvertsBytesToUnits)
{
    size_t n = 12;
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&n, 4), qErrNone);
    EXPECT_EQ(n, 3u);
    n = 13;
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&n, 4), qErrMemory);
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), qErrParam);
    EXPECT_EQ(EntityClass::getUEIBytesCheck(&n, 0), qErrParam);
}

} // namespace
