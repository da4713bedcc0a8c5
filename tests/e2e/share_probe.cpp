// A program that uses the device library as any other would: finds a served module by the
// LANVEX search, connects over LANVEX, prints its serial number and name, then waits for a
// line on stdin and asks for the serial number again (the server may be gone by then).
//
//     share_probe INTERFACE SERIAL
//
// INTERFACE is 127.0.0.1 for servers of this host, else the address of the interface to
// search on. Exit status 0 when the first reads worked.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/classes/SystemClass.h"
#include "Cindervex2/common/qErr.h"

using Quorvel::Cindervex::Module;
using Quorvel::Cindervex::SystemClass;

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    LanvexConfig config;
    config.networkInterface = inet_addr(argv[1]);
    config.localOnly = config.networkInterface == LANVEX_LOOPBACK_ADDRESS;
    config.fallback = 0;
    Module module(4, uint8_t(0));
    module.setConfig(config);
    qErr result = module.discoverAndConnect(LANVEX, uint32_t(strtoul(argv[2], nullptr, 16)));
    printf("connect: %s\n", qError_GetErrorText(result));
    if (result != qErrNone)
        return 1;
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    uint8_t name[64] = {};
    size_t length = 0;
    qErr got = system.getSerialNumber(&serial);
    if (got == qErrNone)
        got = system.getName(name, sizeof name - 1, &length);
    printf("serial=%08X name=%.*s result=%s\n", serial, int(length), name, qError_GetErrorText(got));
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) != nullptr) {
        // A request sent before the link's reader noticed the server's end times out; the
        // next one meets the ended link.
        qErr again = qErrTimeout;
        for (int attempt = 0; attempt < 3 && again == qErrTimeout; ++attempt)
            again = system.getSerialNumber(&serial);
        printf("again: %s\n", qError_GetErrorText(again));
    }
    return got == qErrNone ? 0 : 1;
}
