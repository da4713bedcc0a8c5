// Eight clients send echo requests through one sharing server at once, for a minute or the
// seconds given, while the module drops one request every 10 s: each request must get its
// own echo or time out at its own client, and no echo may reach another client. The served link
// and its server run in a child process, whose CPU time and resident memory are read at the
// start and at the end. Inside a private network namespace.
//
//     share_load [SECONDS]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qServer.h"
#include "tests/unit/support/NetLab.h"
#include "tests/unit/support/SimModule.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr uint8_t kModule = 0x04;
constexpr uint8_t kEcho = 23;
// Longer than the server's 2 s wait for a dropped request plus the queue behind it.
constexpr uint32_t kReplyMs = 5000;
constexpr int kDropEverySeconds = 10;

struct Usage {
    double cpuSeconds;
    long rssKb;
};

Usage sUsage(pid_t pid)
{
    Usage u{0, 0};
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long ticks = 0;
    for (int i = 3; fields >> field && i <= 15; i++)
        if (i == 14 || i == 15) // utime, stime
            ticks += std::stoul(field);
    u.cpuSeconds = double(ticks) / double(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            u.rssKb = std::atol(line.c_str() + 6);
    return u;
}

// The child: serves the module on the pty at `path`, reports the port, runs until told or
// until the parent is gone.
[[noreturn]] void sServe(const std::string& path, int report, int stop)
{
    uint32_t link = qLink_CreateSerial(0x5EA7C0DE, path.c_str(), 115200);
    qServer* server = link ? qServer_Create(link, 0, 1) : nullptr;
    uint16_t port = 0;
    if (server == nullptr || qServer_Start(server) != qErrNone || qServer_GetPort(server, &port) != qErrNone)
        port = 0;
    if (write(report, &port, sizeof port) != sizeof port)
        _exit(1);
    char byte;
    while (read(stop, &byte, 1) < 0) {}
    qServer_Destroy(&server);
    qLink_Destroy(&link);
    _exit(0); // the parent's simulator object is not ours to stop
}

struct Counts {
    std::atomic<long> answered{0}, timedOut{0}, misrouted{0};
};

uint8_t sIsEcho(const qPacket* p, void*) { return p->length == 4 && p->data[0] == kEcho; }

// The echo of exactly this request (`reference` is its data).
uint8_t sIsEchoOf(const qPacket* p, void* reference)
{
    return sIsEcho(p, nullptr) && memcmp(p->data, reference, 4) == 0;
}

// Echoes still queued after a reply: another client's is misrouted.
void sCheckQueued(uint32_t link, uint8_t index, Counts* counts)
{
    for (qPacket* p = qLink_GetFirst(link, sIsEcho, nullptr); p != nullptr;
         p = qLink_GetFirst(link, sIsEcho, nullptr)) {
        if (p->data[1] != index)
            counts->misrouted++;
        qPacket_Destroy(&p);
    }
}

void sClient(uint16_t port, uint8_t index, Clock::time_point end, Counts* counts)
{
    uint32_t link = qLink_CreateClient(LANVEX_LOOPBACK_ADDRESS, port, 0);
    for (uint16_t sequence = 0; Clock::now() < end; sequence++) {
        const uint8_t data[4] = {kEcho, index, uint8_t(sequence >> 8), uint8_t(sequence)};
        qPacket* request = qPacket_CreateWithData(kModule, sizeof data, data);
        qLink_PutPacket(link, request);
        qPacket_Destroy(&request);
        qPacket* reply = qLink_AwaitFirst(link, sIsEchoOf, const_cast<uint8_t*>(data), kReplyMs);
        if (reply == nullptr)
            counts->timedOut++;
        else
            counts->answered++;
        qPacket_Destroy(&reply);
        sCheckQueued(link, index, counts);
    }
    qLink_Destroy(&link);
}

double sPercent(const Usage& a, const Usage& b, double seconds)
{
    return 100.0 * (b.cpuSeconds - a.cpuSeconds) / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::string why;
    if (seconds < 2 || !EnterPrivateNetwork(&why)) {
        fprintf(stderr, "share_load: %s\n", seconds < 2 ? "at least 2 seconds" : why.c_str());
        return 1;
    }
    SimModule sim({"--pty", "--heartbeat-ms", "0"});
    int report[2], stop[2];
    if (!sim.ready() || pipe(report) != 0 || pipe(stop) != 0)
        return 1;
    pid_t child = fork(); // before this process has threads or sockets
    if (child == 0) {
        // Only the parent holds the stop pipe's write end: if it dies, the read ends.
        close(stop[1]);
        close(report[0]);
        sServe(sim.word("path"), report[1], stop[0]);
    }
    close(stop[0]);
    close(report[1]);
    uint16_t port = 0;
    if (child < 0 || read(report[0], &port, sizeof port) != sizeof port || port == 0) {
        fprintf(stderr, "share_load: the server did not start\n");
        return 1;
    }
    // CPU is measured over a window at each end, memory after the first window (clients
    // connected) and at the end.
    const double window = std::min(5.0, seconds / 4.0);
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    Counts counts;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++)
        clients.emplace_back(sClient, port, uint8_t(i), end, &counts);
    long drops = 0;
    Usage start = sUsage(child), afterStart{}, beforeEnd{};
    const auto every = std::chrono::seconds(std::min(kDropEverySeconds, seconds / 2));
    for (auto next = begin + every; next < end; next += every) {
        std::this_thread::sleep_until(next);
        if (sim.command("drop 1") == "ok")
            drops++;
        double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        if (afterStart.rssKb == 0 && elapsed >= window)
            afterStart = sUsage(child);
    }
    std::this_thread::sleep_until(end - std::chrono::duration<double>(window));
    beforeEnd = sUsage(child);
    std::this_thread::sleep_until(end);
    Usage last = sUsage(child);
    for (auto& t : clients)
        t.join();
    if (write(stop[1], "x", 1) != 1)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (afterStart.rssKb == 0)
        afterStart = beforeEnd;
    printf("%d clients for %d s: %ld answered, %ld timed out (%ld requests dropped by the module)\n", kClients, seconds,
           counts.answered.load(), counts.timedOut.load(), drops);
    printf("server CPU: %.1f%% of one core in the first %.0f s, %.1f%% in the last %.0f s\n",
           sPercent(start, afterStart, window), window, sPercent(beforeEnd, last, window), window);
    bool sound = counts.misrouted == 0 && counts.answered > 0 && counts.timedOut <= drops;
    printf("share load: %ld misrouted, server RSS %ld kB at start, %ld kB at end%s\n", counts.misrouted.load(),
           afterStart.rssKb, last.rssKb, sound ? "" : " (FAILED)");
    return sound ? 0 : 1;
}
