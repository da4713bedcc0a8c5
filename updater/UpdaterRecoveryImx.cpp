// The i.MX recovery path: the ROM's serial download takes the recovery loader, which then
// enumerates as a module and takes the firmware through the upgrade protocol.
#include <memory>
#include <stdexcept>
#include <vector>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/classes/SystemClass.h"
#include "Cindervex2/platform/qPlatform.h"
#include "app/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "updater/Updater.h"
#include "updater/UpdaterCommon.h"
#include "updater/UpdaterRecovery.h"
#include "updater/UpdaterTransfer.h"
#include "updater/UsbReturn.h"

using Quorvel::Cindervex::Module;
using Quorvel::Cindervex::SystemClass;

namespace {

// The ROM's HID serial download device is opened with these identifiers when `port` is "USB".
constexpr uint16_t kRomVendorId = 0x1FC9;
constexpr uint16_t kRomProductId = 0x0130;
// Jump address used when the file holds no loader start block of at least four bytes.
constexpr uint32_t kDefaultLoaderStart = 0x20000400;
constexpr uint8_t kUniqueIdentifierOption = 39; /* systemUniqueIdentifier, subindices 0-3 */

// Reads four bytes, most significant first: bytes 20 00 04 00 give 0x20000400. Callers make sure
// four bytes are there.
uint32_t sBigEndian(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// Messages stay silent while this lives, whichever way the scope is left.
class MutedMessages {
public:
    // Muting happens in the constructor and unmuting in the destructor, so an exception thrown
    // while muted still restores messages.
    explicit MutedMessages(UpdaterDisplayInterface& d) : display(d) { display.mute_messages(true); }
    ~MutedMessages() { display.mute_messages(false); }
    // Copying is refused so that each mute is undone exactly once.
    MutedMessages(const MutedMessages&) = delete;
    MutedMessages& operator=(const MutedMessages&) = delete;

private:
    UpdaterDisplayInterface& display;
};

uint32_t sLoaderStart(const BirdFile& file)
{
    // Only the first loader start block counts.
    std::vector<BirdBlock> starts = file.FindBlocks(BLOCK_LOADER_START);
    if (!starts.empty() && starts.front().length >= 4)
        return sBigEndian(starts.front().data);
    return kDefaultLoaderStart;
}

// The loader's file: the one given, the store's latest download, or a fresh download. Throws
// std::runtime_error when it cannot be read; empty after refusing a file for the default serial.
std::unique_ptr<BirdFile> sLoaderFile(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                                      uint32_t serial, const std::string& birdFile)
{
    if (!birdFile.empty()) {
        // A given file may not be loaded for the default serial. The refusal returns null, and the
        // caller treats null as already reported.
        if (serial == DEFAULT_SERIAL_NUMBER) {
            display.message(UpdaterDisplayInterface::Error,
                            "Add serial number or remove the bird filename to use a default recovery image.");
            return nullptr;
        }
        return std::make_unique<BirdFile>(birdFile.c_str());
    }
    UpdaterStoreItem item;
    std::string loaderFile;
    // When the store does not know the serial, the loader is downloaded with messages muted. A
    // build of 0 leaves `loaderFile` empty.
    if (!store.FindDevice(serial, &item)) {
        MutedMessages muted(display);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            loaderFile = _bird_name(build);
            // Looked up again so that `item` describes the device the download just added. The
            // result is not checked.
            store.FindDevice(serial, &item);
        }
    } else {
        // The store's record names the file last downloaded for this serial, or is empty when it
        // has none.
        loaderFile = item.attributes.GetString("LATEST_DOWNLOAD", "");
    }
    return std::make_unique<BirdFile>(item.ReadBirdFile(loaderFile.c_str()));
}

bool sReadIdentifier(Module& module, Fingerprint& fingerprint)
{
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t j = 0; j < 4; ++j) {
        // Subindex j goes to word 3-j, so subindex 0 fills word 3. A failure stops at once, and
        // words read before it stay written.
        if (system.getUEI32(kUniqueIdentifierOption, j, &fingerprint.word[3 - j]) != qErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
    }
    return true;
}

// Tries the default serial number first: a loader without a programmed one uses it.
bool sConnectLoader(Module& module, uint32_t serial)
{
    // Each round tries the default serial and then `serial`, disconnecting after each miss, and
    // sleeps only after both fail.
    for (int i = 0; i < kUsbReturnAttempts; ++i) {
        if (module.discoverAndConnect(USB, DEFAULT_SERIAL_NUMBER) == qErrNone && module.isConnected())
            return true;
        module.disconnect();
        if (module.discoverAndConnect(USB, serial) == qErrNone && module.isConnected())
            return true;
        module.disconnect();
        qTime_MSSleep(kUsbReturnPauseMs);
    }
    return false;
}

} // namespace

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port, uint32_t serial,
                          const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter)
{
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.storeDirectory, "_get_fingerprint_imx");
    if (!store)
        return false;
    // A serial of 0 is handled as the default serial.
    if (serial == 0)
        serial = DEFAULT_SERIAL_NUMBER;
    std::unique_ptr<BirdFile> file;
    try {
        file = sLoaderFile(display, updater, *store, serial, birdFile);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    if (!file)
        return false;
    // The ROM takes the loader. Once started, the loader enumerates on USB as a module, and that
    // module is looked for below.
    if (_transfer_recovery_loader(display, *file, port) != qErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Module module(0, uint8_t(0));
    if (_disableEther(module, display) != qErrNone)
        return false;
    // The module is awaited under `serial`, which may be the default one.
    if (!_await_usb_module(module, serial)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    if (!sReadIdentifier(module, fingerprint))
        return false;
    // Recover_Firmware passes false here, so the loader keeps running for _recover_firmware_imx to
    // connect to.
    if (resetAfter) {
        SystemClass system;
        system.init(&module, 0);
        system.reset();
    }
    return true;
}

qErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& file, const std::string& port)
{
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader sdp;
    // "USB" selects the ROM's HID device. Any other value is opened as a serial device path.
    if (port == "USB")
        sdp.setLoader(new HID_SDPLoader(kRomVendorId, kRomProductId));
    else
        sdp.setLoader(new Serial_SDPLoader(port.c_str()));
    // A failed init ends the transfer before any block is written.
    if (sdp.init() != 0)
        return qErrNotReady;
    int number = 0;
    // Each block starts with a four-byte big-endian address followed by its image. A 4100-byte
    // block writes 4096 bytes. A block of four bytes or fewer ends with qErrConnection.
    for (const BirdBlock& block : file.FindBlocks(BLOCK_LOADER)) {
        if (block.length <= 4) {
            Log::log(DEBUG_Updater, "Loader block %d holds no image.\n", number);
            return qErrConnection;
        }
        uint32_t address = sBigEndian(block.data);
        std::vector<uint8_t> image(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, image.size(), int(address));
        if (sdp.writeLoader(image, address) != 0)
            return qErrConnection;
        ++number;
    }
    // With no loader blocks, the jump still happens, to the file's start address or the default
    // one.
    sdp.startLoader(sLoaderStart(file));
    return qErrNone;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serial, bool ueiBytes)
{
    // The image is checked before connecting, so an empty one never reaches the loader.
    if (!_holds_firmware_to_program(file.FindBlocks(BLOCK_FIRMWARE))) {
        display.message(UpdaterDisplayInterface::Error, "Failed to transfer firmware");
        return false;
    }
    Module module(0, uint8_t(0));
    // The loader is expected under the default serial first, since it may have no programmed
    // serial.
    if (_disableEther(module, display) != qErrNone || !sConnectLoader(module, serial)) {
        display.message(UpdaterDisplayInterface::Error, "Could not connect to device");
        return false;
    }
    Failure failure;
    // The loader sits directly on this host's USB, so the transfer is not indirect.
    if (_transfer_firmware(display, module, file, false, ueiBytes, failure) != qErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Failed to transfer firmware");
        return false;
    }
    return true;
}
