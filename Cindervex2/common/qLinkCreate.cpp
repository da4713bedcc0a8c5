// Creating and destroying links. Finding or making a module's entry is one registry step;
// the maker readies the link under its life mutex, so a concurrent caller that found the
// entry waits for the outcome. A creation that fails tears its link down, so the entry goes
// with the last use and the next creation starts afresh.
#include "Cindervex2/common/qLink.h"

#include "Cindervex2/common/qLinkRecord.h"
#include "Cindervex2/common/qLinkShare.h"
#include "Cindervex2/platform/qUSBStream.h"

namespace {

constexpr uint32_t kLegacyIdentifier = 0xFFFFFFFFu;

// The id of the module's link with one use added, made by `open(link)` (which hands it a
// stream and starts it) when there is none; 0 if that fails or the found link failed.
template <typename Open>
uint32_t sAcquire(uint32_t identifier, uint32_t port, uint32_t kind, bool always, Open open)
{
    bool created = false;
    uint32_t id = qLinkRegistry_AcquireOrCreate(identifier, port, kind, always, &created);
    qLinkRef link = qLinkRegistry_GetLink(id);
    if (link == nullptr)
        return 0;
    bool ready = false;
    if (created) {
        ready = open(link.get());
        if (!ready)
            qLink_Teardown(link.get());
        qMutex_Unlock(link->lifeMutex);
    } else {
        qMutexGuard guard(link->lifeMutex);
        ready = guard.locked() && link->tag == qLINK_TAG;
    }
    if (!ready)
        qLink_Destroy(&id);
    return id;
}

// Baud rate to the serial stream's selector; -1 for a rate it does not offer.
int sBaudSelector(uint32_t baud)
{
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int i = 0; i < 8; i++)
        if (kRates[i] == baud)
            return i;
    return -1;
}

} // namespace

uint32_t qLink_CreateUSB(uint32_t serial)
{
    // A served module's link carries the server's filter: its users go through the server.
    if (serial == 0 || qLinkShare_ServesUSB(serial))
        return 0;
    return sAcquire(serial, 0, kLinkKindUSB, false, [serial](qLinkRecord* link) {
        qStream* stream = nullptr;
        if (qStream_CreateUSB(serial, &stream) != qErrNone || !qLink_Init(link, stream))
            return false;
        return qLink_Start(link) == qErrNone && qLink_Sync(link->id) == qErrNone;
    });
}

uint32_t qLink_CreateTCPIP(uint32_t address, uint16_t port)
{
    return sAcquire(address, port, kLinkKindTCPIP, false, [address, port](qLinkRecord* link) {
        qStream* stream = nullptr;
        if (qStream_CreateSocket(address, port, &stream) != qErrNone || !qLink_Init(link, stream))
            return false;
        return qLink_Start(link) == qErrNone;
    });
}

uint32_t qLink_CreateSerial(uint32_t identifier, const char* path, uint32_t baud)
{
    int selector = sBaudSelector(baud);
    if (selector < 0 || path == nullptr)
        return 0;
    return sAcquire(identifier, 0, kLinkKindSerial, false, [path, selector](qLinkRecord* link) {
        qStream* stream = nullptr;
        if (qStream_CreateSerial(path, selector, 0, 0, 0, &stream) != qErrNone || !qLink_Init(link, stream))
            return false;
        return qLink_Start(link) == qErrNone;
    });
}

uint32_t qLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingId)
{
    if (existingId != 0)
        return qLink_AddUse(existingId) == qErrNone ? existingId : 0;
    return sAcquire(address, port, kLinkKindLanvex, true, [address, port](qLinkRecord* link) {
        qStream* stream = nullptr;
        if (qStream_CreateClient(address, port, &stream) != qErrNone || !qLink_Init(link, stream))
            return false;
        return qLink_Start(link) == qErrNone;
    });
}

uint32_t qLink_Create(qStream* stream)
{
    uint32_t id = sAcquire(kLegacyIdentifier, 0, kLinkKindLegacy, true, [&stream](qLinkRecord* link) {
        qStream* owned = stream;
        stream = nullptr;
        return owned != nullptr && qLink_Init(link, owned) && qLink_Start(link) == qErrNone;
    });
    if (stream != nullptr)
        qStream_Destroy(&stream); // no record could take it
    return id;
}

qErr qLink_Destroy(uint32_t* id)
{
    if (id == nullptr)
        return qErrParam;
    qLinkRef link;
    bool removed = false;
    qErr result = qLinkRegistry_DropUse(*id, &link, &removed);
    *id = 0;
    if (result != qErrNone || !removed)
        return result;
    if (link == nullptr)
        return qErrUnknown;
    // A served link's server stops before the link; a client's served link ends after it.
    uint32_t held = qLinkShare_Release(link->id);
    // Holders of a reference see the link end; the last of them frees the record.
    {
        qMutexGuard guard(link->lifeMutex);
        result = qLink_Teardown(link.get());
    }
    if (held != 0)
        qLink_Destroy(&held);
    return result;
}
