/*
 * Turns cvfleet's command line into a FleetOptions through getopt_long. Each serial, whether given
 * with -d or as a leftover word, is reduced to eight upper-case hexadecimal digits before it is
 * stored. After the loop the parse requires -U and exactly one of --all or a serial list, and
 * fills in both transports when none was named. Every rejection prints its reason on stderr and
 * returns nothing; -h returns at once and skips those checks.
 */
#include "fleet/Options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// The codes start at 256, above any byte value a short option can return, so one switch handles
// both kinds without a clash.
enum LongOnly { OPT_ALL = 256, OPT_FORCE, OPT_OFFLINE, OPT_DRY_RUN, OPT_REPORT, OPT_UPDATER };

const option kLongOptions[] = {
    {"all", no_argument, nullptr, OPT_ALL},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"offline", no_argument, nullptr, OPT_OFFLINE},
    {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
    {"report", required_argument, nullptr, OPT_REPORT},
    {"updater", required_argument, nullptr, OPT_UPDATER},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// "0x1a2b3" or "0001A2B3" -> "0001A2B3"; empty when not a non-zero 32-bit hexadecimal number.
std::string sSerial(const char* text)
{
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 16);
    // strtoull would accept leading spaces and a "0x" prefix and would wrap a negative value, so
    // an empty text, a minus sign, trailing characters, zero and anything above 32 bits are all
    // refused. Example: "0x1a2b3" parses to 0x1A2B3 and prints as "0001A2B3".
    if (*text == '\0' || *text == '-' || *end != '\0' || value == 0 || value > 0xFFFFFFFFull)
        return {};
    // Eight digits and the terminator; the range check above keeps the value within eight digits.
    char out[9];
    std::snprintf(out, sizeof out, "%08llX", value);
    return out;
}

bool sNumber(const char* text, unsigned long& value)
{
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    // A leading digit is required, so the signs and spaces strtoul would skip are refused; any
    // trailing character fails too.
    return *text >= '0' && *text <= '9' && *end == '\0';
}

bool sAddSerial(FleetOptions& options, const char* text)
{
    std::string serial = sSerial(text);
    if (serial.empty()) {
        std::fprintf(stderr, "cvfleet: not a serial number: %s\n", text);
        return false;
    }
    options.serials.push_back(serial);
    return true;
}

} // namespace

void PrintFleetUsage(FILE* out)
{
    std::fprintf(out, "usage: cvfleet -U [-t USB|TCPIP] (--all | -d SERIAL...) [-j N] [-b BUILD] [-u URL] [-i DIR]\n"
                      "               [--force] [--offline] [--dry-run] [--report FILE] [-X MASK] [--updater PATH]\n"
                      "Updates many Cindervex modules at once, one updater process per module.\n"
                      "See cvfleet(1).\n");
}

std::optional<FleetOptions> ParseFleetOptions(int argc, char** argv)
{
    FleetOptions options;
    bool update = false;
    unsigned long number = 0;
    int c;
    // With opterr set, getopt_long prints its own message for an unknown option or a missing
    // argument, and the default case then returns nothing.
    opterr = 1;
    while ((c = getopt_long(argc, argv, "Ut:d:j:b:u:i:X:h", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'U':
            update = true;
            break;
        case 't': {
            // "TCP" is taken as short for "TCPIP"; the error message quotes the word as it was
            // typed.
            std::string transport = optarg == std::string("TCP") ? "TCPIP" : optarg;
            if (transport != "USB" && transport != "TCPIP") {
                std::fprintf(stderr, "cvfleet: -t takes USB or TCPIP, not %s\n", optarg);
                return std::nullopt;
            }
            // A transport named twice is kept once, so each one gets a single discovery.
            if (std::find(options.transports.begin(), options.transports.end(), transport) == options.transports.end())
                options.transports.push_back(transport);
            break;
        }
        case 'd':
            if (!sAddSerial(options, optarg))
                return std::nullopt;
            break;
        case 'j':
            // -j 0 is refused, so the 0 default in FleetOptions, which runs every module at once,
            // is reachable only by leaving -j out.
            if (!sNumber(optarg, number) || number == 0) {
                std::fprintf(stderr, "cvfleet: -j takes a number above 0, not %s\n", optarg);
                return std::nullopt;
            }
            options.jobs = static_cast<unsigned>(number);
            break;
        case 'b':
            // Unlike -j, -b accepts 0.
            if (!sNumber(optarg, number)) {
                std::fprintf(stderr, "cvfleet: -b takes a build number, not %s\n", optarg);
                return std::nullopt;
            }
            options.build = number;
            break;
        case 'u':
            options.serverUrl = optarg;
            break;
        case 'i':
            options.storeDirectory = optarg;
            break;
        case 'X':
            options.logMask = optarg;
            break;
        case OPT_ALL:
            options.all = true;
            break;
        case OPT_FORCE:
            options.force = true;
            break;
        case OPT_OFFLINE:
            options.offline = true;
            break;
        case OPT_DRY_RUN:
            options.dryRun = true;
            break;
        case OPT_REPORT:
            options.reportFile = optarg;
            break;
        case OPT_UPDATER:
            options.updater = optarg;
            break;
        case 'h':
            options.help = true;
            // Help returns before the -U and serial checks, so "cvfleet -h" alone succeeds.
            return options;
        default:
            return std::nullopt;
        }
    }
    // Further words are serial numbers too: "-d A B C".
    for (int i = optind; i < argc; ++i)
        if (!sAddSerial(options, argv[i]))
            return std::nullopt;
    if (!update) {
        std::fprintf(stderr, "cvfleet: -U is the only command\n");
        return std::nullopt;
    }
    // Fails both when --all and serials are given together and when neither is given.
    if (options.all == !options.serials.empty()) {
        std::fprintf(stderr, "cvfleet: give either --all or -d SERIAL\n");
        return std::nullopt;
    }
    // With no -t, both transports are searched.
    if (options.transports.empty())
        options.transports = {"USB", "TCPIP"};
    return options;
}
