// The i.MX recovery path: the ROM's serial download takes the recovery loader, which then
// enumerates as a module and takes the firmware through the upgrade protocol.
// Not carried yet: each step fails with a debug line.
#include "app/Log.h"
#include "updater/Updater.h"
#include "updater/UpdaterRecovery.h"

bool _get_fingerprint_imx(UpdaterDisplayInterface&, Updater&, const std::string&, uint32_t, const std::string&,
                          Fingerprint&, bool)
{
    Log::log(DEBUG_APP, "i.MX serial download is not available in this build.\n");
    return false;
}

qErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile&, const std::string&)
{
    Log::log(DEBUG_APP, "i.MX serial download is not available in this build.\n");
    return qErrUnimplemented;
}

bool _recover_firmware_imx(UpdaterDisplayInterface&, BirdFile&, uint32_t, bool)
{
    Log::log(DEBUG_APP, "i.MX serial download is not available in this build.\n");
    return false;
}
