// Feeds the input as client frames to the sharing server's broker decision. Each frame is
// one client byte (four clients), one size byte and that many bytes. A frame is taken only
// when it is a whole packet; an upload must be one client's own packets in sequence, with
// nothing of another client inside it; and a client waits exactly when one forwarded frame
// will be answered, or the broker's list of waiting clients drifts from the replies.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Cindervex2/common/qServerAdmission.h"
#include "Cindervex2/common/qServerPacketRules.h"
#include "Cindervex2/common/qUEI.h"

namespace {

constexpr int kClients = 4;
constexpr uint8_t kSequenceMask = 0x7F;

using Wire = std::vector<uint8_t>;

// A forwarded frame is read back by the command thread with the same check.
qPacketPtr sParse(const Wire& wire)
{
    qPacketPtr packet(qServer_PacketFromFrame(wire.data(), wire.size()));
    if (packet == nullptr)
        abort();
    return packet;
}

void sCheckFrame(const uint8_t* bytes, size_t size, const qPacket* packet)
{
    bool whole = size >= 2 && size - 2 <= qPACKET_MAX_DATA && bytes[1] == size - 2;
    if (whole != (packet != nullptr))
        abort();
    if (packet == nullptr)
        return;
    if (packet->address != bytes[0] || packet->length != bytes[1] || memcmp(packet->data, bytes + 2, size - 2) != 0)
        abort();
}

void sCheckUpload(const std::vector<Wire>& upload, const std::set<Wire>& offeredBySender)
{
    for (size_t i = 0; i < upload.size(); i++) {
        if (offeredBySender.count(upload[i]) == 0)
            abort();
        qPacketPtr packet = sParse(upload[i]);
        if (qServer_PacketContinues(packet.get()) != (i + 1 < upload.size()))
            abort();
        if (qUEI_getBytesSequence(packet.get()) != (i & kSequenceMask))
            abort();
    }
}

void sCheckAdmission(const qServerAdmission& admission, const Wire& frame, const std::set<Wire>& offeredBySender)
{
    size_t answered = 0;
    for (const Wire& wire : admission.forward)
        answered += qServer_ExpectsReply(sParse(wire).get());
    if (answered != (admission.waits ? 1u : 0u))
        abort();
    if (admission.waits && !qServer_ExpectsReply(sParse(admission.forward.back()).get()))
        abort();
    if (admission.forward.size() > 1)
        sCheckUpload(admission.forward, offeredBySender);
    if (!admission.forward.empty() && admission.forward.back() != frame)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qServerPools pools;
    std::set<Wire> offered[kClients];
    size_t at = 0;
    while (at + 2 <= size) {
        int client = data[at] % kClients;
        size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* bytes = data + at + 2;
        at += 2 + length;
        qPacket* packet = qServer_PacketFromFrame(bytes, length);
        sCheckFrame(bytes, length, packet);
        if (packet == nullptr)
            continue;
        Wire frame(bytes, bytes + length);
        offered[client].insert(frame);
        qServerAdmission admission =
            qServer_Admit(&pools, std::string(1, char('a' + client)), packet, bytes, length);
        sCheckAdmission(admission, frame, offered[client]);
        if (pools.size() > kClients)
            abort();
        qPacket_Destroy(&packet);
    }
    return 0;
}
