// A link's life: initialise, start and stop its threads, synchronise, reset.
#include "Cindervex2/common/qLink.h"

#include <algorithm>

#include "Cindervex2/common/qLinkRecord.h"
#include "Cindervex2/platform/qUSBStream.h"

namespace {

constexpr uint64_t kStartWaitMs = 2000;
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;
constexpr uint32_t kSurplusQuietMs = 10;

uint8_t drainAll(const qPacket*, void*) { return 1; }

uint8_t sIsEmpty(const qPacket* packet, void*) { return packet->length == 0; }

uint8_t sIsSyncRequest(const qPacket* packet, void*) { return qLink_IsSyncRequest(packet); }

bool sLeftoversIn(qLinkRecord* link) { return link->leftoverReplies == 0 || !link->running; }

// The settle after a handshake: the reader drops the surplus sync replies as they come
// (qLink_TakeLeftoverReplies), ended early once they are all in. A stray empty reply may
// have stood in for one of those, so it ends only when the module has then been quiet for a
// moment. Afterwards the empty replies the caller asks for must reach it: the dropping ends.
void sSettle(qLinkRecord* link)
{
    uint64_t deadline = link->leftoverUntilMs;
    bool allIn = qLink_WaitUntil(link, sLeftoversIn, deadline);
    for (uint64_t now = qTime_GetMonotonicMS(); allIn && now < deadline; now = qTime_GetMonotonicMS()) {
        uint64_t wait = std::min<uint64_t>(deadline - now, kSurplusQuietMs);
        qPacket* reply = qPacketFifo_AwaitFirst(link->inbound, sIsEmpty, nullptr, uint32_t(wait));
        if (reply == nullptr)
            break;
        qPacket_Destroy(&reply);
    }
    qLink_TakeLeftoverReplies(link, UINT32_MAX);
}

bool sThreadsRunning(qLinkRecord* link)
{
    return link->readerStarted && link->writerStarted && link->status == kLinkStatusRunning;
}

// In sync, or stopped: then nothing can end the handshake any more.
bool sSyncEnded(qLinkRecord* link) { return link->status == kLinkStatusRunning || !link->running; }

bool sRunning(qLinkRecord* link) { return link->status == kLinkStatusRunning; }

qErr sNewStream(uint32_t kind, uint32_t identifier, uint32_t port, qStream** stream)
{
    if (kind == kLinkKindUSB)
        return qStream_CreateUSB(identifier, stream);
    if (kind == kLinkKindLanvex)
        return qStream_CreateClient(identifier, static_cast<uint16_t>(port), stream);
    return qStream_CreateSocket(identifier, static_cast<uint16_t>(port), stream);
}

} // namespace

void qLink_NoteStatus(qLinkRecord* link)
{
    {
        qMutexGuard order(link->statusMutex);
    } // a waiter between its check and its wait sees this
    qCond_Broadcast(link->statusChanged);
    qPacketFifo_WakeWaiters(link->outbound); // waits for room end when the link stops running
}

void qLink_SetStatus(qLinkRecord* link, uint32_t status)
{
    link->status = status;
    qLink_NoteStatus(link);
}

bool qLink_WaitUntil(qLinkRecord* link, bool (*done)(qLinkRecord*), uint64_t deadlineMs)
{
    qMutexGuard guard(link->statusMutex);
    while (!done(link))
        if (!guard.locked() || qCond_WaitUntil(link->statusChanged, link->statusMutex, deadlineMs) == qErrTimeout)
            return done(link);
    return true;
}

uint32_t qLink_AwaitRunning(uint32_t id, uint32_t timeoutMs)
{
    qLinkRef link = qLinkRegistry_GetLink(id);
    if (link == nullptr || link->tag != qLINK_TAG)
        return kLinkStatusInvalid;
    qLink_WaitUntil(link.get(), sRunning, qTime_GetMonotonicMS() + timeoutMs);
    return link->status;
}

bool qLink_Init(qLinkRecord* link, qStream* stream)
{
    link->tag = qLINK_TAG;
    link->running = 0;
    link->stream = stream;
    qLink_SetStatus(link, stream != nullptr ? kLinkStatusStopped : kLinkStatusInvalid);
    link->inbound = qPacketFifo_Create();
    link->outbound = qPacketFifo_Create();
    link->reader = link->writer = nullptr;
    link->readerStarted = link->writerStarted = 0;
    if (link->accumulator == nullptr)
        link->accumulator = qPacket_Create();
    qPacket_Reset(link->accumulator);
    link->pooled = 0;
    link->callerReads = stream != nullptr && qStream_IsNonBlocking(stream);
    link->writerHolding = false;
    link->writeFailed = false;
    link->inboundDropped = 0;
    link->inboundStalled = false;
    link->syncRequests = 0;
    link->leftoverReplies = 0;
    if (link->filterMutex == nullptr)
        link->filterMutex = qMutex_Create(nullptr);
    {
        qMutexGuard guard(link->filterMutex);
        link->userFilter = nullptr;
        link->userFilterReference = nullptr;
    }
    return link->inbound != 0 && link->outbound != 0 && link->accumulator != nullptr && link->filterMutex != nullptr;
}

qErr qLink_Start(qLinkRecord* link)
{
    if (link == nullptr || link->tag != qLINK_TAG)
        return qErrParam;
    if (link->running)
        return qErrNone;
    if (link->stream == nullptr)
        return qErrParam;
    link->running = 1;
    qLink_SetStatus(link, kLinkStatusStarting);
    link->readerStarted = link->writerStarted = 0;
    link->reader = qThread_Create(sInPipeProcess, link);
    if (link->reader != nullptr)
        link->writer = qThread_Create(sOutPipeProcess, link);
    if (link->writer == nullptr) {
        qLink_Stop(link);
        return qErrResource;
    }
    if (!qLink_WaitUntil(link, sThreadsRunning, qTime_GetMonotonicMS() + kStartWaitMs))
        return qErrIndexRange;
    return qLink_QueueRoute(link, 1);
}

qErr qLink_Stop(qLinkRecord* link)
{
    if (link == nullptr)
        return qErrParam;
    uint32_t status = link->status;
    if (status == kLinkStatusStopping || status == kLinkStatusStopped)
        return qErrNone;
    qLink_SetStatus(link, kLinkStatusStopping);
    qErr result = qErrNone;
    if (link->writer != nullptr)
        result = qLink_QueueRoute(link, 0);
    link->stopRequestedMs = qTime_GetMonotonicMS();
    link->running = 0;
    {
        // A caller's write that began while running ends before the threads and stream go.
        qMutexGuard barrier(link->writeMutex);
    }
    qLink_NoteStatus(link);
    // The reader's wait for room in the inbound queue and callers' waits for replies end too.
    qPacketFifo_WakeWaiters(link->inbound);
    // The reader would notice `running` only when its read or wait ends: end it now.
    if (link->stream != nullptr)
        qStream_Interrupt(link->stream);
    // The writer would notice `running` only at the end of its 1 s wait: wake it now.
    qPacket* wake = qPacket_Create();
    if (wake != nullptr) {
        qPacketFifo_Put(link->outbound, wake);
        qPacket_Destroy(&wake);
    }
    if (link->reader != nullptr && qThread_Destroy(&link->reader) != qErrNone)
        result = qErrUnknown;
    if (link->writer != nullptr && qThread_Destroy(&link->writer) != qErrNone)
        result = qErrUnknown;
    link->readerStarted = link->writerStarted = 0;
    {
        // A caller's read turn that began while running ends before the stream can go.
        qMutexGuard barrier(link->readMutex);
    }
    if (link->accumulator != nullptr)
        qPacket_Reset(link->accumulator);
    qLink_SetStatus(link, link->stream != nullptr ? kLinkStatusStopped : kLinkStatusInvalid);
    return result;
}

qErr qLink_Teardown(qLinkRecord* link)
{
    if (link->filterMutex != nullptr) {
        qMutexGuard guard(link->filterMutex);
        link->userFilter = nullptr;
    }
    qLink_Stop(link);
    // Destroying the inbound FIFO first wakes callers waiting for packets.
    uint64_t inbound = link->inbound.exchange(0);
    qPacketFifo_Destroy(&inbound);
    uint64_t outbound = link->outbound.exchange(0);
    qErr result = qPacketFifo_Destroy(&outbound);
    if (link->stream != nullptr)
        qStream_Destroy(&link->stream);
    link->tag = 0;
    return result;
}

void qLink_ReleaseResources(qLinkRecord* link)
{
    uint64_t fifo = link->inbound.exchange(0);
    qPacketFifo_Destroy(&fifo);
    fifo = link->outbound.exchange(0);
    qPacketFifo_Destroy(&fifo);
    if (link->accumulator != nullptr)
        qPacket_Destroy(&link->accumulator);
    qPacketLog* log = link->packetLog.exchange(nullptr);
    if (log != nullptr)
        qPacketLog_Destroy(&log);
    if (link->logMutex != nullptr)
        qMutex_Destroy(&link->logMutex);
    if (link->logChanged != nullptr)
        qCond_Destroy(&link->logChanged);
    if (link->filterMutex != nullptr)
        qMutex_Destroy(&link->filterMutex);
    if (link->stream != nullptr)
        qStream_Destroy(&link->stream);
}

qErr qLink_Sync(uint32_t id)
{
    qLinkRef held = qLinkRegistry_GetLink(id);
    qLinkRecord* link = held.get();
    if (link == nullptr || link->tag != qLINK_TAG)
        return qErrParam;
    // Without a reader nothing could end the handshake, and Syncing would hide Invalid.
    if (!link->running)
        return qErrNotReady;
    // The burst goes out now: a USB reader may sit in a 1 s read before it could send one.
    bool queued = qLink_QueueSyncBurst(link);
    link->syncState = queued ? kSyncStateByte1 : kSyncStateSynced;
    qLink_SetStatus(link, kLinkStatusSyncing);
    qLink_WaitUntil(link, sSyncEnded, qTime_GetMonotonicMS() + kStartWaitMs);
    qErr result = link->status == kLinkStatusRunning ? qErrNone : qErrNotReady;
    // Requests that never went out get no reply: the reader need not wait for theirs.
    size_t unsent = qPacketFifo_DrainPackets(link->outbound, sIsSyncRequest, nullptr);
    qPacketFifo_DrainPackets(link->outbound, drainAll, nullptr);
    qLink_TakeLeftoverReplies(link, static_cast<uint32_t>(unsent));
    sSettle(link);
    qPacketFifo_DrainPackets(link->inbound, drainAll, nullptr);
    return result;
}

qErr qLink_Reset(uint32_t id)
{
    uint32_t kind = 0, identifier = 0, port = 0;
    qLinkRef held = qLinkRegistry_GetLink(id);
    qLinkRecord* link = held.get();
    if (link == nullptr || !qLinkRegistry_Describe(id, &kind, &identifier, &port))
        return qErrParam;
    // Refuse before touching anything: a serial or caller's stream cannot be made again.
    if (kind != kLinkKindUSB && kind != kLinkKindTCPIP && kind != kLinkKindLanvex)
        return qErrParam;
    qMutexGuard guard(link->lifeMutex);
    if (!guard.locked() || link->tag != qLINK_TAG)
        return qErrParam; // destroyed meanwhile
    qLink_Stop(link);
    uint64_t fifo = link->inbound.exchange(0);
    qPacketFifo_Destroy(&fifo);
    fifo = link->outbound.exchange(0);
    qPacketFifo_Destroy(&fifo);
    if (link->stream != nullptr)
        qStream_Destroy(&link->stream);
    qStream* stream = nullptr;
    qErr made = qErrNone;
    for (int attempt = 0; attempt < kResetAttempts; attempt++) {
        made = sNewStream(kind, identifier, port, &stream);
        if (made == qErrNone)
            break;
        if (attempt + 1 < kResetAttempts)
            qTime_MSSleep(kResetPauseMs);
    }
    if (made != qErrNone) {
        // Keep the link usable for waiters and later resets: FIFOs, no stream, no threads.
        qLink_Init(link, nullptr);
        return made;
    }
    if (!qLink_Init(link, stream))
        return qErrResource;
    return qLink_Start(link);
}
