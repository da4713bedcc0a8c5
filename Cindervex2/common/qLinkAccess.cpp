// What callers do with a running link: queue and take packets, filters, pooled mode,
// the route packet, and the module-address and model queries.
#include "Cindervex2/common/qLink.h"

#include "Cindervex2/common/qLinkRecord.h"

namespace {

// Each query below waits this long in qLink_AwaitPacket; when nothing arrives in time the query
// returns qErrTimeout.
constexpr uint32_t kQueryWaitMs = 1000;

// A reference: the record stays while the call uses it, even across a concurrent destroy.
qLinkRef sLink(uint32_t id)
{
    qLinkRef link = qLinkRegistry_GetLink(id);
    // A record whose tag no longer matches counts as unknown, so every caller of sLink answers as
    // for a missing id.
    return link != nullptr && link->tag == qLINK_TAG ? link : nullptr;
}

// Sends `packet`, then waits for the next received one.
qPacket* sAsk(uint32_t id, uint8_t address, uint8_t length, const uint8_t* data)
{
    // The request is destroyed right after queuing because qLink_PutPacket queues a copy. The
    // answer is simply the oldest received packet within the wait, with no matching by address.
    qPacket* request = qPacket_CreateWithData(address, length, data);
    qErr put = request == nullptr ? qErrMemory : qLink_PutPacket(id, request);
    qPacket_Destroy(&request);
    return put == qErrNone ? qLink_AwaitPacket(id, kQueryWaitMs) : nullptr;
}

// Passed as the give-up test of the room wait, so the wait ends early once the link leaves
// Running, not only when the timeout runs out.
bool sNotRunning(void* link) { return static_cast<qLinkRecord*>(link)->status != kLinkStatusRunning; }

} // namespace

uint32_t qLink_GetStatus(uint32_t id)
{
    qLinkRef link = sLink(id);
    return link == nullptr ? static_cast<uint32_t>(kLinkStatusInvalid) : link->status.load();
}

qErr qLink_PutPacket(uint32_t id, const qPacket* packet)
{
    qLinkRef link = sLink(id);
    if (link == nullptr)
        return qErrParam;
    // A single packet goes through the batch path as an array of one, so both entry points share
    // the same send-or-queue rules.
    return qLink_SendOrQueue(link.get(), &packet, 1);
}

qErr qLink_PutPackets(uint32_t id, const qPacket* const* packets, size_t count)
{
    qLinkRef link = sLink(id);
    if (link == nullptr || packets == nullptr)
        return qErrParam;
    return qLink_SendOrQueue(link.get(), packets, count);
}

qErr qLink_AwaitOutboundRoom(uint32_t id, size_t atMost, uint32_t timeoutMs)
{
    qLinkRef link = sLink(id);
    if (link == nullptr)
        return qErrParam;
    // The held qLinkRef keeps the record alive for the whole wait, so handing the raw pointer to
    // sNotRunning stays valid even if the link is destroyed concurrently.
    return qPacketFifo_AwaitRoom(link->outbound, atMost, timeoutMs, sNotRunning, link.get());
}

qPacket* qLink_GetPacket(uint32_t id)
{
    qLinkRef link = sLink(id);
    return link == nullptr ? nullptr : qPacketFifo_Get(link->inbound);
}

qPacket* qLink_AwaitPacket(uint32_t id, uint32_t timeoutMs)
{
    qLinkRef link = sLink(id);
    return link == nullptr ? nullptr : qPacketFifo_Await(link->inbound, timeoutMs);
}

qPacket* qLink_GetFirst(uint32_t id, qPacketFilter filter, void* reference)
{
    qLinkRef link = sLink(id);
    return link == nullptr ? nullptr : qPacketFifo_GetFirst(link->inbound, filter, reference);
}

qPacket* qLink_AwaitFirst(uint32_t id, qPacketFilter filter, void* reference, uint32_t timeoutMs)
{
    qLinkRef link = sLink(id);
    // Any status other than Running, such as Syncing during a handshake, returns null at once
    // instead of waiting out the timeout.
    if (link == nullptr || !link->running || link->status != kLinkStatusRunning)
        return nullptr;
    return qLink_AwaitReply(link.get(), filter, reference, timeoutMs);
}

size_t qLink_DrainPackets(uint32_t id, qPacketFilter filter, void* reference)
{
    qLinkRef link = sLink(id);
    return link == nullptr ? 0 : qPacketFifo_DrainPackets(link->inbound, filter, reference);
}

qErr qLink_InstallUserPacketFilter(uint32_t id, qLinkPacketFilter filter, void* reference)
{
    qLinkRef link = sLink(id);
    if (link == nullptr)
        return qErrParam;
    // The reading thread runs the filter under this mutex, so holding it here means the old filter
    // has finished before the swap and is never called again afterwards.
    qMutexGuard guard(link->filterMutex);
    if (!guard.locked())
        return qErrUnknown;
    link->userFilter = filter;
    link->userFilterReference = reference;
    return qErrNone;
}

qErr qLink_EnablePooledPackets(uint32_t id, uint8_t flag)
{
    qLinkRef link = sLink(id);
    uint32_t kind = 0, identifier = 0, port = 0;
    // The kind comes from the registry entry, not the record; an id the registry cannot describe
    // is treated as unknown.
    if (link == nullptr || !qLinkRegistry_Describe(id, &kind, &identifier, &port))
        return qErrParam;
    // A sharing server takes one packet per frame: a client's writer must not batch.
    if (kind == kLinkKindLanvex)
        return qErrMode;
    link->pooled = flag ? 1 : 0;
    return qErrNone;
}

qErr qLink_ForceRoute(uint32_t id, uint8_t flag)
{
    // Unlike the sLink callers, an unknown id gives qErrNotFound here and only a tag mismatch
    // gives qErrParam.
    qLinkRef link = qLinkRegistry_GetLink(id);
    if (link == nullptr)
        return qErrNotFound;
    if (link->tag != qLINK_TAG)
        return qErrParam;
    return qLink_QueueRoute(link.get(), flag);
}

qErr qLink_QueueRoute(qLinkRecord* link, uint8_t flag)
{
    // The packet is address 0xAF, length 1, data `flag`; the FIFO keeps a copy, so the local
    // packet is destroyed afterwards.
    qPacket* packet = qPacket_CreateWithData(cmdFORCEROUTE, 1, &flag);
    if (packet == nullptr)
        return qErrMemory;
    qErr result = qPacketFifo_Put(link->outbound, packet);
    qPacket_Destroy(&packet);
    return result;
}

qErr _qLink_GetModuleAddress(uint32_t id, uint8_t* address)
{
    if (address == nullptr || sLink(id) == nullptr)
        return qErrParam;
    // A zero length sends no data bytes; `none` only provides a non-null pointer.
    const uint8_t none = 0;
    qPacket* reply = sAsk(id, ADDRESS_QUERY_MAGIC, 0, &none);
    if (reply == nullptr)
        return qErrTimeout;
    // Only an empty reply from a nonzero address counts. For example, an empty packet from 0x12
    // stores 0x12; any data, or address 0, gives qErrIO.
    qErr result = reply->length != 0 || reply->address == 0 ? qErrIO : qErrNone;
    if (result == qErrNone)
        *address = reply->address;
    qPacket_Destroy(&reply);
    return result;
}

qErr _qLink_GetModel(uint32_t id, uint8_t address, uint8_t* model)
{
    if (model == nullptr || sLink(id) == nullptr)
        return qErrParam;
    const uint8_t query[3] = {0x03, 0x48, 0x20}; // system entity: get the model
    qPacket* reply = sAsk(id, address, sizeof query, query);
    if (reply == nullptr)
        return qErrTimeout;
    // Accepted only at length 4, from the queried address, with the first byte matching the
    // query's first byte. For example, data {0x03, x, y, 0x07} gives model 7.
    bool ok = reply->length == 4 && reply->address == address && reply->data[0] == 0x03;
    if (ok)
        *model = reply->data[3];
    qPacket_Destroy(&reply);
    return ok ? qErrNone : qErrIO;
}
