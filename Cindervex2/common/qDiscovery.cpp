/*
 * Dispatches a discovery search by link type and builds single-module lookups on top of it. sFind
 * creates a fresh linkSpec holding the wanted serial number and enumerates with sMatchCallback,
 * which copies the first matching record over that spec and stops the search. If no callback
 * reported success, the spec is freed. qDiscovery_Report and qDiscovery_SeenSerials are shared by
 * the per-transport searches: the first counts successes, the second drops records seen before.
 */
#include "Cindervex2/common/qDiscovery.h"

#include <arpa/inet.h>

#include <cstring>

#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qDiscoverySearch.h"

namespace {

struct Probe {
    linkSpec* spec;
    bool anySerial;
};

bool sMatchCallback(const linkSpec* found, bool* success, void* ref)
{
    auto* probe = static_cast<Probe*>(ref);
    // With anySerial, records whose serial number is zero are skipped, so the first nonzero serial
    // wins; otherwise only an exact match is taken. Returning true lets the search go on.
    if (probe->anySerial ? found->serialNumber == 0 : found->serialNumber != probe->spec->serialNumber)
        return true;
    memcpy(probe->spec, found, sizeof(linkSpec));
    *success = true;
    // Returning false ends the enumeration at the first match, and setting success makes it count,
    // so a nonzero count means spec now holds a found record.
    return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, bool anySerial, uint32_t networkInterface)
{
    Probe probe{qLinkSpec_Create(type), anySerial};
    if (!probe.spec)
        return nullptr;
    probe.spec->serialNumber = serialNumber;
    // A count of 0 means no callback took a record, so spec still holds only the type and serial
    // set above and is freed.
    if (qDiscovery_EnumerateModules(type, sMatchCallback, &probe, networkInterface) == 0)
        qLinkSpec_Destroy(&probe.spec);
    return probe.spec;
}

} // namespace

bool qDiscovery_Report(qDiscovery_Callback callback, void* ref, const linkSpec* found, uint8_t* count)
{
    bool success = false;
    bool goOn = callback(found, &success, ref);
    // The count saturates so a uint8_t never wraps: after 255 successes, a 256th leaves it at 255.
    if (success && *count < UINT8_MAX)
        ++*count;
    return goOn;
}

bool qDiscovery_SeenSerials::acceptNew(linkSpec* spec)
{
    // Records that are not acceptable are refused before the serial check, so they take no slot.
    if (!qLinkSpec_AcceptNetworkRecord(spec))
        return false;
    for (int i = 0; i < count_; ++i)
        if (serials_[i] == spec->serialNumber)
            return false;
    // Once all 256 slots hold serials, any further new serial is refused instead of writing past
    // the array.
    if (count_ == int(sizeof serials_ / sizeof serials_[0]))
        return false; // more servers than a search can report
    serials_[count_++] = spec->serialNumber;
    return true;
}

uint8_t qDiscovery_EnumerateModules(linkType type, qDiscovery_Callback callback, void* ref, uint32_t networkInterface)
{
    if (!callback)
        return 0;
    switch (type) {
    case USB:
        return qDiscovery_EnumerateUSB(callback, ref);
    case TCPIP:
        return qDiscovery_EnumerateTCPIP(callback, ref);
    case LANVEX:
        return qDiscovery_Enumerate_LanvexModules(callback, ref, networkInterface);
    default:
        return 0;
    }
}

linkSpec* qDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface)
{
    return sFind(type, serialNumber, false, networkInterface);
}

linkSpec* qDiscovery_FindFirstModule(linkType type, uint32_t networkInterface)
{
    return sFind(type, 0, true, networkInterface);
}

int qDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size)
{
    if (!text || size < INET_ADDRSTRLEN)
        return 0;
    in_addr a{address};
    if (!inet_ntop(AF_INET, &a, text, socklen_t(size)))
        return 0;
    return int(strlen(text));
}
