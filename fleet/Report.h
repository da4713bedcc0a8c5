#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "fleet/Module.h"

/* Prints the summary table: one row per module, then the count of each outcome and the
 * times of the discovery and of the updates (first start to last end). */
void PrintSummary(FILE* out, const std::vector<Module>& modules, double discoverySeconds, double updateSeconds);

/* Writes the same as a JSON object to `path`; false when the file cannot be written. */
bool WriteReport(const std::string& path, const std::vector<Module>& modules, double discoverySeconds,
                 double updateSeconds);
