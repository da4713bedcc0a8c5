#pragma once
// Inside the sharing server only: its record and the steps its files share.
//
// Who touches what: the broker alone owns the frontend, the broker ends of both channels,
// the beacon and the upload pools; the command thread alone owns the command end of the
// command channel; the stream filter (the thread that reads the link, under the link's filter
// mutex) alone owns the batch and the sending end of the stream channel. Model, module
// address and the publishing state are read across threads, hence atomic.
#include <czmq.h>

#include <atomic>
#include <cstdint>

#include "Cindervex2/common/linkType.h"
#include "Cindervex2/common/qServer.h"
#include "Cindervex2/common/qServerPool.h"
#include "Cindervex2/common/qZmqProcess.h"

#define qSERVER_TAG 0x5E5E

/* Stream batches: whole packets up to this many bytes in one frame, which clients take. */
constexpr size_t qSERVER_BATCH_SIZE = qZMQ_MAX_FRAME;

/* How long the beacon publishes the answer after a discovery request. */
constexpr uint64_t qSERVER_PUBLISH_MS = 2000;

/* Signal on the broker's actor pipe: forget the waiting clients. */
constexpr uint8_t qSERVER_SIGNAL_FLUSH = 5;

/* Commands of the command thread to the broker: 3-byte frames. */
enum qServerCommand : uint8_t {
    SERVER_CMD_DROPPED_PACKET = 0,   /* the oldest waiting request gets no reply */
    SERVER_CMD_INCOMING_PACKETS = 1, /* the next count (bytes 2-3, high first) frames are its replies */
};
constexpr size_t qSERVER_COMMAND_SIZE = 3;

struct qServer {
    uint16_t tag;
    uint32_t linkId;
    std::atomic<uint8_t> model;
    std::atomic<uint8_t> moduleAddress;
    uint8_t localOnly;
    uint32_t interfaceAddress; /* network byte order */
    uint32_t beaconHost;       /* network byte order: the address discovery answers give */
    uint16_t port;
    bool started;

    zsock_t* frontend;      /* ROUTER: the clients */
    zsock_t* commandBroker; /* command channel, broker end */
    zsock_t* commandSide;   /* command channel, command thread's end */
    zsock_t* streamSender;  /* stream channel, the filter's end */
    zsock_t* streamBroker;  /* stream channel, broker end */
    zactor_t* broker;
    zactor_t* commands;
    zactor_t* discovery; /* the multicast thread, or the beacon */
    bool usesBeacon;
    std::atomic<uint64_t> beaconStartMs;
    std::atomic<bool> publishing;

    uint8_t batch[qSERVER_BATCH_SIZE];
    size_t batchLength;
    qServerPools pools;
};

/* Thread bodies (CZMQ actors, `args` is the server). */
void qServer_BrokerActor(zsock_t* pipe, void* args);
void qServer_CommandActor(zsock_t* pipe, void* args);
void qServer_MulticastActor(zsock_t* pipe, void* args);

/* The engine link's user filter: batches stream packets for the streaming clients. */
bool qServer_StreamFilter(const qPacket* packet, void* server);

/* Starts the beacon on the server's interface and notes the address it reports as the
 * beacon host. False when it cannot be made. */
bool qServer_StartBeacon(qServer* server);

/* The broker's beacon turn: answers a discovery request while not publishing. */
void qServer_HandleBeacon(qServer* server);

/* Ends a publishing window older than 2 s. */
void qServer_SilenceBeacon(qServer* server);

/* The 128-byte discovery answer in `*spec`. */
void qServer_DiscoveryAnswer(const qServer* server, linkSpec* spec);
