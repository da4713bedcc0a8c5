// What a recovery image must hold before any of it goes to a chip, for both chip families.
#include "app/Log.h"
#include "updater/UpdaterRecovery.h"

bool _holds_firmware_to_program(const std::vector<BirdBlock>& firmware)
{
    if (!firmware.empty())
        return true;
    Log::log(DEBUG_Updater, "Recovery image holds no firmware to program\n");
    return false;
}
