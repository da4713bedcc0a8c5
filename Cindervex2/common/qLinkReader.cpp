// The reader thread: bytes to packets, the handshake, heartbeat replies, user filters.
#include <algorithm>
#include <cstdio>

#include "Cindervex2/common/qLinkRecord.h"

namespace {

constexpr uint32_t kReadWaitMs = 100;    /* how late a stop is noticed on a stream without interrupt */
constexpr uint32_t kErrorPauseMs = 100;  /* between reads of a failing stream */
constexpr uint64_t kResyncQuietMs = 100; /* silence before the next sync burst */
constexpr uint64_t kResyncBoundMs = 250; /* a handshake's time after its last burst, bytes or not */
constexpr uint64_t kLeftoverMs = 100;    /* after a handshake, for the surplus sync replies */
constexpr uint32_t kRepliesUsed = 2;     /* sync replies a handshake takes */
constexpr uint32_t kReadChunk = 512;     /* bytes taken from the stream in one read */
constexpr uint32_t kRoomWaitMs = 1000;   /* a full inbound queue's time to make room */
constexpr size_t kFifoRoomFor = 999;     /* queued packets that leave room for one more */
constexpr uint64_t kCallerLeaseMs = 20;  /* the reader stays off the stream this long after a caller read */

void sPutOutbound(qLinkRecord* link, uint8_t address, uint8_t length, const uint8_t* data, qErr* result)
{
    qPacket* packet = qPacket_CreateWithData(address, length, data);
    *result = packet == nullptr ? qErrMemory : qPacketFifo_Put(link->outbound, packet);
    qPacket_Destroy(&packet);
}

// A heartbeat (length 2, data[0] 0) is answered with data[1] + 2 and consumed.
bool sHandleHBBackChannel(qLinkRecord* link, const qPacket* packet)
{
    if (packet->length != 2 || packet->data[0] != 0x00)
        return false;
    const uint8_t reply[2] = {0x00, static_cast<uint8_t>(packet->data[1] + 2)};
    qErr ignored;
    sPutOutbound(link, packet->address, 2, reply, &ignored);
    return true;
}

bool sStopped(qLinkRecord* link) { return !link->running; }

bool sStopping(void* link) { return sStopped(static_cast<qLinkRecord*>(link)); }

void sNoteDropped(qLinkRecord* link, size_t dropped)
{
    link->inboundDropped += static_cast<uint32_t>(dropped);
    char note[64];
    int length = snprintf(note, sizeof note, "inbound queue full: %u packets dropped",
                          static_cast<unsigned>(link->inboundDropped));
    qLink_LogPacket(link, kPacketLogText, reinterpret_cast<const uint8_t*>(note), static_cast<uint32_t>(length));
}

// Queues a received packet. A full queue whose reader is only behind (a long byte-array
// reply, a busy machine) gets time to make room while the stream holds the module back;
// after one such wait in vain the reader stops waiting until the queue has room again,
// so that a link nobody reads keeps answering heartbeats. Packets nobody takes (late
// replies, unclaimed stream samples) then give way, oldest first: a fresh reply still gets in.
qErr sQueueReceived(qLinkRecord* link, const qPacket* packet)
{
    qErr result = qPacketFifo_Put(link->inbound, packet);
    if (result == qErrOverrun && !link->inboundStalled &&
        qPacketFifo_AwaitRoom(link->inbound, kFifoRoomFor, kRoomWaitMs, sStopping, link) == qErrNone)
        result = qPacketFifo_Put(link->inbound, packet);
    link->inboundStalled = result == qErrOverrun;
    if (result != qErrOverrun)
        return result;
    size_t dropped = 0;
    result = qPacketFifo_PutDroppingOldest(link->inbound, packet, &dropped);
    if (dropped != 0)
        sNoteDropped(link, dropped);
    return result;
}

// A surplus sync reply of the last handshake (see qLink_TakeLeftoverReplies): an empty
// packet from the sync address in time. Any other packet ends the dropping.
bool sDropLeftover(qLinkRecord* link, const qPacket* packet)
{
    if (link->leftoverReplies == 0)
        return false;
    bool leftover =
        packet->length == 0 && packet->address == link->syncAddress && qTime_GetMonotonicMS() < link->leftoverUntilMs;
    uint32_t taken = qLink_TakeLeftoverReplies(link, leftover ? 1 : UINT32_MAX);
    if (taken != 0 && link->leftoverReplies == 0)
        qLink_NoteStatus(link); // qLink_Sync waits for the last
    return leftover && taken != 0;
}

qErr sHandlePacket(qLinkRecord* link)
{
    qPacket* packet = link->accumulator;
    if (!qPacket_IsComplete(packet))
        return qErrNone;
    qLink_LogPacket(link, kPacketLogReceived, &packet->address, packet->length + 2u);
    bool consumed = sDropLeftover(link, packet);
    if (!consumed) {
        qMutexGuard guard(link->filterMutex);
        if (link->userFilter != nullptr)
            consumed = link->userFilter(packet, link->userFilterReference);
    }
    if (!consumed)
        consumed = sHandleHBBackChannel(link, packet);
    qErr result = consumed ? qErrNone : sQueueReceived(link, packet);
    qPacket_Reset(packet);
    return result;
}

// The surplus replies are armed before the status says so: qLink_Sync then finds them.
void sSynced(qLinkRecord* link)
{
    uint32_t sent = link->syncRequests.exchange(0);
    link->leftoverUntilMs = qTime_GetMonotonicMS() + kLeftoverMs;
    link->leftoverReplies = sent > kRepliesUsed ? sent - kRepliesUsed : 0;
    link->syncState = kSyncStateSynced;
    qLink_SetStatus(link, kLinkStatusRunning);
}

bool sOutstanding(uint32_t state) { return state >= kSyncStateByte1 && state <= kSyncStateByte4; }

// A burst may be lost on the way. A module that keeps sending never leaves a quiet pause,
// so a handshake not done within a bound after its last burst gets a new one all the same.
bool sOverdue(qLinkRecord* link, uint64_t now)
{
    return sOutstanding(link->syncState) && now - link->lastBurstMs >= kResyncBoundMs;
}

// Handshake: in sync after A 00 A 00 with one even nonzero A. A byte that breaks the
// pattern is tried as the start of a new one, so the replies of the burst already sent
// still count; a new burst goes out only after a quiet pause (see the read loop) or when
// the handshake is overdue.
void sSyncByte(qLinkRecord* link, uint8_t byte)
{
    uint64_t now = qTime_GetMonotonicMS();
    link->lastActivityMs = now;
    if (sOverdue(link, now))
        sStartSync(link);
    uint32_t state = link->syncState;
    if (state == kSyncStateByte2 && byte == 0x00) {
        link->syncState = kSyncStateByte3;
    } else if (state == kSyncStateByte3 && byte == link->syncAddress) {
        link->syncState = kSyncStateByte4;
    } else if (state == kSyncStateByte4 && byte == 0x00) {
        sSynced(link);
    } else if (sOutstanding(state)) {
        bool address = byte != 0 && (byte & 1) == 0;
        if (address)
            link->syncAddress = byte;
        link->syncState = address ? kSyncStateByte2 : kSyncStateByte1;
    } else {
        sStartSync(link); // asked to sync (qLink_Sync) or no burst went out: send one
    }
}

// No byte now. While syncing, a burst is due when none is outstanding, the module has been
// quiet for a while or the handshake is overdue; restarting on every empty read would flood
// it and never let a reply that arrives in pieces complete.
void sIdle(qLinkRecord* link)
{
    if (link->status == kLinkStatusSyncing) {
        uint64_t now = qTime_GetMonotonicMS();
        if (!sOutstanding(link->syncState) || now - link->lastActivityMs >= kResyncQuietMs || sOverdue(link, now))
            sStartSync(link);
    }
    qStream_WaitReadable(link->stream, kReadWaitMs);
}

void sByte(qLinkRecord* link, uint8_t byte)
{
    uint32_t status = link->status;
    if (status == kLinkStatusSyncing) {
        // qLink_Sync may have started the handshake mid-packet: drop the partial packet.
        if (link->accumulator->filled != 0)
            qPacket_Reset(link->accumulator);
        sSyncByte(link, byte);
        return;
    }
    // The stream works again after a failed read.
    if (status == kLinkStatusIOError)
        qLink_SetStatus(link, kLinkStatusRunning);
    if (qPacket_AddByte(link->accumulator, byte) != qErrNone) {
        sStartSync(link); // out of step with the packet boundaries
        return;
    }
    if (sHandlePacket(link) != qErrNone)
        qLink_SetStatus(link, kLinkStatusError);
}

// Callers read their own replies (qLinkAwait.cpp) while the link runs and one of them took
// or gave back the read turn lately: the reader thread then stays off the stream, so that a
// reply wakes only the caller that waits for it.
bool sCallersRead(qLinkRecord* link)
{
    return link->callerReads && link->status == kLinkStatusRunning &&
           qTime_GetMonotonicMS() < link->callerReadMs + kCallerLeaseMs;
}

bool sMustRead(qLinkRecord* link) { return !link->running || link->status != kLinkStatusRunning; }

// Gives the read turn to the callers, and takes it back once they have left it alone for a
// lease, or at once when the link stops or leaves Running (callers read only while it runs,
// so a caller's turn then ends within its current wait).
void sStandAside(qLinkRecord* link)
{
    link->readHolder = kReadHolderNone;
    qMutex_Unlock(link->readMutex);
    qPacketFifo_WakeWaiters(link->inbound); // a caller waiting for the turn takes it now
    for (;;) {
        if (qLink_WaitUntil(link, sMustRead, qTime_GetMonotonicMS() + kCallerLeaseMs)) {
            qMutex_Lock(link->readMutex);
            break;
        }
        if (!sCallersRead(link) && qMutex_TryLock(link->readMutex) == qErrNone)
            break;
    }
    link->readHolder = kReadHolderReader;
}

} // namespace

bool qLink_QueueSyncBurst(qLinkRecord* link)
{
    link->lastActivityMs = link->lastBurstMs = qTime_GetMonotonicMS();
    const uint8_t none = 0;
    qPacket* request = qPacket_CreateWithData(ADDRESS_QUERY_MAGIC, 0, &none);
    // Queued at once, so the writer sends them in one write: a handshake that completes
    // on the first replies can then no longer cut the burst short (qLink_Sync drains the
    // outbound queue).
    qErr result = request == nullptr ? qErrMemory : qPacketFifo_PutCopies(link->outbound, request, qLINK_SYNC_BURST);
    qPacket_Destroy(&request);
    if (result == qErrNone)
        link->syncRequests += qLINK_SYNC_BURST;
    return result == qErrNone;
}

uint32_t qLink_TakeLeftoverReplies(qLinkRecord* link, uint32_t count)
{
    uint32_t left = link->leftoverReplies;
    uint32_t taken = 0;
    do
        taken = std::min(left, count);
    while (taken != 0 && !link->leftoverReplies.compare_exchange_weak(left, left - taken));
    return taken;
}

bool qLink_IsSyncRequest(const qPacket* packet)
{
    return packet->address == ADDRESS_QUERY_MAGIC && packet->length == 0;
}

void sStartSync(qLinkRecord* link)
{
    qLink_SetStatus(link, kLinkStatusSyncing);
    link->syncState = kSyncStateStart;
    qPacket_Reset(link->accumulator);
    if (qLink_QueueSyncBurst(link))
        link->syncState = kSyncStateByte1;
}

qErr qLink_ReadAvailable(qLinkRecord* link, uint32_t* got)
{
    uint8_t bytes[kReadChunk];
    qErr result = qStream_ReadAvailable(link->stream, bytes, kReadChunk, got);
    for (uint32_t i = 0; result == qErrNone && i < *got; i++)
        sByte(link, bytes[i]);
    return result;
}

void qLink_ReadFailed(qLinkRecord* link)
{
    // Reply waiters give up on this status: wake them to see it.
    if (link->status.exchange(kLinkStatusIOError) != kLinkStatusIOError) {
        qLink_NoteStatus(link);
        qPacketFifo_WakeWaiters(link->inbound);
    }
    qPacket_Reset(link->accumulator); // a packet cut by the failure is lost
}

void sInPipeProcess(void* argument)
{
    auto* link = static_cast<qLinkRecord*>(argument);
    link->syncState = kSyncStateSynced;
    link->syncAddress = 1;
    link->lastActivityMs = qTime_GetMonotonicMS();
    qMutex_Lock(link->readMutex);
    link->readHolder = kReadHolderReader;
    qLink_SetStatus(link, kLinkStatusRunning);
    link->readerStarted = 1;
    qLink_NoteStatus(link);
    while (link->running) {
        if (sCallersRead(link)) {
            sStandAside(link);
            continue;
        }
        uint32_t got = 0;
        qErr result = qLink_ReadAvailable(link, &got);
        if (result == qErrNone) {
            // A short read took all there was: wait rather than read again for nothing.
            // While syncing, an empty read drives the bursts, so it still comes.
            if (got < kReadChunk && link->status == kLinkStatusRunning)
                qStream_WaitReadable(link->stream, kReadWaitMs);
        } else if (result == qErrNotReady) {
            sIdle(link);
        } else {
            qLink_ReadFailed(link);
            qLink_WaitUntil(link, sStopped, qTime_GetMonotonicMS() + kErrorPauseMs); // a stop ends it
        }
    }
    link->readHolder = kReadHolderNone;
    qMutex_Unlock(link->readMutex);
}
