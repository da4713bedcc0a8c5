#include "updater/Updater.h"

// Recovery is not carried yet: its operations say so and fail; none pretends success.

Updater::Updater(const char* server, const char* store, UpdaterDisplayInterface& out)
    : serverAddress(server ? server : ""), storeDirectory(store ? store : ""), display(out)
{
}

void Updater::Set_UEIBytes_Load(bool on)
{
    ueiBytesLoad = on;
}

void Updater::Set_Verify(bool on)
{
    verifyAfterUpdate = on;
}

bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&, uint32_t, bool)
{
    display.message(UpdaterDisplayInterface::Error, "Fingerprinting is not available in this build");
    return false;
}

bool Updater::Recover_Firmware(const std::string&, uint32_t, uint32_t, uint32_t, const std::string&, bool)
{
    display.message(UpdaterDisplayInterface::Error, "Recovery is not available in this build");
    return false;
}
