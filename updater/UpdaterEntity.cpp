/*
 * Drives the host side of a module's command-95 firmware upgrade as a series of one-at-a-time
 * request and reply exchanges. Each exchange goes through _request, which waits out any grace
 * period and drops stale replies, and then _await, which collects the matching reply and skips
 * ones that are too short. When a DATA, SUM or WRITE reply is missed, lateRepliesUntil is set, so
 * the next _request first waits for that reply and then discards it. TransferPrepare supplies the
 * unit size that FirmwareTransfer splits the image by; each unit passes through _block_transfer
 * and then FirmwareWrite. LoaderStart and _reconnect recover when starting the loader takes the
 * module's link down.
 */
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Cindervex2/classes/Link.h"
#include "Cindervex2/classes/SystemClass.h"
#include "app/Log.h"
#include "updater/Updater.h"

using namespace Quorvel::Cindervex;

namespace {

constexpr uint32_t kFirm = DEBUG_Network_FIRM;
constexpr uint32_t kNet = DEBUG_Network;
constexpr uint8_t kDataPerPacket = 26;     // 95, 1 and 26 bytes fill a 28-byte packet
constexpr uint8_t kPrepareReplyLength = 5; // 95, 7, status, block size (2)
constexpr uint8_t kSumReplyLength = 7;     // 95, 7, status, checksum (4)
constexpr uint8_t kWriteReplyLength = 3;   // 95, 7, status
constexpr uint8_t kInitReplyLength = 6;    // 95, 0, load base (4)
// Bounds how many too-short replies _await discards before giving up; with 3, up to four receives
// happen.
constexpr int kLateRepliesSkipped = 3;

// Reads four bytes most significant first; e.g. bytes 00 01 02 03 give 0x00010203.
uint32_t sBigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A plain byte sum that wraps modulo 2^32 and is compared with the SUM reply's checksum; e.g.
// bytes 1, 2, 255 give 258, and a size of 0 gives 0.
uint32_t sSum(const uint8_t* data, uint32_t size)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; ++i)
        sum += data[i];
    return sum;
}

} // namespace

void UpdaterEntity::init(Module* target, uint8_t index, bool verify, bool viaRouter)
{
    // ueiData is reset here, so a re-initialised entity uses DATA packets until a successful
    // CheckUEIDataSupport turns UEI data on again.
    module = target;
    verifySum = verify;
    indirect = viaRouter;
    ueiData = false;
    EntityClass::init(target, cmdUPGRADE, index);
}

qErr UpdaterEntity::_request(uint8_t reply, uint8_t length, const uint8_t* request)
{
    // lateRepliesUntil starts at the clock's epoch and so lies in the past until an answered
    // exchange times out; then this sleeps up to kLateReplyGrace, so the straggling reply arrives
    // and is dropped instead of being read as this exchange's answer.
    std::this_thread::sleep_until(lateRepliesUntil);
    const uint8_t late[2] = {cmdUPGRADE, reply};
    dropPackets(late, sizeof late);
    return sendPacket(cmdUPGRADE, length, request);
}

qErr UpdaterEntity::_await(uint8_t option, uint8_t* reply, uint8_t& length, uint8_t minimum, bool answered)
{
    const uint8_t match[2] = {cmdUPGRADE, option};
    // WRITE's status reply is shorter than PREPARE's and SUM's: one that came late is skipped.
    for (int skipped = 0; skipped <= kLateRepliesSkipped; ++skipped) {
        // The buffer is zeroed so fields a short reply lacks read as 0, which the DATA count check
        // relies on; length goes in as 2, the size of the match prefix.
        memset(reply, 0, qPACKET_MAX_DATA);
        length = 2;
        qErr result = receivePacket(match, &length, reply);
        // Only answered exchanges arm the grace period; a timeout on INIT, PREPARE or LOAD leaves
        // lateRepliesUntil unchanged.
        if (result == qErrTimeout && answered)
            lateRepliesUntil = std::chrono::steady_clock::now() + kLateReplyGrace;
        // Errors end the wait at once, and with a minimum of 0 the first reply is accepted
        // whatever its length; e.g. while awaiting SUM (minimum 7), a 3-byte status reply is
        // skipped and the loop receives again.
        if (result != qErrNone || length >= minimum)
            return result;
    }
    // Reached only when four replies in a row were too short.
    return qErrTimeout;
}

qErr UpdaterEntity::LoaderInit()
{
    Log::log(kFirm, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[1] = {val_UPGRADE_INIT};
    qErr result = _request(val_UPGRADE_INIT, 1, request);
    if (result != qErrNone) {
        Log::log(kFirm, "NETWORK: Error sending UPGRADE_INIT (%d)\n", int(result));
        return result;
    }
    uint8_t reply[qPACKET_MAX_DATA];
    uint8_t length = 0;
    // With a minimum of 0 any reply is taken, and the length check below then makes a short INIT
    // reply qErrPacket rather than a timeout.
    result = _await(val_UPGRADE_INIT, reply, length, 0, false);
    if (result != qErrNone)
        return result;
    if (length < kInitReplyLength)
        return qErrPacket;
    // The load base follows the 95 and option bytes; it is only logged and never returned.
    uint32_t base = sBigEndian32(reply + 2);
    Log::log(kFirm, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return qErrNone;
}

qErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize)
{
    // blockSize is logged here with the caller's incoming value, before the reply replaces it.
    Log::log(kFirm, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length), flags, int(blockSize));
    if (!block || length < 4)
        return qErrParam;
    uint32_t address = sBigEndian32(block);
    Log::log(kFirm, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
             block[0], block[1], block[2], block[3]);
    Log::log(kFirm, "NETWORK: Address: %d\n", int(address));
    // The address bytes are copied unchanged, still big-endian, after the option and the flags.
    const uint8_t request[6] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
    // PREPARE is answered under the STATUS option, so stale STATUS replies are the ones dropped
    // before sending.
    qErr result = _request(val_UPGRADE_STATUS, sizeof request, request);
    if (result != qErrNone) {
        Log::log(kFirm, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", int(result));
        return result;
    }
    uint8_t reply[qPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    result = _await(val_UPGRADE_STATUS, reply, replyLength, kPrepareReplyLength, false);
    if (result != qErrNone)
        return result;
    if (reply[2] != 0) {
        Log::log(kFirm, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return qErrInvalidOption;
    }
    // The block size is big-endian in bytes 3 and 4; e.g. 0x02 0x00 gives 512.
    uint16_t size = uint16_t((reply[3] << 8) | reply[4]);
    if (size == 0) {
        // A unit size of 0 would never advance the transfer.
        Log::log(kFirm, "NETWORK: Loader gave a block size of 0 for firmware.\n");
        return qErrPacket;
    }
    blockSize = size;
    Log::log(kFirm, "NETWORK: Loader validated firmware init [%d block size]\n", int(blockSize));
    return qErrNone;
}

qErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t size, uint32_t& count, uint32_t& sum)
{
    Log::log(kFirm, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(size));
    uei record{};
    record.type = ueiTypeBytes;
    record.bytes.data = const_cast<uint8_t*>(data); // only read when sending
    record.bytes.length = size;
    qErr result = setUEI(val_UPGRADE_DATA_UEI, &record);
    if (result != qErrNone) {
        Log::log(kFirm, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(result));
        return result;
    }
    // The sum is kept in UEI mode too, so the SUM check covers it; count becomes 1 because the
    // whole unit goes as one array.
    sum += sSum(data, size);
    count = 1;
    return qErrNone;
}

qErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t size, uint32_t& count)
{
    Log::log(kFirm, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t remaining = size;
    qErr result = qErrNone;

    // In UEI mode the whole unit goes in one setUEI call, and remaining drops straight to 0.
    if (ueiData) {
        result = _block_transfer_uei_helper(data, size, count, sum);
        if (result != qErrNone)
            return result;
        Log::log(kFirm, "\nNETWORK: accepted %d bytes \n", int(size));
        remaining = 0;
    } else {
        const uint8_t* position = data;
        int resends = 0;
        while (remaining > 0 && result == qErrNone) {
            // Each packet carries at most 26 bytes; e.g. a 60-byte unit goes as 26, 26 and 8.
            uint8_t n = uint8_t(std::min<uint32_t>(remaining, kDataPerPacket));
            Log::log(kFirm, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(n));
            // Only the option byte and the first n data bytes are sent; the rest of the array
            // stays zero.
            uint8_t request[1 + kDataPerPacket] = {val_UPGRADE_DATA};
            memcpy(request + 1, position, n);
            qErr sent = _request(val_UPGRADE_DATA, uint8_t(n + 1), request);
            if (sent != qErrNone) {
                Log::log(kFirm, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", int(sent));
                return sent;
            }
            uint8_t reply[qPACKET_MAX_DATA];
            uint8_t length = 0;
            // Because answered is true, a missed DATA reply arms the grace period before the
            // resend or the next request.
            if (_await(val_UPGRADE_DATA, reply, length, 0, true) != qErrNone) {
                Log::log(kFirm, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                result = qErrPacket;
                break;
            }
            if (reply[2] != n) { // a reply without a count byte reads 0
                Log::log(kFirm, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", int(reply[2]), int(n));
                // resends counts consecutive wrong counts for this packet; with a limit of 5, the
                // packet goes at most six times and the sixth wrong count ends in qErrPacket.
                if (++resends > kDataResendLimit) {
                    Log::log(kFirm, "\nNETWORK: Upgrade transfer response wrong %d times; giving up.\n", resends);
                    result = qErrPacket;
                    break;
                }
                continue; // the same n bytes again
            }
            // Reset on success so the limit applies to each packet, not to the whole unit.
            resends = 0;
            // Only confirmed bytes are summed and advanced past, so a resent packet counts once.
            sum += sSum(position, n);
            position += n;
            remaining -= n;
            count += 1;
            Log::log(kFirm, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(n), int(remaining),
                     int(size));
        }
    }

    // size - remaining is the number of confirmed bytes; after a failure it is less than size.
    Log::log(kFirm, "\nNETWORK: transferred %d of %d bytes\n", int(size - remaining), int(size));
    // Without verifySum a finished unit returns without the SUM exchange.
    if (result != qErrNone || !verifySum)
        return result;

    Log::log(kFirm, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[1] = {val_UPGRADE_SUM};
    (void)_request(val_UPGRADE_STATUS, 1, request); // not examined: a lost request shows as no reply
    uint8_t reply[qPACKET_MAX_DATA];
    uint8_t length = 0;
    // A missing SUM reply and four short ones in a row both end as qErrPacket.
    if (_await(val_UPGRADE_STATUS, reply, length, kSumReplyLength, true) != qErrNone) {
        Log::log(kFirm, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return qErrPacket;
    }
    uint8_t status = reply[2];
    // The checksum is big-endian in bytes 3 to 6, after the status byte.
    uint32_t checksum = sBigEndian32(reply + 3);
    // Both a zero status and an equal checksum are needed; e.g. data 1, 2, 3 needs a checksum of
    // 0x00000006.
    if (status == 0 && checksum == sum) {
        Log::log(kFirm, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum, checksum,
                 int(count));
        return qErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, checksum);
    return qErrInvalidOption;
}

qErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length)
{
    if (!block || length < 4)
        return qErrParam;
    Log::log(kFirm, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sBigEndian32(block), int(length - 4));
    uint32_t count = 0;
    // The four-byte address word is only logged here; just the image after it is transferred.
    return _block_transfer(block + 4, length - 4, count);
}

qErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display)
{
    if (!block || length < 4 || blockSize == 0)
        return qErrParam;
    uint32_t address = sBigEndian32(block);
    Log::log(kFirm, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", address, int(length - 4));
    uint32_t remaining = length - 4;
    const uint8_t* position = block + 4;
    uint32_t count = 0;
    qErr result = qErrNone;

    display.display_progress(true);
    // The loop stops at the first failing unit or WRITE, and remaining then shows how far the
    // transfer got.
    while (remaining > 0 && result == qErrNone) {
        // E.g. length 1028 with blockSize 512 leaves 1024 image bytes, sent as two units of 512.
        uint32_t unit = std::min<uint32_t>(remaining, blockSize);
        result = _block_transfer(position, unit, count);
        if (result == qErrNone) {
            position += unit;
            remaining -= unit;
            count += 1;
            // length includes the four address bytes, so after the first 512 of 1028 the bar shows
            // 516/1028, and it reaches 1.0 only when remaining is 0.
            display.update_progress(double(length - remaining) / double(length), nullptr);
            Log::log(kFirm, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(unit), int(remaining),
                     int(length));
        }
        // Each confirmed unit is committed by a WRITE carrying its length before the next unit's
        // DATA begins.
        if (result == qErrNone)
            result = FirmwareWrite(unit);
    }
    // Progress is hidden on failure as well as on success.
    display.display_progress(false);
    Log::log(kFirm, "NETWORK: transferred %d of %d bytes\n", int(length - remaining), int(length));
    if (result != qErrNone)
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return result;
}

qErr UpdaterEntity::FirmwareWrite(uint32_t count)
{
    Log::log(kFirm, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", int(count));
    // The count goes as two big-endian bytes, e.g. 512 as 0x02 0x00, so only its low 16 bits are
    // sent.
    const uint8_t request[3] = {val_UPGRADE_WRITE, uint8_t(count >> 8), uint8_t(count)};
    qErr result = _request(val_UPGRADE_STATUS, sizeof request, request);
    if (result != qErrNone) {
        Log::log(kFirm, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(result), qError_GetErrorText(result));
        return result;
    }
    uint8_t reply[qPACKET_MAX_DATA];
    uint8_t length = 0;
    result = _await(val_UPGRADE_STATUS, reply, length, kWriteReplyLength, true);
    if (result != qErrNone)
        reply[2] = 0xFF; // a missing or short reply counts as refused
    if (reply[2] != 0) {
        Log::log(kFirm, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return qErrInvalidOption;
    }
    Log::log(kFirm, "NETWORK: Loader validated write\n\n");
    return qErrNone;
}

qErr UpdaterEntity::LoaderStart()
{
    Log::log(kFirm, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    // Cleared first, so a LOAD answered at once, or one that could not be sent, leaves it false.
    linkStayed = false;
    const uint8_t request[1] = {val_UPGRADE_LOAD};
    qErr result = _request(val_UPGRADE_LOAD, 1, request);
    if (result != qErrNone) {
        Log::log(kFirm, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", int(result));
        return result;
    }
    uint8_t reply[qPACKET_MAX_DATA];
    uint8_t length = 0;
    // answered is false, so a missed LOAD reply does not delay later requests.
    if (_await(val_UPGRADE_LOAD, reply, length, 0, false) == qErrNone) {
        Log::log(kFirm, "NETWORK: Loader validated start\n");
        return qErrNone;
    }
    // Starting the loader may restart the module's connection; the reply wait ends as soon
    // as the link goes down, so a link still up here did not restart.
    linkStayed = module && module->isConnected();
    // Retries 500 ms apart, then awaits the LOAD reply once more over the restored link.
    result = _reconnect(500);
    if (result != qErrNone) {
        Log::log(kFirm, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", int(result),
                 qError_GetErrorText(result));
        // A failed reconnection is reported as qErrTimeout rather than as its own error.
        return qErrTimeout;
    }
    result = _await(val_UPGRADE_LOAD, reply, length, 0, false);
    if (result == qErrNone) {
        Log::log(kFirm, "NETWORK: Loader validated start (Reconnect)\n");
        return qErrNone;
    }
    Log::log(kFirm, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", int(result),
             qError_GetErrorText(result));
    return qErrTimeout;
}

qErr UpdaterEntity::_reconnect(uint32_t delayMs)
{
    if (!module)
        return qErrResource;
    // Only a loader started over this host's own USB may come back under the default serial
    // number; anything found so elsewhere is another module.
    linkSpec spec{};
    bool directUsb = !indirect && module->getLinkSpecifier(&spec) == qErrNone && spec.type == USB;
    // Disconnecting first makes every attempt start from a closed link.
    module->disconnect();
    qErr result = qErrConnection;
    // Each phase makes kReconnectAttempts tries and sleeps after every failure; with 5 and 500 ms,
    // the first phase spends about 2.5 s sleeping before it gives up.
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(kNet, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt, kReconnectAttempts);
        result = module->reconnect();
        if (result == qErrNone) {
            Log::log(kNet, "NETWORK: Reconnected to device\n");
            return qErrNone;
        }
        module->disconnect(); // Link::connect refuses while a failed engine link is held
        Log::log(kNet, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    // The second phase runs only when directUsb is set; otherwise the last reconnect error is
    // returned.
    for (int attempt = 1; directUsb && attempt <= kReconnectAttempts; ++attempt) {
        Log::log(kNet, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt, kReconnectAttempts);
        result = module->connect(USB, DEFAULT_SERIAL_NUMBER);
        if (result == qErrNone) {
            Log::log(kNet, "NETWORK: Reconnected to device\n");
            return qErrNone;
        }
        module->disconnect();
        Log::log(kNet, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    // Holds the error of the last attempt made.
    return result;
}

qErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display)
{
    Log::log(kFirm, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[1] = {val_UPGRADE_REBOOT};
    // Sent directly, not through _request, so no grace wait happens, no stale replies are dropped
    // and no reply is awaited.
    qErr result = sendPacket(cmdUPGRADE, 1, request);
    if (result != qErrNone)
        Log::log(kFirm, "NETWORK: Error sending Loader REBOOT\n");

    const char* label = "Verifying Update";
    bool timedOut = false;
    auto deadline = std::chrono::steady_clock::now() + rebootWaitLimit;
    // A null or already disconnected module skips the wait entirely.
    while (module && module->isConnected()) {
        std::this_thread::sleep_for(kRebootPass);
        display.update_spinner(true, label);
        Log::log(kFirm, "Waiting for link to drop.\n");
        Log::log(kFirm, "Rebooting Device\n");
        if (indirect)
            break; // the link to a routing module stays up
        if (std::chrono::steady_clock::now() >= deadline) {
            // Re-read so a link that dropped during the last sleep is not reported as a timeout.
            timedOut = module->isConnected();
            break;
        }
    }
    display.update_spinner(false, label);
    if (timedOut) {
        linkSpec spec{};
        module->getLinkSpecifier(&spec);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rebootWaitLimit).count();
        display.message(UpdaterDisplayInterface::Error, "Module %08X did not restart within %lld s", spec.serialNumber,
                        static_cast<long long>(seconds));
    }
    // A timeout is only shown to the user; the result is that of sending REBOOT.
    return result;
}

qErr UpdaterEntity::CheckUEIDataSupport()
{
    if (!module)
        return qErrResource;
    qErr result = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
    Log::log(kFirm, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(result));
    // A failure leaves ueiData as it was; nothing here clears it.
    if (result == qErrNone)
        ueiData = true;
    return result;
}

qErr UpdaterEntity::CheckPooledPacketsSupport()
{
    if (!module)
        return qErrResource;
    // A temporary SystemClass bound to index 0 of the same module reads the protocol features.
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    qErr result = system.getProtocolFeatures(&features);
    Log::log(kFirm, "NETWORK: Protocol Version: %d Error: %d\n", int(features), int(result));
    if (result != qErrNone)
        return result;
    // Without bit 31 the link is left unchanged and the call succeeds.
    if ((features & 0x80000000u) == 0)
        return qErrNone;
    Link* link = module->getLink();
    // Pooled packets are enabled only on a live link; otherwise the call returns qErrConnection.
    if (!link || !link->isConnected())
        return qErrConnection;
    return link->enablePooledPackets(true);
}
