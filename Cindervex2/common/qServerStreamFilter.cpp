// The sharing server's user filter on the served link: stream packets go to the streaming
// clients in batches, sent on each heartbeat or when a batch is nearly full.
#include <cstring>

#include "Cindervex2/common/qServerRecord.h"
#include "Cindervex2/common/qUEI.h"

namespace {

constexpr size_t kFlushAbove = 4065; /* a maximum-size packet still fits after this */

bool sIsHeartbeat(const qPacket* packet) { return packet->length == 2 && packet->data[0] == 0; }

void sFlush(qServer* server)
{
    zframe_t* frame = zframe_new(server->batch, server->batchLength);
    // Never block the reader: with the broker far behind, a batch is lost.
    if (frame != nullptr)
        zframe_send(&frame, server->streamSender, ZFRAME_DONTWAIT);
    zframe_destroy(&frame);
    server->batchLength = 0;
}

} // namespace

bool qServer_StreamFilter(const qPacket* packet, void* reference)
{
    qServer* server = static_cast<qServer*>(reference);
    if (!qVALIDPACKET(packet) || server == nullptr || server->tag != qSERVER_TAG)
        return false;
    bool consumed = false;
    if (qUEI_isStreamPacket(packet)) {
        size_t count = 0;
        if (server->batchLength + qPACKET_MAX_WIRE > qSERVER_BATCH_SIZE)
            sFlush(server);
        qPacket_GetWireBytes(packet, server->batch + server->batchLength, qSERVER_BATCH_SIZE - server->batchLength,
                             &count);
        server->batchLength += count;
        consumed = true;
    }
    if (server->batchLength > 0 && (sIsHeartbeat(packet) || server->batchLength > kFlushAbove))
        sFlush(server);
    return consumed;
}
