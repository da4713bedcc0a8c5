#pragma once
// The command line of cvshare.
#include <cstdint>
#include <string>

struct ShareOptions {
    bool help = false;
    bool localOnly = true;     /* serve this host only, until an interface is given */
    uint32_t interface = 0;    /* IPv4, network byte order */
    std::string interfaceText; /* as given */
};

/* Parses argv into `*options`; a loopback address leaves the modules to this host only.
 * False with the reason in `*error` for an unknown option, a missing or malformed address,
 * or 0.0.0.0. */
bool ShareOptions_Parse(int argc, char** argv, ShareOptions* options, std::string* error);

/* The --help text. */
const char* ShareOptions_Help();
