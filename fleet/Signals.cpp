#include "fleet/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace {

// A closed terminal (SIGHUP) or Ctrl-\ (SIGQUIT) would otherwise end cvfleet and leave its
// updaters, each in a process group of its own, running without it.
const int kCaught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handler can reach nothing but this descriptor.
int sWriteEnd = -1;
int sReadEnd = -1;

void sHandler(int number)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    (void)!write(sWriteEnd, &byte, 1);
    errno = saved;
}

} // namespace

SignalPipe::SignalPipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    sReadEnd = ends[0];
    sWriteEnd = ends[1];
    struct sigaction action = {};
    action.sa_handler = sHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kCaught) {
        // Started under nohup, a closed terminal stops nothing.
        struct sigaction before = {};
        if (number == SIGHUP && sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

SignalPipe::~SignalPipe()
{
    for (int number : kCaught) {
        struct sigaction now = {};
        if (sigaction(number, nullptr, &now) == 0 && now.sa_handler == sHandler)
            std::signal(number, SIG_DFL);
    }
    close(sReadEnd);
    close(sWriteEnd);
}

int SignalPipe::fd() const { return sReadEnd; }

int SignalPipe::take()
{
    unsigned char byte;
    return read(sReadEnd, &byte, 1) == 1 ? byte : 0;
}
