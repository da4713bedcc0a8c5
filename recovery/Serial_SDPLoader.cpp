// The UART transport. The port is non-blocking: writes wait for room with poll(), reads
// wait for input with poll(), so nothing spins.
#include "recovery/Serial_SDPLoader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "Cindervex2/platform/qPlatform.h"
#include "app/Log.h"
#include "recovery/ReplyWord.h"

struct PrivateSerial_SDPLoader {
    int fd = 0;
    const char* path = nullptr;
    struct termios settings {};
    size_t unansweredBytes = 0; /* written since the last read that waited */
};

namespace {

constexpr uint32_t kSettleMs = 1000;
constexpr int kRetryMs = 1;
constexpr int kQuietMs = 20; /* a reply's bytes follow each other much closer than this */
constexpr uint32_t kMaxOffset = 15;
constexpr uint32_t kWordStart = 4;
constexpr uint32_t kBitsPerByte = 10;

// Milliseconds that `bytes` take on the wire, rounded up.
uint32_t sWireMs(size_t bytes)
{
    return uint32_t((bytes * kBitsPerByte * 1000 + Serial_SDPLoader::BAUD - 1) / Serial_SDPLoader::BAUD);
}

// True when `events` (or a hang-up or error, which the next call then reports) came.
bool sWaitFor(int fd, short events, int timeoutMs)
{
    struct pollfd p = {fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path) : impl(std::make_unique<PrivateSerial_SDPLoader>())
{
    impl->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader()
{
    if (impl->fd > 0) {
        tcflush(impl->fd, TCIOFLUSH);
        close(impl->fd);
    }
}

bool Serial_SDPLoader::init()
{
    if (impl->path == nullptr)
        return false;
    int fd = open(impl->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct termios& t = impl->settings;
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        close(fd);
        return false;
    }
    // Raw: the protocol's bytes are binary, and an echo or a translated byte breaks a reply.
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        close(fd);
        return false;
    }
    impl->fd = fd;
    qTime_MSSleep(kSettleMs);
    tcflush(fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet)
{
    if (impl->fd <= 0)
        return -1;
    if (packet.size() <= 1)
        return 0;
    const uint8_t* p = packet.data() + 1;
    size_t left = packet.size() - 1;
    size_t done = 0;
    int idle = 0;
    while (done < left) {
        ssize_t n = write(impl->fd, p + done, left - done);
        if (n > 0) {
            done += size_t(n);
            idle = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Serial write failed: %d\n", errno);
            return -1;
        }
        if (++idle > WRITE_RETRIES) {
            Log::log(DEBUG_iMXSerial, "Serial write stalled after %zu bytes\n", done);
            return -1;
        }
        sWaitFor(impl->fd, POLLOUT, kRetryMs);
    }
    impl->unansweredBytes += done;
    return ssize_t(done);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& into, uint32_t timeoutMs)
{
    if (impl->fd <= 0)
        return -1;
    uint64_t waitMs = timeoutMs;
    if (timeoutMs > 0) {
        tcdrain(impl->fd);
        waitMs += sWireMs(impl->unansweredBytes);
        impl->unansweredBytes = 0;
    }
    uint64_t deadline = qTime_GetMonotonicMS() + waitMs; /* for the first byte */
    uint64_t limit = deadline + sWireMs(MAX_REPLY_BYTES) + REPLY_SPREAD_MS;
    size_t appended = 0;
    bool readable = false; /* the last wait said so: a read of nothing then means a hang-up */
    uint8_t buffer[MAX_REPLY_BYTES];
    while (appended < MAX_REPLY_BYTES) {
        ssize_t n = read(impl->fd, buffer, MAX_REPLY_BYTES - appended);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            appended += size_t(n);
            readable = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Raw with VMIN = VTIME = 0, a read gives 0 for "no byte yet" and on a hung-up line.
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (n == 0 && readable)) {
            Log::log(DEBUG_iMXSerial, "Serial line lost after %zu bytes\n", appended);
            break;
        }
        uint64_t now = qTime_GetMonotonicMS();
        uint64_t until = appended > 0 ? std::min(now + kQuietMs, limit) : deadline;
        if (now >= until)
            break;
        readable = sWaitFor(impl->fd, POLLIN, int(std::min<uint64_t>(until - now, INT32_MAX)));
        if (!readable)
            break;
    }
    return ssize_t(appended);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t offset, uint32_t& value)
{
    if (offset > kMaxOffset || reply.size() < (size_t(offset) + 2) * 4)
        return false;
    value |= _reply_word(reply, offset + kWordStart);
    return true;
}
