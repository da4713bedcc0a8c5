// How a sharing server answers the LANVEX search: the discovery answer, the loopback
// multicast thread (local-only mode) and the beacon (network mode).
#include <arpa/inet.h>

#include <cstring>

#include "Cindervex2/classes/zBeaconInterface.h"
#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qDiscovery.h"
#include "Cindervex2/common/qDiscoverySearch.h"
#include "Cindervex2/common/qLinkRecord.h"
#include "Cindervex2/common/qMulticast.h"
#include "Cindervex2/common/qServerRecord.h"

namespace {

// Interval in milliseconds between repeats of the PUBLISH that qServer_HandleBeacon starts.
constexpr int kBeaconIntervalMs = 100;
constexpr int kBeaconReceiveMs = 100;
// Bounds the wait for the beacon's reply to CONFIGURE; without a reply in time,
// qServer_StartBeacon fails.
constexpr int kConfigureMs = 2000;
// Stop check period of a multicast thread that could open no ports, so it still ends when asked.
constexpr int kIdleMs = 1000;
constexpr int kRequestSize = 4;

// A short or failed receive (size not 4, including a negative count) is never a request, so unread
// bytes in the buffer are never compared.
bool sIsRequest(const uint8_t* bytes, int64_t size)
{
    if (size != kRequestSize)
        return false;
    uint32_t value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return value == DISCOVERY_LOCAL_REQUEST; // sent little-endian
}

// The first free request port k with its reply sender; false when none could be had.
bool sOpenPorts(qMulticast** receiver, qMulticast** sender)
{
    // Request and reply ports share the offset k: with k = 2 the thread hears on
    // DISCOVERY_LOCAL_REQUEST_PORT + 2 and answers on DISCOVERY_LOCAL_REPLY_PORT + 2.
    for (int k = 0; k < DISCOVERY_LOCAL_PORT_COUNT; ++k) {
        *receiver = qMulticast_Create(LANVEX_LOOPBACK_ADDRESS, DISCOVERY_LOCAL_GROUP,
                                      uint16_t(DISCOVERY_LOCAL_REQUEST_PORT + k), false);
        if (*receiver == nullptr)
            continue;
        *sender = qMulticast_Create(LANVEX_LOOPBACK_ADDRESS, DISCOVERY_LOCAL_GROUP,
                                    uint16_t(DISCOVERY_LOCAL_REPLY_PORT + k), true);
        if (*sender != nullptr)
            return true;
        // The receiver of a pair without a sender is released before the next k is tried.
        qMulticast_Destroy(receiver);
    }
    return false;
}

// The receive already waited up to 1 s: the pipe is only looked at, so a request that
// comes meanwhile is answered at once and not after a second wait.
bool sStopAsked(zsock_t* pipe, int waitMs)
{
    zpoller_t* poller = zpoller_new(pipe, nullptr);
    // A poller that cannot be made counts as a stop so the loop cannot spin; any message on the
    // pipe ends the thread without being read.
    bool stop = poller == nullptr || zpoller_wait(poller, waitMs) == pipe || zpoller_terminated(poller);
    zpoller_destroy(&poller);
    return stop;
}

} // namespace

void qServer_DiscoveryAnswer(const qServer* server, linkSpec* spec)
{
    uint32_t kind = 0, identifier = 0, port = 0;
    qLinkRegistry_Describe(server->linkId, &kind, &identifier, &port);
    // Zeroing first makes every field not set below, and any padding, zero in the bytes sent.
    memset(spec, 0, sizeof *spec);
    spec->type = LANVEX;
    spec->serialNumber = identifier;
    spec->model = server->model;
    spec->ipAddress = server->beaconHost;
    spec->port = server->port;
}

void qServer_MulticastActor(zsock_t* pipe, void* args)
{
    qServer* server = static_cast<qServer*>(args);
    qMulticast* receiver = nullptr;
    qMulticast* sender = nullptr;
    bool open = sOpenPorts(&receiver, &sender);
    // Signalled whether or not ports opened: without them the loop only waits for the stop.
    zsock_signal(pipe, 0);
    bool stop = false;
    while (!stop) {
        if (!open) {
            stop = sStopAsked(pipe, kIdleMs);
            continue;
        }
        uint8_t request[kRequestSize];
        int64_t got = qMulticast_Receive(receiver, request, sizeof request);
        // A server whose model is still 0 answers nobody.
        if (sIsRequest(request, got) && server->model != 0) {
            linkSpec answer;
            qServer_DiscoveryAnswer(server, &answer);
            qMulticast_Send(sender, &answer, sizeof answer);
        }
        // Zero wait: only looks at the pipe.
        stop = sStopAsked(pipe, 0);
    }
    qMulticast_Destroy(&receiver);
    qMulticast_Destroy(&sender);
}

bool qServer_StartBeacon(qServer* server)
{
    char text[INET_ADDRSTRLEN];
    if (qDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text) == 0 ||
        !zBeaconInterface_setAndLock(text))
        return false;
    // The beacon reads the interface setting when configured: keep the guard until then.
    server->discovery = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (server->discovery != nullptr) {
        // Bounds the zstr_recv of the reported host; on timeout host stays null and the start
        // fails.
        zsock_set_rcvtimeo(server->discovery, kConfigureMs);
        zsock_send(server->discovery, "si", "CONFIGURE", int(DISCOVERY_BEACON_PORT));
        host = zstr_recv(server->discovery);
    }
    // Reached on every path once the guard is taken, success or not.
    zBeaconInterface_unlock();
    in_addr own{};
    bool ok = host != nullptr && inet_pton(AF_INET, host, &own) == 1;
    zstr_free(&host);
    if (!ok)
        return false;
    server->beaconHost = own.s_addr;
    // Length without the terminator, so payloads that start with the text pass the filter.
    zsock_send(server->discovery, "sb", "SUBSCRIBE", DISCOVERY_BEACON_TEXT, sizeof DISCOVERY_BEACON_TEXT - 1);
    // Short receive timeout so a read in qServer_HandleBeacon cannot hold up the broker loop for
    // long.
    zsock_set_rcvtimeo(server->discovery, kBeaconReceiveMs);
    return true;
}

void qServer_HandleBeacon(qServer* server)
{
    char* sender = zstr_recv(server->discovery);
    // The beacon delivers the sender's address, then the payload; the payload is read only after
    // an address came.
    zframe_t* payload = sender ? zframe_recv(server->discovery) : nullptr;
    const size_t textSize = sizeof DISCOVERY_BEACON_TEXT - 1;
    bool request = payload != nullptr && zframe_size(payload) >= textSize &&
                   memcmp(zframe_data(payload), DISCOVERY_BEACON_TEXT, textSize) == 0;
    // Requests during a publishing window are ignored; the window opened here is closed by
    // qServer_SilenceBeacon.
    if (request && server->model != 0 && !server->publishing) {
        linkSpec answer;
        qServer_DiscoveryAnswer(server, &answer);
        zsock_send(server->discovery, "sbi", "PUBLISH", &answer, sizeof answer, kBeaconIntervalMs);
        server->publishing = true;
        server->beaconStartMs = qTime_GetMonotonicMS();
    }
    zframe_destroy(&payload);
    zstr_free(&sender);
}

void qServer_SilenceBeacon(qServer* server)
{
    // Strictly more than 2000 ms: a window started at 10000 ends at 12001, the moment the broker's
    // poll timeout from sPollMs targets.
    if (server->publishing && qTime_GetMonotonicMS() - server->beaconStartMs > qSERVER_PUBLISH_MS) {
        zstr_sendx(server->discovery, "SILENCE", nullptr);
        server->publishing = false;
    }
}
