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

    /* Binds to command 95, entity `index` of `module`; clears ueiData. */
    void init(Quorvel::Cindervex::Module* module, uint8_t index, bool verifySum, bool indirect);

    qErr LoaderInit();
    /* `block` starts with the big-endian load address; `length` counts it. */
    qErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize);
    qErr LoaderTransfer(const uint8_t* block, uint32_t length);
    qErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                          UpdaterDisplayInterface& display);
    qErr FirmwareWrite(uint32_t count);
    qErr LoaderStart();
    qErr LoaderReboot(UpdaterDisplayInterface& display);
    qErr CheckUEIDataSupport();
    qErr CheckPooledPacketsSupport();

    /* For tests only: a shorter bound of the wait for the link to drop after REBOOT. */
    void setRebootWaitLimit(std::chrono::milliseconds limit) { rebootWaitLimit = limit; }

private:
    qErr _reconnect(uint32_t delayMs);
    qErr _block_transfer(const uint8_t* data, uint32_t size, uint32_t& count);
    qErr _block_transfer_uei_helper(const uint8_t* data, uint32_t size, uint32_t& count, uint32_t& sum);

    Quorvel::Cindervex::Module* module = nullptr;
    bool verifySum = true;
    bool indirect = false;
    bool ueiData = false;
    std::chrono::milliseconds rebootWaitLimit = kRebootWaitLimit;
};
