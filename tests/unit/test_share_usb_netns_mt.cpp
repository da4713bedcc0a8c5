// A USB module served through qLink_CreateServer on the emulated bus (umockdev), with the
// server's sockets inside a private network namespace.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/classes/SystemClass.h"
#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qDiscovery.h"
#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qLinkShare.h"
#include "tests/unit/support/HotplugRetry.h"
#include "tests/unit/support/NetLab.h"
#include "tests/unit/support/SimModule.h"
#include "tests/unit/support/SkipOrFail.h"
#include "tests/unit/support/UmockdevReexec.h"

namespace {

// Runs during static initialisation, before any test; false means the binary is not running under
// the umockdev wrapper.
const bool kUnderUmockdev = UmockdevReexec();
std::string gWhyNot;
// Before any thread: the namespace is the process's only while it has one thread.
const bool kPrivate = kUnderUmockdev && EnterPrivateNetwork(&gWhyNot);

// Handed to the simulator as the hex text "0C0FFEE1"; the serial of the served USB module.
constexpr uint32_t kSerial = 0x0C0FFEE1;
constexpr uint8_t kModel = 0x13;
// These two match the first two fields of the simulator's --behind argument.
constexpr uint8_t kBehindAddress = 6;
constexpr uint32_t kBehindSerial = 0x11223344;

// Matches only the 4-byte echo of the request below, whose second byte 0x77 sets it apart.
uint8_t sIsEcho(const qPacket* p, void*) { return p->length == 4 && p->data[0] == 23 && p->data[1] == 0x77; }

// Discovery callback that copies each spec into the vector at ref and reports success.
bool sCollect(const linkSpec* spec, bool* success, void* ref)
{
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
    *success = true;
    return true;
}

class ShareUsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips with the reason for whichever precondition failed.
        if (!kUnderUmockdev || !kPrivate)
            SKIP_OR_FAIL(kUnderUmockdev ? "no private network: " + gWhyNot : "needs umockdev-wrapper");
        // The module routes to a second one on its bus.
        bus = std::make_unique<SimModule>(std::vector<std::string>{"--usb", "--serial", "0C0FFEE1", "--model",
                                                                   std::to_string(kModel), "--behind", "6:11223344:5"});
        ASSERT_TRUE(bus->ready());
        // Points umockdev at the simulator's emulated bus directory, replacing any earlier value.
        setenv("UMOCKDEV_DIR", bus->word("umockdev_dir").c_str(), 1);
    }
    std::unique_ptr<SimModule> bus;
};

TEST_F(ShareUsbTest, ServedModuleLivesAsLongAsItsClientLink)
{
    uint16_t port = 0;
    uint32_t interface = 0;
    // The call runs through RetryWhilePlugging because the module may still be appearing on the
    // emulated bus; port and interface are outputs.
    uint32_t client = RetryWhilePlugging([&] { return qLink_CreateServer(kSerial, &port, &interface, 1); });
    ASSERT_NE(client, 0u);
    EXPECT_EQ(interface, LANVEX_LOOPBACK_ADDRESS);
    EXPECT_NE(port, 0);
    // While the module is served, a direct USB link to it is refused with 0.
    EXPECT_EQ(qLink_CreateUSB(kSerial), 0u) << "a served module is reached through its server only";

    const uint8_t echo[4] = {23, 0x77, 1, 2};
    qPacket* request = qPacket_CreateWithData(0x04, sizeof echo, echo);
    ASSERT_EQ(qLink_PutPacket(client, request), qErrNone);
    qPacket_Destroy(&request);
    qPacket* reply = qLink_AwaitFirst(client, sIsEcho, nullptr, 5000);
    EXPECT_NE(reply, nullptr) << "requests go through the server";
    qPacket_Destroy(&reply);

    std::vector<linkSpec> found;
    // Discovery on loopback finds only the served module, with the model the server read from it.
    EXPECT_EQ(qDiscovery_Enumerate_LanvexModules(sCollect, &found, LANVEX_LOOPBACK_ADDRESS), 1);
    if (found.size() == 1) {
        EXPECT_EQ(found[0].serialNumber, kSerial);
        EXPECT_EQ(found[0].model, kModel) << "the model asked through the server";
        EXPECT_EQ(found[0].port, port);
    }

    EXPECT_EQ(qLink_Destroy(&client), qErrNone);
    // Once the client link is destroyed, a direct USB link can be made again.
    uint32_t again = qLink_CreateUSB(kSerial);
    EXPECT_NE(again, 0u) << "the client's last destroy closed the served link and its server";
    qLink_Destroy(&again);
}

uint32_t sSerialOf(Quorvel::Cindervex::Module& module)
{
    Quorvel::Cindervex::SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    // An error here is ignored and leaves serial at 0, which fails the comparisons.
    system.getSerialNumber(&serial);
    return serial;
}

// A Module left with the default configuration serves its USB module; a Module routed
// through it comes back after a drop (as after a loader start) through that server.
TEST_F(ShareUsbTest, DefaultConfigServesTheModuleToRoutedModulesThatReconnect)
{
    Quorvel::Cindervex::Module router(0, uint8_t(0));
    // A failed connect is undone before the next try, so each attempt starts disconnected.
    ASSERT_TRUE(RetryWhilePlugging([&] {
        if (router.connect(USB, kSerial) == qErrNone)
            return true;
        router.disconnect();
        return false;
    }));
    // Connecting with the default configuration makes the library serve the module.
    EXPECT_TRUE(qLinkShare_ServesUSB(kSerial));
    LanvexConfig config;
    ASSERT_EQ(router.getConfig(&config), qErrNone);
    EXPECT_NE(config.assignedPort, 0) << "the server's port is written back";
    EXPECT_EQ(config.networkInterface, LANVEX_LOOPBACK_ADDRESS);
    EXPECT_EQ(sSerialOf(router), kSerial);

    // The module behind the router, at kBehindAddress on its bus.
    Quorvel::Cindervex::Module behind(kBehindAddress, false, 0);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), qErrNone);
    EXPECT_EQ(sSerialOf(behind), kBehindSerial);
    behind.disconnect();
    // After a disconnect, reconnect must reach the module behind again through the router's
    // server.
    ASSERT_EQ(behind.reconnect(), qErrNone);
    EXPECT_EQ(sSerialOf(behind), kBehindSerial) << "reached again through the router's server";
    EXPECT_EQ(sSerialOf(router), kSerial);

    behind.disconnect();
    router.disconnect();
    // Serving stops and the USB module is freed only after both modules disconnect.
    EXPECT_FALSE(qLinkShare_ServesUSB(kSerial)) << "the last disconnect stops the server";
    uint32_t again = qLink_CreateUSB(kSerial);
    EXPECT_NE(again, 0u) << "and closes the module";
    qLink_Destroy(&again);
}

TEST_F(ShareUsbTest, NullPointersServeNothing)
{
    uint16_t port = 0;
    uint32_t interface = 0;
    // A null port or interface pointer gives 0, as does a serial that no module has.
    EXPECT_EQ(qLink_CreateServer(kSerial, nullptr, &interface, 1), 0u);
    EXPECT_EQ(qLink_CreateServer(kSerial, &port, nullptr, 1), 0u);
    EXPECT_EQ(qLink_CreateServer(0x0BADF00D, &port, &interface, 1), 0u) << "no such module";
}

} // namespace
