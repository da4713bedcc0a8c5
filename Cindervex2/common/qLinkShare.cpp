// Sharing ties between links: served link and its server, client link and the link it holds.
// Also the two creations that make them: client links and served links.
#include "Cindervex2/common/qLinkShare.h"

#include <map>
#include <mutex>
#include <vector>

#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qLinkRecord.h"
#include "Cindervex2/platform/qPlatform.h"

namespace {

struct Ties {
    std::mutex lock;
    std::map<uint32_t, qServer*> servers; /* served link id -> its server */
    std::map<uint32_t, uint32_t> parents; /* client link id -> served link id */
};

// Never destroyed: a link may still be released on another thread while the program exits.
Ties& sTies()
{
    static Ties& ties = *new Ties;
    return ties;
}

constexpr int kDetailAttempts = 5;
constexpr uint32_t kDetailPauseMs = 10;

// Tells the server the module's address and model, which discovery answers carry.
qErr sConfigureServerDetails(uint32_t clientId, qServer* server)
{
    uint8_t address = 0, model = 0;
    qErr result = _qLink_GetModuleAddress(clientId, &address);
    qServer_SetModuleAddress(server, address);
    if (result == qErrNone) {
        result = _qLink_GetModel(clientId, address, &model);
        qServer_SetModel(server, model);
    }
    // A reply that came too late would go to the next waiting client otherwise.
    if (result != qErrNone)
        qServer_FlushFIFO(server);
    return result;
}

} // namespace

void qLinkShare_Attach(uint32_t clientId, uint32_t servedId, qServer* server)
{
    Ties& ties = sTies();
    std::lock_guard<std::mutex> guard(ties.lock);
    ties.servers[servedId] = server;
    ties.parents[clientId] = servedId;
}

bool qLinkShare_ServesUSB(uint32_t serial)
{
    std::vector<uint32_t> served;
    {
        Ties& ties = sTies();
        std::lock_guard<std::mutex> guard(ties.lock);
        for (const auto& tie : ties.servers)
            served.push_back(tie.first);
    }
    for (uint32_t id : served) {
        uint32_t kind = 0, identifier = 0, port = 0;
        if (qLinkRegistry_Describe(id, &kind, &identifier, &port) && kind == kLinkKindUSB && identifier == serial)
            return true;
    }
    return false;
}

uint32_t qLinkShare_Release(uint32_t id)
{
    qServer* server = nullptr;
    uint32_t parent = 0;
    {
        Ties& ties = sTies();
        std::lock_guard<std::mutex> guard(ties.lock);
        if (auto s = ties.servers.find(id); s != ties.servers.end()) {
            server = s->second;
            ties.servers.erase(s);
        }
        if (auto p = ties.parents.find(id); p != ties.parents.end()) {
            parent = p->second;
            ties.parents.erase(p);
        }
    }
    qServer_Destroy(&server);
    return parent;
}

uint32_t qLink_CreateServer(uint32_t serial, uint16_t* port, uint32_t* interfaceAddress, uint8_t localOnly)
{
    if (port == nullptr || interfaceAddress == nullptr)
        return 0;
    uint32_t served = qLink_CreateUSB(serial);
    if (served == 0)
        return 0;
    qServer* server = qServer_Create(served, *interfaceAddress, localOnly);
    uint32_t address = 0;
    uint16_t chosen = 0;
    if (server == nullptr || qServer_Start(server) != qErrNone || qServer_GetPort(server, &chosen) != qErrNone ||
        qServer_GetInterface(server, &address) != qErrNone) {
        qServer_Destroy(&server);
        qLink_Destroy(&served);
        return 0;
    }
    uint32_t client = qLink_CreateClient(address, chosen, 0);
    if (client == 0) {
        qServer_Destroy(&server);
        qLink_Destroy(&served);
        return 0;
    }
    qLinkShare_Attach(client, served, server); // from here the client's destroy ends both
    qErr result = qErrUnknown;
    for (int attempt = 0; attempt < kDetailAttempts && result != qErrNone; ++attempt) {
        if (attempt > 0)
            qTime_MSSleep(kDetailPauseMs);
        result = sConfigureServerDetails(client, server);
    }
    if (result != qErrNone) {
        qLink_Destroy(&client);
        return 0;
    }
    *port = chosen;
    *interfaceAddress = address;
    return client;
}
