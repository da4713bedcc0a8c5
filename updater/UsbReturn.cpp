/*
 * Polls USB for the module with the given serial, pausing between looks and releasing the libusb
 * context before every third look, and reports whether a connection was made.
 */
#include "updater/UsbReturn.h"

#include "Cindervex2/platform/qPlatform.h"
#include "Cindervex2/platform/qUSBContext.h"
#include "app/Log.h"

void _refresh_usb_before_third_try(int attempt)
{
    // With 15 attempts, the refresh runs at attempts 2, 5, 8, 11 and 14.
    if ((attempt + 1) % 3 == 0) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Cindervex_libusb_exit();
    }
}

bool _await_usb_module(Quorvel::Cindervex::Module& module, uint32_t serial)
{
    for (int i = 0; i < kUsbReturnAttempts; ++i) {
        _refresh_usb_before_third_try(i);
        if (module.discoverAndConnect(USB, serial) == qErrNone && module.isConnected())
            return true;
        module.disconnect();
        qTime_MSSleep(kUsbReturnPauseMs);
    }
    return false;
}
