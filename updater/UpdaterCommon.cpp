#include "updater/UpdaterCommon.h"

#include <stdexcept>

using Quorvel::Cindervex::Module;

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDirectory, const char* callerName)
{
    try {
        return std::make_unique<UpdaterStore>(storeDirectory.c_str());
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::Error, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        callerName, e.what());
    }
    return nullptr;
}

qErr _disableEther(Module& module, UpdaterDisplayInterface& display)
{
    LanvexConfig config{};
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    qErr err = module.setConfig(config);
    if (err != qErrNone)
        display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    return err;
}

std::string _printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            c = '?';
    }
    return out;
}
