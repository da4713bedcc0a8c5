/*
 * Tries once, without waiting, to take an exclusive flock on a directory; on failure it closes the
 * directory and records in inUse whether another holder was the cause.
 */
#include "updater/ModuleLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

ModuleLock::ModuleLock(const std::string& directory)
{
    fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        inUse = errno == EWOULDBLOCK;
        close(fd);
        fd = -1;
    }
}

ModuleLock::~ModuleLock()
{
    if (fd >= 0)
        close(fd);
}

bool ModuleLock::held() const
{
    return fd >= 0;
}

bool ModuleLock::busy() const
{
    return inUse;
}
