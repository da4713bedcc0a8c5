// A USB module served through qLink_CreateServer on the emulated bus (umockdev), with the
// server's sockets inside a private network namespace.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qDiscovery.h"
#include "Cindervex2/common/qLink.h"
#include "tests/unit/support/HotplugRetry.h"
#include "tests/unit/support/NetLab.h"
#include "tests/unit/support/SimModule.h"
#include "tests/unit/support/SkipOrFail.h"
#include "tests/unit/support/UmockdevReexec.h"

namespace {

const bool kUnderUmockdev = UmockdevReexec();
std::string gWhyNot;
// Before any thread: the namespace is the process's only while it has one thread.
const bool kPrivate = kUnderUmockdev && EnterPrivateNetwork(&gWhyNot);

constexpr uint32_t kSerial = 0x0C0FFEE1;
constexpr uint8_t kModel = 0x13;

uint8_t sIsEcho(const qPacket* p, void*) { return p->length == 4 && p->data[0] == 23 && p->data[1] == 0x77; }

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
        if (!kUnderUmockdev || !kPrivate)
            SKIP_OR_FAIL(kUnderUmockdev ? "no private network: " + gWhyNot : "needs umockdev-wrapper");
        bus = std::make_unique<SimModule>(
            std::vector<std::string>{"--usb", "--serial", "0C0FFEE1", "--model", std::to_string(kModel)});
        ASSERT_TRUE(bus->ready());
        setenv("UMOCKDEV_DIR", bus->word("umockdev_dir").c_str(), 1);
    }
    std::unique_ptr<SimModule> bus;
};

TEST_F(ShareUsbTest, ServedModuleLivesAsLongAsItsClientLink)
{
    uint16_t port = 0;
    uint32_t interface = 0;
    uint32_t client = RetryWhilePlugging([&] { return qLink_CreateServer(kSerial, &port, &interface, 1); });
    ASSERT_NE(client, 0u);
    EXPECT_EQ(interface, LANVEX_LOOPBACK_ADDRESS);
    EXPECT_NE(port, 0);
    EXPECT_EQ(qLink_CreateUSB(kSerial), 0u) << "a served module is reached through its server only";

    const uint8_t echo[4] = {23, 0x77, 1, 2};
    qPacket* request = qPacket_CreateWithData(0x04, sizeof echo, echo);
    ASSERT_EQ(qLink_PutPacket(client, request), qErrNone);
    qPacket_Destroy(&request);
    qPacket* reply = qLink_AwaitFirst(client, sIsEcho, nullptr, 5000);
    EXPECT_NE(reply, nullptr) << "requests go through the server";
    qPacket_Destroy(&reply);

    std::vector<linkSpec> found;
    EXPECT_EQ(qDiscovery_Enumerate_LanvexModules(sCollect, &found, LANVEX_LOOPBACK_ADDRESS), 1);
    if (found.size() == 1) {
        EXPECT_EQ(found[0].serialNumber, kSerial);
        EXPECT_EQ(found[0].model, kModel) << "the model asked through the server";
        EXPECT_EQ(found[0].port, port);
    }

    EXPECT_EQ(qLink_Destroy(&client), qErrNone);
    uint32_t again = qLink_CreateUSB(kSerial);
    EXPECT_NE(again, 0u) << "the client's last destroy closed the served link and its server";
    qLink_Destroy(&again);
}

TEST_F(ShareUsbTest, NullPointersServeNothing)
{
    uint16_t port = 0;
    uint32_t interface = 0;
    EXPECT_EQ(qLink_CreateServer(kSerial, nullptr, &interface, 1), 0u);
    EXPECT_EQ(qLink_CreateServer(kSerial, &port, nullptr, 1), 0u);
    EXPECT_EQ(qLink_CreateServer(0x0BADF00D, &port, &interface, 1), 0u) << "no such module";
}

} // namespace
