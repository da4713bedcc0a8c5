#pragma once
// Upload pools of the sharing server: the packets of one client's multi-packet byte-array
// upload are held back until the last one arrives and then forwarded together, so no packet
// of another client lands between them. The broker thread alone uses the pools.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "Cindervex2/common/qPacket.h"

/* Payload packets a pool lives through without completing before it is abandoned. */
constexpr int qSERVER_POOL_TTL = 2000;

struct qServerPool {
    std::string identity;                     /* the client's ROUTER identity */
    std::vector<std::vector<uint8_t>> frames; /* the upload's packets in wire form, in order */
    uint8_t lastSequence;
    int ttl;
};
using qServerPools = std::list<qServerPool>;

enum qServerPoolResult {
    kServerPoolNotPooled, /* forward the packet as usual */
    kServerPoolHeld,      /* taken into (or dropped by) the client's pool: nothing to forward */
    kServerPoolComplete,  /* the upload is whole: forward `*upload`, whose last packet expects the reply */
};

/* Offers a client's packet to the pools. Only UEI payload packets are pooled. A full-length
 * packet with sequence 0 and the continue bit opens (or restarts) the client's pool;
 * with a pool, the packet must carry the next sequence number (modulo 128), else it is
 * dropped and the pool ages out. Every payload packet ages all pools by one. */
qServerPoolResult qServerPool_Offer(qServerPools* pools, const std::string& identity, const qPacket* packet,
                                    std::vector<std::vector<uint8_t>>* upload);
