// The firmware update of a running module, top-down in the order of its steps: choose the
// build, load and personalise the image, connect (directly or through a routing module),
// check the file against the module, send the loader, wait for the module to come back,
// send the firmware, record the transfer.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/classes/SystemClass.h"
#include "Cindervex2/common/qDefs.h"
#include "Cindervex2/common/qErr.h"
#include "Cindervex2/platform/qPlatform.h"
#include "server/UpdateServerRequest.h"
#include "updater/AccessHint.h"
#include "updater/AdvisoryLock.h"
#include "updater/Updater.h"
#include "updater/UpdaterCommon.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterTransfer.h"
#include "updater/UsbReturn.h"

using Quorvel::Cindervex::Module;
using Quorvel::Cindervex::SystemClass;

namespace {

constexpr auto Info = UpdaterDisplayInterface::Info;
constexpr auto Error = UpdaterDisplayInterface::Error;
using Step = UpdaterDisplayInterface::Step;
constexpr int kFirmwareTries = 5;
constexpr int kLoaderPrepareTries = 3;
constexpr int kLoaderStartTries = 3;
constexpr uint64_t kVerifyWindowMs = 30000;
constexpr uint32_t kVerifyPauseMs = 500;
constexpr uint32_t kUsbWindowWaitMs = 60000; /* longer than one module's way back */

// The server's build is kept only when the store holds it; an update never downloads.
uint32_t sChooseBuild(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32_t serial,
                      const std::string& serverAddress)
{
    std::string buildText, versionText;
    UpdateServerRequest::QueryBuild(serial, buildText, versionText, serverAddress.c_str());
    uint32_t build = _server_build_number(buildText).value_or(0);
    if (build != 0) {
        try {
            item.ReadBirdFile(_bird_name(build).c_str());
        } catch (const std::runtime_error&) {
            build = 0;
            display.message(Info, "New firmware is available.  Updater will proceed if valid firmware is found "
                                  "locally.");
        }
    }
    if (build == 0 && (build = uint32_t(item.attributes.GetInt("LATEST_DOWNLOAD", 0))) != 0)
        display.message(Info, "Updating with the Latest Download");
    if (build == 0 && (build = uint32_t(item.attributes.GetInt("LATEST_TRANSFER", 0))) != 0)
        display.message(Info, "Updating with the Latest Transfer");
    return build;
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, uint32_t serial)
{
    if (file.blockCount == 0)
        return false;
    if (!file.hasSerialBlock && !file.ValidateSerialNumber(serial))
        return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t moduleSerial = 0;
    qErr err = system.getSerialNumber(&moduleSerial);
    if (moduleSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = qDefs_GetModelName(model);
    if (!file.ValidateModel(name)) {
        display.message(Error, "Connected device model and Bird file model do not match [%s] (%d)", name, err);
        return false;
    }
    return true;
}

// A loader may start a block without answering PREPARE, so a timeout lets the block go on. But
// a PREPARE lost on the way (a dropped packet, a connection that broke under it) times out
// too, and its bytes would land in no block: PREPARE is asked again, which restarts the same
// empty block, before the silence is taken for the loader's way.
qErr sPrepareLoaderBlock(UpdaterEntity& entity, const BirdBlock& block)
{
    uint16_t blockSize = 0;
    qErr result = qErrTimeout;
    for (int t = 0; t < kLoaderPrepareTries && result == qErrTimeout; ++t)
        result = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
    return result;
}

// A module behind a routing module shares the router's link, whatever its kind.
bool sDirectUsb(Module& module, bool indirect)
{
    linkSpec spec{};
    return !indirect && module.getLinkSpecifier(&spec) == qErrNone && spec.type == USB;
}

// A loader started over this host's USB may restart the connection before it answers LOAD:
// there an unanswered LOAD counts as started when the link went down in the wait. Other
// links (a routing module's too) live through LOAD, and so does a USB loader that stays on
// the bus: there silence means the LOAD or its answer was lost, and a LOAD never acted on
// would leave the module taking the firmware for more loader blocks, so LOAD is sent again.
qErr sStartLoader(UpdaterEntity& entity, Module& module, bool indirect)
{
    qErr result = entity.LoaderStart();
    for (int t = 1; t < kLoaderStartTries && result == qErrTimeout; ++t) {
        if (sDirectUsb(module, indirect) && !entity.loadLinkStayed())
            break; // the loader restarted the connection
        result = entity.LoaderStart();
    }
    return result;
}

// Stops at the first loader block that fails: a partial loader is never started.
// `beforeLoad` runs just before LOAD; false stops the transfer there. `indirect`: the module
// is reached through a routing module.
qErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file, Failure& failure, bool indirect,
                      const std::function<bool()>& beforeLoad)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, indirect);
    qErr result = entity.LoaderInit();
    if (result != qErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", result, qError_GetErrorText(result));
        failure.step = "loader initialisation";
        return result;
    }
    display.message(Info, "Transferring loader to device");
    std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_LOADER);
    display.progress_step(Step::Loader, 0, int(blocks.size()), 0.0);
    display.display_progress(true);
    int n = 1;
    int total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(Info, "Transferring loader block %d of %d, %d bytes", n, int(blocks.size()), int(block.length));
        display.progress_step(Step::Loader, n, int(blocks.size()), 0.0);
        result = sPrepareLoaderBlock(entity, block);
        if (result != qErrNone && result != qErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", result, qError_GetErrorText(result));
            break;
        }
        result = entity.LoaderTransfer(block.data, block.length);
        if (result != qErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", result, qError_GetErrorText(result));
            break;
        }
        display.progress_step(Step::Loader, n, int(blocks.size()), 1.0);
        total += int(block.length);
        ++n;
    }
    display.message(Info, "Transferred %d blocks, %d total bytes", n - 1, total);
    display.display_progress(false);
    if (result != qErrNone) {
        failure.step = "loader block " + std::to_string(n);
        return result;
    }
    if (!beforeLoad()) {
        failure.reported = true;
        return qErrBusy;
    }
    display.message(Info, "Starting Load on Device");
    display.progress_step(Step::Load, 0, 0, 0.0);
    result = sStartLoader(entity, module, indirect);
    if (result == qErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        result = qErrNone;
    } else if (result != qErrNone) {
        display.message(Error, "Error starting loader [%d, %s]", result, qError_GetErrorText(result));
        failure.reported = true;
    }
    return result;
}

} // namespace

qErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file, bool indirect, bool ueiBytes,
                        Failure& failure)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, indirect);
    if (ueiBytes && entity.CheckUEIDataSupport() == qErrNone)
        entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
    std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
    display.progress_step(Step::Firmware, 0, int(blocks.size()), 0.0);
    qErr result = qErrNone;
    unsigned n = 1;
    int total = 0;
    for (const BirdBlock& block : blocks) {
        for (int t = 0; t < kFirmwareTries; ++t) {
            display.message(Info, "Transferring firmware block %u of %u, %d bytes", n, unsigned(blocks.size()),
                            int(block.length));
            if (t > 0)
                display.message(Info, "  Retry %d", t);
            display.progress_step(Step::Firmware, int(n), int(blocks.size()), 0.0);
            uint16_t blockSize = 0;
            result = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (result != qErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", result,
                         qError_GetErrorText(result));
                break;
            }
            result = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (result == qErrNone)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", result, qError_GetErrorText(result));
        }
        if (result != qErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            failure.step = "firmware block " + std::to_string(n);
            break;
        }
        total += int(block.length);
        ++n;
    }
    display.message(Info, "Transferred %d blocks, %d total bytes", int(n - 1), total);
    if (result != qErrNone)
        return result;
    display.progress_step(Step::Reboot, 0, 0, 0.0);
    result = entity.LoaderReboot(display);
    if (result != qErrNone)
        failure.step = "reboot";
    else
        display.progress_step(Step::Reboot, 0, 0, 1.0);
    return result;
}

namespace {

// The routing module's network address of `serial`; 0 after reporting why there is none.
uint8_t sNetworkAddress(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& network, uint32_t serial)
{
    if (network.empty()) {
        display.message(Error, "Unable to find modules on Network");
        return 0;
    }
    uint8_t address = 0;
    for (const DeviceInfo& row : network) {
        if (row.spec.serialNumber == serial)
            address = row.networkAddress;
    }
    if (address == 0)
        display.message(Error,
                        "Module address required for indirect firmware update, could not find serial number "
                        "[0x%08X] on network",
                        serial);
    return address;
}

// USB first, then TCP/IP when no USB module has that serial number.
qErr sConnectDirect(Module& module, uint32_t serial)
{
    qErr err = module.connect(USB, serial);
    if (err == qErrNotFound) {
        module.disconnect();
        err = module.connect(TCPIP, serial);
    }
    if (err != qErrNone)
        module.disconnect();
    return err;
}

// Connects `module` directly or through routing module `routerSerial` (finding its network
// address when it has none). Every failure has been reported when this returns.
qErr sConnect(Updater& updater, UpdaterDisplayInterface& display, Module& module, uint32_t serial,
              uint32_t routerSerial)
{
    if (routerSerial == 0) {
        qErr err = sConnectDirect(module, serial);
        if (err != qErrNone) {
            display.message(Error, "Failed to connect to module [%08X]", serial);
            _report_module_access(display, serial);
        }
        return err;
    }
    if (module.getModuleAddress() == 0) {
        uint8_t address =
            sNetworkAddress(display, updater.Discover_CVNetwork_Devices(routerSerial, linkType(0)), serial);
        if (address == 0)
            return qErrNotFound;
        module.setModuleAddress(address);
    }
    // Released on return: the target keeps the router's engine link.
    Module router(0, 0);
    _disableEther(router, display);
    qErr err = sConnectDirect(router, routerSerial);
    if (err != qErrNone) {
        display.message(Error, "Failed to connect to link module [%08X]", routerSerial);
        _report_module_access(display, routerSerial);
        return err;
    }
    if ((err = module.connectThroughLinkModule(&router)) != qErrNone)
        display.message(Error, "Failed to connect to module [%08X]", serial);
    return err;
}

// After the reboot: the module must come back within the window and run `expected`
// (0: whatever it runs). It is looked for by its own serial number: the link may have been
// made to its loader under the default one.
bool sVerify(UpdaterDisplayInterface& display, Module& module, uint32_t serial, uint32_t expected)
{
    display.progress_step(Step::Verify, 0, 0, 0.0);
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    auto type = linkType(spec.type);
    uint64_t deadline = qTime_GetMonotonicMS() + kVerifyWindowMs;
    uint32_t running = 0;
    // Each change of why the module is not back goes to the log: a module that never comes
    // back is then told apart as not found, not answering, or answering nothing useful.
    const char* why = nullptr;
    qErr whyErr = qErrNone;
    auto note = [&](const char* what, qErr err) {
        if (what != why || err != whyErr)
            Log::log(DEBUG_Updater, "Verify %08X: %s [%d, %s]\n", serial, what, err, qError_GetErrorText(err));
        why = what;
        whyErr = err;
    };
    for (int attempt = 0; running == 0 && qTime_GetMonotonicMS() < deadline;) {
        if (!module.isConnected()) {
            module.disconnect();
            if (type == USB)
                _refresh_usb_before_third_try(attempt++);
            qErr err = module.connect(type, serial);
            if (err != qErrNone)
                note("connect", err);
        }
        if (module.isConnected()) {
            qErr err = module.getBuild(&running);
            if (err == qErrNone && running != 0)
                break;
            note("build query", err);
        }
        running = 0;
        qTime_MSSleep(kVerifyPauseMs);
    }
    if (running == 0) {
        display.message(Error, "Module %08X did not come back within 30 s", serial);
        return false;
    }
    display.message(Info, "Module %08X now runs build %u", serial, running);
    if (expected != 0 && running != expected) {
        display.message(Error, "Module %08X runs build %u, not the build %u that was sent", serial, running, expected);
        return false;
    }
    display.progress_step(Step::Verify, 0, 0, 1.0);
    return true;
}

} // namespace

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile, uint8_t moduleAddress,
                              uint32_t routerSerial, bool overrideModelCheck)
{
    return _update(serial, build, birdFile, moduleAddress, routerSerial, overrideModelCheck);
}

BirdFile Updater::load_bird(const char* verb, const std::string& birdFile, uint32_t serial, uint32_t build,
                            bool downloadIfMissing)
{
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "load_bird");
    if (!store)
        return BirdFile();
    if (!birdFile.empty()) {
        display.message(Info, "%s from Birdfile: %s", verb, birdFile.c_str());
        return BirdFile(birdFile.c_str());
    }
    UpdaterStoreItem item = store->AddDevice(serial);
    display.message(Info, "%s firmware with build: %u", verb, build);
    std::string name = _bird_name(build);
    try {
        return item.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        if (!downloadIfMissing)
            throw std::runtime_error("Error reading birdfile");
    }
    display.message(Info, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return item.ReadBirdFile(name.c_str());
}

bool Updater::_update(uint32_t serial, uint32_t build, const std::string& birdFileIn, uint8_t moduleAddress,
                      uint32_t routerSerial, bool overrideModelCheck)
{
    // The outcome comes last, after whatever the update printed, an escaped exception's
    // message among it.
    auto start = std::chrono::steady_clock::now();
    uint32_t sent = 0; /* the build of the image loaded for sending */
    bool ok = _guarded(display, "Update", false, [&] {
        std::string birdFile = birdFileIn;
        if (serial == 0) {
            display.message(Error, "Update command must specify the specific device");
            return false;
        }
        std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Update_Firmware");
        if (!store)
            return false;
        // The module's directory holds the lock and the transfer record, also for a file given
        // with -f for a module never downloaded for.
        UpdaterStoreItem item;
        if (!store->FindDevice(serial, &item))
            item = store->AddDevice(serial);
        uint64_t startTicks = qTime_GetMSTicks();
        AdvisoryLock lock(item.Path());
        if (!lock.held()) {
            if (lock.busy())
                display.message(Error, "Module %08X is in use by another updater", serial);
            else
                display.message(Error, "Could not lock %s", item.Path().c_str());
            return false;
        }
        // Read again under the lock: what another updater saved before letting go must not be
        // saved over with the copy read before it.
        item.ReloadAttributes();

        if (birdFile.empty()) {
            if (build == 0)
                build = sChooseBuild(display, item, serial, serverAddress);
            if (build == 0) {
                display.message(Error, "Could not find valid build for this device.");
                return false;
            }
        }

        BirdFile file;
        try {
            file = load_bird("Updating", birdFile, serial, build, false);
        } catch (const std::runtime_error&) {
            display.message(Error, "Failed to load bird file");
            return false;
        }
        if (!file.HasImages()) {
            display.message(Error, "Birdfile failed validation");
            return false;
        }
        sent = birdFile.empty() ? build : file.GetBuild();
        if (file.hasSerialBlock) {
            Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
            if (!file.ReplaceSerialNumber(serial)) {
                Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
                display.message(Error, "Update of %08X failed: the serial number cannot be set into the image", serial);
                return false;
            }
            Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
        }

        display.progress_step(Step::Connect, 0, 0, 0.0);
        Module module(moduleAddress, 0);
        qErr err = _disableEther(module, display);
        if (err == qErrNone)
            err = sConnect(*this, display, module, serial, routerSerial);
        if (err != qErrNone) {
            Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
            return false;
        }
        display.progress_step(Step::Connect, 0, 0, 1.0);
        if (!overrideModelCheck && !_validate_birdfile(display, file, module, serial)) {
            display.message(Error, "Birdfile failed validation");
            return false;
        }
        Failure failure;
        // Between LOAD and reconnection a USB loader may show under the default serial number:
        // only one such module on the way back at a time, host-wide.
        std::unique_ptr<AdvisoryLock> usbWindow;
        auto enterUsbWindow = [&] {
            if (!sDirectUsb(module, routerSerial != 0))
                return true;
            usbWindow = std::make_unique<AdvisoryLock>(storeDirectory + "/.usb-loader.lock", kUsbWindowWaitMs, true);
            if (!usbWindow->held())
                display.message(Error,
                                "Update of %08X stopped before LOAD: another module on USB did not come back "
                                "from its loader in time",
                                serial);
            return usbWindow->held();
        };
        err = _transfer_loader(display, module, file, failure, routerSerial != 0, enterUsbWindow);
        // Starting the loader can make a USB module leave the bus and come back: find it
        // again. Still absent, it fails in the firmware step.
        if (err == qErrNone && !module.isConnected()) {
            module.disconnect();
            _await_usb_module(module, serial);
        }
        usbWindow.reset();
        if (err == qErrNone)
            display.progress_step(Step::Load, 0, 0, 1.0);
        if (err == qErrNone)
            err = _transfer_firmware(display, module, file, routerSerial != 0, ueiBytesLoad, failure);
        if (err != qErrNone) {
            Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
            if (!failure.reported)
                display.message(Error, "Update of %08X failed: %s (%s)", serial, failure.step.c_str(),
                                qError_GetErrorText(err));
            return false;
        }

        if (birdFile.empty())
            birdFile = _bird_name(build);
        item.attributes.Add("LATEST_TRANSFER", birdFile);
        item.attributes.Add("LAST_TRANSFER_DATE", _ctime_now());
        if (item.attributes.Save() != qErrNone)
            display.message(Error, "Could not record the transfer in %s", item.Path().c_str());
        Log::log(DEBUG_Updater, "Updating device firmware: \n");
        display.message(Info, "Update time: %.4f sec", double(qTime_GetMSTicks() - startTicks) / 1000.0);
        return !verifyAfterUpdate || sVerify(display, module, serial, sent);
    });
    display.outcome_result(UpdaterDisplayInterface::Outcome::Update, serial, ok, sent,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return ok;
}
