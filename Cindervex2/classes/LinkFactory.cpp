// Link: factory data, read and written in chunks and finished by an end message carrying the
// byte count.

#include <cstring>

#include "Cindervex2/classes/LinkImpl.h"
#include "Cindervex2/common/qCommands.h"

namespace Quorvel::Cindervex {

namespace {

// The low four bits of the second byte name the data kind; both public methods refuse a kind above
// 15, so it never overlaps the flag bits defined next.
constexpr uint8_t kKindMask = 0x0F;
// These flags are ORed into the kind byte. kWrite marks a chunk sent to the module, kEnd the
// closing count message, and kFirst the first request of a transfer. kError marks a reply whose
// third byte holds an error code.
constexpr uint8_t kWrite = 0x10;
constexpr uint8_t kEnd = 0x20;
constexpr uint8_t kFirst = 0x40;
constexpr uint8_t kError = 0x80;
constexpr size_t COMMAND_OVERHEAD = 2; // command and kind byte of every factory packet
// These are the payload bytes in a full packet. A read reply of exactly qPACKET_MAX_DATA bytes
// means more data follows.
constexpr size_t kChunk = qPACKET_MAX_DATA - COMMAND_OVERHEAD;

// Replies carry the request's kind (the end message is answered under kind 0).
uint8_t sFactoryFilter(const qPacket* packet, void* reference)
{
    // The filter ignores only the reply's error bit. A reply byte that still carries kFirst or
    // kWrite does not match. For example, a request byte 0x43 accepts a reply of 0x03 or 0x83.
    uint8_t requestKind = *static_cast<const uint8_t*>(reference) & kKindMask;
    return packet->length > 1 && packet->data[0] == cmdFACTORY && (packet->data[1] & ~kError) == requestKind;
}

qPacketPtr sExchange(Link::impl& d, uint8_t module, const uint8_t* data, uint8_t length, qErr* sent)
{
    // The kind byte is copied to a local so that the filter's reference stays valid for the whole
    // blocking exchange.
    uint8_t kindByte = data[1];
    return d.exchange(module, data, length, sFactoryFilter, &kindByte, kReplyTimeoutMs, sent);
}

// An error reply too short to hold its code becomes qErrPacket.
qErr sErrorCode(const qPacket* reply) { return reply->length > 2 ? qErr(reply->data[2]) : qErrPacket; }

qErr sSendEnd(Link::impl& d, uint8_t module, size_t total)
{
    // The count goes out big-endian in two bytes, and only its low 16 bits are sent. For example,
    // 300 is sent as 0x01, 0x2C.
    const uint8_t data[] = {cmdFACTORY, kEnd, uint8_t(total >> 8), uint8_t(total)};
    qErr sent;
    qPacketPtr reply = sExchange(d, module, data, sizeof data, &sent);
    if (!reply)
        return sent != qErrNone ? sent : qErrTimeout;
    return (reply->data[1] & kError) ? sErrorCode(reply.get()) : qErrNone;
}

} // namespace

qErr Link::getFactoryData(uint8_t module, uint8_t kind, uint8_t* buffer, size_t capacity, size_t* count)
{
    if (!d->connected())
        return qErrConnection;
    if (!buffer || !count || kind > kKindMask)
        return qErrParam;
    size_t received = 0;
    bool more = true;
    // Only the first request carries kFirst. Each later round asks for the next chunk.
    for (bool first = true; more; first = false) {
        const uint8_t data[] = {cmdFACTORY, uint8_t(kind | (first ? kFirst : 0))};
        qErr sent;
        qPacketPtr reply = sExchange(*d, module, data, sizeof data, &sent);
        if (!reply)
            return sent != qErrNone ? sent : qErrTimeout;
        // The filter guarantees at least two bytes, so the payload cannot underflow.
        size_t payload = reply->length - COMMAND_OVERHEAD;
        // For example, with capacity 100, received 62 and payload 38, the sum 100 is refused.
        if (received + payload >= capacity)
            return qErrOverrun; // an exact fit is refused too
        if (reply->data[1] & kError)
            return sErrorCode(reply.get());
        memcpy(buffer + received, reply->data + COMMAND_OVERHEAD, payload);
        received += payload;
        // A shorter reply ends the loop, and that includes one with no payload.
        more = reply->length == qPACKET_MAX_DATA;
    }
    // *count is set only when the module accepts the end message, so on every failure path it
    // stays untouched.
    qErr result = sSendEnd(*d, module, received);
    if (result == qErrNone)
        *count = received;
    return result;
}

qErr Link::setFactoryData(uint8_t module, uint8_t kind, const uint8_t* data, size_t length)
{
    if (!d->connected())
        return qErrConnection;
    // The limit matches the two-byte count in the end message. With null data and zero length, no
    // chunk goes out and only an end message with count 0 is sent.
    if ((!data && length) || kind > kKindMask || length > UINT16_MAX)
        return qErrParam;
    for (size_t sent = 0; sent < length;) {
        size_t chunk = std::min(kChunk, length - sent);
        // kWrite is set on every chunk and kFirst on the first only. The zeroed tail of the array
        // is never sent.
        uint8_t bytes[qPACKET_MAX_DATA] = {cmdFACTORY, uint8_t(kind | kWrite | (sent == 0 ? kFirst : 0))};
        memcpy(bytes + COMMAND_OVERHEAD, data + sent, chunk);
        qErr put;
        // chunk is at most kChunk, so the length never exceeds qPACKET_MAX_DATA.
        qPacketPtr reply = sExchange(*d, module, bytes, uint8_t(COMMAND_OVERHEAD + chunk), &put);
        if (!reply)
            return put != qErrNone ? put : qErrTimeout;
        if (reply->length != COMMAND_OVERHEAD)
            return qErrSize; // also for an error reply with its code: the length rules
        if (reply->data[1] & kError)
            return sErrorCode(reply.get());
        sent += chunk;
    }
    return sSendEnd(*d, module, length);
}

} // namespace Quorvel::Cindervex
