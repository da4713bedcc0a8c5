// The driver's kernel path: the maker's driver shows each module as a device node that
// reads and writes bytes; a read with no byte waiting fails with EFAULT.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "Cindervex2/platform/cvusbDevice.h"
#include "Cindervex2/platform/qPlatform.h"

namespace {

constexpr int kMaxWriteCalls = 1000;
constexpr int kWriteWaitMs = 10;
constexpr uint32_t kUntrustedWaitMs = 10;

} // namespace

qErr cvusbKernel_open(cvusb_device* device)
{
    if (device->mode != 0)
        return qErrMode;
    char path[300];
    snprintf(path, sizeof path, "/dev/cindervex.%s", device->serialText);
    // Non-blocking: the reader waits in poll with a bound, never in read.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? qErrBusy : qErrIO;
    device->descriptor = fd;
    device->fruitlessReads = 0;
    device->polledReadable = false;
    device->state = kDeviceStateReady;
    return qErrNone;
}

qErr cvusbKernel_write(cvusb_device* device, const uint8_t* data, uint32_t count)
{
    if (device->mode != 0)
        return qErrMode;
    if (device->descriptor < 0)
        return qErrMode;
    uint32_t done = 0;
    for (int calls = 0; done < count && calls < kMaxWriteCalls; calls++) {
        ssize_t n = write(device->descriptor, data + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p = {device->descriptor, POLLOUT, 0};
            poll(&p, 1, kWriteWaitMs);
        } else {
            return qErrIO;
        }
    }
    return done == count ? qErrNone : qErrIO;
}

qErr cvusbKernel_get(cvusb_device* device, uint8_t* byte)
{
    if (device->mode != 0)
        return qErrMode;
    if (device->descriptor < 0)
        return qErrMode;
    ssize_t n = read(device->descriptor, byte, 1);
    bool promised = device->polledReadable;
    device->polledReadable = false;
    if (n == 1) {
        device->fruitlessReads = 0;
        return qErrNone;
    }
    if (n != 0 && errno != EFAULT && errno != EAGAIN && errno != EINTR)
        return qErrIO;
    if (promised)
        device->fruitlessReads++;
    return qErrNotReady;
}

qErr cvusbKernel_wait(cvusb_device* device, uint32_t timeoutMs)
{
    if (device->descriptor < 0)
        return qErrNone;
    uint32_t bound = timeoutMs > 60000 ? 60000 : timeoutMs;
    // A driver without a poll method leaves the node always readable, and a hung-up node
    // may keep answering "no byte": once such a promise came to nothing, rest instead of
    // trusting poll, until a byte arrives.
    if (device->fruitlessReads > 0) {
        qTime_MSSleep(bound < kUntrustedWaitMs ? bound : kUntrustedWaitMs);
        return qErrNone;
    }
    pollfd p = {device->descriptor, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(bound));
    device->polledReadable = n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return n == 0 ? qErrTimeout : qErrNone;
}

qErr cvusbKernel_close(cvusb_device* device)
{
    if (device->mode != 0)
        return qErrMode;
    qErr result = qErrNone;
    if (device->descriptor >= 0 && close(device->descriptor) != 0)
        result = qErrCancel;
    device->descriptor = -1;
    device->state = kDeviceStateClosed;
    return result;
}
