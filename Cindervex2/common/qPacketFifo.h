#pragma once
// A thread-safe FIFO of packets, named by a 64-bit id (0 = none) in a process-wide
// registry. Puts store copies; every retrieval hands out a new copy the caller frees with
// qPacket_Destroy. Holds at most 1000 packets: a put that would pass that is refused and
// what is queued stays (unless the put asks to drop the oldest), so an unread queue cannot
// grow without bound.
//
// Locks: the registry mutex is taken alone, only inside the id lookup; each FIFO has one
// mutex and one condition variable. Filters run with the FIFO's mutex held: a filter must
// be short and must not call any function on the same FIFO. A caller may hold one other
// lock (e.g. a link's filter mutex) while calling these functions, never the reverse.
#include <cstddef>
#include <cstdint>

#include "Cindervex2/common/qErr.h"
#include "Cindervex2/common/qPacket.h"

/* Selects packets: nonzero means `packet` matches. `reference` is the caller's. */
typedef uint8_t (*qPacketFilter)(const qPacket* packet, void* reference);

/* New, empty, registered FIFO. Ids are 1, 2, 3, ... in creation order and never 0.
 * Returns 0 if the FIFO cannot be made. */
uint64_t qPacketFifo_Create(void);

/* Unregisters the FIFO, frees its packets and wakes every waiter (they return null).
 * Sets `*id` to 0. qErrParam: `id` null. qErrNotFound: no FIFO has that id (`*id` is
 * still set to 0). qErrUnknown: an internal failure. */
qErr qPacketFifo_Destroy(uint64_t* id);

/* Number of packets queued; 0 for an unknown id. */
size_t qPacketFifo_GetLength(uint64_t id);

/* Queues a copy of `packet`; the caller keeps its packet. Wakes all waiters.
 * qErrParam: unknown id, invalid packet, or the copy cannot be made. qErrResource: the
 * queue cannot grow. qErrOverrun: 1000 packets wait; nothing is queued or removed. */
qErr qPacketFifo_Put(uint64_t id, const qPacket* packet);

/* As qPacketFifo_Put for `count` copies of `packet`, queued under one lock so that a
 * reader never finds only some of them: all or none (qErrOverrun when they do not all
 * fit). Count 0 queues nothing. */
qErr qPacketFifo_PutCopies(uint64_t id, const qPacket* packet, size_t count);

/* As qPacketFifo_Put, but a full queue makes room by dropping its oldest packet instead of
 * refusing the new one, under the same lock: a fresh packet always gets in. `*dropped` (null
 * allowed) is set to the number dropped, 0 or 1. */
qErr qPacketFifo_PutDroppingOldest(uint64_t id, const qPacket* packet, size_t* dropped);

/* As qPacketFifo_Put for each of the `count` packets at `packets`, in order, under one lock
 * and with one wake-up: all or none. qErrParam: unknown id, null array, invalid packet. */
qErr qPacketFifo_PutEach(uint64_t id, const qPacket* const* packets, size_t count);

/* Removes and returns the oldest packet; null when empty or unknown. Never waits. */
qPacket* qPacketFifo_Get(uint64_t id);

/* As qPacketFifo_Get, but waits up to `timeoutMs` (monotonic clock) for a packet.
 * Null on timeout, unknown id, or when the FIFO is destroyed during the wait.
 * A timeout of 0 returns at once. */
qPacket* qPacketFifo_Await(uint64_t id, uint32_t timeoutMs);

/* Removes and returns the oldest packet `filter` accepts; null if none does, the id is
 * unknown or `filter` is null. Never waits. */
qPacket* qPacketFifo_GetFirst(uint64_t id, qPacketFilter filter, void* reference);

/* As qPacketFifo_GetFirst, but waits up to `timeoutMs` for a match. Each packet is offered
 * to `filter` at most once per call, however often the caller wakes. Null on timeout,
 * unknown id, null filter, or destruction during the wait. */
qPacket* qPacketFifo_AwaitFirst(uint64_t id, qPacketFilter filter, void* reference, uint32_t timeoutMs);

/* Tells a waiter to stop waiting; runs with the FIFO's mutex held, so it must be short. */
typedef bool (*qPacketFifoGiveUp)(void* reference);

/* As qPacketFifo_AwaitFirst, but also returns null once `giveUp(giveUpReference)` holds
 * (null: never). It is checked before the wait and whenever qPacketFifo_WakeWaiters
 * wakes the waiters; a match already queued is still returned. */
qPacket* qPacketFifo_AwaitFirstUnless(uint64_t id, qPacketFilter filter, void* reference, uint32_t timeoutMs,
                                      qPacketFifoGiveUp giveUp, void* giveUpReference);

/* Wakes every waiter of the FIFO to check its give-up condition again; the queue is
 * untouched. Set the condition before calling: a waiter cannot miss it then. */
void qPacketFifo_WakeWaiters(uint64_t id);

/* Waits until at most `atMost` packets are queued, up to `timeoutMs`. `giveUp` (null:
 * never) is checked as in qPacketFifo_AwaitFirstUnless. qErrNone: room (also when the FIFO
 * is destroyed meanwhile: it is empty then). qErrTimeout: none in time. qErrNotReady: given
 * up. qErrParam: unknown id. */
qErr qPacketFifo_AwaitRoom(uint64_t id, size_t atMost, uint32_t timeoutMs, qPacketFifoGiveUp giveUp,
                           void* giveUpReference);

/* Removes and frees every packet `filter` accepts, keeping the others in order.
 * Returns how many were removed (0 for an unknown id or a null filter). */
size_t qPacketFifo_DrainPackets(uint64_t id, qPacketFilter filter, void* reference);
