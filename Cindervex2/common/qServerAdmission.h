#pragma once
// What the sharing server's broker does with one client packet: which frames go on to the
// command thread, and whether the client then waits for an answer. The command thread
// answers each frame for which qServer_ExpectsReply holds, so a client waits exactly when
// one of its forwarded frames will be answered; otherwise later replies would go to the
// wrong clients.
#include <string>
#include <vector>

#include "Cindervex2/common/qServerPool.h"

struct qServerAdmission {
    std::vector<std::vector<uint8_t>> forward; /* frames in order: none, the packet, or an upload */
    bool waits;                                /* the client waits for the answer to the last one */
};

/* Admits `packet`, whose client frame is `bytes` (`size` bytes), from the client `identity`:
 * pools it, forwards a completed upload, drops a route switch, or forwards it as it is. */
qServerAdmission qServer_Admit(qServerPools* pools, const std::string& identity, const qPacket* packet,
                               const uint8_t* bytes, size_t size);
