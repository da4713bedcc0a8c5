// Upload pools: per client, the packets of a byte-array upload until its last packet.
#include "Cindervex2/common/qServerPool.h"

#include <algorithm>

#include "Cindervex2/common/qServerPacketRules.h"
#include "Cindervex2/common/qUEI.h"

namespace {

constexpr uint8_t kSequenceMask = 0x7F;

std::vector<uint8_t> sWire(const qPacket* packet)
{
    std::vector<uint8_t> wire(qPACKET_MAX_WIRE);
    size_t count = 0;
    qPacket_GetWireBytes(packet, wire.data(), wire.size(), &count);
    wire.resize(count);
    return wire;
}

// Pools age by payload packets, not by time: an abandoned upload goes after 2000 more.
void sAge(qServerPools* pools)
{
    pools->remove_if([](qServerPool& pool) { return pool.ttl-- <= 0; });
}

bool sOpensUpload(const qPacket* packet)
{
    return qServer_PacketContinues(packet) && qUEI_getBytesSequence(packet) == 0;
}

} // namespace

qServerPoolResult qServerPool_Offer(qServerPools* pools, const std::string& identity, const qPacket* packet,
                                    std::vector<std::vector<uint8_t>>* upload)
{
    if (pools == nullptr || upload == nullptr || !qVALIDPACKET(packet) || !qUEI_isUEIPayload(packet))
        return kServerPoolNotPooled;
    sAge(pools);
    auto pool =
        std::find_if(pools->begin(), pools->end(), [&](const qServerPool& p) { return p.identity == identity; });
    bool found = pool != pools->end();
    // Sequence 0 after 127 continues the upload; any other sequence 0 starts a new one.
    bool wraps = found && pool->lastSequence == kSequenceMask;
    if (sOpensUpload(packet) && !wraps) {
        if (found)
            pools->erase(pool);
        pools->push_back(qServerPool{identity, {sWire(packet)}, 0, qSERVER_POOL_TTL});
        return kServerPoolHeld;
    }
    if (!found)
        return kServerPoolNotPooled;
    if (qUEI_getBytesSequence(packet) != ((pool->lastSequence + 1) & kSequenceMask))
        return kServerPoolHeld;
    pool->frames.push_back(sWire(packet));
    if (qServer_PacketContinues(packet)) {
        pool->lastSequence = qUEI_getBytesSequence(packet);
        return kServerPoolHeld;
    }
    *upload = std::move(pool->frames);
    pools->erase(pool);
    return kServerPoolComplete;
}
