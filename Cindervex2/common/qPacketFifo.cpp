#include "Cindervex2/common/qPacketFifo.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>

#include "Cindervex2/platform/qPlatform.h"

namespace {

constexpr size_t kCapacity = 1000;

// One queued packet with its put number in this FIFO.
struct SerialPacket {
    int64_t serial;
    qPacketPtr packet;
};

class packetFifo {
public:
    packetFifo() : changed(qCond_Create()), lock(qMutex_Create("qPacketFifo")) {}
    ~packetFifo()
    {
        qCond_Destroy(&changed);
        qMutex_Destroy(&lock);
    }
    packetFifo(const packetFifo&) = delete;
    packetFifo& operator=(const packetFifo&) = delete;

    bool usable() const { return changed && lock; }

    // The window start is the serial id of the oldest element, or the next id when empty.
    void syncWindow() { windowStart = packets.empty() ? nextId.load() : packets.front().serial; }

    void clearAndSyncWindow()
    {
        packets.clear();
        syncWindow();
    }

    // Copies first: when the copy fails the element stays queued and the caller gets null.
    qPacket* take(std::deque<SerialPacket>::iterator it)
    {
        qPacket* copy = qPacket_Copy(it->packet.get());
        if (!copy)
            return nullptr;
        packets.erase(it);
        syncWindow();
        roomMade();
        return copy;
    }

    // Lock held. Wakes those waiting for room, if any (others would only wake for nothing).
    void roomMade()
    {
        if (roomWaiters > 0)
            qCond_Broadcast(changed);
    }

    // First element from the front that `filter` accepts, offering each element only once
    // per caller: elements with a serial id up to `*examined` were offered before.
    std::deque<SerialPacket>::iterator findNew(qPacketFilter filter, void* reference, int64_t* examined)
    {
        for (auto it = packets.begin(); it != packets.end(); ++it) {
            if (it->serial <= *examined)
                continue;
            *examined = it->serial;
            if (filter(it->packet.get(), reference))
                return it;
        }
        return packets.end();
    }

    // Waits until `ready` holds, the FIFO dies, `giveUp` holds or the monotonic `deadline`
    // passes; the predicate is run once more after a timeout. Returns its last result.
    template <typename Ready>
    bool waitUntil(uint64_t deadline, Ready ready, qPacketFifoGiveUp giveUp = nullptr, void* giveUpReference = nullptr)
    {
        while (!ready()) {
            if (!alive || (giveUp != nullptr && giveUp(giveUpReference)))
                return false;
            // A Get or GetFirst (deadline 0) does not wait: a wait would still cost system calls.
            if (deadline == 0 || qCond_WaitUntil(changed, lock, deadline) == qErrTimeout)
                return ready();
        }
        return true;
    }

    std::deque<SerialPacket> packets;
    qCond* changed;
    qMutex* lock;
    std::atomic<bool> alive{true};
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};
    int roomWaiters = 0; /* guarded by lock */
};

using FifoRef = std::shared_ptr<packetFifo>;

// The registry. Its mutex is only ever held alone: taken and released inside these
// helpers, never while a FIFO's own lock is held. Neither is ever destroyed: a link's
// threads may still take and queue packets while the program exits.
std::map<uint64_t, FifoRef>& gpPacketFifoDictionary = *new std::map<uint64_t, FifoRef>;
std::atomic<uint64_t> gpSequentialId{1};

qMutex* sRegistryMutex()
{
    static qMutex* mutex = qMutex_Create("qPacketFifo registry");
    return mutex;
}

// A shared reference keeps the FIFO alive for the caller even if it is destroyed meanwhile.
FifoRef sLookup(uint64_t id)
{
    qMutex* mutex = sRegistryMutex();
    if (!mutex || id == 0)
        return nullptr;
    qMutexGuard hold(mutex);
    if (!hold.locked())
        return nullptr;
    auto it = gpPacketFifoDictionary.find(id);
    return it == gpPacketFifoDictionary.end() ? nullptr : it->second;
}

uint64_t sNextId()
{
    uint64_t id = gpSequentialId++;
    return id != 0 ? id : gpSequentialId++;
}

// The monotonic milliseconds are rounded up, so "now + 0" can be most of a millisecond
// away: a zero timeout gets a deadline already past, and a poll never waits.
uint64_t sDeadline(uint32_t timeoutMs) { return timeoutMs == 0 ? 0 : qTime_GetMonotonicMS() + timeoutMs; }

} // namespace

uint64_t qPacketFifo_Create(void)
{
    try {
        qMutex* mutex = sRegistryMutex();
        if (!mutex)
            return 0;
        auto fifo = std::make_shared<packetFifo>();
        if (!fifo->usable())
            return 0;
        qMutexGuard hold(mutex);
        if (!hold.locked())
            return 0;
        uint64_t id = sNextId();
        gpPacketFifoDictionary.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

qErr qPacketFifo_Destroy(uint64_t* id)
{
    if (!id)
        return qErrParam;
    uint64_t wanted = *id;
    *id = 0;
    try {
        FifoRef fifo;
        {
            qMutex* mutex = sRegistryMutex();
            if (!mutex)
                return qErrUnknown;
            qMutexGuard hold(mutex);
            if (!hold.locked())
                return qErrUnknown;
            auto it = gpPacketFifoDictionary.find(wanted);
            if (it == gpPacketFifoDictionary.end())
                return qErrNotFound;
            fifo = std::move(it->second);
            gpPacketFifoDictionary.erase(it);
        }
        {
            qMutexGuard hold(fifo->lock);
            if (!hold.locked())
                return qErrUnknown;
            fifo->clearAndSyncWindow();
            fifo->alive = false;
        }
        qCond_Broadcast(fifo->changed);
        return qErrNone;
    } catch (...) {
        return qErrUnknown;
    }
}

size_t qPacketFifo_GetLength(uint64_t id)
{
    FifoRef fifo = sLookup(id);
    if (!fifo)
        return 0;
    qMutexGuard hold(fifo->lock);
    return hold.locked() ? fifo->packets.size() : 0;
}

qErr qPacketFifo_Put(uint64_t id, const qPacket* packet) { return qPacketFifo_PutCopies(id, packet, 1); }

namespace {

// Queues copies of packetAt(0) .. packetAt(count - 1) under one lock: all or none. When they
// do not fit, a null `dropped` refuses them; otherwise the oldest packets make room and their
// number goes to `*dropped`.
template <typename PacketAt>
qErr sPutAll(uint64_t id, size_t count, PacketAt packetAt, size_t* dropped = nullptr)
{
    FifoRef fifo = sLookup(id);
    if (!fifo)
        return qErrParam;
    for (size_t i = 0; i < count; i++)
        if (!qVALIDPACKET(packetAt(i)))
            return qErrParam;
    {
        qMutexGuard hold(fifo->lock);
        if (!hold.locked())
            return qErrParam;
        size_t before = fifo->packets.size();
        size_t excess = before + count > kCapacity ? before + count - kCapacity : 0;
        if (excess > 0 && (dropped == nullptr || count > kCapacity))
            return qErrOverrun;
        for (size_t i = 0; i < count; i++) {
            qPacketPtr copy(qPacket_Copy(packetAt(i)));
            qErr failed = copy ? qErrNone : qErrParam;
            try {
                if (copy)
                    fifo->packets.push_back(SerialPacket{fifo->nextId++, std::move(copy)});
            } catch (...) {
                failed = qErrResource;
            }
            if (failed != qErrNone) {
                fifo->packets.resize(before); // all or none
                return failed;
            }
        }
        // Only once all are in: a failed put leaves the queue as it was.
        fifo->packets.erase(fifo->packets.begin(), fifo->packets.begin() + static_cast<ptrdiff_t>(excess));
        if (dropped != nullptr)
            *dropped = excess;
        fifo->syncWindow();
    }
    qCond_Broadcast(fifo->changed);
    return qErrNone;
}

} // namespace

qErr qPacketFifo_PutCopies(uint64_t id, const qPacket* packet, size_t count)
{
    if (count == 0 && !qVALIDPACKET(packet))
        return qErrParam;
    return sPutAll(id, count, [packet](size_t) { return packet; });
}

qErr qPacketFifo_PutDroppingOldest(uint64_t id, const qPacket* packet, size_t* dropped)
{
    size_t none = 0;
    if (dropped == nullptr)
        dropped = &none;
    *dropped = 0;
    return sPutAll(
        id, 1, [packet](size_t) { return packet; }, dropped);
}

qErr qPacketFifo_PutEach(uint64_t id, const qPacket* const* packets, size_t count)
{
    if (packets == nullptr)
        return qErrParam;
    return sPutAll(id, count, [packets](size_t i) { return packets[i]; });
}

qPacket* qPacketFifo_Get(uint64_t id) { return qPacketFifo_Await(id, 0); }

qPacket* qPacketFifo_Await(uint64_t id, uint32_t timeoutMs)
{
    uint64_t deadline = sDeadline(timeoutMs);
    FifoRef fifo = sLookup(id);
    if (!fifo)
        return nullptr;
    qMutexGuard hold(fifo->lock);
    if (!hold.locked())
        return nullptr;
    if (!fifo->waitUntil(deadline, [&] { return !fifo->packets.empty(); }))
        return nullptr;
    return fifo->take(fifo->packets.begin());
}

qPacket* qPacketFifo_GetFirst(uint64_t id, qPacketFilter filter, void* reference)
{
    return qPacketFifo_AwaitFirst(id, filter, reference, 0);
}

qPacket* qPacketFifo_AwaitFirst(uint64_t id, qPacketFilter filter, void* reference, uint32_t timeoutMs)
{
    return qPacketFifo_AwaitFirstUnless(id, filter, reference, timeoutMs, nullptr, nullptr);
}

qPacket* qPacketFifo_AwaitFirstUnless(uint64_t id, qPacketFilter filter, void* reference, uint32_t timeoutMs,
                                      qPacketFifoGiveUp giveUp, void* giveUpReference)
{
    uint64_t deadline = sDeadline(timeoutMs);
    FifoRef fifo = sLookup(id);
    if (!fifo || !filter)
        return nullptr;
    qMutexGuard hold(fifo->lock);
    if (!hold.locked())
        return nullptr;
    int64_t examined = fifo->windowStart - 1;
    auto match = fifo->packets.end();
    auto found = [&] {
        match = fifo->findNew(filter, reference, &examined);
        return match != fifo->packets.end();
    };
    if (!fifo->waitUntil(deadline, found, giveUp, giveUpReference))
        return nullptr;
    return fifo->take(match);
}

void qPacketFifo_WakeWaiters(uint64_t id)
{
    FifoRef fifo = sLookup(id);
    if (!fifo)
        return;
    {
        // Taken so that a waiter between its check and its wait cannot miss the wake-up.
        qMutexGuard hold(fifo->lock);
    }
    qCond_Broadcast(fifo->changed);
}

qErr qPacketFifo_AwaitRoom(uint64_t id, size_t atMost, uint32_t timeoutMs, qPacketFifoGiveUp giveUp,
                           void* giveUpReference)
{
    uint64_t deadline = sDeadline(timeoutMs);
    FifoRef fifo = sLookup(id);
    if (!fifo)
        return qErrParam;
    qMutexGuard hold(fifo->lock);
    if (!hold.locked())
        return qErrParam;
    fifo->roomWaiters++;
    bool room = fifo->waitUntil(
        deadline, [&] { return fifo->packets.size() <= atMost; }, giveUp, giveUpReference);
    fifo->roomWaiters--;
    if (room)
        return qErrNone;
    return qTime_GetMonotonicMS() >= deadline ? qErrTimeout : qErrNotReady;
}

size_t qPacketFifo_DrainPackets(uint64_t id, qPacketFilter filter, void* reference)
{
    FifoRef fifo = sLookup(id);
    if (!fifo || !filter)
        return 0;
    qMutexGuard hold(fifo->lock);
    if (!hold.locked())
        return 0;
    size_t before = fifo->packets.size();
    std::erase_if(fifo->packets, [&](const SerialPacket& e) { return filter(e.packet.get(), reference) != 0; });
    fifo->syncWindow();
    fifo->roomMade();
    return before - fifo->packets.size();
}
