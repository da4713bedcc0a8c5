// Echo (cmdDEBUG) round trips through the engine over TCP for 10 s against the simulated
// module, inside a private network namespace: rate, and this process's CPU per trip.
// A second pass keeps this process and the module on one CPU. On a virtual machine a
// thread woken on an idle CPU costs the waker a slow cross-CPU wake-up, which the first
// pass pays on every trip; the second shows what the engine itself spends.
// Each pass also measures the floor: the same echo written and read on the socket by the
// calling thread alone, with no engine (one send, one blocking wait, the reads), which is
// what any design pays that keeps the module behind a socket on this machine.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "bench/BenchSim.h"

namespace {

struct Pass {
    long trips = 0;
    double cpuPerTrip = 0;
    double perSecond = 0;
};

constexpr uint8_t kEchoAddress = 0x04;

uint8_t sIsEcho(const qPacket* packet, void* reference)
{
    return packet->length == 4 && packet->data[0] == 23 && packet->data[1] == *static_cast<uint8_t*>(reference);
}

qPacket* sEchoRequest(uint8_t sequence)
{
    const uint8_t data[4] = {23, sequence, 0x55, 0xAA};
    return qPacket_CreateWithData(kEchoAddress, sizeof data, data);
}

// Runs `trip` for 10 s; it returns whether the echo of its sequence number came back.
void sTime(const char* name, const std::function<bool(uint8_t)>& trip, Pass* pass)
{
    const auto duration = std::chrono::seconds(10);
    long lost = 0;
    uint8_t sequence = 0;
    double cpuBefore = bench::ProcessCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < duration) {
        if (trip(++sequence))
            pass->trips++;
        else
            lost++;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = bench::ProcessCpuSeconds() - cpuBefore;
    pass->perSecond = static_cast<double>(pass->trips) / wall;
    pass->cpuPerTrip = pass->trips > 0 ? 1e6 * cpu / static_cast<double>(pass->trips) : 0.0;
    fprintf(stderr, "%s: %ld round trips in %.2f s, %ld without an answer, CPU %.3f s, %.1f us per trip\n", name,
            pass->trips, wall, lost, cpu, pass->cpuPerTrip);
}

bool sEngine(const char* name, Pass* pass)
{
    std::unique_ptr<SimModule> sim;
    uint32_t link = bench::LinkToSim(&sim, {});
    if (link == 0)
        return false;
    sTime(
        name,
        [link](uint8_t sequence) {
            qPacket* request = sEchoRequest(sequence);
            qLink_PutPacket(link, request);
            qPacket_Destroy(&request);
            qPacket* reply = qLink_AwaitFirst(link, sIsEcho, &sequence, 1000);
            bool answered = reply != nullptr;
            qPacket_Destroy(&reply);
            return answered;
        },
        pass);
    qLink_Destroy(&link);
    return pass->trips > 0;
}

// Reads and parses until the echo of `sequence` is whole; false on a 1 s silence or an error.
bool sReadEcho(int fd, uint8_t sequence, qPacket* accumulator)
{
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 1000) != 1)
            return false;
        uint8_t bytes[256];
        ssize_t got = recv(fd, bytes, sizeof bytes, 0);
        if (got <= 0)
            return false;
        for (ssize_t i = 0; i < got; i++) {
            if (qPacket_AddByte(accumulator, bytes[i]) != qErrNone) {
                qPacket_Reset(accumulator);
                continue;
            }
            if (!qPacket_IsComplete(accumulator))
                continue;
            bool echo = sIsEcho(accumulator, &sequence);
            qPacket_Reset(accumulator);
            if (echo)
                return true; // the module sends nothing else unasked: nothing is left behind
        }
    }
}

bool sFloor(const char* name, Pass* pass)
{
    std::unique_ptr<SimModule> sim;
    uint16_t port = bench::StartSim(&sim, {});
    int fd = port == 0 ? -1 : socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return false;
    }
    qPacket* accumulator = qPacket_Create();
    sTime(
        name,
        [fd, accumulator](uint8_t sequence) {
            qPacket* request = sEchoRequest(sequence);
            uint8_t wire[qPACKET_MAX_WIRE];
            size_t count = 0;
            qPacket_GetWireBytes(request, wire, sizeof wire, &count);
            qPacket_Destroy(&request);
            return send(fd, wire, count, MSG_NOSIGNAL) == static_cast<ssize_t>(count) &&
                   sReadEcho(fd, sequence, accumulator);
        },
        pass);
    qPacket_Destroy(&accumulator);
    close(fd);
    return pass->trips > 0;
}

} // namespace

int main()
{
    Pass free, pinned, floorFree, floorPinned;
    if (!sEngine("any CPU", &free) || !sFloor("floor, any CPU", &floorFree))
        return 1;
    // The module's simulator is started after this, and inherits the mask.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0 || !sEngine("one CPU", &pinned) ||
        !sFloor("floor, one CPU", &floorPinned))
        return 1;
    printf("round trips: %.0f per second, updater CPU per round trip: %.1f us (on one CPU: %.0f per second, %.1f us); "
           "floor without the engine: %.1f us (on one CPU: %.1f us)\n",
           free.perSecond, free.cpuPerTrip, pinned.perSecond, pinned.cpuPerTrip, floorFree.cpuPerTrip,
           floorPinned.cpuPerTrip);
    return 0;
}
