/*
 * Entry point: parses the options, finds the updater program, makes the directory for the
 * per-module logs and hands all of it to Fleet, whose run() result becomes the exit status. Option
 * errors print the usage on stderr and exit 1, while help prints it on stdout and exits 0. A
 * std::system_error thrown while the fleet is built or run is printed and also exits 1.
 */
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "fleet/Fleet.h"
#include "fleet/Locate.h"
#include "fleet/Options.h"

int main(int argc, char** argv)
{
    auto options = ParseFleetOptions(argc, argv);
    if (!options) {
        PrintFleetUsage(stderr);
        return 1;
    }
    if (options->help) {
        PrintFleetUsage(stdout);
        return 0;
    }
    // An empty result means no updater was found, either at the given path or in the places
    // LocateUpdater searches.
    std::string updater = LocateUpdater(options->updater);
    if (updater.empty()) {
        std::fprintf(stderr, "cvfleet: no updater program found%s%s\n", options->updater.empty() ? "" : " at ",
                     options->updater.c_str());
        return 1;
    }
    // The modules' logs go beside the report, in a directory made for it when missing.
    std::filesystem::path logs = options->reportFile.empty()
                                     ? std::filesystem::current_path()
                                     : std::filesystem::absolute(options->reportFile).parent_path();
    std::error_code made;
    // The error_code overload reports failure in `made` instead of throwing; a directory that
    // already exists is no error.
    std::filesystem::create_directories(logs, made);
    if (made) {
        std::fprintf(stderr, "cvfleet: cannot create %s: %s\n", logs.c_str(), made.message().c_str());
        return 1;
    }
    try {
        // The options are moved into Fleet and are not used after this line.
        Fleet fleet(std::move(*options), updater, logs.lexically_normal().string());
        return fleet.run();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "cvfleet: %s\n", e.what());
        return 1;
    }
}
