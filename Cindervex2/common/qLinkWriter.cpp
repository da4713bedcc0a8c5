// The writer thread: sends the outbound FIFO's packets, one write each or pooled.
#include <cstdio>

#include "Cindervex2/common/qLinkRecord.h"

namespace {

constexpr uint32_t kAwaitMs = 1000;
constexpr uint64_t kDrainLimitMs = 2000; /* for all that is queued when a stop begins */
constexpr uint32_t kPoolSize = 4096;
constexpr uint32_t kPoolGatherLimit = kPoolSize - qPACKET_MAX_WIRE; /* a full packet still fits */

uint32_t sAppendWire(const qPacket* packet, uint8_t* buffer, uint32_t used)
{
    size_t count = 0;
    qPacket_GetWireBytes(packet, buffer + used, kPoolSize - used, &count);
    return used + static_cast<uint32_t>(count);
}

uint8_t sAny(const qPacket*, void*) { return 1; }

// Offered the queued packets from the front: accepts the front one if it is a sync request.
uint8_t sFrontSyncRequest(const qPacket* packet, void* offered)
{
    bool front = !*static_cast<bool*>(offered);
    *static_cast<bool*>(offered) = true;
    return front && qLink_IsSyncRequest(packet);
}

qPacket* sNextSyncRequest(qLinkRecord* link)
{
    bool offered = false;
    return qPacketFifo_GetFirst(link->outbound, sFrontSyncRequest, &offered);
}

// Writes `used` wire bytes; a lost connection shows in the status at once.
qErr sWrite(qLinkRecord* link, const uint8_t* buffer, uint32_t used)
{
    qErr written = qStream_Write(link->stream, buffer, used); // a failed write loses the packets
    link->writeFailed = written != qErrNone;
    if (written == qErrConnection || written == qErrIO) {
        // No reply will come: say so, and end the waits for replies now.
        qLink_SetStatus(link, kLinkStatusIOError);
        qPacketFifo_WakeWaiters(link->inbound);
    }
    return written;
}

// Sends `first` and, in pooled mode, whatever else is queued, in one write; a burst of
// sync requests also goes out in one write. Only the first packet goes to the packet log.
qErr sSend(qLinkRecord* link, const qPacket* first, bool pooled)
{
    uint8_t buffer[kPoolSize];
    uint32_t used = sAppendWire(first, buffer, 0);
    qLink_LogPacket(link, kPacketLogSent, buffer, used);
    bool burst = qLink_IsSyncRequest(first);
    while ((pooled || burst) && used <= kPoolGatherLimit) {
        qPacket* next = pooled ? qPacketFifo_Get(link->outbound) : sNextSyncRequest(link);
        if (next == nullptr)
            break;
        if (!qLink_IsWakeMarker(next))
            used = sAppendWire(next, buffer, used);
        qPacket_Destroy(&next);
    }
    return sWrite(link, buffer, used);
}

// The caller's packets, written as the writer would: gathered in pooled mode, else one
// write each. Stops at a failed write.
qErr sSendAll(qLinkRecord* link, const qPacket* const* packets, size_t count, bool pooled)
{
    for (size_t i = 0; i < count;) {
        uint8_t buffer[kPoolSize];
        uint32_t used = sAppendWire(packets[i++], buffer, 0);
        qLink_LogPacket(link, kPacketLogSent, buffer, used);
        while (pooled && i < count && used <= kPoolGatherLimit)
            used = sAppendWire(packets[i++], buffer, used);
        qErr written = sWrite(link, buffer, used);
        if (written != qErrNone)
            return written;
    }
    return qErrNone;
}

// Only ordinary packets of a running link whose writes succeed go out from the caller.
bool sDirectCandidates(const qLinkRecord* link, const qPacket* const* packets, size_t count)
{
    if (!link->running || link->writeFailed || count == 0)
        return false;
    for (size_t i = 0; i < count; i++)
        if (!qVALIDPACKET(packets[i]) || qLink_IsSyncRequest(packets[i]) || qLink_IsWakeMarker(packets[i]))
            return false;
    return true;
}

// Takes the front packet, marking it held in the same step, so that a caller who finds the
// queue empty and nothing held knows that no packet of the writer's would follow theirs.
uint8_t sTakeAndHold(const qPacket*, void* link)
{
    static_cast<qLinkRecord*>(link)->writerHolding = true;
    return 1;
}

// Drops `packet` and all that is still queued, with one line in the packet log.
void sDropQueued(qLinkRecord* link, qPacket* packet)
{
    size_t dropped = 1 + qPacketFifo_DrainPackets(link->outbound, sAny, nullptr);
    char note[64];
    int length = snprintf(note, sizeof note, "stop: %zu queued packets dropped", dropped);
    qLink_LogPacket(link, kPacketLogText, reinterpret_cast<const uint8_t*>(note), static_cast<uint32_t>(length));
    qPacket_Destroy(&packet);
}

} // namespace

bool qLink_IsWakeMarker(const qPacket* packet) { return packet->address == 0; }

qErr qLink_SendOrQueue(qLinkRecord* link, const qPacket* const* packets, size_t count)
{
    // After a failed write the stream may hold each write for its whole limit: the writer
    // takes that wait, not the caller. A busy writer (or another caller writing) means
    // queueing too: never wait for the lock.
    if (sDirectCandidates(link, packets, count) && qMutex_TryLock(link->writeMutex) == qErrNone) {
        // The length before the holding flag: the writer marks a packet held as it takes it, so
        // one queued just before this call is seen in one or the other. In the other order the
        // writer could take it between the two reads, and this call's packets would overtake it.
        bool direct = link->running && qPacketFifo_GetLength(link->outbound) == 0 && !link->writerHolding;
        if (direct)
            sSendAll(link, packets, count, link->pooled != 0); // a failure shows in the status only
        qMutex_Unlock(link->writeMutex);
        if (direct)
            return qErrNone;
    }
    return qPacketFifo_PutEach(link->outbound, packets, count);
}

void sOutPipeProcess(void* argument)
{
    auto* link = static_cast<qLinkRecord*>(argument);
    link->writerStarted = 1;
    qLink_NoteStatus(link);
    uint64_t failedMs = 0; // when a write last failed
    auto send = [&](qPacket* packet, bool pooled) {
        qMutexGuard writing(link->writeMutex);
        if (!qLink_IsWakeMarker(packet) && sSend(link, packet, pooled) != qErrNone)
            failedMs = qTime_GetMonotonicMS();
        link->writerHolding = false;
    };
    while (link->running) {
        qPacket* packet = qPacketFifo_AwaitFirst(link->outbound, sTakeAndHold, link, kAwaitMs);
        if (packet == nullptr)
            continue;
        send(packet, link->pooled != 0);
        qPacket_Destroy(&packet);
    }
    // The route-off packet of a stop is among these: it still reaches the module, unless a
    // write failed since the stop (a stream that stopped taking bytes would fail each one)
    // or the queue holds it past the deadline.
    uint64_t deadline = link->stopRequestedMs + kDrainLimitMs;
    while (qPacket* packet = qPacketFifo_Get(link->outbound)) {
        if (failedMs >= link->stopRequestedMs || qTime_GetMonotonicMS() >= deadline) {
            sDropQueued(link, packet);
            break;
        }
        send(packet, false);
        qPacket_Destroy(&packet);
    }
}
