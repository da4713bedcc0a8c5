/*
 * Sets up throwaway networks for tests. EnterPrivateNetwork moves the caller into a new network
 * namespace with loopback up. NetLab::addPeer creates a numbered peer namespace joined to it by a
 * veth pair. NetLab::start runs a Python script from the source tree, inside a peer namespace when
 * i > 0, and returns the first line the script prints. Each namespace and child is recorded as it
 * is made, so the destructor can stop the children and delete the namespaces even after a step
 * failed.
 */
#include "tests/unit/support/NetLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Cuts __FILE__ just before its /tests/unit/support/ part, giving the tree root as the compiler
// saw the path. If that part is absent, the whole path comes back.
std::string sSourceRoot()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/unit/support/"));
}

// All output is discarded; success means system() returned 0, that is, the shell ran and the
// command exited with status 0.
bool sRun(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Example: pid 4242 and peer 3 give cvapi4242p3; the pid keeps concurrent test processes from
// clashing.
std::string sNamespace(int i) { return "cvapi" + std::to_string(getpid()) + "p" + std::to_string(i); }

// Interface names: a deleted namespace takes its veth pair down asynchronously, so a name is
// never used twice in one process.
std::string sVethName(const char* side)
{
    // Both sides share one counter, so the first addPeer gets host vh1 and peer vp2.
    static int sequence = 0;
    return side + std::to_string(++sequence);
}

// Reads one byte at a time so nothing past the newline is taken from the pipe. Returns the line
// without its newline, or empty on timeout, end of file or error, dropping any partial line.
std::string sReadLine(int fd, int timeoutMs)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.empty() || line.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        char c;
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1 || read(fd, &c, 1) != 1)
            return "";
        line += c;
    }
    line.pop_back();
    return line;
}

void sStop(pid_t pid)
{
    // SIGTERM first, then up to 300 checks 10 ms apart (about 3 s) before SIGKILL; the final
    // waitpid reaps the child either way.
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

bool EnterPrivateNetwork(std::string* reason)
{
    if (geteuid() != 0) {
        *reason = "needs root for network namespaces";
        return false;
    }
    // A new network namespace holds only a loopback interface, and it starts down.
    if (unshare(CLONE_NEWNET) != 0) {
        *reason = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (!sRun("ip link set lo up")) {
        *reason = "ip link set lo up failed";
        return false;
    }
    return true;
}

NetLab::~NetLab()
{
    // Stdin is closed first so the script sees end of input. Its stdout stays open until it has
    // been stopped, so its last writes do not meet a closed pipe.
    for (const Child& child : children_) {
        close(child.input);
        sStop(child.pid);
        close(child.output);
    }
    for (const std::string& ns : namespaces_)
        sRun("ip netns del " + ns);
}

bool NetLab::addPeer(int i)
{
    std::string ns = sNamespace(i), host = sVethName("vh"), peer = sVethName("vp");
    if (!sRun("ip netns add " + ns))
        return false;
    // Recorded before the later steps so the destructor deletes it even if one of them fails.
    namespaces_.push_back(ns);
    std::string in = "ip netns exec " + ns + " ";
    // The host end stays in the current namespace and the peer end moves into ns. The && chain
    // stops at the first command that fails.
    return sRun("ip link add " + host + " type veth peer name " + peer + " netns " + ns) &&
           sRun("ip addr add " + hostAddress(i) + "/24 broadcast + dev " + host) &&
           sRun("ip link set " + host + " up") && sRun(in + "ip link set lo up") &&
           sRun(in + "ip addr add " + peerAddress(i) + "/24 broadcast + dev " + peer) &&
           sRun(in + "ip link set " + peer + " up");
}

uint32_t NetLab::networkOrder(const std::string& dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return a.s_addr;
}

std::string NetLab::start(int i, const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv;
    if (i > 0)
        argv = {"ip", "netns", "exec", sNamespace(i)};
    argv.push_back("/usr/bin/python3");
    argv.push_back(sSourceRoot() + "/" + script);
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return "";
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The pipes are close-on-exec, but dup2 clears that flag on the copies, so only stdin and
        // stdout survive exec.
        dup2(out[1], STDOUT_FILENO);
        dup2(in[0], STDIN_FILENO);
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        execvp(raw[0], raw.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        return "";
    }
    // The child is recorded before the wait for its first line, so it is stopped even if that line
    // never comes within 10 s.
    children_.push_back({pid, in[1], out[0]});
    return sReadLine(out[0], 10000);
}
