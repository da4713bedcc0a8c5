/*
 * Takes an exclusive flock on a path for the object's lifetime, retrying a non-blocking attempt
 * every 50 ms until a deadline. held() and busy() then tell the caller whether the lock was taken,
 * or whether another holder kept it until time ran out.
 */
#include "updater/AdvisoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "Cindervex2/platform/qPlatform.h"

namespace {

constexpr uint32_t kRetryMs = 50;

int sOpen(const std::string& path, bool create)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The file is created only when it was missing and create is set; a read-only descriptor is
    // enough for flock.
    if (fd < 0 && errno == ENOENT && create)
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    return fd;
}

} // namespace

AdvisoryLock::AdvisoryLock(const std::string& path, uint32_t waitMs, bool create)
{
    fd = sOpen(path, create);
    if (fd < 0)
        return;
    // flock has no time-out: ask again at a gentle pace until the deadline.
    uint64_t deadline = qTime_GetMonotonicMS() + waitMs;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Any flock error other than EWOULDBLOCK gives up at once with busy() false.
        inUse = errno == EWOULDBLOCK;
        if (!inUse || qTime_GetMonotonicMS() >= deadline) {
            close(fd);
            fd = -1;
            return;
        }
        qTime_MSSleep(kRetryMs);
    }
    inUse = false;
}

AdvisoryLock::~AdvisoryLock()
{
    if (fd >= 0)
        close(fd);
}

bool AdvisoryLock::held() const { return fd >= 0; }

bool AdvisoryLock::busy() const { return inUse; }
