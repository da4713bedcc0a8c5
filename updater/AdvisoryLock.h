#pragma once
// An advisory lock (flock) held for the life of the object and released by the kernel if
// the process dies: on a module's directory in the store (one updater per module), or on a
// file in the store's root (one USB loader on its way back at a time, host-wide).
#include <cstdint>
#include <string>

class AdvisoryLock {
public:
    /* Locks `path`, a directory or a file (created when missing if `create`), trying for up
     * to `waitMs` (0: once); see held(). */
    explicit AdvisoryLock(const std::string& path, uint32_t waitMs = 0, bool create = false);
    ~AdvisoryLock();
    AdvisoryLock(const AdvisoryLock&) = delete;
    AdvisoryLock& operator=(const AdvisoryLock&) = delete;

    /* True when this object holds the lock. */
    bool held() const;
    /* True when another process holds it (as opposed to a path that cannot be opened). */
    bool busy() const;

private:
    int fd = -1;
    bool inUse = false;
};
