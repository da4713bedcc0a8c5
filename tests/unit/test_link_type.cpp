// The link specifier record and its wire layout.
#include <gtest/gtest.h>

#include <cstring>

#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/linkType.h"

namespace {

TEST(LinkSpecTest, WireLayoutIsLittleEndianWithTheAddressInNetworkOrder)
{
    // Zero-initialized so that the bytes of the fields not set here are zero, as the table
    // expects.
    linkSpec spec{};
    spec.type = LANVEX;
    spec.serialNumber = 0x40F5849A;
    spec.model = 19;
    spec.ipAddress = 0x0100007F; // 127.0.0.1 as stored in network order
    spec.port = 0x1234;
    // Only the first 32 bytes of the record are compared; the fields after them are not checked
    // here.
    const uint8_t want[32] = {4, 0, 0, 0, 0x9A, 0x84, 0xF5, 0x40, 0,   0, 0, 0, 0,    0,    0, 0,
                              0, 0, 0, 0, 19,   0,    0,    0,    127, 0, 0, 1, 0x34, 0x12, 0, 0};
    EXPECT_EQ(memcmp(&spec, want, sizeof want), 0);
}

TEST(LinkSpecTest, CreateCopyAndDestroyOwnWholeRecords)
{
    // Create returns a record zeroed except for its type, as the byte comparison with zero shows.
    linkSpec* spec = qLinkSpec_Create(SERIAL);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, SERIAL);
    linkSpec zero{};
    zero.type = SERIAL;
    EXPECT_EQ(memcmp(spec, &zero, sizeof zero), 0);

    spec->baudRate = 115200;
    strcpy(spec->portName, "/dev/ttyUSB0");
    // Copy duplicates the whole record, including the baud rate and port name set above.
    linkSpec* copy = qLinkSpec_Copy(*spec);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(spec, copy, sizeof(linkSpec)), 0);

    EXPECT_EQ(qLinkSpec_Destroy(&spec), qErrNone);
    // Destroy clears the caller's pointer, so a second Destroy through it sees null and returns
    // qErrParam.
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(qLinkSpec_Destroy(&spec), qErrParam);
    EXPECT_EQ(qLinkSpec_Destroy(nullptr), qErrParam);
    // The copy is destroyed as well, so the test releases both records.
    qLinkSpec_Destroy(&copy);
}

TEST(LinkSpecTest, NetworkRecordsMustBeLanvexAndLoseTheirTail)
{
    linkSpec spec{};
    // Every byte starts as 0x5A, so the test can see which bytes the call clears or keeps.
    memset(&spec, 0x5A, sizeof spec);
    spec.type = TCPIP;
    linkSpec before = spec;
    EXPECT_FALSE(qLinkSpec_AcceptNetworkRecord(&spec));
    EXPECT_EQ(memcmp(&spec, &before, sizeof spec), 0) << "a refused record is left alone";

    spec.type = LANVEX;
    EXPECT_TRUE(qLinkSpec_AcceptNetworkRecord(&spec));
    auto* bytes = reinterpret_cast<const uint8_t*>(&spec);
    // Byte 31, in the port field, keeps its value, and every byte from 32 to the end of the record
    // is zeroed.
    EXPECT_EQ(bytes[31], 0x5A) << "the port field stays";
    for (int i = 32; i < LINKSPEC_SIZE; ++i)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_FALSE(qLinkSpec_AcceptNetworkRecord(nullptr));
}

TEST(LinkSpecTest, PortNameMustEndInsideTheRecord)
{
    linkSpec spec{};
    spec.type = SERIAL;
    memset(spec.portName, 'x', sizeof spec.portName);
    // With no terminator anywhere in portName the call returns null rather than a pointer to
    // unterminated text; a zero at index 99 is enough for it to return portName.
    EXPECT_EQ(qLinkSpec_GetPortName(&spec), nullptr);
    spec.portName[99] = 0;
    EXPECT_EQ(qLinkSpec_GetPortName(&spec), spec.portName);
    EXPECT_EQ(qLinkSpec_GetPortName(nullptr), nullptr);
}

TEST(LanvexConfigTest, DefaultsShareLocallyOnLoopback)
{
    LanvexConfig c;
    // A default configuration has enabled, fallback and localOnly set and no assigned port, and
    // its interface address is compared byte-wise with 127.0.0.1.
    EXPECT_EQ(c.enabled, 1);
    EXPECT_EQ(c.fallback, 1);
    EXPECT_EQ(c.localOnly, 1);
    EXPECT_EQ(c.assignedPort, 0);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(memcmp(&c.networkInterface, loopback, 4), 0);
}

} // namespace
