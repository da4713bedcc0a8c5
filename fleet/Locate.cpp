/*
 * Returns the first path among those the header lists that names an executable regular file, or
 * empty.
 */
#include "fleet/Locate.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

bool sExecutable(const std::filesystem::path& path)
{
    // is_regular_file follows symlinks. access checks execute permission for this process.
    return !path.empty() && std::filesystem::is_regular_file(path) && access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string LocateUpdater(const std::string& given)
{
    // A given path that fails the check returns empty instead of falling back to the search.
    if (!given.empty())
        return sExecutable(given) ? std::filesystem::absolute(given).string() : std::string();
    std::error_code error;
    // If the link cannot be read, the directory of the executable is skipped and PATH is searched.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && sExecutable(self.parent_path() / "updater"))
        return (self.parent_path() / "updater").string();
    const char* path = std::getenv("PATH");
    // An unset PATH searches nothing. Empty entries are skipped, not taken as the current
    // directory.
    std::istringstream directories(path ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');)
        if (!directory.empty() && sExecutable(std::filesystem::path(directory) / "updater"))
            return (std::filesystem::path(directory) / "updater").string();
    return {};
}
