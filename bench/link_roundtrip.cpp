// Echo (cmdDEBUG) round trips through the engine over TCP for 10 s against the simulated
// module, inside a private network namespace: rate, and this process's CPU per trip.
// A second pass keeps this process and the module on one CPU. On a virtual machine a
// thread woken on an idle CPU costs the waker a slow cross-CPU wake-up, which the first
// pass pays on every trip; the second shows what the engine itself spends.
#include <sched.h>

#include <chrono>

#include "bench/BenchSim.h"

namespace {

struct Pass {
    long trips = 0;
    double cpuPerTrip = 0;
    double perSecond = 0;
};

uint8_t sIsEcho(const qPacket* packet, void* reference)
{
    return packet->length == 4 && packet->data[0] == 23 && packet->data[1] == *static_cast<uint8_t*>(reference);
}

bool sRun(const char* name, Pass* pass)
{
    std::unique_ptr<SimModule> sim;
    uint32_t link = bench::LinkToSim(&sim, {});
    if (link == 0)
        return false;
    const auto duration = std::chrono::seconds(10);
    long lost = 0;
    uint8_t sequence = 0;
    double cpuBefore = bench::ProcessCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < duration) {
        sequence++;
        const uint8_t data[4] = {23, sequence, 0x55, 0xAA};
        qPacket* request = qPacket_CreateWithData(0x04, sizeof data, data);
        qLink_PutPacket(link, request);
        qPacket_Destroy(&request);
        qPacket* reply = qLink_AwaitFirst(link, sIsEcho, &sequence, 1000);
        if (reply != nullptr) {
            pass->trips++;
        } else {
            lost++;
        }
        qPacket_Destroy(&reply);
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = bench::ProcessCpuSeconds() - cpuBefore;
    qLink_Destroy(&link);
    pass->perSecond = static_cast<double>(pass->trips) / wall;
    pass->cpuPerTrip = pass->trips > 0 ? 1e6 * cpu / static_cast<double>(pass->trips) : 0.0;
    fprintf(stderr, "%s: %ld round trips in %.2f s, %ld without an answer, CPU %.3f s, %.1f us per trip\n", name,
            pass->trips, wall, lost, cpu, pass->cpuPerTrip);
    return pass->trips > 0;
}

} // namespace

int main()
{
    Pass free, pinned;
    if (!sRun("any CPU", &free))
        return 1;
    // The module's simulator is started after this, and inherits the mask.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0 || !sRun("one CPU", &pinned))
        return 1;
    printf("round trips: %.0f per second, updater CPU per round trip: %.1f us (on one CPU: %.0f per second, %.1f us)\n",
           free.perSecond, free.cpuPerTrip, pinned.perSecond, pinned.cpuPerTrip);
    return 0;
}
