#pragma once
// When the system refuses a device: which node, and how to get access to it. hidapi and
// libusb do not say reliably why an open failed, so access(2) on the node decides.
#include <cstdint>
#include <string>

#include "app/UpdaterDisplayInterface.h"

/* Reports, as an error line, that this user may not read and write `node` and what to do:
 * join the dialout group for a serial port, else the udev rule or the plugdev group.
 * Nothing when the node is missing or accessible. True when it reported. */
bool _report_access(UpdaterDisplayInterface& display, const std::string& node, bool serialPort);

/* The same for module `serial` (0: any module): its kernel driver node when there is one,
 * else every module node on the USB bus that this user may not open (a module that cannot
 * be opened does not show its serial number). */
bool _report_module_access(UpdaterDisplayInterface& display, uint32_t serial);
