#pragma once
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// What cvfleet was asked to do.
struct FleetOptions {
    std::vector<std::string> transports; // "USB", "TCPIP": one discovery each
    bool all = false;
    std::vector<std::string> serials; // eight upper-case hexadecimal digits each
    unsigned jobs = 0;                // 0: every module at once
    std::optional<unsigned long> build;
    std::string serverUrl;
    std::string storeDirectory;
    std::string logMask;
    std::string reportFile;
    std::string updater; // empty: beside cvfleet, else on PATH
    bool force = false;
    bool offline = false;
    bool dryRun = false;
    bool help = false;
};

/* Reads the command line. Returns the options, or nothing after printing why on stderr. */
std::optional<FleetOptions> ParseFleetOptions(int argc, char** argv);

/* Prints the usage text. */
void PrintFleetUsage(FILE* out);
