// A Link's configuration, and the connect rules of Link and Module that need no simulated module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Cindervex2/classes/Link.h"
#include "Cindervex2/classes/Module.h"
#include "tests/unit/support/NamedCase.h"

using namespace Quorvel::Cindervex;

namespace {

using cvtest::operator<<;

TEST(LinkConfigTest, KeepsNameSpecifierAndConfiguration)
{
    // Zero-initialized so the byte-wise comparison below also covers padding and the fields that
    // are not set.
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0x40F5849A;
    Link link(spec, "front");
    EXPECT_STREQ(link.getName(), "front");
    linkSpec out{};
    ASSERT_EQ(link.getLinkSpecifier(&out), qErrNone);
    EXPECT_EQ(memcmp(&out, &spec, sizeof spec), 0);
    EXPECT_EQ(link.getLinkSpecifier(nullptr), qErrParam);

    LanvexConfig config;
    config.fallback = 0;
    config.assignedPort = 7000;
    // setConfig and getConfig round-trip the fallback and the assigned port.
    EXPECT_EQ(link.setConfig(config), qErrNone);
    LanvexConfig back;
    EXPECT_EQ(link.getConfig(&back), qErrNone);
    EXPECT_EQ(back.fallback, 0);
    EXPECT_EQ(back.assignedPort, 7000);
    EXPECT_EQ(link.getConfig(nullptr), qErrParam);

    EXPECT_EQ(link.getStatus(), 8u) << "no engine link";
    EXPECT_FALSE(link.isConnected());
    // disconnect and reset succeed on a link that never connected.
    EXPECT_EQ(link.disconnect(), qErrNone);
    EXPECT_EQ(link.reset(), qErrNone);
}

TEST(LinkConfigTest, NameIsCutAt1024Characters)
{
    std::string longName(3000, 'n');
    Link link(longName.c_str());
    // Names longer than 1024 characters are truncated, and a null name is stored as an empty
    // string.
    EXPECT_EQ(strlen(link.getName()), 1024u);
    Link unnamed(nullptr);
    EXPECT_STREQ(unnamed.getName(), "");
}

// One specifier the Link must refuse: the link type, whether sharing is enabled in the
// configuration, whether the port name is zero-terminated, and the error connect must return.
struct ConnectCase {
    const char* name;
    uint32_t type;
    bool sharing;
    bool terminatedPortName;
    qErr result;
};

class LinkConnectTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(LinkConnectTest, RefusesSpecifiersItCannotUse)
{
    const ConnectCase& c = GetParam();
    linkSpec spec{};
    spec.type = c.type;
    spec.baudRate = 115200;
    // The port name is filled without a terminator, so only rows that set terminatedPortName get a
    // real path, and that path does not exist.
    memset(spec.portName, 'x', sizeof spec.portName);
    if (c.terminatedPortName)
        strcpy(spec.portName, "/nonexistent/tty");
    Link link(spec, "l");
    LanvexConfig config;
    // enabled is the only configuration field taken from the row; a LANVEX link with it off is
    // refused.
    config.enabled = c.sharing ? 1 : 0;
    link.setConfig(config);
    EXPECT_EQ(link.connect(), c.result);
    EXPECT_EQ(link.getStatus(), 8u) << "nothing held after a refusal";
}

// The UnknownType row's type value gives qErrMode. An unterminated port name is a configuration
// error, while a well-formed but missing serial port fails only when the connection is tried.
INSTANTIATE_TEST_SUITE_P(Specifiers, LinkConnectTest,
                         ::testing::Values(ConnectCase{"LanvexWhileSharingIsOff", LANVEX, false, true,
                                                       qErrConfiguration},
                                           ConnectCase{"UnknownType", 9, true, true, qErrMode},
                                           ConnectCase{"UnterminatedPortName", SERIAL, true, false, qErrConfiguration},
                                           ConnectCase{"MissingSerialPort", SERIAL, true, true, qErrConnection}),
                         cvtest::CaseName());

TEST(LinkConnectTest, NoSpecifierNoConnection)
{
    // Built from a name alone, the link has no specifier, so each call below that needs one or an
    // open connection is refused.
    Link link("l");
    linkSpec out;
    EXPECT_EQ(link.getLinkSpecifier(&out), qErrNotFound);
    EXPECT_EQ(link.connect(), qErrConfiguration);
    Link other("o");
    EXPECT_EQ(link.connectThroughLinkModule(other), qErrInitialization);
    EXPECT_EQ(link.enablePacketLog("/tmp/x"), qErrConfiguration);
    EXPECT_EQ(link.disablePacketLog(), qErrConfiguration);
    uint8_t address = 7;
    // address starts at 7 so that the test can see the refused call still writes 0.
    EXPECT_EQ(link.getModuleAddress(&address), qErrNotReady);
    EXPECT_EQ(address, 0);
    uei u{};
    u.module = 2;
    // Each module-level request fails with qErrConnection.
    EXPECT_EQ(link.sendUEI(u), qErrConnection);
    size_t n;
    EXPECT_EQ(link.storeSlotSize(2, 0, 0, &n), qErrConnection);
    EXPECT_EQ(link.getFactoryData(2, 0, nullptr, 0, &n), qErrConnection);
}

TEST(LinkConnectTest, ThroughALinkModuleNeverConnectedIsAnInitializationError)
{
    // The link module has never connected, so routing another module through it is an
    // initialization error and leaves that module disconnected.
    Module linkModule(4, uint8_t(0));
    Module behind(6, false, 0);
    EXPECT_EQ(behind.connectThroughLinkModule(&linkModule), qErrInitialization);
    EXPECT_FALSE(behind.isConnected());
}

} // namespace
