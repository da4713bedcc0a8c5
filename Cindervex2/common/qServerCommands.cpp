// The sharing server's command thread: one request at a time into the link, its replies
// back to the broker, or word that there is none.
#include <vector>

#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qServerPacketRules.h"
#include "Cindervex2/common/qServerRecord.h"

namespace {

constexpr int kPollMs = 1000;
constexpr uint32_t kReplyWaitMs = 2000;
constexpr size_t kMaxReplies = 0xFFFF; /* the count field of the command */

uint8_t sAcceptAll(const qPacket*, void*) { return 1; }

void sSendFrame(qServer* server, const uint8_t* bytes, size_t size)
{
    zframe_t* frame = zframe_new(bytes, size);
    if (frame != nullptr)
        zframe_send(&frame, server->commandSide, 0);
    zframe_destroy(&frame);
}

void sSendCommand(qServer* server, uint8_t command, uint16_t count)
{
    const uint8_t bytes[qSERVER_COMMAND_SIZE] = {command, uint8_t(count >> 8), uint8_t(count)};
    sSendFrame(server, bytes, sizeof bytes);
}

std::vector<std::vector<uint8_t>> sCollectReplies(qServer* server)
{
    std::vector<std::vector<uint8_t>> replies;
    bool more = true;
    while (more && replies.size() < kMaxReplies) {
        qPacket* reply = qLink_AwaitPacket(server->linkId, kReplyWaitMs);
        if (reply == nullptr)
            break;
        std::vector<uint8_t> wire(qPACKET_MAX_WIRE);
        size_t count = 0;
        qPacket_GetWireBytes(reply, wire.data(), wire.size(), &count);
        wire.resize(count);
        replies.push_back(std::move(wire));
        more = qServer_PacketContinues(reply);
        qPacket_Destroy(&reply);
    }
    return replies;
}

// Every request the broker counted as waiting gets exactly one answer here: its replies,
// or SERVER_CMD_DROPPED_PACKET. Other packets get none, so the two never drift apart.
void sHandleRequest(qServer* server, const qPacket* packet)
{
    bool expects = qServer_ExpectsReply(packet);
    if (expects)
        qLink_DrainPackets(server->linkId, sAcceptAll, nullptr); // late replies of a dropped request
    qErr put = qLink_PutPacket(server->linkId, packet);
    if (!expects)
        return;
    std::vector<std::vector<uint8_t>> replies;
    if (put == qErrNone)
        replies = sCollectReplies(server);
    if (replies.empty()) {
        sSendCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sSendCommand(server, SERVER_CMD_INCOMING_PACKETS, uint16_t(replies.size()));
    for (const auto& wire : replies)
        sSendFrame(server, wire.data(), wire.size());
}

} // namespace

void qServer_CommandActor(zsock_t* pipe, void* args)
{
    qServer* server = static_cast<qServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->commandSide, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollMs);
        if (which == pipe || zpoller_terminated(poller))
            break;
        if (which != server->commandSide)
            continue;
        zframe_t* frame = zframe_recv(server->commandSide);
        qPacket* packet = frame ? qServer_PacketFromFrame(zframe_data(frame), zframe_size(frame)) : nullptr;
        if (packet != nullptr)
            sHandleRequest(server, packet);
        qPacket_Destroy(&packet);
        zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
}
