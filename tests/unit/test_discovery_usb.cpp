// USB discovery against emulated modules on a umockdev bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/classes/SystemClass.h"
#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qDiscovery.h"
#include "tests/unit/support/SimModule.h"
#include "tests/unit/support/SkipOrFail.h"
#include "tests/unit/support/UmockdevReexec.h"

namespace {

// Evaluated once during static initialization, before any test runs; when it is false,
// SetUpTestSuite builds no bus and SetUp calls SKIP_OR_FAIL.
const bool kUnderUmockdev = UmockdevReexec();

struct Found {
    std::vector<linkSpec> specs;
};

// Enumeration callback: ref must point to a Found. Each spec is copied into it and marked
// successful, and true is returned.
bool sCollect(const linkSpec* spec, bool* success, void* ref)
{
    static_cast<Found*>(ref)->specs.push_back(*spec);
    *success = true;
    return true;
}

// This program does not enter a network namespace of its own: no sharing server here.
void sHoldUnshared(Quorvel::Cindervex::Module& module)
{
    // The disabled config is applied before connect in every test that uses it, and an ASSERT
    // failure here ends only this helper, not the calling test.
    LanvexConfig config;
    config.enabled = 0;
    ASSERT_EQ(module.setConfig(config), qErrNone);
}

class DiscoveryUsbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!kUnderUmockdev)
            return;
        // One emulated USB bus serves the whole suite; a bus that fails to start is caught by
        // SetUp, not here.
        bus = std::make_unique<SimModule>(std::vector<std::string>{"--usb"});
        if (!bus->ready())
            return;
        // Set before plugging anything, so discovery in this process uses the emulated bus
        // directory the simulator reports.
        setenv("UMOCKDEV_DIR", bus->word("umockdev_dir").c_str(), 1);
        // Six modules are plugged, each with its serial text and product id, but the tests expect
        // only the first two to be listed.
        for (const char* settings : {"0000000A,pid=0x0013",  // model 19
                                     "40F5849A,pid=0x0004",  // model 4
                                     "0000000B,pid=0x8011",  // bit 15: another product of the maker
                                     "1234567,pid=0x0004",   // 7 characters
                                     "123456789,pid=0x0004", // 9 characters
                                     "40f5849b,pid=0x0004"}) // lower case: the driver could not open it
            plugged &= bus->command(std::string("plug serialtext=") + settings) == "ok";
    }
    static void TearDownTestSuite() { bus.reset(); }
    void SetUp() override
    {
        if (!kUnderUmockdev)
            SKIP_OR_FAIL("needs umockdev-wrapper");
        ASSERT_TRUE(bus->ready()) << "the emulated bus did not start";
        ASSERT_TRUE(plugged) << "the emulated bus refused a module";
    }
    static std::unique_ptr<SimModule> bus;
    static bool plugged;
};

std::unique_ptr<SimModule> DiscoveryUsbTest::bus;
bool DiscoveryUsbTest::plugged = true;

TEST_F(DiscoveryUsbTest, ListsOnlyModulesWithEightDigitSerials)
{
    Found found;
    // Enumeration reports a count of 2 and calls back exactly twice, once for each module with an
    // eight-digit serial text.
    EXPECT_EQ(qDiscovery_EnumerateModules(USB, sCollect, &found, 0), 2);
    ASSERT_EQ(found.specs.size(), 2u);
    // Sorted by serial number, since the test does not depend on the order of enumeration.
    std::sort(found.specs.begin(), found.specs.end(),
              [](const linkSpec& a, const linkSpec& b) { return a.serialNumber < b.serialNumber; });
    EXPECT_EQ(found.specs[0].type, USB);
    EXPECT_EQ(found.specs[0].serialNumber, 0x0000000Au);
    EXPECT_EQ(found.specs[0].usbId, 0x0000000Au);
    EXPECT_EQ(found.specs[0].model, 19u);
    EXPECT_EQ(found.specs[0].module, 0u);
    EXPECT_EQ(found.specs[1].serialNumber, 0x40F5849Au);
    EXPECT_EQ(found.specs[1].model, 4u);
}

TEST_F(DiscoveryUsbTest, FindsBySerialNumber)
{
    linkSpec* spec = qDiscovery_FindModule(USB, 0x40F5849A, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->model, 4u);
    qLinkSpec_Destroy(&spec);
    // 0x01234567 is the value the seven-character text would give, and a lookup by it must still
    // fail.
    EXPECT_EQ(qDiscovery_FindModule(USB, 0x01234567, 0), nullptr) << "its text had 7 digits";
    EXPECT_EQ(qDiscovery_FindModule(USB, 0x0000000B, 0), nullptr) << "not a module";
    spec = qDiscovery_FindFirstModule(USB, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_NE(spec->serialNumber, 0u);
    qLinkSpec_Destroy(&spec);
}

TEST_F(DiscoveryUsbTest, ModuleConnectsByItsSerialNumber)
{
    // Connected by serial number alone, so the address check below shows it comes from the module
    // that was found.
    Quorvel::Cindervex::Module module(2, uint8_t(0));
    sHoldUnshared(module);
    ASSERT_EQ(module.connect(USB, 0x40F5849A), qErrNone);
    EXPECT_EQ(module.getModuleAddress(), 4) << "learned from the module";
    Quorvel::Cindervex::SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), qErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    module.disconnect();

    // Constructed with 19, the model of module 0x0000000A, and discoverAndConnect with serial 0
    // must end on that module.
    Quorvel::Cindervex::Module byModel(2, uint8_t(19));
    sHoldUnshared(byModel);
    ASSERT_EQ(byModel.discoverAndConnect(USB, 0), qErrNone);
    linkSpec spec{};
    byModel.getLinkSpecifier(&spec);
    EXPECT_EQ(spec.serialNumber, 0x0000000Au) << "the module of model 19";
}

TEST_F(DiscoveryUsbTest, OtherTransportsFindNothingWithoutAsking)
{
    Found found;
    // Neither the serial transport nor a link type of 9 finds anything, and neither ever calls
    // sCollect.
    EXPECT_EQ(qDiscovery_EnumerateModules(SERIAL, sCollect, &found, 0), 0);
    EXPECT_EQ(qDiscovery_EnumerateModules(linkType(9), sCollect, &found, 0), 0);
    EXPECT_TRUE(found.specs.empty());
}

} // namespace
