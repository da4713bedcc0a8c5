// The sharing server's broker thread: takes client packets from the ROUTER, keeps the list
// of clients waiting for a reply, hands requests to the command thread, routes its replies
// to the oldest waiting client, fans stream batches out and runs the beacon.
#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Cindervex2/common/qServerAdmission.h"
#include "Cindervex2/common/qServerPacketRules.h"
#include "Cindervex2/common/qServerRecord.h"
#include "Cindervex2/platform/qPlatform.h"

namespace {

constexpr int kPollMs = 1000;

struct Broker {
    qServer* server;
    std::deque<std::string> pending; /* clients waiting for a reply, oldest first */
    std::vector<std::string> streaming;
    std::optional<std::string> replyTo; /* whom the announced replies go to (none: dropped) */
    uint16_t expected = 0;              /* replies still announced */
};

void sSend(zsock_t* router, const std::string& identity, const void* data, size_t size)
{
    zframe_t* id = zframe_new(identity.data(), identity.size());
    zframe_t* body = zframe_new(data, size);
    // A ROUTER drops what it cannot deliver: a client that went away costs nothing.
    if (id != nullptr && body != nullptr && zframe_send(&id, router, ZFRAME_MORE | ZFRAME_DONTWAIT) == 0)
        zframe_send(&body, router, ZFRAME_DONTWAIT);
    zframe_destroy(&id);
    zframe_destroy(&body);
}

// Never blocks: a command thread that is far behind must not keep the broker from its
// stop signal. False when the packet was lost; nobody then waits for its reply.
bool sForward(Broker& b, const uint8_t* bytes, size_t size)
{
    zframe_t* frame = zframe_new(bytes, size);
    bool sent = frame != nullptr && zframe_send(&frame, b.server->commandBroker, ZFRAME_DONTWAIT) == 0;
    zframe_destroy(&frame);
    return sent;
}

void sTakeOldest(Broker& b, uint16_t replies)
{
    b.replyTo.reset();
    if (!b.pending.empty()) {
        b.replyTo = std::move(b.pending.front());
        b.pending.pop_front();
    }
    b.expected = replies;
}

void sOnCommandChannel(Broker& b)
{
    zframe_t* frame = zframe_recv(b.server->commandBroker);
    if (frame == nullptr)
        return;
    const uint8_t* data = zframe_data(frame);
    size_t size = zframe_size(frame);
    if (b.expected > 0) {
        // Announced replies are counted before anything is read as a command: a one-byte
        // reply is three bytes long too.
        if (b.replyTo)
            sSend(b.server->frontend, *b.replyTo, data, size);
        if (--b.expected == 0)
            b.replyTo.reset();
    } else if (size == qSERVER_COMMAND_SIZE && data[0] == SERVER_CMD_DROPPED_PACKET) {
        sTakeOldest(b, 0);
    } else if (size == qSERVER_COMMAND_SIZE && data[0] == SERVER_CMD_INCOMING_PACKETS) {
        sTakeOldest(b, uint16_t(data[1] << 8 | data[2]));
    }
    // Anything else is a reply nobody waits for.
    zframe_destroy(&frame);
}

void sOnStreamChannel(Broker& b)
{
    zframe_t* frame = zframe_recv(b.server->streamBroker);
    if (frame == nullptr)
        return;
    for (const std::string& client : b.streaming)
        sSend(b.server->frontend, client, zframe_data(frame), zframe_size(frame));
    zframe_destroy(&frame);
}

void sOnClientPacket(Broker& b, const std::string& identity, const qPacket* packet, const uint8_t* bytes, size_t size)
{
    if (qServer_IsStreamEnable(packet) &&
        std::find(b.streaming.begin(), b.streaming.end(), identity) == b.streaming.end())
        b.streaming.push_back(identity);
    qServerAdmission admission = qServer_Admit(&b.server->pools, identity, packet, bytes, size);
    bool sent = true;
    for (const auto& wire : admission.forward)
        sent = sForward(b, wire.data(), wire.size());
    // The broker reads the replies itself, so the entry cannot come too late after the send.
    if (sent && admission.waits)
        b.pending.push_back(identity);
}

void sOnFrontend(Broker& b)
{
    zmsg_t* msg = zmsg_recv(b.server->frontend);
    if (msg == nullptr)
        return;
    zframe_t* id = zmsg_first(msg);
    zframe_t* body = zmsg_next(msg);
    if (zmsg_size(msg) == 2) {
        qPacket* packet = qServer_PacketFromFrame(zframe_data(body), zframe_size(body));
        if (packet != nullptr) {
            std::string identity(reinterpret_cast<const char*>(zframe_data(id)), zframe_size(id));
            sOnClientPacket(b, identity, packet, zframe_data(body), zframe_size(body));
            qPacket_Destroy(&packet);
        }
    }
    zmsg_destroy(&msg);
}

// True when the thread is to end.
bool sOnPipe(Broker& b, zsock_t* pipe)
{
    zmsg_t* msg = zmsg_recv(pipe);
    if (msg == nullptr)
        return true;
    bool flush = zmsg_signal(msg) == qSERVER_SIGNAL_FLUSH;
    zmsg_destroy(&msg);
    if (!flush)
        return true;
    b.pending.clear();
    b.replyTo.reset(); // replies still announced are dropped
    return false;
}

int sPollMs(const qServer* server)
{
    if (!server->publishing)
        return kPollMs;
    uint64_t now = qTime_GetMonotonicMS();
    uint64_t end = server->beaconStartMs + qSERVER_PUBLISH_MS + 1;
    return now >= end ? 0 : int(std::min<uint64_t>(kPollMs, end - now));
}

} // namespace

void qServer_BrokerActor(zsock_t* pipe, void* args)
{
    Broker b{static_cast<qServer*>(args)};
    qServer* server = b.server;
    zpoller_t* poller = zpoller_new(pipe, server->commandBroker, server->frontend, server->streamBroker, nullptr);
    if (poller != nullptr && server->usesBeacon)
        zpoller_add(poller, server->discovery);
    zsock_signal(pipe, 0);
    bool done = poller == nullptr;
    while (!done) {
        void* which = zpoller_wait(poller, sPollMs(server));
        if (which == pipe)
            done = sOnPipe(b, pipe);
        else if (which == server->commandBroker)
            sOnCommandChannel(b);
        else if (which == server->frontend)
            sOnFrontend(b);
        else if (which == server->streamBroker)
            sOnStreamChannel(b);
        else if (which != nullptr && which == server->discovery)
            qServer_HandleBeacon(server);
        else if (zpoller_terminated(poller))
            done = true;
        if (server->usesBeacon)
            qServer_SilenceBeacon(server);
    }
    zpoller_destroy(&poller);
}
