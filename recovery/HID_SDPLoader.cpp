// The HID transport: one report per write, one per read.
#include "recovery/HID_SDPLoader.h"

#include <hidapi.h>

#include <algorithm>
#include <cstdint>

#include "Cindervex2/platform/qPlatform.h"
#include "app/Log.h"
#include "recovery/ReplyWord.h"

namespace {

constexpr size_t kReportSize = 65; /* the largest IN report, ID included */
constexpr uint8_t kHabReport = 3;
// Report 3 is cut to this size, so a full reply always comes to REPLY_SIZE bytes, whatever length
// the device sends.
constexpr size_t kHabReportKept = 5; /* ID and 4 bytes */
constexpr uint32_t kMaxOffset = 15;
// The five kept bytes of report 3 plus report 4's ID byte put the word at offset 6.
constexpr uint32_t kWordStart = 6;

} // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product) : vendorId(vendor), productId(product) {}

HID_SDPLoader::~HID_SDPLoader()
{
    if (device != nullptr)
        hid_close(device);
    // hid_exit runs only when hid_init succeeded in init.
    if (hidStarted)
        hid_exit();
}

bool HID_SDPLoader::init()
{
    // A second init on an open device returns true without reopening it.
    if (device != nullptr)
        return true;
    hidStarted = hid_init() == 0;
    if (!hidStarted)
        return false;
    device = hid_open(vendorId, productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device));
    return device != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet)
{
    if (device == nullptr || packet.empty())
        return -1;
    return hid_write(device, packet.data(), packet.size());
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& into, uint32_t timeoutMs)
{
    if (device == nullptr)
        return -1;
    uint64_t now = qTime_GetMonotonicMS();
    // The deadline bounds the whole read, so a device that keeps sending reports holds the loop no
    // longer than timeoutMs + REPLY_SPREAD_MS.
    uint64_t deadline = now + timeoutMs + REPLY_SPREAD_MS;
    ssize_t appended = 0;
    uint8_t report[kReportSize];
    while (now < deadline) {
        // Each read waits at most timeoutMs and never past the deadline; INT32_MAX keeps the value
        // within hidapi's int parameter.
        int wait = int(std::min<uint64_t>({timeoutMs, deadline - now, INT32_MAX}));
        int n = hid_read_timeout(device, report, sizeof report, wait);
        // A timeout (0) or an error (-1) ends the loop; the return is the count of bytes appended
        // so far, 0 when none arrived.
        if (n <= 0)
            break;
        // Example: a 65-byte report 3 keeps 5 bytes, then a 65-byte report 4 brings the reply to
        // 70.
        size_t keep = report[0] == kHabReport ? std::min(kHabReportKept, size_t(n)) : size_t(n);
        into.insert(into.end(), report, report + keep);
        appended += ssize_t(keep);
        now = qTime_GetMonotonicMS();
    }
    return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t offset, uint32_t& value)
{
    if (reply.size() != REPLY_SIZE || offset > kMaxOffset)
        return false;
    // The word is ORed into value, not assigned, so the caller must clear value first.
    value |= _reply_word(reply, offset + kWordStart);
    return true;
}
