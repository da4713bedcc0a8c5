#include "updater/Updater.h"

uint32_t Updater::Download_Firmware(uint32_t, const std::string&, bool, bool)
{
    display.message(UpdaterDisplayInterface::Error, "Downloading firmware is not available in this build");
    return 0;
}

BuildList Updater::Get_BuildList(uint32_t)
{
    display.message(UpdaterDisplayInterface::Error, "Listing the server's builds is not available in this build");
    return {};
}

BuildList Updater::Get_BuildListLocal(uint32_t)
{
    display.message(UpdaterDisplayInterface::Error, "Listing the stored builds is not available in this build");
    return {};
}

std::string Updater::Get_JWT(uint32_t)
{
    display.message(UpdaterDisplayInterface::Error, "Fetching a JWT is not available in this build");
    return {};
}
