#pragma once
// The steps of a recovery, one chip family per source file: the LPC serial ISP path and the
// i.MX serial download path, and the image check they share. Updater::Get_Fingerprint and
// Updater::Recover_Firmware choose between them.
#include <cstdint>
#include <string>
#include <vector>

#include "Cindervex2/common/qErr.h"
#include "app/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"
#include "updater/Fingerprint.h"

class Updater;

/* False, with the reason in the debug log, when `firmware` (the blocks a recovery would
 * program) is empty: then nothing may reach the chip. */
bool _holds_firmware_to_program(const std::vector<BirdBlock>& firmware);

/* The four identifier words of an LPC chip in ISP mode on serial device `port`. */
bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint);

/* Starts the recovery loader of `birdFile` (or of the store's latest file for `serial`) through
 * the i.MX ROM on `port` ("USB" or a serial device) and reads the module's identifier. */
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port, uint32_t serial,
                          const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter);

/* Writes the file's loader blocks through the i.MX ROM on `port` and jumps to the loader. */
qErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port);

/* Programs the file's (already descrambled) firmware blocks into the LPC chip on `port`. */
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port, uint32_t baud,
                           Fingerprint& fingerprint);

/* Hands the file's firmware blocks to the running recovery loader over USB. */
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serial, bool ueiBytes);
