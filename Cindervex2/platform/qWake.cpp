// Wake signals for stream waits, as eventfds: a set signal stays set until a wait clears it,
// so an interrupt that comes between two waits still ends the second.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "Cindervex2/platform/qPlatform.h"

int qWake_Create(void) { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void qWake_Destroy(int* wake)
{
    if (wake == nullptr || *wake < 0)
        return;
    close(*wake);
    *wake = -1;
}

void qWake_Set(int wake)
{
    if (wake < 0)
        return;
    uint64_t one = 1;
    ssize_t ignored = write(wake, &one, sizeof one); // a full counter is already set
    (void)ignored;
}

int qWake_Poll(int wake, int fd, short events, uint32_t timeoutMs, short* revents)
{
    pollfd watched[2] = {{fd, events, 0}, {wake, POLLIN, 0}}; // poll skips a negative fd
    int timeout = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    int ready = poll(watched, 2, timeout);
    if (revents != nullptr)
        *revents = ready > 0 ? watched[0].revents : 0;
    if (ready == 0)
        return 0;
    if (ready > 0 && watched[1].revents != 0) {
        uint64_t count;
        ssize_t ignored = read(wake, &count, sizeof count);
        (void)ignored;
        return -1;
    }
    return ready > 0 ? 1 : -1;
}
