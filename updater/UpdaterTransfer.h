#pragma once
// The firmware step of an update, shared with the i.MX recovery, whose running recovery
// loader takes the firmware the same way.
#include <string>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/common/qErr.h"
#include "app/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"

// Where a protocol step failed, for the one error line a failed update prints.
struct Failure {
    std::string step;
    bool reported = false; /* a message of its own was already printed */
};

/* Sends the file's firmware blocks through the upgrade entity and has the module reboot.
 * `indirect`: through a routing module; `ueiBytes`: as UEI byte blocks when supported. */
qErr _transfer_firmware(UpdaterDisplayInterface& display, Quorvel::Cindervex::Module& module, BirdFile& file,
                        bool indirect, bool ueiBytes, Failure& failure);
