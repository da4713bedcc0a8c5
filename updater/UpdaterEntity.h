#pragma once
// UpdaterEntity: the host side of a module's firmware-upgrade entity (command 95). It
// knows blocks, units and packets, nothing of bird files or the store.
#include <chrono>
#include <cstdint>

#include "Cindervex2/classes/EntityClass.h"
#include "Cindervex2/classes/Module.h"
#include "app/UpdaterDisplayInterface.h"

/* Options of command 95. */
enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
};

constexpr uint8_t cmdUPGRADE = 95;

class UpdaterEntity : public Quorvel::Cindervex::EntityClass {
public:
    /* One pass of the wait for the link to drop after REBOOT. */
    static constexpr std::chrono::milliseconds kRebootPass{250};
    /* The wait for the link to drop after REBOOT ends after this long (direct links). */
    static constexpr std::chrono::milliseconds kRebootWaitLimit{30000};
    /* One DATA packet is sent again at most this many times after a wrong byte count. */
    static constexpr int kDataResendLimit = 5;
    /* Attempts of each of the two reconnection phases of LoaderStart. */
    static constexpr int kReconnectAttempts = 5;
    /* After a DATA, SUM or WRITE exchange got no reply in time, its reply is given this long
     * to come before the next request, which then drops it. */
    static constexpr std::chrono::milliseconds kLateReplyGrace{1000};

    /* Binds to command 95, entity `index` of `module`; clears ueiData. */
    void init(Quorvel::Cindervex::Module* module, uint8_t index, bool verifySum, bool indirect);

    /* INIT; a reply of fewer than 6 bytes is qErrPacket. */
    qErr LoaderInit();
    /* PREPARE. `block` starts with the big-endian load address; `length` counts it. A reply
     * of fewer than 5 bytes counts as missing (qErrTimeout); status nonzero is
     * qErrInvalidOption; a block size of 0 is qErrPacket. blockSize is set on success only. */
    qErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize);
    /* The image after the address word as one unit (DATA..., SUM), no WRITE. */
    qErr LoaderTransfer(const uint8_t* block, uint32_t length);
    /* Units of blockSize, each DATA..., SUM, WRITE(unit length); the bar shows
     * (length - remaining) / length. qErrParam: null block, length below 4, blockSize 0. */
    qErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
    /* WRITE; a missing reply or one of fewer than 3 bytes is qErrInvalidOption. */
    qErr FirmwareWrite(uint32_t count);
    /* LOAD; without a reply reconnects (_reconnect(500)) and awaits it once more. */
    qErr LoaderStart();
    /* Whether the module's link was still up when the last LoaderStart's first wait for the
     * LOAD reply ended without one: a loader that restarts its connection has left it by
     * then. False after a LOAD that was answered at once or could not be sent. */
    bool loadLinkStayed() const { return linkStayed; }
    /* REBOOT, then waits for the link to drop: kRebootPass per pass, one pass when indirect,
     * at most the wait limit (then the error line "Module %08X did not restart within N s"
     * with the serial number of the link's specifier). Returns the send result. */
    qErr LoaderReboot(UpdaterDisplayInterface& display);
    /* hasUEI(95, 10, 0, 0x80); 0 turns on UEI data. */
    qErr CheckUEIDataSupport();
    /* Pooled packets on the link when bit 31 of the protocol features is set. */
    qErr CheckPooledPacketsSupport();

    /* For tests only: a shorter bound of the wait for the link to drop after REBOOT. */
    void setRebootWaitLimit(std::chrono::milliseconds limit) { rebootWaitLimit = limit; }

private:
    /* Sends 95 and `length` bytes of `request` (its option first), after dropping the queued
     * replies whose option is `reply`: exchanges go one at a time, so those answer exchanges
     * already given up, and would be taken for this one's answer. */
    qErr _request(uint8_t reply, uint8_t length, const uint8_t* request);
    /* Awaits the reply 95, `option` into `reply` (28 bytes). A shorter one than `minimum`
     * answers another exchange and is skipped. When `answered` (DATA, SUM, WRITE: the module
     * always answers) and none came, the next request first waits kLateReplyGrace. */
    qErr _await(uint8_t option, uint8_t* reply, uint8_t& length, uint8_t minimum, bool answered);
    /* Five attempts by Module::reconnect, then, for a module reached directly over USB,
     * five under DEFAULT_SERIAL_NUMBER (a USB loader may come back under it), delayMs apart;
     * the module is disconnected after every failed attempt. */
    qErr _reconnect(uint32_t delayMs);
    /* One unit: DATA packets (a packet whose count is wrong is sent again, at most
     * kDataResendLimit times, then qErrPacket) or one UEI array, then SUM when verifySum. A
     * SUM reply of fewer than 7 bytes counts as missing (qErrPacket). */
    qErr _block_transfer(const uint8_t* data, uint32_t size, uint32_t& count);
    qErr _block_transfer_uei_helper(const uint8_t* data, uint32_t size, uint32_t& count, uint32_t& sum);

    Quorvel::Cindervex::Module* module = nullptr;
    bool verifySum = true;
    bool indirect = false;
    bool ueiData = false;
    bool linkStayed = false;
    std::chrono::milliseconds rebootWaitLimit = kRebootWaitLimit;
    std::chrono::steady_clock::time_point lateRepliesUntil{};
};
