// The NXP LPC recovery path: the chip's ROM speaks serial ISP. Its identifier is the
// fingerprint; the recovery image goes through chip RAM into flash in 4096-byte pieces.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/Log.h"
#include "recovery/NXPSerialClass.h"
#include "updater/UpdaterRecovery.h"

namespace {

constexpr auto Info = UpdaterDisplayInterface::Info;
constexpr auto Error = UpdaterDisplayInterface::Error;
constexpr uint32_t kProbeBaud = 115200; /* the rate the chip measured during the probe's Sync */
constexpr uint32_t kLastSector = 29;
constexpr uint32_t kPieceSize = 4096;
constexpr uint32_t kEndMarkerLength = 4; /* image bytes of the block that ends the programming */
constexpr uint32_t kCopyAlignment = 256;

uint32_t sImageLength(const BirdBlock& block) { return block.length - 4; }

// Whether every flash byte the image's pieces are copied to lies in sectors 0 to 29. The
// last piece is copied with its padded length, and the sum may pass 32 bits. The start
// lies below the end, so the end's sector bounds both.
bool sFitsFlash(uint32_t address, uint32_t length)
{
    uint32_t lastPiece = (length - 1) / kPieceSize * kPieceSize;
    uint64_t end = uint64_t(address) + lastPiece + NXPSerialClass::CopyLength(length - lastPiece) - 1;
    return end <= UINT32_MAX && NXPSerialClass::SectorFromAddress(uint32_t(end)) <= kLastSector;
}

// The firmware images to program, in order, up to the end marker, into `images`. False when
// there is none or any of them could not be programmed: then the chip must not be erased.
bool sImagesToProgram(const BirdFile& file, std::vector<BirdBlock>& images)
{
    for (const BirdBlock& block : file.FindBlocks(BLOCK_FIRMWARE)) {
        uint32_t length = sImageLength(block);
        if (length == kEndMarkerLength)
            break;
        if (length < 4 || block.address % kCopyAlignment != 0 || !sFitsFlash(block.address, length)) {
            Log::log(DEBUG_Updater, "Firmware block of %u bytes at 0x%08X cannot be programmed\n", length,
                     block.address);
            return false;
        }
        images.push_back(block);
    }
    return _holds_firmware_to_program(images);
}

// The probe left the chip at 115200; another programming rate must be agreed with it first.
qErr sConnect(NXPSerialClass& isp, const std::string& port, uint32_t baud)
{
    uint32_t rate = NXPSerialClass::RateFor(baud);
    if (rate == kProbeBaud)
        return isp.Connect(port.c_str(), baud);
    qErr result = isp.Connect(port.c_str(), kProbeBaud);
    if (result == qErrNone && (result = isp.SetBaudRate(rate)) != qErrNone)
        Log::log(DEBUG_Network, "Could not set the rate %u\n", rate);
    if (result == qErrNone)
        result = isp.Connect(port.c_str(), rate);
    return result;
}

// One piece through the staging RAM. The last piece of an image is padded with erased-flash
// bytes to its copy length, so the copy writes nothing the image does not hold.
bool sProgramPiece(NXPSerialClass& isp, const uint8_t* piece, uint32_t length, uint32_t flashAddress)
{
    uint32_t copyLength = NXPSerialClass::CopyLength(length);
    std::vector<uint8_t> staged(copyLength, 0xFF);
    std::copy(piece, piece + length, staged.begin());
    Log::log(DEBUG_Updater, "Transferring firmware %u bytes to address 0x%08X\n", length, flashAddress);
    Log::log(DEBUG_Updater, "\t Write %u bytes to address 0x%08X\n", copyLength, NXPSerialClass::WRITE_ADDRESS);
    if (isp.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, staged.data()) != qErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    uint32_t first = NXPSerialClass::SectorFromAddress(flashAddress);
    uint32_t last = NXPSerialClass::SectorFromAddress(flashAddress + copyLength - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %u to %u\n", first, last);
    if (isp.Prepare(first, last) != qErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %u bytes from %08X to %08X\n", copyLength, NXPSerialClass::WRITE_ADDRESS,
             flashAddress);
    if (isp.CopyToFlash(flashAddress, NXPSerialClass::WRITE_ADDRESS, copyLength) != qErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return false;
    }
    return true;
}

bool sProgramImage(UpdaterDisplayInterface& display, NXPSerialClass& isp, const BirdBlock& block)
{
    uint32_t length = sImageLength(block);
    const uint8_t* image = block.data + 4;
    Log::log(DEBUG_Updater, "Transferring firmware block: %u bytes to address 0x%08X\n", length, block.address);
    for (uint32_t offset = 0; offset < length;) {
        uint32_t piece = std::min(kPieceSize, length - offset);
        if (!sProgramPiece(isp, image + offset, piece, block.address + offset))
            return false;
        offset += piece;
        display.update_progress(double(offset) / double(length), nullptr);
    }
    return true;
}

bool sPrepareChip(NXPSerialClass& isp, const std::string& port, uint32_t baud)
{
    if (sConnect(isp, port, baud) != qErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != qErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, kLastSector) != qErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(0, kLastSector) != qErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }
    return true;
}

} // namespace

bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint)
{
    NXPSerialClass isp;
    qErr result = isp.Connect(port.c_str(), baud);
    if (result != qErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", result);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if ((result = isp.Sync()) != qErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", result);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != qErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    std::copy(isp.deviceId, isp.deviceId + 4, fingerprint.word);
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port, uint32_t baud,
                           Fingerprint& /*fingerprint*/)
{
    std::vector<BirdBlock> images;
    if (!sImagesToProgram(file, images))
        return false;
    NXPSerialClass isp;
    if (!sPrepareChip(isp, port, baud))
        return false;
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());
    int shownCount = int(file.FindBlocks(BLOCK_FIRMWARE).size()) - 1;
    int total = 0;
    int n = 1;
    for (const BirdBlock& block : images) {
        display.message(Info, "Transferring firmware block %d of %d, %d bytes", n, shownCount,
                        int(sImageLength(block)));
        display.progress_step(UpdaterDisplayInterface::Step::Firmware, n, shownCount, 0.0);
        display.display_progress(true);
        bool written = sProgramImage(display, isp, block);
        display.display_progress(false);
        if (!written)
            return false;
        total += int(sImageLength(block));
        ++n;
    }
    display.message(Info, "Transferred %d blocks, %d total bytes", shownCount, total);
    qErr result = isp.SetEcho(true);
    if (result != qErrNone) {
        display.message(Error, "Recovery Error transfering data to device ==> [%d, %s]", result,
                        qError_GetErrorText(result));
        return true;
    }
    display.message(Info, "Rebooting Device");
    display.progress_step(UpdaterDisplayInterface::Step::Reboot, 0, 0, 0.0);
    isp.ExecuteFrom(0);
    return true;
}
