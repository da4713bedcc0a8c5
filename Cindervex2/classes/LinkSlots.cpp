// Link: store slots. A slot is opened for reading or writing and gets a one-byte handle,
// chunks move under the handle, and the handle is closed again on every path.

#include <cstring>

#include "Cindervex2/classes/LinkImpl.h"
#include "Cindervex2/common/qCommands.h"

namespace Quorvel::Cindervex {

namespace {

// These sub-commands go in the second byte. Values up to kSlotOpenWrite address a store and slot,
// and the rest address a handle. sSlotFilter relies on that split.
enum SlotCommand : uint8_t {
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
};
// This bit is set in a reply's sub-command byte when the module reports an error.
constexpr uint8_t kSlotError = 0x80;
// sOpenSlot returns this when no handle was obtained, and the public methods turn it into
// qErrMedia.
constexpr uint8_t kNoHandle = 255;
// These are the data bytes per write packet, so a write packet is at most 28 bytes.
constexpr size_t kSlotChunk = 25;
// Opening a slot waits three times the ordinary reply timeout.
constexpr uint32_t kOpenTimeoutMs = 3000;

// What a reply must match: the sub-command, and the store and slot (1-4) or the handle.
struct SlotRequest {
    uint8_t command;
    uint8_t store;
    uint8_t slot;
    uint8_t handle;
};

// Replies shorter than four bytes are rejected first, so reading data[2] and data[3] below stays
// in range.
uint8_t sSlotFilter(const qPacket* packet, void* reference)
{
    auto* r = static_cast<const SlotRequest*>(reference);
    const uint8_t* data = packet->data;
    if (packet->length < 4 || data[0] != cmdSLOT || (data[1] & ~kSlotError) != r->command)
        return 0;
    // For example, an open-read request for store 1, slot 2 matches a reply of cmdSLOT, 3 or 0x83,
    // 1, 2.
    if (r->command <= kSlotOpenWrite)
        return data[2] == r->store && data[3] == r->slot;
    return data[2] == r->handle;
}

// The filter has already ensured at least four bytes, so data[1] exists.
bool sIsError(const qPacket* reply) { return reply->data[1] & kSlotError; }

// Sends `data` to `module` and awaits the reply matching `request`; null on time-out.
// `*sent` receives the engine's result of the send.
qPacketPtr sExchange(Link::impl& d, uint8_t module, const uint8_t* data, uint8_t length, SlotRequest request,
                     uint32_t timeoutMs, qErr* sent)
{
    // The filter gets the address of this by-value copy, which lives until the exchange returns.
    return d.exchange(module, data, length, sSlotFilter, &request, timeoutMs, sent);
}

uint8_t sOpenSlot(Link::impl& d, uint8_t module, uint8_t store, uint8_t slot, uint8_t mode)
{
    const uint8_t data[] = {cmdSLOT, mode, store, slot};
    qErr sent;
    // A timeout, a send failure, an error reply or a reply without the handle byte all give
    // kNoHandle, and the send result is not passed on.
    qPacketPtr reply = sExchange(d, module, data, sizeof data, {mode, store, slot, 0}, kOpenTimeoutMs, &sent);
    if (!reply || sIsError(reply.get()) || reply->length < 5)
        return kNoHandle;
    return reply->data[4];
}

qErr sCloseSlot(Link::impl& d, uint8_t module, uint8_t handle)
{
    const uint8_t data[] = {cmdSLOT, kSlotClose, handle};
    qErr sent;
    qPacketPtr reply = sExchange(d, module, data, sizeof data, {kSlotClose, 0, 0, handle}, kReplyTimeoutMs, &sent);
    if (!reply)
        return sent; // a close without reply counts as done
    // A close acknowledgement is exactly command, sub-command, handle and status. The status byte
    // holds the error code when the error bit is set.
    if (reply->length != 4)
        return qErrIO;
    return sIsError(reply.get()) ? qErr(reply->data[3]) : qErrNone;
}

qErr sSlotQuery(Link::impl& d, uint8_t module, uint8_t command, uint8_t store, uint8_t slot, size_t* value)
{
    if (!d.connected())
        return qErrConnection;
    if (!value)
        return qErrParam;
    const uint8_t data[] = {cmdSLOT, command, store, slot};
    qErr sent;
    qPacketPtr reply = sExchange(d, module, data, sizeof data, {command, store, slot, 0}, kReplyTimeoutMs, &sent);
    if (!reply)
        return sent != qErrNone ? sent : qErrTimeout;
    // An error reply carries its code in the fifth byte.
    if (sIsError(reply.get()))
        return reply->length > 4 ? qErr(reply->data[4]) : qErrPacket;
    // A good answer is six bytes with the value big-endian in the last two. For example, 0x01,
    // 0x90 gives 400.
    if (reply->length != 6)
        return qErrUnknown;
    *value = size_t(reply->data[4] << 8 | reply->data[5]);
    return qErrNone;
}

qErr sWriteChunks(Link::impl& d, uint8_t module, uint8_t handle, const uint8_t* bytes, size_t length)
{
    for (size_t done = 0; done < length;) {
        size_t chunk = std::min(kSlotChunk, length - done);
        // This holds the three header bytes plus up to 25 data bytes. Only 3 + chunk bytes are
        // sent.
        uint8_t data[3 + kSlotChunk] = {cmdSLOT, kSlotWrite, handle};
        memcpy(data + 3, bytes + done, chunk);
        // The checksum is the 8-bit wrapping sum of the chunk. For example, 0xF0 plus 0x20 gives
        // 0x10.
        uint8_t checksum = 0;
        for (size_t i = 0; i < chunk; ++i)
            checksum = uint8_t(checksum + bytes[done + i]);
        qErr sent;
        qPacketPtr reply =
            sExchange(d, module, data, uint8_t(3 + chunk), {kSlotWrite, 0, 0, handle}, kReplyTimeoutMs, &sent);
        if (!reply)
            return sent != qErrNone ? sent : qErrTimeout;
        // Acknowledgements of another length carry no checksum and pass unchecked.
        if (reply->length == 4) {
            if (sIsError(reply.get()))
                return qErr(reply->data[3]);
            // A mismatching echo stops the write without sending the rest. loadStoreSlot still
            // closes the handle.
            if (reply->data[3] != checksum)
                return qErrIO;
        }
        done += chunk;
    }
    return qErrNone;
}

qErr sReadChunks(Link::impl& d, uint8_t module, uint8_t handle, uint8_t* buffer, size_t toRead)
{
    // The request carries no offset or length. The same packet is sent each round, and each
    // reply's bytes are appended after the previous ones.
    const uint8_t data[] = {cmdSLOT, kSlotRead, handle};
    for (size_t done = 0; done < toRead;) {
        qErr sent;
        qPacketPtr reply = sExchange(d, module, data, sizeof data, {kSlotRead, 0, 0, handle}, kReplyTimeoutMs, &sent);
        if (!reply)
            return sent != qErrNone ? sent : qErrTimeout;
        // The filter guarantees data[3] exists.
        if (sIsError(reply.get()))
            return qErr(reply->data[3]);
        // The filter takes only replies with data after the handle, so each adds a byte.
        size_t got = std::min<size_t>(reply->length - 3, toRead - done);
        // Bytes beyond toRead are dropped. For example, if 5 bytes remain and a reply carries 10,
        // only 5 are copied.
        memcpy(buffer + done, reply->data + 3, got);
        done += got;
    }
    return qErrNone;
}

} // namespace

qErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity)
{
    return sSlotQuery(*d, module, kSlotCapacity, store, slot, capacity);
}

qErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size)
{
    return sSlotQuery(*d, module, kSlotSize, store, slot, size);
}

qErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length)
{
    if (!d->connected())
        return qErrConnection;
    if (!data && length)
        return qErrParam;
    // Once a handle exists, the slot is closed on every path. The close result is reported only
    // when the write succeeded.
    uint8_t handle = sOpenSlot(*d, module, store, slot, kSlotOpenWrite);
    if (handle == kNoHandle)
        return qErrMedia;
    qErr result = sWriteChunks(*d, module, handle, data, length);
    qErr closed = sCloseSlot(*d, module, handle);
    return result != qErrNone ? result : closed;
}

qErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity, size_t* count)
{
    if (!d->connected())
        return qErrConnection;
    if (!count || (!buffer && capacity))
        return qErrParam;
    size_t size = 0;
    // The size bounds the read. storeSlotSize checks the connection again and validates its own
    // pointer.
    qErr result = storeSlotSize(module, store, slot, &size);
    if (result != qErrNone)
        return result;
    uint8_t handle = sOpenSlot(*d, module, store, slot, kSlotOpenRead);
    if (handle == kNoHandle)
        return qErrMedia;
    // For example, with capacity 50 and size 80, 50 bytes are read, *count becomes 50, and
    // qErrOverrun is returned.
    size_t toRead = std::min(capacity, size);
    result = sReadChunks(*d, module, handle, buffer, toRead);
    // The handle is closed even after a failed read. A read error takes precedence over a close
    // error, and either one leaves *count unset.
    qErr closed = sCloseSlot(*d, module, handle);
    if (result != qErrNone)
        return result;
    if (closed != qErrNone)
        return closed;
    *count = toRead;
    // *count is already set, so on qErrOverrun the caller still gets the partial data.
    return capacity < size ? qErrOverrun : qErrNone;
}

} // namespace Quorvel::Cindervex
