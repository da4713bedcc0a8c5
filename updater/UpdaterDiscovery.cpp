/*
 * Finds modules and fills a DeviceInfo row for each. Discover_Devices enumerates USB and/or TCP/IP
 * links, then connects to each found module to read its build, version, addresses and name.
 * Discover_CVNetwork_Devices finds a router by serial, connects, routes traffic to itself, and
 * probes even I2C addresses from 2 to 252, reaching each one that acknowledges through the router
 * to read its serial, build, version and model. Both run inside _guarded, so an exception gives an
 * empty list and an error line.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Cindervex2/classes/I2CClass.h"
#include "Cindervex2/classes/Module.h"
#include "Cindervex2/classes/SystemClass.h"
#include "Cindervex2/common/qDefs.h"
#include "Cindervex2/common/qDiscovery.h"
#include "Cindervex2/common/qVersion.h"
#include "updater/Updater.h"
#include "updater/UpdaterCommon.h"

using Quorvel::Cindervex::I2CClass;
using Quorvel::Cindervex::Module;
using Quorvel::Cindervex::SystemClass;

namespace {

constexpr auto Error = UpdaterDisplayInterface::Error;
constexpr uint8_t kFirstAddress = 2;
constexpr uint8_t kLastAddress = 252; /* 254 is never probed */
constexpr uint8_t kI2CSpeed = 3;
constexpr size_t kNameCapacity = 32;

// Enumeration is given the loopback address in network byte order, which is what htonl produces.
uint32_t sLoopback() { return htonl(INADDR_LOOPBACK); }

// Enumeration callback: appends each found spec to the vector passed as ref and marks success;
// unlike _discovered_link, it returns true for every module.
bool _discovered_device(const linkSpec* found, bool* success, void* ref)
{
    DeviceInfo row;
    row.spec = *found;
    static_cast<std::vector<DeviceInfo>*>(ref)->push_back(row);
    *success = true;
    return true;
}

struct LinkSearch {
    uint32_t serial;
    linkType type;
};

bool _discovered_link(const linkSpec* found, bool* success, void* ref)
{
    auto* search = static_cast<LinkSearch*>(ref);
    // A module with another serial returns true; the match records its link type and returns
    // false.
    if (found->serialNumber != search->serial)
        return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", found->serialNumber, int(found->type));
    search->type = linkType(found->type);
    *success = true;
    return false;
}

linkType _discover_link_type(uint32_t serial)
{
    LinkSearch search{serial, linkType(0)};
    qDiscovery_EnumerateModules(USB, _discovered_link, &search, sLoopback());
    // linkType 0 means no match yet, so TCP/IP is searched only when USB found nothing; if neither
    // finds the serial, 0 is returned.
    if (search.type == 0)
        qDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, sLoopback());
    return search.type;
}

// 0 on any failure; the reply must carry exactly the four build bytes.
uint32_t _get_build_number(Module& module)
{
    uint32_t build = 0;
    return module.getBuild(&build) == qErrNone ? build : 0;
}

qErr _get_version(Module& module, DeviceInfo& row)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    qErr err = system.getVersion(&version);
    if (err != qErrNone)
        return err;
    // The qVersion parsers read both layouts, so the patch of a legacy word can exceed 255.
    row.major = qVersion_ParseMajor(version);
    row.minor = qVersion_ParseMinor(version);
    row.patch = qVersion_ParsePatch(version);
    uint8_t address = 0;
    if ((err = system.getModule(&address)) != qErrNone)
        return err;
    row.spec.module = address;
    if ((err = system.getRouter(&address)) != qErrNone)
        return err;
    row.spec.router = address;
    return qErrNone;
}

// Names exist from firmware 2.10.4 on.
qErr _get_device_name(Module& module, DeviceInfo& row)
{
    // Patch is clamped to 255 because a legacy version carries a 24-bit patch: 2.10.300 compares
    // as 2.10.255, which is at least 2.10.4. Older firmware returns qErrNone and leaves the name
    // empty.
    if (!qVersion_IsAtLeastCompare(row.major, row.minor, uint8_t(std::min<uint32_t>(row.patch, 255)), 2, 10, 4))
        return qErrNone;
    SystemClass system;
    system.init(&module, 0);
    uint8_t name[kNameCapacity];
    size_t length = 0;
    qErr err = system.getName(name, sizeof name, &length);
    if (err == qErrNone)
        row.deviceName.assign(reinterpret_cast<const char*>(name), std::min(length, sizeof name));
    return err;
}

void sQueryDevice(DeviceInfo& row, UpdaterDisplayInterface& display)
{
    row.modelName = qDefs_GetModelName(uint8_t(row.spec.model));
    Module module(2, 0);
    // When the configuration cannot be set, the row keeps only its enumerated spec and model name,
    // and row.error is not set here.
    if (_disableEther(module, display) != qErrNone)
        return;
    row.error = module.connectFromSpec(row.spec);
    // Each read runs only if the previous one succeeded, so row.error keeps the first failing
    // code.
    if (row.error == qErrNone) {
        row.build = _get_build_number(module);
        row.error = _get_version(module, row);
        if (row.error == qErrNone)
            row.error = _get_device_name(module, row);
    }
    // disconnect is called whether or not the connection succeeded.
    module.disconnect();
}

// A module behind the router is reached the way the router is; its own address and model
// are left for its answers to fill, so a module that stops answering shows none of the router's.
void sCopyTransport(const linkSpec& from, linkSpec& to)
{
    // Every field from usbId to the end of linkSpec is copied, which relies on all transport
    // fields lying at or after usbId in its layout.
    constexpr size_t transport = offsetof(linkSpec, usbId);
    std::memcpy(reinterpret_cast<char*>(&to) + transport, reinterpret_cast<const char*>(&from) + transport,
                sizeof(linkSpec) - transport);
}

// One candidate address on the router's I2C network; true when a row was added.
bool sProbeAddress(Module& router, I2CClass& i2c, const linkSpec& routerSpec, uint32_t routerSerial, linkType type,
                   uint8_t address, UpdaterDisplayInterface& display, std::vector<DeviceInfo>& list)
{
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    const uint8_t probe[2] = {0, 0};
    // A two-byte write of zeros tests for an acknowledgement; an address that does not acknowledge
    // is skipped without a connection attempt.
    if (i2c.write(address, sizeof probe, probe) != qErrNone)
        return false;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module candidate(address, false, 0);
    // The result is ignored: unlike in sQueryDevice, a failed configuration does not stop the
    // connection attempt.
    _disableEther(candidate, display);
    if (candidate.connectThroughLinkModule(&router) != qErrNone)
        return false;
    SystemClass system;
    system.init(&candidate, 0);
    uint32_t serial = 0;
    // A module that cannot report its serial number adds no row.
    if (system.getSerialNumber(&serial) != qErrNone) {
        candidate.disconnect();
        return false;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
    DeviceInfo row;
    sCopyTransport(routerSpec, row.spec);
    row.spec.type = type;
    row.spec.serialNumber = serial;
    row.spec.router = router.getModuleAddress();
    row.spec.routerSerialNumber = routerSerial;
    row.networkAddress = address;
    row.build = _get_build_number(candidate);
    // A version error is stored, but the model is still read; a model error then replaces it in
    // row.error.
    row.error = _get_version(candidate, row);
    uint8_t model = 0;
    qErr err = system.getModel(&model);
    if (err != qErrNone) {
        row.error = err;
    } else {
        row.spec.model = model;
        row.modelName = qDefs_GetModelName(model);
    }
    candidate.disconnect();
    // The row is added even when the version or model read failed, carrying that error.
    list.push_back(row);
    return true;
}

} // namespace

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type)
{
    return _guarded(display, "Discovery", std::vector<DeviceInfo>{}, [&] {
        std::vector<DeviceInfo> list;
        std::vector<linkType> transports{type};
        // Type 0 searches both transports, USB first, and that order is the order of the list.
        if (type == 0)
            transports = {USB, TCPIP};
        for (linkType transport : transports)
            qDiscovery_EnumerateModules(transport, _discovered_device, &list, sLoopback());
        // Querying starts only after every enumeration has finished, and handles one module at a
        // time.
        for (DeviceInfo& row : list)
            sQueryDevice(row, display);
        return list;
    });
}

std::vector<DeviceInfo> Updater::Discover_CVNetwork_Devices(uint32_t routerSerial, linkType type)
{
    return _guarded(display, "Network discovery", std::vector<DeviceInfo>{}, [&] {
        std::vector<DeviceInfo> list;
        if (type == 0)
            type = _discover_link_type(routerSerial);
        // When no router is found, the list comes back empty and nothing is printed.
        linkSpec* spec = qDiscovery_FindModule(type, routerSerial, sLoopback());
        if (spec == nullptr)
            return list;
        // The spec is copied before qLinkSpec_Destroy releases the one that was found.
        linkSpec routerSpec = *spec;
        qLinkSpec_Destroy(&spec);
        Log::log(DEBUG_Updater, "Found Link Module");
        Module router(2, 0);
        _disableEther(router, display);
        qErr err = router.connectFromSpec(routerSpec);
        if (err != qErrNone) {
            display.message(Error, "Error %d on connectFromSpec", err);
            return list;
        }
        SystemClass routerSystem;
        routerSystem.init(&router, 0);
        // Routing set here is turned off with routeToMe(0) after the probes; if it fails, the
        // router is disconnected and no address is probed.
        if ((err = routerSystem.routeToMe(1)) != qErrNone) {
            display.message(Error, "Error %d on route to me", err);
            router.disconnect();
            return list;
        }
        I2CClass i2c;
        i2c.init(&router, 0);
        i2c.setSpeed(kI2CSpeed);
        // Steps through 2, 4, … 252 with an unsigned counter, cast to uint8_t only when passed on;
        // the router's own address is skipped.
        for (unsigned a = kFirstAddress; a <= kLastAddress; a += 2) {
            if (a != router.getModuleAddress())
                sProbeAddress(router, i2c, routerSpec, routerSerial, type, uint8_t(a), display, list);
        }
        // The result of routeToMe(0) is not checked; the router is disconnected either way.
        routerSystem.routeToMe(0);
        router.disconnect();
        return list;
    });
}
