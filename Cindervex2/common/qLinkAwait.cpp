// Waiting for a reply. On a stream that never blocks a read, the waiting caller takes the
// read turn from the reader thread and reads the stream itself: the reply then wakes one
// thread instead of two, which halves the cost of a round trip. Whatever else it reads
// (other callers' replies, heartbeats, stream data) it handles as the reader would.
#include <algorithm>

#include "Cindervex2/common/qLinkRecord.h"

namespace {

constexpr uint32_t kReadWaitMs = 100; /* how late a stop is noticed in a caller's wait */

// The clock reads in whole milliseconds rounded up: `now` equal to the deadline may still be
// up to 1 ms before it, so a wait ends only after that millisecond.
bool sPassed(uint64_t deadline, uint64_t now) { return now > deadline; }

uint64_t sLeft(uint64_t deadline, uint64_t now) { return std::max<uint64_t>(deadline - now, 1); }

// A stream failure or a stop during the wait: no reply will come.
bool sLost(void* link)
{
    auto* record = static_cast<qLinkRecord*>(link);
    return !record->running || record->status == kLinkStatusIOError;
}

bool sMayRead(const qLinkRecord* link) { return link->callerReads && link->status == kLinkStatusRunning; }

// Ends a wait in the FIFO when the read turn comes free, so this caller may take it.
bool sLostOrTurnFree(void* link)
{
    auto* record = static_cast<qLinkRecord*>(link);
    return sLost(link) || (sMayRead(record) && record->readHolder == kReadHolderNone);
}

// With the read turn held: reads until a packet passes `filter`, the deadline passes, or the
// link leaves Running (the reader thread then takes over). The wait comes before the read:
// a reply is rarely there yet, and a read that finds nothing costs a system call.
qPacket* sReadUntil(qLinkRecord* link, qPacketFilter filter, void* reference, uint64_t deadline)
{
    for (;;) {
        if (qPacket* packet = qPacketFifo_GetFirst(link->inbound, filter, reference))
            return packet;
        uint64_t now = qTime_GetMonotonicMS();
        if (!link->running || link->status != kLinkStatusRunning || sPassed(deadline, now))
            return nullptr;
        uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(sLeft(deadline, now), kReadWaitMs));
        if (qStream_WaitReadable(link->stream, wait) == qErrTimeout)
            continue;
        uint32_t got = 0;
        qErr result = qLink_ReadAvailable(link, &got);
        if (result != qErrNone && result != qErrNotReady) {
            qLink_ReadFailed(link);
            return nullptr;
        }
    }
}

// Reads as the holder of the read turn, if it is free; false if another holds it.
bool sTryReading(qLinkRecord* link, qPacketFilter filter, void* reference, uint64_t deadline, qPacket** packet)
{
    if (qMutex_TryLock(link->readMutex) != qErrNone)
        return false;
    link->readHolder = kReadHolderCaller;
    link->callerReadMs = qTime_GetMonotonicMS();
    *packet = sReadUntil(link, filter, reference, deadline);
    link->callerReadMs = qTime_GetMonotonicMS();
    link->readHolder = kReadHolderNone;
    qMutex_Unlock(link->readMutex);
    qPacketFifo_WakeWaiters(link->inbound); // another caller waiting for the turn takes it now
    return true;
}

} // namespace

qPacket* qLink_AwaitReply(qLinkRecord* link, qPacketFilter filter, void* reference, uint32_t timeoutMs)
{
    if (timeoutMs == 0)
        return qPacketFifo_GetFirst(link->inbound, filter, reference);
    uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    for (;;) {
        bool mayRead = sMayRead(link);
        qPacket* packet = nullptr;
        if (mayRead && sTryReading(link, filter, reference, deadline, &packet)) {
            if (packet != nullptr)
                return packet;
        } else if (mayRead) {
            // The reader thread stands aside at its next wake-up (the reply's arrival at
            // the latest); another caller holding the turn queues this caller's reply.
            link->callerReadMs = qTime_GetMonotonicMS();
        }
        uint64_t now = qTime_GetMonotonicMS();
        if (sLost(link) || sPassed(deadline, now))
            return qPacketFifo_GetFirst(link->inbound, filter, reference);
        mayRead = sMayRead(link);
        packet =
            qPacketFifo_AwaitFirstUnless(link->inbound, filter, reference, static_cast<uint32_t>(sLeft(deadline, now)),
                                         mayRead ? sLostOrTurnFree : sLost, link);
        if (packet != nullptr || !mayRead)
            return packet;
    }
}
