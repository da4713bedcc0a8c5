// Sharing server lifetime: create, start (sockets, channels, threads, the link's filter),
// accessors, stop.
#include "Cindervex2/common/qServer.h"

#include <arpa/inet.h>

#include <new>

#include "Cindervex2/classes/zBeaconInterface.h"
#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qDiscovery.h"
#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qServerRecord.h"
#include "Cindervex2/common/qDiscoverySearch.h"
#include "Cindervex2/common/qZmqProcess.h"

namespace {

bool sValid(const qServer* server) { return server != nullptr && server->tag == qSERVER_TAG; }

// Matches every packet; Start passes it to qLink_DrainPackets to remove everything queued.
uint8_t sAcceptAll(const qPacket*, void*) { return 1; }

// Beacon mode needs an interface: the one given, else the first the host has.
bool sWantsBeacon(qServer* server)
{
    // Local-only mode never uses a beacon, and neither does a host with no IPv4 interface.
    if (server->localOnly)
        return false;
    uint32_t interfaces[DISCOVERY_MAX_INTERFACES];
    int count = qDiscovery_GetIPv4Interfaces(interfaces, DISCOVERY_MAX_INTERFACES);
    if (count <= 0)
        return false;
    // A server created with address 0 holds loopback by now, so any non-local server without a
    // real address takes the host's first interface.
    if (server->interfaceAddress == 0 || server->interfaceAddress == LANVEX_LOOPBACK_ADDRESS)
        server->interfaceAddress = interfaces[0];
    return true;
}

bool sConfigureDiscovery(qServer* server)
{
    server->usesBeacon = sWantsBeacon(server);
    if (server->usesBeacon)
        return qServer_StartBeacon(server);
    // This is the fallback for both local-only mode and a host without interfaces: answer the
    // multicast search on loopback from its own actor.
    server->beaconHost = LANVEX_LOOPBACK_ADDRESS;
    server->discovery = zactor_new(qServer_MulticastActor, server);
    return server->discovery != nullptr;
}

bool sBindFrontend(qServer* server)
{
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    // A converter result of 0 means the interface address could not be turned into text, so no
    // frontend is bound.
    if (!server->localOnly && qDiscovery_ConvertIPv4Interface(server->interfaceAddress, text, sizeof text) == 0)
        return false;
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (server->frontend == nullptr)
        return false;
    zsock_set_maxmsgsize(server->frontend, int(qZMQ_MAX_FRAME));
    // The "*" port lets ZeroMQ pick a free ephemeral port, and CZMQ returns the chosen number (-1
    // on failure). GetPort reports it.
    int port = zsock_bind(server->frontend, "tcp://%s:*", text);
    if (port <= 0)
        return false;
    server->port = uint16_t(port);
    return true;
}

bool sInit(qServer* server)
{
    if (!sBindFrontend(server))
        return false;
    server->commandBroker = zsys_create_pipe(&server->commandSide);
    server->streamBroker = zsys_create_pipe(&server->streamSender);
    if (server->commandBroker == nullptr || server->streamBroker == nullptr || !sConfigureDiscovery(server))
        return false;
    server->broker = zactor_new(qServer_BrokerActor, server);
    server->commands = zactor_new(qServer_CommandActor, server);
    if (server->broker == nullptr || server->commands == nullptr)
        return false;
    // The stream filter is installed only once both pipes, discovery, the broker and the command
    // actor exist. The drain after it then drops what the link had queued before serving began.
    if (qLink_InstallUserPacketFilter(server->linkId, qServer_StreamFilter, server) != qErrNone)
        return false;
    qLink_DrainPackets(server->linkId, sAcceptAll, nullptr);
    return true;
}

void sDeinit(qServer* server)
{
    // Works on a partly built server: CZMQ's destroy calls do nothing for a null handle and set
    // each handle to null, so a second call is harmless.
    qLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
    zactor_destroy(&server->commands);
    zactor_destroy(&server->broker);
    zactor_destroy(&server->discovery);
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->commandBroker);
    zsock_destroy(&server->commandSide);
    zsock_destroy(&server->streamSender);
    zsock_destroy(&server->streamBroker);
    server->pools.clear();
    // Clearing the flag lets a failed Start be tried again.
    server->started = false;
}

} // namespace

qServer* qServer_Create(uint32_t linkId, uint32_t interfaceAddress, uint8_t localOnly)
{
    if (qLink_GetStatus(linkId) == kLinkStatusInvalid)
        return nullptr;
    qServer* server = new (std::nothrow) qServer{};
    if (server == nullptr)
        return nullptr;
    server->tag = qSERVER_TAG;
    server->linkId = linkId;
    server->localOnly = localOnly ? 1 : 0;
    // Storing loopback here means the server never holds address 0.
    server->interfaceAddress = interfaceAddress == 0 ? LANVEX_LOOPBACK_ADDRESS : interfaceAddress;
    return server;
}

qErr qServer_Start(qServer* server)
{
    if (!sValid(server) || server->started)
        return qErrParam;
    qZmq_Prepare();
    // Set before sInit so that a second Start is refused while this one runs. sDeinit clears it on
    // failure.
    server->started = true;
    if (sInit(server))
        return qErrNone;
    sDeinit(server);
    return qErrResource;
}

qErr qServer_GetPort(qServer* server, uint16_t* port)
{
    if (!sValid(server) || port == nullptr)
        return qErrParam;
    if (!server->started)
        return qErrNotReady;
    *port = server->port;
    return qErrNone;
}

qErr qServer_GetInterface(qServer* server, uint32_t* address)
{
    if (!sValid(server) || address == nullptr)
        return qErrParam;
    *address = server->localOnly ? LANVEX_LOOPBACK_ADDRESS : server->interfaceAddress;
    return qErrNone;
}

qErr qServer_SetModuleAddress(qServer* server, uint8_t address)
{
    if (!sValid(server))
        return qErrParam;
    server->moduleAddress = address;
    return qErrNone;
}

qErr qServer_SetModel(qServer* server, uint8_t model)
{
    if (!sValid(server))
        return qErrParam;
    server->model = model;
    return qErrNone;
}

qErr qServer_FlushFIFO(qServer* server)
{
    if (!sValid(server))
        return qErrParam;
    // A broker exists only after a Start that succeeded.
    if (server->broker == nullptr)
        return qErrNotReady;
    return zsock_signal(server->broker, qSERVER_SIGNAL_FLUSH) == 0 ? qErrNone : qErrIO;
}

qErr qServer_Destroy(qServer** server)
{
    if (server == nullptr || !sValid(*server)) {
        // An invalid handle is nulled but not freed.
        if (server != nullptr)
            *server = nullptr;
        return qErrParam;
    }
    sDeinit(*server);
    (*server)->tag = 0;
    delete *server;
    *server = nullptr;
    return qErrNone;
}
