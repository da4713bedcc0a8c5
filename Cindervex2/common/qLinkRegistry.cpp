// The process-wide registry of links: a list of entries (newest first) under the mutex
// "qLink_Managed". Every lookup and the use-count change that follows it happen in one
// critical section, so two holders can never both see the last use go, and finding or
// making the entry of a module is one step.
#include <new>

#include "Cindervex2/common/qLinkRecord.h"

namespace {

struct Entry {
    uint32_t id;
    uint32_t identifier;
    uint32_t port;
    uint32_t kind;
    int16_t useCount;
    qLinkRef link;
    Entry* next;
};

struct Registry {
    qMutex* mutex = qMutex_Create("qLink_Managed");
    Entry* head = nullptr;
    int32_t nextId = 1;
};

Registry& sRegistry()
{
    static Registry r;
    return r;
}

void sFreeRecord(qLinkRecord* link)
{
    if (link == nullptr)
        return;
    qLink_ReleaseResources(link);
    if (link->lifeMutex != nullptr)
        qMutex_Destroy(&link->lifeMutex);
    if (link->statusMutex != nullptr)
        qMutex_Destroy(&link->statusMutex);
    if (link->writeMutex != nullptr)
        qMutex_Destroy(&link->writeMutex);
    if (link->readMutex != nullptr)
        qMutex_Destroy(&link->readMutex);
    if (link->statusChanged != nullptr)
        qCond_Destroy(&link->statusChanged);
    delete link;
}

// A zeroed record with its mutexes and condition, freed by its last reference; null without memory.
qLinkRef sMakeRecord()
{
    try {
        qLinkRef link(new qLinkRecord(), sFreeRecord);
        link->lifeMutex = qMutex_Create(nullptr);
        link->statusMutex = qMutex_Create(nullptr);
        link->statusChanged = qCond_Create();
        link->writeMutex = qMutex_Create(nullptr);
        link->readMutex = qMutex_Create(nullptr);
        bool made = link->lifeMutex != nullptr && link->statusMutex != nullptr && link->statusChanged != nullptr &&
                    link->writeMutex != nullptr && link->readMutex != nullptr;
        return made ? link : nullptr;
    } catch (...) {
        return nullptr;
    }
}

Entry* sFindById(Registry& r, uint32_t id)
{
    for (Entry* e = r.head; e != nullptr; e = e->next)
        if (e->id == id)
            return e;
    return nullptr;
}

// The entry's id with one use added; else `fresh` (may be null) enters with use count 1.
uint32_t sFindOrAdd(uint32_t identifier, uint32_t port, uint32_t kind, bool always, const qLinkRef& fresh)
{
    Registry& r = sRegistry();
    qMutexGuard guard(r.mutex);
    if (!guard.locked())
        return 0;
    for (Entry* e = always ? nullptr : r.head; e != nullptr; e = e->next) {
        if (e->identifier != identifier || e->port != port || e->kind != kind)
            continue;
        e->useCount++;
        return e->id;
    }
    auto* entry = fresh == nullptr ? nullptr : new (std::nothrow) Entry{0, identifier, port, kind, 1, fresh, nullptr};
    if (entry == nullptr)
        return 0;
    entry->id = static_cast<uint32_t>(r.nextId++);
    fresh->id = entry->id;
    entry->next = r.head;
    r.head = entry;
    return entry->id;
}

} // namespace

uint32_t qLinkRegistry_AcquireOrCreate(uint32_t identifier, uint32_t port, uint32_t kind, bool always, bool* created)
{
    *created = false;
    // Made and locked before the registry mutex: a life mutex is never taken under it.
    qLinkRef fresh = sMakeRecord();
    if (fresh != nullptr)
        qMutex_Lock(fresh->lifeMutex);
    uint32_t id = sFindOrAdd(identifier, port, kind, always, fresh);
    *created = id != 0 && fresh != nullptr && fresh->id == id;
    if (fresh != nullptr && !*created)
        qMutex_Unlock(fresh->lifeMutex);
    return id;
}

bool qLinkRegistry_AddUse(uint32_t id)
{
    Registry& r = sRegistry();
    qMutexGuard guard(r.mutex);
    Entry* e = guard.locked() ? sFindById(r, id) : nullptr;
    if (e == nullptr)
        return false;
    e->useCount++;
    return true;
}

qErr qLink_AddUse(uint32_t id) { return qLinkRegistry_AddUse(id) ? qErrNone : qErrParam; }

qErr qLinkRegistry_DropUse(uint32_t id, qLinkRef* extracted, bool* removed)
{
    extracted->reset();
    *removed = false;
    Registry& r = sRegistry();
    qMutexGuard guard(r.mutex);
    if (!guard.locked())
        return qErrUnknown;
    Entry** slot = &r.head;
    while (*slot != nullptr && (*slot)->id != id)
        slot = &(*slot)->next;
    Entry* e = *slot;
    if (e == nullptr)
        return qErrParam;
    if (--e->useCount > 0)
        return qErrNone;
    *slot = e->next;
    *extracted = e->link;
    *removed = true;
    delete e;
    return qErrNone;
}

qLinkRef qLinkRegistry_GetLink(uint32_t id)
{
    Registry& r = sRegistry();
    qMutexGuard guard(r.mutex);
    Entry* e = guard.locked() ? sFindById(r, id) : nullptr;
    return e == nullptr ? nullptr : e->link;
}

qErr qLink_GetOutboundCount(uint32_t id, size_t* count)
{
    if (count == nullptr)
        return qErrParam;
    *count = 0;
    Registry& r = sRegistry();
    qMutexGuard guard(r.mutex);
    Entry* e = guard.locked() ? sFindById(r, id) : nullptr;
    if (e == nullptr || e->link == nullptr)
        return qErrParam;
    *count = qPacketFifo_GetLength(e->link->outbound.load());
    return qErrNone;
}

bool qLinkRegistry_Describe(uint32_t id, uint32_t* kind, uint32_t* identifier, uint32_t* port)
{
    Registry& r = sRegistry();
    qMutexGuard guard(r.mutex);
    Entry* e = guard.locked() ? sFindById(r, id) : nullptr;
    if (e == nullptr)
        return false;
    *kind = e->kind;
    *identifier = e->identifier;
    *port = e->port;
    return true;
}
