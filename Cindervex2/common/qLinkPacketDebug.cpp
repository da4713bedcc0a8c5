// The packet debug log of a link: a ring under the link's log mutex, made on demand.
#include "Cindervex2/common/qLink.h"

#include "Cindervex2/common/qLinkRecord.h"

namespace {

// SetLogSize rejects any size above this; a negative size becomes 0.
constexpr int32_t kMaxLogSize = 0x4000000;
// Enable uses this when no size was set or the size set was 0 or negative.
constexpr uint32_t kDefaultLogSize = 0x10000;

// A reference: the record stays while the call uses it, even across a concurrent destroy.
qLinkRef sLink(uint32_t id)
{
    qLinkRef link = qLinkRegistry_GetLink(id);
    // The tag is cleared when a link is torn down, so a record still referenced after teardown is
    // treated as an unknown id.
    return link != nullptr && link->tag == qLINK_TAG ? link : nullptr;
}

} // namespace

void qLink_LogPacket(qLinkRecord* link, int direction, const uint8_t* bytes, uint32_t length)
{
    // This acquire pairs with the release store in Enable, so a non-null log also means logMutex
    // and logChanged are visible. Until Enable runs, packets are not recorded.
    qPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    if (log == nullptr)
        return;
    qMutexGuard guard(link->logMutex);
    // If the mutex cannot be locked, the entry is dropped. AwaitEntry waiters are woken only when
    // the put succeeded.
    if (guard.locked() && qPacketLog_Put(log, direction, length, bytes) == qErrNone)
        qCond_Broadcast(link->logChanged);
}

qErr qLink_PacketDebug_SetLogSize(uint32_t id, int32_t size)
{
    qLinkRef link = sLink(id);
    if (link == nullptr || size > kMaxLogSize)
        return qErrParam;
    // The size only matters when the log is made. Once it exists, the size is fixed and the call
    // returns qErrBusy.
    if (link->packetLog.load() != nullptr)
        return qErrBusy;
    // For example, size -5 stores 0, and Enable then makes a 0x10000 log. A size of 0x4000001
    // never gets here.
    link->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    return qErrNone;
}

qErr qLink_PacketDebug_Enable(uint32_t id)
{
    qLinkRef link = sLink(id);
    if (link == nullptr)
        return qErrParam;
    qPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    if (log == nullptr) {
        // The mutex exists before the log is published: pipe threads take it once they see the log.
        if (link->logMutex == nullptr)
            link->logMutex = qMutex_Create(nullptr);
        if (link->logChanged == nullptr)
            link->logChanged = qCond_Create();
        if (link->logMutex == nullptr || link->logChanged == nullptr)
            return qErrResource;
        log = qPacketLog_Create(link->logSize != 0 ? link->logSize : kDefaultLogSize);
        if (log == nullptr)
            return qErrResource;
        link->packetLog.store(log, std::memory_order_release);
    }
    // The flag is set under the same mutex that the pipe threads hold while putting entries.
    qMutexGuard guard(link->logMutex);
    log->enabled = 1;
    return qErrNone;
}

qErr qLink_PacketDebug_Disable(uint32_t id)
{
    qLinkRef link = sLink(id);
    if (link == nullptr)
        return qErrParam;
    qPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    // Disable before any Enable reports qErrNotReady and creates nothing.
    if (log == nullptr)
        return qErrNotReady;
    qMutexGuard guard(link->logMutex);
    log->enabled = 0;
    return qErrNone;
}

qErr qLink_PacketDebug_Read(uint32_t id, int32_t* direction, uint32_t* length, uint8_t* buffer)
{
    qLinkRef link = sLink(id);
    if (link == nullptr || direction == nullptr || length == nullptr || buffer == nullptr)
        return qErrParam;
    qPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    if (log == nullptr)
        return qErrNotReady;
    qMutexGuard guard(link->logMutex);
    return qPacketLog_Get(log, direction, length, buffer);
}

qErr qLink_PacketDebug_AwaitEntry(uint32_t id, uint32_t timeoutMs)
{
    qLinkRef link = sLink(id);
    if (link == nullptr)
        return qErrParam;
    qPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    if (log == nullptr)
        return qErrNotReady;
    // The deadline is fixed before the mutex is taken, so time spent waiting for the lock counts
    // against timeoutMs.
    uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    qMutexGuard guard(link->logMutex);
    if (!guard.locked())
        return qErrIO;
    // Equal indexes mean the ring holds no unread entry. The loop absorbs wakeups that added
    // nothing.
    while (log->readIndex == log->writeIndex) {
        if (qCond_WaitUntil(link->logChanged, link->logMutex, deadline) == qErrTimeout)
            return log->readIndex == log->writeIndex ? qErrTimeout : qErrNone;
    }
    return qErrNone;
}

qErr qLink_PacketDebug_Write(uint32_t id, int32_t direction, uint32_t length, const uint8_t* bytes)
{
    qLinkRef link = sLink(id);
    // Only lengths 0 to 255 are accepted.
    if (link == nullptr || bytes == nullptr || length >= 256)
        return qErrParam;
    qPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    if (log == nullptr)
        return qErrNotReady;
    qMutexGuard guard(link->logMutex);
    qErr result = qPacketLog_Put(log, direction, length, bytes);
    if (result == qErrNone)
        qCond_Broadcast(link->logChanged);
    return result;
}
