#include "updater/Updater.h"

std::vector<DeviceInfo> Updater::Discover_CVNetwork_Devices(uint32_t, linkType)
{
    display.message(UpdaterDisplayInterface::Error, "Network discovery is not available in this build");
    return {};
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType)
{
    display.message(UpdaterDisplayInterface::Error, "Discovery is not available in this build");
    return {};
}
