// Recovery through a chip's ROM bootloader: identify the chip, learn from the update server
// which module and build it is, load the recovery image and hand it to the chip family's path.
#include <chrono>
#include <stdexcept>

#include "Cindervex2/platform/qPlatform.h"
#include "server/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterCommon.h"
#include "updater/UpdaterRecovery.h"

namespace {

constexpr auto Info = UpdaterDisplayInterface::Info;
constexpr auto Error = UpdaterDisplayInterface::Error;
constexpr uint32_t kProbeBaud = 115200;
constexpr uint8_t kFamilyImx = 1;
constexpr uint8_t kFamilyLpc = 2;

} // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool resetAfter)
{
    if (_get_fingerprint_lpc(port, baud, fingerprint)) {
        chipFamily = kFamilyLpc;
        return true;
    }
    chipFamily = kFamilyImx;
    return _get_fingerprint_imx(display, *this, port, serial, birdFile, fingerprint, resetAfter);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& birdFile, bool /*overrideModelCheck*/)
{
    // Like an update's, the outcome comes last; `serial` may be learned from the server.
    auto start = std::chrono::steady_clock::now();
    uint32_t sent = 0; /* the build of the image loaded for sending */
    bool ok = _guarded(display, "Recovery", false, [&] {
        uint64_t startTicks = qTime_GetMSTicks();
        Fingerprint fingerprint;
        if (!Get_Fingerprint(fingerprint, port, serial, birdFile, kProbeBaud, false)) {
            display.message(Error, "Could not get Device Identifier");
            return false;
        }
        uint32_t recoveryBuild = 0;
        if (birdFile.empty()) {
            if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &serial, &recoveryBuild,
                                                      serverAddress.c_str())) {
                display.message(Error, "Failed to retrieve recovery information from Quorvel server");
                return false;
            }
            if (build != 0)
                recoveryBuild = build;
        }
        BirdFile file;
        try {
            file = load_bird("Recovering", birdFile, serial, recoveryBuild, true);
        } catch (const std::runtime_error&) {
            display.message(Error, "Failed to load bird file");
            return false;
        }
        sent = birdFile.empty() ? recoveryBuild : file.GetBuild();
        // A generic image is personalised from a running module; a bricked one has none.
        if (file.hasSerialBlock) {
            display.message(Error, "Updater does not support offline recovery");
            return false;
        }
        bool result = false;
        if (chipFamily == kFamilyImx) {
            result = _recover_firmware_imx(display, file, serial, ueiBytesLoad);
        } else if (chipFamily == kFamilyLpc) {
            file.DecodeFirmwareBlocks(fingerprint.word);
            result = _recover_firmware_lpc(display, file, port, baud, fingerprint);
        } else {
            display.message(Error, "Unknown device");
        }
        display.message(Info, "Update time: %.4f sec", (qTime_GetMSTicks() - startTicks) / 1000.0);
        return result;
    });
    display.outcome_result(UpdaterDisplayInterface::Outcome::Update, serial, ok, sent,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return ok;
}
