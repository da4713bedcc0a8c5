// The broker's decision for one client packet, kept apart from the sockets.
#include "Cindervex2/common/qServerAdmission.h"

#include "Cindervex2/common/qServerPacketRules.h"

qServerAdmission qServer_Admit(qServerPools* pools, const std::string& identity, const qPacket* packet,
                               const uint8_t* bytes, size_t size)
{
    qServerAdmission admission{{}, false};
    switch (qServerPool_Offer(pools, identity, packet, &admission.forward)) {
    case kServerPoolHeld:
        return admission;
    case kServerPoolComplete:
        // Only the last packet of an upload can be answered, and only if it is not a route
        // packet: an upload may end in anything a client sends.
        admission.waits = qServer_ExpectsReply(packet);
        return admission;
    case kServerPoolNotPooled:
        break;
    }
    if (qServer_IsBlockedRoute(packet))
        return admission; // routing is the serving process's to switch
    admission.forward.emplace_back(bytes, bytes + size);
    admission.waits = qServer_ExpectsReply(packet);
    return admission;
}
