#include "fleet/Signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace {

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
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

SignalPipe::~SignalPipe()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    close(sReadEnd);
    close(sWriteEnd);
}

int SignalPipe::fd() const { return sReadEnd; }

int SignalPipe::take()
{
    unsigned char byte;
    return read(sReadEnd, &byte, 1) == 1 ? byte : 0;
}
