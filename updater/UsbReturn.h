#pragma once
// Finding a module on USB again after it left the bus: a started loader or a reboot makes it
// enumerate anew, and a host can miss the hot-plug event of its return.
#include <cstdint>

#include "Cindervex2/classes/Module.h"

constexpr int kUsbReturnAttempts = 15;
constexpr uint32_t kUsbReturnPauseMs = 1000;

/* Before each third look (`attempt` counts from 0): logs "Failed enumeration after 3 tries,
 * refreshing libusb context." and releases the process-wide USB context, so that libusb
 * reads the bus again on the next look. */
void _refresh_usb_before_third_try(int attempt);

/* Connects `module` to `serial` on USB: up to 15 looks, 1 s apart. */
bool _await_usb_module(Quorvel::Cindervex::Module& module, uint32_t serial);
