#pragma once
// One updater at a time per module: an advisory lock (flock) on the module's directory in
// the store, held for the life of the object and released by the kernel if the process dies.
#include <string>

class ModuleLock {
public:
    /* Tries once to lock `directory`; see held(). */
    explicit ModuleLock(const std::string& directory);
    ~ModuleLock();
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

    /* True when this object holds the lock. */
    bool held() const;
    /* True when another process holds it (as opposed to a directory that cannot be opened). */
    bool busy() const;

private:
    int fd = -1;
    bool inUse = false;
};
