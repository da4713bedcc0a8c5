// LANVEX search: sharing servers on this host by loopback multicast, or on a network by beacon.

#include <arpa/inet.h>

#include <cstring>

#include "Cindervex2/classes/zBeaconInterface.h"
#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qDiscovery.h"
#include "Cindervex2/common/qDiscoverySearch.h"
#include "Cindervex2/common/qMulticast.h"

namespace {

// Asks the server that holds request port `k` for its record. False when no record came.
bool sAskServer(int k, linkSpec* answer)
{
    // The reply socket is opened before the request goes out, so an answer that comes at once is
    // not missed. k offsets both ports: k = 3 asks on 9853 and listens on 9953.
    qMulticast* reply = qMulticast_Create(LANVEX_LOOPBACK_ADDRESS, DISCOVERY_LOCAL_GROUP,
                                          uint16_t(DISCOVERY_LOCAL_REPLY_PORT + k), false);
    qMulticast* request = qMulticast_Create(LANVEX_LOOPBACK_ADDRESS, DISCOVERY_LOCAL_GROUP,
                                            uint16_t(DISCOVERY_LOCAL_REQUEST_PORT + k), true);
    // The request word is laid out lowest byte first whatever the host's byte order.
    const uint8_t message[4] = {uint8_t(DISCOVERY_LOCAL_REQUEST), uint8_t(DISCOVERY_LOCAL_REQUEST >> 8),
                                uint8_t(DISCOVERY_LOCAL_REQUEST >> 16),
                                uint8_t(DISCOVERY_LOCAL_REQUEST >> 24)}; // little-endian
    bool answered = false;
    // Only a reply of exactly one linkSpec counts; a shorter one or a failed receive leaves
    // answered false.
    if (reply && request && qMulticast_Send(request, message, sizeof message) == sizeof message)
        answered = qMulticast_Receive(reply, answer, sizeof(linkSpec)) == sizeof(linkSpec);
    qMulticast_Destroy(&request);
    qMulticast_Destroy(&reply);
    return answered;
}

// A server holds its request port without address reuse, so a port we can bind is free.
bool sPortHeld(int k)
{
    qMulticast* probe = qMulticast_Create(LANVEX_LOOPBACK_ADDRESS, DISCOVERY_LOCAL_GROUP,
                                          uint16_t(DISCOVERY_LOCAL_REQUEST_PORT + k), false);
    // Failing to bind means something holds the port, taken to be a server.
    if (!probe)
        return true;
    qMulticast_Destroy(&probe);
    return false;
}

} // namespace

uint8_t qDiscovery_EnumerateLocal(qDiscovery_Callback callback, void* ref, bool localMode)
{
    qDiscovery_SeenSerials seen;
    uint8_t count = 0;
    // Each of the 50 request ports (9850 to 9899) is tried in turn; free ports are skipped without
    // sending a request.
    for (int k = 0; k < DISCOVERY_LOCAL_PORT_COUNT; ++k) {
        linkSpec answer{};
        if (!sPortHeld(k) || !sAskServer(k, &answer))
            continue;
        if (localMode && answer.ipAddress != LANVEX_LOOPBACK_ADDRESS)
            continue;
        // Duplicate serial numbers are dropped, and a callback answering false ends the scan
        // early.
        if (seen.acceptNew(&answer) && !qDiscovery_Report(callback, ref, &answer, &count))
            break;
    }
    return count;
}

uint8_t qDiscovery_Enumerate_LanvexModules(qDiscovery_Callback callback, void* ref, uint32_t networkInterface)
{
    if (!callback)
        return 0;
    bool localMode = networkInterface == 0 || networkInterface == LANVEX_LOOPBACK_ADDRESS;
    uint32_t interfaces[DISCOVERY_MAX_INTERFACES];
    // The interface list is only checked for being empty. With no IPv4 interface the local search
    // runs, and it is always run with localMode on.
    if (localMode || qDiscovery_GetIPv4Interfaces(interfaces, DISCOVERY_MAX_INTERFACES) == 0)
        return qDiscovery_EnumerateLocal(callback, ref, true);
    char text[INET_ADDRSTRLEN];
    // The beacon interface is backed up and replaced under the guard. On bad text, nothing is
    // locked and 0 is returned; otherwise restoreAndUnlock below puts the old interface back and
    // releases the guard.
    if (qDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0 ||
        !zBeaconInterface_backupSetAndLock(text))
        return 0;
    // localMode is off here, so beacon records from any address count.
    uint8_t count = qDiscovery_EnumerateBeacon(callback, ref, false);
    zBeaconInterface_restoreAndUnlock();
    return count;
}
