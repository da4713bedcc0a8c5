/*
 * Module owns one Link and keeps the module's address on it, which every request it sends uses as
 * the destination. Each way of connecting, except connecting through another module, ends in
 * _autoNetwork, which asks the link for the address of the module at the far end and adopts it;
 * the connect call returns that query's result. The queries send a cmdINFO or cmdDEBUG packet
 * through Link::sendPacket and then wait in Link::receivePacket for a reply whose first bytes
 * repeat the request. After that they check the reply's length and contents before taking a value
 * from it. The autoNetworking flag switches the address query on or off, and
 * connectThroughLinkModule clears it.
 */
#include "Cindervex2/classes/Module.h"

#include <cstring>

#include "Cindervex2/common/qCommands.h"
#include "Cindervex2/common/qUEI.h"
#include "Cindervex2/platform/qPlatform.h"

namespace Quorvel::Cindervex {

namespace {

// Each failed attempt is followed by a 5 ms pause, so four attempts add about 20 ms on top of the
// link's own reply waits.
constexpr int kAddressAttempts = 4;
constexpr uint32_t kAddressPauseMs = 5;
// These sub-codes go in the second byte of a cmdINFO request, right after the command byte.
constexpr uint8_t kInfoHasUEI = 1, kInfoClass = 4, kInfoSubClass = 5, kInfoGroup = 6;
constexpr uint8_t kInfoBuild = 255;

} // namespace

// Delegates with automatic set to true, so every connect runs the address query.
Module::Module(uint8_t address, uint8_t modelFilter) : Module(address, true, modelFilter) {}

Module::Module(uint8_t address, bool automatic, uint8_t modelFilter)
    : link(std::make_unique<Link>("Link")), moduleAddress(address), autoNetworking(automatic), model(modelFilter)
{
}

Module::~Module() = default;

qErr Module::connect(linkType type, uint32_t serialNumber)
{
    // Serial number 0 is rejected only here; discoverAndConnect passes it on unchecked.
    if (serialNumber == 0)
        return qErrParam;
    return discoverAndConnect(type, serialNumber);
}

qErr Module::discoverAndConnect(linkType type, uint32_t serialNumber)
{
    // The model filter given to the constructor limits which modules discovery accepts.
    qErr result = link->discoverAndConnect(type, serialNumber, model);
    return result == qErrNone ? _autoNetwork() : result;
}

qErr Module::connectFromSpec(linkSpec spec)
{
    // The busy check comes before the release so that a live link is never dropped.
    if (link->isConnected())
        return qErrBusy;
    link->disconnect(); // a link held from a failed attempt
    link->setLinkSpecifier(spec);
    qErr result = link->connect();
    return result == qErrNone ? _autoNetwork() : result;
}

qErr Module::connectThroughLinkModule(Module* linkModule)
{
    if (!link)
        return qErrInitialization;
    if (link->isConnected())
        return qErrNone;
    if (!linkModule || !linkModule->link)
        return qErrInitialization;
    linkSpec spec{};
    LanvexConfig config;
    // Without a specifier the link module was never connected: there is no link to share.
    if (linkModule->link->getLinkSpecifier(&spec) != qErrNone || linkModule->link->getConfig(&config) != qErrNone)
        return qErrInitialization;
    link->disconnect();
    qErr result = link->setConfig(config);
    if (result != qErrNone)
        return result;
    // With sharing enabled, the specifier is rewritten to reach the shared interface and port of
    // the configuration; otherwise the link module's own specifier is used unchanged.
    if (config.enabled) {
        spec.type = LANVEX;
        spec.ipAddress = config.networkInterface;
        spec.port = config.assignedPort;
    }
    if ((result = link->setLinkSpecifier(spec)) != qErrNone)
        return result;
    result = link->connectThroughLinkModule(*linkModule->link);
    // From here on, reconnect and the other connect calls skip the address query, so the caller
    // must set moduleAddress.
    if (result == qErrNone)
        autoNetworking = false;
    return result;
}

qErr Module::reconnect()
{
    if (!link->isConnected())
        link->disconnect(); // connect refuses while a failed link is held
    qErr result = link->connect();
    return result == qErrNone ? _autoNetwork() : result;
}

bool Module::isConnected() const { return link->isConnected(); }
uint32_t Module::getStatus() const { return link->getStatus(); }
qErr Module::disconnect() { return link->disconnect(); }
uint8_t Module::getModuleAddress() const { return moduleAddress; }
void Module::setModuleAddress(uint8_t address) { moduleAddress = address; }
void Module::setNetworkingMode(bool automatic) { autoNetworking = automatic; }
Link* Module::getLink() { return link.get(); }
qErr Module::getLinkSpecifier(linkSpec* spec) { return link->getLinkSpecifier(spec); }
qErr Module::getConfig(LanvexConfig* config) { return link->getConfig(config); }
qErr Module::setConfig(LanvexConfig config) { return link->setConfig(config); }
qErr Module::enablePacketLog(const char* path) { return link->enablePacketLog(path); }
qErr Module::disablePacketLog() { return link->disablePacketLog(); }

qErr Module::_autoNetwork()
{
    if (!autoNetworking || !link)
        return qErrNone;
    uint8_t found = 0;
    qErr result = qErrNotReady;
    // Only qErrNotReady leads to another attempt; success or any other code ends the loop. A
    // failed last attempt is still followed by a pause.
    for (int attempt = 0; attempt < kAddressAttempts && result == qErrNotReady; ++attempt) {
        result = link->getModuleAddress(&found);
        if (result != qErrNone)
            qTime_MSSleep(kAddressPauseMs);
    }
    // found stays 0 when every attempt fails, so the stored address is kept.
    if (found != 0 && found != moduleAddress)
        moduleAddress = found;
    // A failed address query fails the connect call even though the link itself is up.
    return result;
}

// request[0] is the command byte and the rest of the request is the payload. `match` is how many
// request bytes the reply must begin with: getBuild passes 2, so only replies that start with
// cmdINFO, 255 are taken.
qErr Module::_info(const uint8_t* request, uint8_t length, uint8_t match, uint8_t* replyLength, uint8_t* reply)
{
    if (!link->isConnected())
        return qErrConnection;
    qErr result = link->sendPacket(moduleAddress, cmdINFO, uint8_t(length - 1), request + 1);
    if (result != qErrNone)
        return result;
    *replyLength = match;
    return link->receivePacket(moduleAddress, request, replyLength, reply);
}

qErr Module::getBuild(uint32_t* build)
{
    if (!link->isConnected())
        return qErrConnection;
    if (!build)
        return qErrParam;
    const uint8_t request[] = {cmdINFO, kInfoBuild};
    uint8_t reply[qPACKET_MAX_DATA], length;
    qErr result = _info(request, sizeof request, 2, &length, reply);
    if (result != qErrNone)
        return result;
    // The two matched prefix bytes plus a 4-byte integer make 6 bytes.
    if (length != 6)
        return qErrSize;
    *build = qUEI_RetrieveInt(reply + 2);
    return qErrNone;
}

qErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags)
{
    // Only the top two bits may be set, and not both of them: 0x00, 0x40 and 0x80 pass, while 0x01
    // and 0xC0 give qErrParam.
    if ((flags & 0x3F) || (flags & 0xC0) == 0xC0)
        return qErrParam;
    const uint8_t request[] = {cmdINFO, kInfoHasUEI, command, option, index, flags};
    uint8_t reply[qPACKET_MAX_DATA], length;
    // A match of 1 takes the first cmdINFO reply of any kind; the check below turns a reply to
    // some other query into qErrUnknown.
    qErr result = _info(request, sizeof request, 1, &length, reply);
    if (result != qErrNone)
        return result;
    // The reply must be 6 bytes long and repeat the first five request bytes (flags are not
    // compared); byte 5 holds the module's answer.
    if (length != 6 || memcmp(reply, request, 5) != 0)
        return qErrUnknown;
    return qErr(reply[5]);
}

qErr Module::_infoByte(const uint8_t* request, uint8_t length, uint8_t* value)
{
    // The output is cleared first so that any failure below leaves it at 0.
    if (value)
        *value = 0;
    if (!value)
        return qErrParam;
    uint8_t reply[qPACKET_MAX_DATA], replyLength;
    qErr result = _info(request, length, 1, &replyLength, reply);
    if (result != qErrNone)
        return result;
    // For classQuantity the request is 3 bytes long, so the reply must be 4 bytes whose first 3
    // equal the request; reply[3] is the count.
    if (replyLength != length + 1 || memcmp(reply, request, length) != 0)
        return qErrUnknown;
    *value = reply[length];
    return qErrNone;
}

qErr Module::classQuantity(uint8_t command, uint8_t* count)
{
    const uint8_t request[] = {cmdINFO, kInfoClass, command};
    return _infoByte(request, sizeof request, count);
}

qErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count)
{
    const uint8_t request[] = {cmdINFO, kInfoSubClass, command, index};
    return _infoByte(request, sizeof request, count);
}

qErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group)
{
    const uint8_t request[] = {cmdINFO, kInfoGroup, command, index};
    return _infoByte(request, sizeof request, group);
}

qErr Module::debug(const uint8_t* data, uint8_t length)
{
    if (!link->isConnected())
        return qErrConnection;
    if (!data && length)
        return qErrParam;
    qErr result = link->sendPacket(moduleAddress, cmdDEBUG, length, data);
    if (result != qErrNone)
        return result;
    const uint8_t match[] = {cmdDEBUG};
    // Matching on the command byte alone takes the first cmdDEBUG reply, whatever it contains.
    uint8_t reply[qPACKET_MAX_DATA], replyLength = 1;
    result = link->receivePacket(moduleAddress, match, &replyLength, reply);
    if (result != qErrNone)
        return result;
    // The reply is the command byte followed by the echo. For data {7, 9} it must be exactly
    // {cmdDEBUG, 7, 9}.
    if (replyLength != length + 1 || (length && memcmp(reply + 1, data, length) != 0))
        return qErrIO;
    return qErrNone;
}

} // namespace Quorvel::Cindervex
