#pragma once
#include <string>

/* The updater program cvfleet runs: `given` when not empty, else "updater" in the directory
 * of cvfleet's own executable, else the first executable "updater" on PATH. Empty when none. */
std::string LocateUpdater(const std::string& given);
