// The server's packet rules, shared by the broker and the command thread.
#include "Cindervex2/common/qServerPacketRules.h"

#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qUEI.h"

namespace {
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamEnableLength = 7;
} // namespace

bool qServer_PacketContinues(const qPacket* packet)
{
    // The length is checked first: the trailer is the last data byte, which must exist.
    return qVALIDPACKET(packet) && packet->length == qSERVER_CONTINUED_LENGTH && qUEI_isUEIPayload(packet) &&
           qUEI_getBytesContinue(packet) != 0;
}

bool qServer_ExpectsReply(const qPacket* packet)
{
    return qVALIDPACKET(packet) && packet->address != cmdFORCEROUTE && !qServer_PacketContinues(packet);
}

bool qServer_IsStreamEnable(const qPacket* packet)
{
    return qVALIDPACKET(packet) && packet->length == kStreamEnableLength && packet->data[0] == kStreamCommand &&
           packet->data[1] == kStreamEnableOption;
}

bool qServer_IsBlockedRoute(const qPacket* packet)
{
    return qVALIDPACKET(packet) && packet->address == cmdFORCEROUTE && packet->length == 1;
}

qPacket* qServer_PacketFromFrame(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr || size < 2 || size > 2 + qPACKET_MAX_DATA || bytes[1] != size - 2)
        return nullptr;
    static const uint8_t kNoData = 0;
    return qPacket_CreateWithData(bytes[0], bytes[1], bytes[1] ? bytes + 2 : &kNoData);
}
