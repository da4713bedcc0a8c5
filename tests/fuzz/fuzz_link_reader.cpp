// Runs the link reader over a stream that hands out the input in chunks (sized by the
// first byte) with an empty read between chunks, then stops the reader. Every packet it
// delivers must be whole and well formed and stand in the input as it was received.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Cindervex2/common/qLinkRecord.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t chunk;
    size_t at = 0;
    bool gap = false;
    qLinkRecord* link = nullptr;
};

// Past the end the source stops the reader instead of reporting an error, which would
// pause the reader for real time.
qErr sGetSome(uint8_t* out, uint32_t capacity, uint32_t* got, void* reference)
{
    Source* s = static_cast<Source*>(reference);
    if (s->at == s->size) {
        s->link->running = 0;
        return qErrNotReady;
    }
    if (s->gap) {
        s->gap = false;
        return qErrNotReady;
    }
    size_t count = std::min({s->chunk, s->size - s->at, static_cast<size_t>(capacity)});
    memcpy(out, s->data + s->at, count);
    s->at += count;
    *got = static_cast<uint32_t>(count);
    s->gap = true;
    return qErrNone;
}

qErr sGet(uint8_t* byte, void* reference)
{
    uint32_t got = 0;
    return sGetSome(byte, 1, &got, reference);
}

qErr sNoWait(uint32_t, void*) { return qErrTimeout; }

qErr sKeep(void*) { return qErrNone; }

bool sCheckPacket(const qPacket* packet, void* reference)
{
    const Source* s = static_cast<const Source*>(reference);
    if (!qPacket_IsComplete(packet) || packet->length > qPACKET_MAX_DATA || packet->address == 0 ||
        (packet->address & 1))
        abort();
    uint8_t wire[qPACKET_MAX_WIRE];
    size_t count = 0;
    if (qPacket_GetWireBytes(packet, wire, sizeof wire, &count) != qErrNone ||
        std::search(s->data, s->data + s->at, wire, wire + count) == s->data + s->at)
        abort();
    // Heartbeats go on to the reader's own answer; the rest stays out of the inbound queue,
    // whose waiting for room would take real time.
    return !(packet->length == 2 && packet->data[0] == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Source source{data + 1, size - 1, 1u + data[0]};
    qLinkRecord link{};
    source.link = &link;
    link.statusMutex = qMutex_Create(nullptr);
    link.statusChanged = qCond_Create();
    qStream* stream = qStream_Create(sGet, nullptr, nullptr, sKeep, &source);
    qStream_SetGetSomeFunction(stream, sGetSome);
    qStream_SetWaitFunction(stream, sNoWait);
    if (!qLink_Init(&link, stream))
        abort();
    link.userFilter = sCheckPacket;
    link.userFilterReference = &source;
    link.running = 1;
    sInPipeProcess(&link);
    if (link.accumulator->filled > qPACKET_MAX_WIRE || source.at != source.size)
        abort();
    qLink_ReleaseResources(&link);
    qCond_Destroy(&link.statusChanged);
    qMutex_Destroy(&link.statusMutex);
    return 0;
}
