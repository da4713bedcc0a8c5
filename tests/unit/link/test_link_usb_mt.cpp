// The USB driver and the link engine over emulated USB (libusb through umockdev) and over
// the kernel driver's device node (a pty that the emulated bus puts at its path).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Cindervex2/platform/cvusb.h"
#include "Cindervex2/platform/qUSBContext.h"
#include "Cindervex2/platform/qUSBStream.h"
#include "tests/unit/link/LinkSuite.h"
#include "tests/unit/support/HotplugRetry.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/UmockdevReexec.h"

namespace {

using cvtest::operator<<;

// Set while namespace-scope objects are initialized, so it is already fixed when any test first
// calls sBus.
const bool kUnderUmockdev = UmockdevReexec();

// One emulated bus for the whole program; modules are plugged per test.
SimModule* sBus()
{
    // The static lambda runs once, on the first call. Outside umockdev it keeps an empty pointer,
    // and every later call returns null. When the bus starts, UMOCKDEV_DIR is exported so that
    // later opens see the emulated devices.
    static std::unique_ptr<SimModule> bus = [] {
        if (!kUnderUmockdev)
            return std::unique_ptr<SimModule>();
        auto b = std::make_unique<SimModule>(std::vector<std::string>{"--usb"});
        if (b->ready())
            setenv("UMOCKDEV_DIR", b->word("umockdev_dir").c_str(), 1);
        return b;
    }();
    // A bus that was created but never became ready also gives null, so callers can treat null as
    // the only "no bus" answer.
    return bus != nullptr && bus->ready() ? bus.get() : nullptr;
}

uint32_t sNextSerial()
{
    // Shared by every test and not locked, so serials are unique only while tests call it from one
    // thread. The first value returned is the start value plus one.
    static uint32_t serial = 0x0C0FFEE0;
    return ++serial;
}

std::string sHex(uint32_t serial)
{
    // Eight zero-padded uppercase hex digits and the terminating NUL fit in 16 bytes. For example,
    // 0x1A becomes "0000001A". This text is also the serial text that the driver is asked to
    // match.
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Plugs a module with `settings` and returns its serial, 0 when the bus is missing.
uint32_t sPlug(const std::string& settings, std::string* why)
{
    SimModule* bus = sBus();
    if (bus == nullptr)
        return *why = "needs umockdev-wrapper and the emulated bus", 0;
    uint32_t serial = sNextSerial();
    // Settings are appended to the plug command as they are, so they must begin with a comma, as
    // in ",kernel=1,usbfs=0" or ",maxpacket=512".
    if (bus->command("plug serial=" + sHex(serial) + settings) != "ok")
        return *why = "plug failed", 0;
    return serial;
}

bool sOpenUsb(LinkTarget& t, const std::string& settings, std::string* why)
{
    uint32_t serial = sPlug(settings, why);
    if (serial == 0)
        return false;
    t.sim = sBus();
    // The "@<serial> " prefix sends later bus commands to this one module rather than to the whole
    // bus.
    t.at = "@" + sHex(serial) + " ";
    // Modules left on the bus would be opened by every later enumeration (a reset retries
    // one for as long as its module is away).
    t.leave = "unplug";
    // qLink_CreateUSB is tried again while it returns 0, which covers the delay before a freshly
    // plugged module becomes visible.
    t.link = RetryWhilePlugging([&] { return qLink_CreateUSB(serial); });
    return true;
}

bool sOpenLibusb(LinkTarget& t, std::string* why) { return sOpenUsb(t, "", why); }
bool sOpenKernelNode(LinkTarget& t, std::string* why) { return sOpenUsb(t, ",kernel=1,usbfs=0", why); }

const LinkTransport kTransports[] = {
    {"Libusb", sOpenLibusb, "vanish 300"},
    {"KernelNode", sOpenKernelNode, "vanish 300"},
};

INSTANTIATE_TEST_SUITE_P(Usb, LinkSuite, ::testing::ValuesIn(kTransports), cvtest::CaseName());

/* ---- the driver on its own ---- */

class UsbDriverTest : public ::testing::Test {
protected:
    // Plugs a module and opens it on the library path.
    void Open(const std::string& settings = "")
    {
        std::string why;
        serial = sPlug(settings, &why);
        if (serial == 0)
            SKIP_OR_FAIL(why);
        at = "@" + sHex(serial) + " ";
        // The serial is stored before the device is created and opened. If a later assertion stops
        // the test, TearDown still unplugs the module.
        device = cvusb_create_usb(1);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(
            RetryWhilePlugging([&] { return cvusb_open_cindervex_device(device, sHex(serial).c_str()) == qErrNone; }),
            true);
    }
    void TearDown() override
    {
        // The device is destroyed first and the module is unplugged after it. Tests that destroy
        // the device themselves leave it null, which skips the destroy here.
        if (device != nullptr) {
            EXPECT_EQ(cvusb_destroy(&device), qErrNone);
        }
        // Because serial is nonzero only after sPlug succeeded, sBus() cannot be null here. at may
        // have been repointed to another serial by the test.
        if (serial != 0)
            sBus()->command(at + "unplug");
    }
    std::string Bus(const std::string& c) { return sBus()->command(at + c); }
    qErr Get(uint8_t* byte) { return cvusb_get_from_device(device, byte); }

    uint32_t serial = 0;
    std::string at;
    cvusb_device* device = nullptr;
};

TEST_F(UsbDriverTest, OpensTheModuleWithTheExactSerialText)
{
    Open();
    EXPECT_EQ(cvusb_get_state(device), kDeviceStateReady);
    cvusb_device* other = cvusb_create_usb(1);
    std::string lower = sHex(serial);
    for (char& c : lower)
        c = static_cast<char>(tolower(c));
    // Lowercasing changes the text only when the serial's hex has letters. In that case the open
    // must fail with qErrNotFound, because matching is exact. An all-digit serial names the module
    // already held by device, and that open must give qErrBusy.
    EXPECT_EQ(cvusb_open_cindervex_device(other, lower.c_str()), lower == sHex(serial) ? qErrBusy : qErrNotFound);
    // A serial 0x1000 above the plugged one is expected to match no module on the bus.
    EXPECT_EQ(cvusb_open_cindervex_device(other, sHex(serial + 0x1000).c_str()), qErrNotFound);
    cvusb_destroy(&other);
    EXPECT_EQ(other, nullptr);
}

TEST_F(UsbDriverTest, SkipsProductIdsWithBitFifteen)
{
    std::string why;
    // 0x8004 has bit 15 set. Because this module is not addressed through at, it is unplugged by
    // hand at the end of the test.
    uint32_t foreign = sPlug(",pid=0x8004", &why);
    if (foreign == 0)
        SKIP_OR_FAIL(why);
    Open(); // a module plugged after it is found, so the bus has settled
    qStream* stream = nullptr;
    EXPECT_EQ(qStream_CreateUSB(foreign, &stream), qErrNotFound);
    EXPECT_EQ(stream, nullptr);
    sBus()->command("@" + sHex(foreign) + " unplug");
}

TEST_F(UsbDriverTest, BytesTravelBothWays)
{
    Open();
    // The five bytes are expected to come back unchanged, read one at a time.
    const uint8_t out[] = {0x04, 0x03, 23, 0x11, 0x22};
    ASSERT_EQ(cvusb_write_to_device(device, out, sizeof out), qErrNone);
    uint8_t echoed[sizeof out] = {};
    for (uint8_t& b : echoed)
        ASSERT_EQ(Get(&b), qErrNone);
    EXPECT_EQ(memcmp(echoed, out, sizeof out), 0);
    uint8_t none = 0;
    auto start = std::chrono::steady_clock::now();
    // With nothing left to read, Get must wait before answering qErrNotReady. The check allows 100
    // ms of slack.
    EXPECT_EQ(Get(&none), qErrNotReady);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "a read waits 1 s";
}

// One chunking case: the module's max packet size, the number of bytes written in one call, and
// the comma-separated transfer sizes that "outsizes" must report.
struct ChunkCase {
    const char* name;
    int maxPacket;
    uint32_t count;
    const char* sizes;
};

class UsbChunkTest : public UsbDriverTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(UsbChunkTest, WritesInChunksOfTheMaxPacketSize)
{
    Open(",maxpacket=" + std::to_string(GetParam().maxPacket));
    std::vector<uint8_t> data(GetParam().count, 0x55);
    ASSERT_EQ(cvusb_write_to_device(device, data.data(), GetParam().count), qErrNone);
    EXPECT_EQ(Bus("outsizes"), std::string("ok ") + GetParam().sizes);
}

// At 64 bytes, 600 splits into nine full packets of 64 and one of 24, since 9 × 64 + 24 = 600. At
// 512 the chunks are 511 bytes, so 600 becomes 511 + 89 and 512 becomes 511 + 1. A write smaller
// than one chunk goes as a single transfer.
const ChunkCase kChunks[] = {
    {"FullSpeed600", 64, 600, "64,64,64,64,64,64,64,64,64,24"},
    {"HighSpeed600", 512, 600, "511,89"},
    {"HighSpeedExactly512", 512, 512, "511,1"},
    {"HighSpeedSmall", 512, 30, "30"},
};

INSTANTIATE_TEST_SUITE_P(Chunks, UsbChunkTest, ::testing::ValuesIn(kChunks), cvtest::CaseName());

TEST_F(UsbDriverTest, ClearsStalledEndpoints)
{
    Open();
    // A read on the stalled endpoint gives qErrNotReady. Once the stall is cleared, the two bytes
    // sent next arrive, and the first one is 0x04.
    ASSERT_EQ(Bus("stall 81"), "ok");
    uint8_t byte = 0;
    EXPECT_EQ(Get(&byte), qErrNotReady);
    Bus("send 0400");
    EXPECT_EQ(Get(&byte), qErrNone);
    EXPECT_EQ(byte, 0x04);
    ASSERT_EQ(Bus("stall 01"), "ok");
    const uint8_t out[] = {0xAD, 0x00};
    EXPECT_EQ(cvusb_write_to_device(device, out, sizeof out), qErrNone) << "cleared and sent again";
    // Both stalls must have been cleared, so the count is 2. The two-byte write must then appear
    // as one transfer of 2.
    EXPECT_NE(Bus("usbcounts").find("clear_halt=2"), std::string::npos);
    EXPECT_EQ(Bus("outsizes"), "ok 2");
}

TEST_F(UsbDriverTest, FifthIoErrorInARowFailsTheDevice)
{
    Open();
    ASSERT_EQ(Bus("ioerrors 5"), "ok");
    uint8_t byte = 0;
    // Errors one to four read as qErrNotReady. The fifth in a row turns into qErrIO and moves the
    // device to the failed state, which every later read and write keeps reporting.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Get(&byte), qErrNotReady) << "error " << i + 1 << " is tolerated";
    EXPECT_EQ(Get(&byte), qErrIO);
    EXPECT_EQ(cvusb_get_state(device), kDeviceStateFailed);
    const uint8_t out[] = {0xAD, 0x00};
    EXPECT_EQ(cvusb_write_to_device(device, out, sizeof out), qErrIO) << "failed for good";
    EXPECT_EQ(Get(&byte), qErrIO);
}

TEST_F(UsbDriverTest, ErrorsThatStopShortOfFiveAreForgotten)
{
    Open();
    ASSERT_EQ(Bus("ioerrors 4"), "ok");
    uint8_t byte = 0;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Get(&byte), qErrNotReady);
    // "send 0400" delivers two bytes, which the two reads below consume. A successful read resets
    // the run of errors, so another four errors still leave the device ready.
    Bus("send 0400");
    EXPECT_EQ(Get(&byte), qErrNone);
    EXPECT_EQ(Get(&byte), qErrNone);
    ASSERT_EQ(Bus("ioerrors 4"), "ok");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Get(&byte), qErrNotReady);
    EXPECT_EQ(cvusb_get_state(device), kDeviceStateReady);
}

TEST_F(UsbDriverTest, ContextStaysWhileAHandleIsOpen)
{
    Open();
    // Leaving the library context must be refused with qErrBusy while a device handle is open.
    // Once the handle is destroyed, it must succeed.
    EXPECT_EQ(Cindervex_libusb_exit(), qErrBusy);
    EXPECT_EQ(cvusb_get_state(device), kDeviceStateReady);
    EXPECT_EQ(cvusb_destroy(&device), qErrNone);
    EXPECT_EQ(Cindervex_libusb_exit(), qErrNone);
    // The new device is destroyed by TearDown.
    device = cvusb_create_usb(1); // a fresh context finds the module again
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(cvusb_open_cindervex_device(device, sHex(serial).c_str()), qErrNone);
}

TEST_F(UsbDriverTest, ModuleComesBackUnderAnotherSerial)
{
    Open();
    uint32_t reborn = sNextSerial();
    // The module drops off the bus and comes back under the new serial. A read on the old handle
    // must fail.
    ASSERT_EQ(Bus("vanish 200 " + sHex(reborn)), "ok");
    uint8_t byte = 0;
    EXPECT_NE(Get(&byte), qErrNone) << "gone from the bus";
    EXPECT_EQ(cvusb_destroy(&device), qErrNone);
    qStream* stream = nullptr;
    EXPECT_TRUE(RetryWhilePlugging([&] { return qStream_CreateUSB(reborn, &stream) == qErrNone; }));
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
    // at is repointed so that TearDown unplugs the module under its new serial. device is already
    // null at this point, so TearDown does not destroy it again.
    at = "@" + sHex(reborn) + " ";
}

TEST(UsbKernelNodeTest, StreamUsesTheNodeWhenItExists)
{
    std::string why;
    uint32_t serial = sPlug(",kernel=1,usbfs=0", &why);
    if (serial == 0)
        SKIP_OR_FAIL(why);
    // The kernel-driver check must find the node for this serial and must not find one for a
    // serial 0x1000 above it.
    ASSERT_TRUE(cvusb_is_kernel_driver_installed(serial));
    EXPECT_FALSE(cvusb_is_kernel_driver_installed(serial + 0x1000));
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateUSB(serial, &stream), qErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady) << "no byte waits: the node never blocks";
    const uint8_t out[] = {0xAD, 0x00};
    ASSERT_EQ(qStream_Write(stream, out, sizeof out), qErrNone);
    // After the two-byte write, two reply bytes are expected, each awaited for up to 2 s. The
    // reply must be 0x04 followed by 0x00.
    ASSERT_EQ(qStream_WaitReadable(stream, 2000), qErrNone);
    uint8_t reply[2] = {};
    for (uint8_t& b : reply) {
        ASSERT_EQ(qStream_WaitReadable(stream, 2000), qErrNone);
        ASSERT_EQ(qStream_Read(stream, &b, 1), qErrNone);
    }
    EXPECT_EQ(reply[0], 0x04);
    EXPECT_EQ(reply[1], 0x00);
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
    sBus()->command("@" + sHex(serial) + " unplug");
}

// A driver without a poll method: the node always polls readable and a read with no byte
// waiting gives 0 bytes, as an empty file does. Idle is not an error, the waits must rest,
// and a byte that comes at last is read at once.
TEST(UsbKernelNodeTest, NodeThatAlwaysPollsReadableIdlesWithoutSpinning)
{
    if (sBus() == nullptr)
        SKIP_OR_FAIL("needs umockdev-wrapper and the emulated bus");
    uint32_t serial = sNextSerial(); // on no bus: the node alone decides the path
    std::string dev = std::string(getenv("UMOCKDEV_DIR")) + "/dev";
    mkdir(dev.c_str(), 0755); // made by the first node plugged, if any
    std::string node = dev + "/cindervex." + sHex(serial);
    // O_EXCL makes sure a fresh empty file stands in for the node. It stays empty until the single
    // write below, so each read sees 0 bytes.
    int driver = open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(driver, 0) << node;
    qStream* stream = nullptr;
    qErr opened = qStream_CreateUSB(serial, &stream);
    unlink(node.c_str()); // the open descriptors keep it
    ASSERT_EQ(opened, qErrNone);
    uint8_t byte = 0;
    auto start = std::chrono::steady_clock::now();
    // 50 rounds of WaitReadable with 100 ms each. Every read must answer qErrNotReady, and the
    // total must reach 300 ms. A wait that returned at once because the file always polls readable
    // would finish far sooner.
    for (int round = 0; round < 50; round++) {
        EXPECT_NE(qStream_WaitReadable(stream, 100), qErrParam);
        qErr read = qStream_Read(stream, &byte, 1);
        if (read != qErrNotReady) {
            ADD_FAILURE() << "round " << round << ": " << qError_GetErrorText(read);
            break;
        }
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "the waits spun";
    // Writing one byte to the file makes it readable, and the next read must return that byte.
    ASSERT_EQ(write(driver, "\x5A", 1), 1);
    EXPECT_EQ(qStream_WaitReadable(stream, 100), qErrNone);
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNone);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
    close(driver);
}

// Clear-halt requests the module has seen; 0 when the bus does not say.
int sClearHalts(const std::string& at)
{
    std::string counts = sBus()->command(at + "usbcounts");
    size_t where = counts.find("clear_halt=");
    // 11 is the length of "clear_halt=", so atoi reads the digits that follow it.
    return where == std::string::npos ? 0 : std::atoi(counts.c_str() + where + 11);
}

// An IN endpoint that stalls again after every clear is stuck: the link fails after a
// bounded number of stalls and the reader stops asking, instead of clearing in a loop.
TEST(UsbStallTest, EndpointStalledForGoodFailsTheLink)
{
    LinkTarget t;
    std::string why;
    if (!sOpenLibusb(t, &why))
        SKIP_OR_FAIL(why);
    ASSERT_NE(t.link, 0u);
    ASSERT_EQ(qLink_GetStatus(t.link), static_cast<uint32_t>(kLinkStatusRunning));
    // Halts cleared before this point are subtracted, so only the clears caused by the lasting
    // stall are counted.
    int first = sClearHalts(t.at);
    ASSERT_EQ(sBus()->command(t.at + "stall 81 keep"), "ok");
    auto start = std::chrono::steady_clock::now();
    // Status is polled every 20 ms. The test gives up after 10 s and reports how many stalls the
    // module has seen by then.
    while (qLink_GetStatus(t.link) != kLinkStatusIOError) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "still running after " << sClearHalts(t.at) - first << " stalls";
        usleep(20 * 1000);
    }
    int stalls = sClearHalts(t.at) - first;
    EXPECT_LE(stalls, 10);
    EXPECT_EQ(qLink_Destroy(&t.link), qErrNone);
    // The count must not grow during or after the destroy, which shows that no more reads reached
    // the failed device.
    EXPECT_EQ(sClearHalts(t.at) - first, stalls) << "the reader went on asking the failed device";
    sBus()->command(t.at + "unplug");
}

TEST(UsbStreamTest, RefusesSerialZero)
{
    // A non-null value is set first, so the test can show that a refused create clears the output
    // to null.
    qStream* stream = reinterpret_cast<qStream*>(1);
    EXPECT_EQ(qStream_CreateUSB(0, &stream), qErrParam);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(qStream_CreateUSB(1, nullptr), qErrParam);
}

} // namespace
