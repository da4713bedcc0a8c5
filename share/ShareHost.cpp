// Starting and stopping the servers of cvshare.
#include "share/ShareHost.h"

#include <arpa/inet.h>

#include "Cindervex2/common/qDiscovery.h"
#include "Cindervex2/common/qLink.h"

namespace {

// Called once for each module the enumeration reports: it appends that module's serial number to
// the std::vector<uint32_t> passed through ref, marks the report as handled and returns true.
bool sCollect(const linkSpec* found, bool* success, void* ref)
{
    static_cast<std::vector<uint32_t>*>(ref)->push_back(found->serialNumber);
    *success = true;
    return true;
}

} // namespace

std::vector<SharedModule> ShareHost_ServeAll(const ShareOptions& options, FILE* out)
{
    std::vector<uint32_t> serials;
    // All serials are gathered before any server is started. A module whose server cannot be
    // created is reported and skipped, so the result can be shorter than the list of serials.
    qDiscovery_EnumerateModules(USB, sCollect, &serials, 0);
    std::vector<SharedModule> served;
    for (uint32_t serial : serials) {
        SharedModule m{serial, 0, 0, options.interface};
        m.link = qLink_CreateServer(serial, &m.port, &m.address, options.localOnly ? 1 : 0);
        if (m.link == 0) {
            fprintf(out, "cannot serve %08X\n", serial);
            continue;
        }
        // The address is already in network byte order, so it goes into in_addr unchanged. If
        // inet_ntop fails, "?" is printed instead.
        char text[INET_ADDRSTRLEN] = "?";
        in_addr where{m.address};
        inet_ntop(AF_INET, &where, text, sizeof text);
        fprintf(out, "serving %08X on tcp://%s:%u\n", serial, text, unsigned(m.port));
        served.push_back(m);
    }
    return served;
}

void ShareHost_StopAll(std::vector<SharedModule>* modules, FILE* out)
{
    for (SharedModule& m : *modules) {
        qLink_Destroy(&m.link);
        fprintf(out, "stopped %08X\n", m.serial);
    }
    // Emptied after every link has been destroyed, so no entry keeps a destroyed link.
    modules->clear();
}
