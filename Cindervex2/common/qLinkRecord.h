#pragma once
// Inside the link engine only: the link record, the registry and the engine's internal
// steps shared by its files.
//
// Shared without a lock between the caller and the pipe threads, hence atomic: running,
// status, the started flags, the sync state, the pooled flag, the FIFO ids (Reset renews
// them) and the packet-log pointer (published once, with its mutex made before it).
//
// The registry hands out counted references: a record lives while anyone holds one, so a
// concurrent final destroy only tears the link down (threads, FIFOs, stream, tag) and the
// last reference frees the rest. The life mutex serialises the steps that make or end
// threads and streams (creation, reset, teardown).
#include <atomic>
#include <cstdint>
#include <memory>

#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qPacketLog.h"
#include "Cindervex2/platform/qPlatform.h"

struct qLinkRecord {
    std::atomic<uint16_t> tag;
    uint32_t id;
    std::atomic<uint8_t> running;
    std::atomic<uint32_t> status;
    std::atomic<uint64_t> inbound;
    qPacket* accumulator; /* the read turn's (Stop resets it after the last turn ended) */
    std::atomic<uint64_t> outbound;
    qThread* reader;
    qThread* writer;
    std::atomic<uint8_t> readerStarted;
    std::atomic<uint8_t> writerStarted;
    qStream* stream;
    std::atomic<uint32_t> syncState;
    uint8_t syncAddress;
    std::atomic<uint64_t> lastActivityMs;  /* last byte or burst, for the resync pause */
    std::atomic<uint64_t> lastBurstMs;     /* last burst: a handshake not done in time gets another */
    std::atomic<uint32_t> syncRequests;    /* sync requests queued since the last handshake ended */
    std::atomic<uint32_t> leftoverReplies; /* surplus sync replies of the last handshake still to drop */
    std::atomic<uint64_t> leftoverUntilMs; /* when dropping them ends */
    std::atomic<qPacketLog*> packetLog;
    uint32_t logSize;
    qMutex* logMutex;
    qCond* logChanged; /* with logMutex: an entry was added */
    qLinkPacketFilter userFilter;
    void* userFilterReference;
    qMutex* filterMutex;
    std::atomic<uint8_t> pooled;
    uint32_t inboundDropped;               /* the read turn's: queued packets dropped for newer ones */
    bool inboundStalled;                   /* the read turn's: the full inbound FIFO made no room in time */
    std::atomic<uint64_t> stopRequestedMs; /* when Stop began: the writer's drain ends 2 s later */
    qMutex* lifeMutex;                     /* made with the record; its creator holds it until the link is ready */
    qMutex* statusMutex;                   /* with statusChanged, made with the record: waits for the status */
    qCond* statusChanged;
    qMutex* writeMutex;                 /* made with the record: one write at a time, by the writer or a caller */
    std::atomic<bool> writerHolding;    /* the writer took a packet and has not written it yet */
    std::atomic<bool> writeFailed;      /* the last write failed: callers queue instead of writing */
    qMutex* readMutex;                  /* made with the record: the read turn, held by whoever reads the stream */
    std::atomic<uint8_t> readHolder;    /* who holds the read turn (kReadHolder...) */
    std::atomic<uint64_t> callerReadMs; /* when a caller last took or gave back the read turn */
    std::atomic<bool> callerReads;      /* the stream never blocks a read: callers may take the turn */
};

enum : uint8_t { kReadHolderNone = 0, kReadHolderReader = 1, kReadHolderCaller = 2 };

using qLinkRef = std::shared_ptr<qLinkRecord>;

/* ---- registry (qLinkRegistry.cpp); the registry mutex is taken inside each call ---- */

/* Id of the entry of this kind, identifier and port with one use added, creating it
 * (use count 1, zeroed record) when there is none, in one critical section. A new record
 * comes with its life mutex held by the caller (`*created` set), who readies the link and
 * then unlocks it; a caller that found the entry locks the life mutex to wait for that.
 * `always` creates a new entry without looking. 0 without memory. A life mutex may be
 * held when the registry mutex is taken, never the reverse. */
uint32_t qLinkRegistry_AcquireOrCreate(uint32_t identifier, uint32_t port, uint32_t kind, bool always, bool* created);

/* Adds one use. False for an unknown id. */
bool qLinkRegistry_AddUse(uint32_t id);

/* Drops one use. qErrParam: unknown id. When no use is left the entry is unlinked,
 * `*removed` set, and the registry's reference to its record handed to `*extracted`. */
qErr qLinkRegistry_DropUse(uint32_t id, qLinkRef* extracted, bool* removed);

/* A reference to the link record of `id`, or null. */
qLinkRef qLinkRegistry_GetLink(uint32_t id);

/* Kind, identifier and port of `id`. False for an unknown id. */
bool qLinkRegistry_Describe(uint32_t id, uint32_t* kind, uint32_t* identifier, uint32_t* port);

/* ---- engine steps ---- */

/* Readies `link` over `stream` (the record owns it from now on, null allowed: status
 * Invalid): new FIFOs and accumulator, filter cleared. False if something cannot be made.
 * The caller holds the life mutex. */
bool qLink_Init(qLinkRecord* link, qStream* stream);

/* Starts the reader and writer; waits up to 2 s for both and for status Running, then
 * sends the route packet 1. The caller holds the life mutex. qErrParam: no valid link.
 * qErrResource: a thread cannot start. qErrIndexRange: not running within 2 s. */
qErr qLink_Start(qLinkRecord* link);

/* Ends a link for everyone still holding a reference: clears the user filter, stops the
 * threads, destroys the FIFOs (waking their waiters) and the stream, clears the tag. The
 * caller holds the life mutex. Returns the outbound FIFO's destroy result. */
qErr qLink_Teardown(qLinkRecord* link);

/* Stops whatever threads exist (route packet 0 first when the writer runs) and joins
 * them. qErrParam: null link. qErrUnknown: a join failed. */
qErr qLink_Stop(qLinkRecord* link);

/* Frees what qLink_Init made and the stream (threads must be stopped); the last
 * reference to a record does this. */
void qLink_ReleaseResources(qLinkRecord* link);

/* Queues the route packet 0xAF 0x01 `flag` on `link` (which may already have left the
 * registry). qErrMemory: no packet; else the FIFO's result. */
qErr qLink_QueueRoute(qLinkRecord* link, uint8_t flag);

/* Reads what the stream has now and handles each byte as the reader thread does (handshake,
 * packets, heartbeats, the user filter, the inbound FIFO); the count read goes to `*got`.
 * The caller holds the read turn. Returns the stream's result. */
qErr qLink_ReadAvailable(qLinkRecord* link, uint32_t* got);

/* After a failed read: status IOError (waking those who wait for replies), and the packet
 * the failure cut is dropped. The caller holds the read turn. */
void qLink_ReadFailed(qLinkRecord* link);

/* Waits up to `timeoutMs` for a received packet that passes `filter`. While the link runs
 * on a stream that never blocks a read, the caller takes the read turn and reads the reply
 * itself instead of being handed it by the reader thread (qLinkAwait.cpp). Null at the
 * time-out, or at once when the stream fails or the link stops. */
qPacket* qLink_AwaitReply(qLinkRecord* link, qPacketFilter filter, void* reference, uint32_t timeoutMs);

/* Thread entry points (qLinkReader.cpp, qLinkWriter.cpp). */
void sInPipeProcess(void* link);
void sOutPipeProcess(void* link);

/* Sets the status and wakes whoever waits for it. */
void qLink_SetStatus(qLinkRecord* link, uint32_t status);

/* Wakes whoever waits for the status after a change of the started flags or `running`. */
void qLink_NoteStatus(qLinkRecord* link);

/* Waits until `done(link)` holds or the monotonic `deadlineMs` passes, waking on every
 * change noted; returns done's last result. */
bool qLink_WaitUntil(qLinkRecord* link, bool (*done)(qLinkRecord*), uint64_t deadlineMs);

/* Starts a handshake: status Syncing and a burst of six sync requests (reader thread). */
void sStartSync(qLinkRecord* link);

/* Queues a burst of six sync requests in one put and notes the time. False if it failed. */
bool qLink_QueueSyncBurst(qLinkRecord* link);

/* Once a handshake ends, the module still answers the sync requests sent beyond the two the
 * handshake took, with empty packets nobody takes: the read turn drops them, up to their
 * number, until another packet comes or a short time passes. Lowers the number still to drop
 * by up to `count` and returns by how much; the reader notes a status change when it drops
 * the last one. */
uint32_t qLink_TakeLeftoverReplies(qLinkRecord* link, uint32_t count);

/* A sync request: 0xAD with no data. The writer sends consecutive ones in one write. */
bool qLink_IsSyncRequest(const qPacket* packet);

/* Sync requests in one burst; the module answers each with an empty packet. */
constexpr int qLINK_SYNC_BURST = 6;

/* Records `length` wire bytes in the packet log, if there is one. */
void qLink_LogPacket(qLinkRecord* link, int direction, const uint8_t* bytes, uint32_t length);

/* Sends the `count` packets from the caller's thread when nothing is queued or being written
 * (one thread hop less per request), as the writer would: gathered in pooled mode, else one
 * write each. Otherwise queues them all for the writer. Sync requests, stopped links and
 * links whose last write failed always queue. As with the writer, a write's failure shows
 * in the status only: the result is qErrNone or the FIFO's. */
qErr qLink_SendOrQueue(qLinkRecord* link, const qPacket* const* packets, size_t count);

/* A packet with address 0 is never sent: Stop queues one to wake the writer at once. */
bool qLink_IsWakeMarker(const qPacket* packet);
