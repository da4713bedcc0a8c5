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

/* Parses argv into `*options`. False with the reason in `*error` for an unknown option, a
 * missing or malformed address. */
bool ShareOptions_Parse(int argc, char** argv, ShareOptions* options, std::string* error);

/* The --help text. */
const char* ShareOptions_Help();
