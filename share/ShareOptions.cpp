// cvshare's options and its manual text.
#include "share/ShareOptions.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// The manual printed by --help. The exit codes it lists are the ones main returns, and the
// loopback behaviour it describes is the one ShareOptions_Parse gives -i.
const char kHelp[] = "NAME\n"
                     "    cvshare - serve this host's Cindervex USB modules to other programs\n"
                     "\n"
                     "SYNOPSIS\n"
                     "    cvshare [-i ADDRESS]\n"
                     "    cvshare --help\n"
                     "\n"
                     "DESCRIPTION\n"
                     "    cvshare opens every Cindervex module attached to this host by USB and runs a\n"
                     "    sharing server for each, so that several programs can use a module at once: each\n"
                     "    gets the replies to its own requests, and every program that enabled streaming\n"
                     "    gets the module's stream packets. Programs find the servers with the LANVEX\n"
                     "    search of the device library.\n"
                     "\n"
                     "    Without -i the modules are served to this host only: the servers listen on\n"
                     "    127.0.0.1 and answer the search by multicast on the loopback interface. Handing\n"
                     "    modules to a network is a choice made with -i.\n"
                     "\n"
                     "    cvshare prints one line per module it serves and runs until it receives SIGINT\n"
                     "    (Ctrl+C) or SIGTERM. It then stops the servers one by one, in the order they\n"
                     "    were started, and closes the modules; their clients' requests fail from then on.\n"
                     "\n"
                     "OPTIONS\n"
                     "    -i ADDRESS, --interface ADDRESS\n"
                     "        Serve on the network interface with this IPv4 address, and answer the\n"
                     "        beacon search (UDP port 8585) there. A loopback address (127.x.x.x)\n"
                     "        serves this host only, as without -i.\n"
                     "\n"
                     "    -h, --help\n"
                     "        Print this text and exit.\n"
                     "\n"
                     "EXIT STATUS\n"
                     "    0 after a clean stop, or after --help; 1 for a wrong option or when no module\n"
                     "    could be served.\n";

} // namespace

const char* ShareOptions_Help() { return kHelp; }

// Arguments are read left to right. -h only sets a flag and parsing goes on, so an unknown option
// after --help still fails. With several -i options, the last non-loopback one sets the interface.
bool ShareOptions_Parse(int argc, char** argv, ShareOptions* options, std::string* error)
{
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            options->help = true;
        } else if (strcmp(arg, "-i") == 0 || strcmp(arg, "--interface") == 0) {
            in_addr address{};
            // The count is checked before argv[i + 1] is read, so a trailing "-i" fails with "-i
            // needs an IPv4 address" instead of reading past argv. inet_pton returns 1 only for a
            // dotted IPv4 address.
            if (i + 1 >= argc || inet_pton(AF_INET, argv[i + 1], &address) != 1) {
                *error = std::string(arg) + " needs an IPv4 address";
                return false;
            }
            if (address.s_addr == INADDR_ANY) {
                *error = std::string(arg) + " needs the address of one interface, not 0.0.0.0";
                return false;
            }
            // The pre-increment consumes the address so the loop does not take it as an option.
            // The text is recorded even for a loopback address.
            options->interfaceText = argv[++i];
            // A loopback address keeps the modules on this host: the server would otherwise
            // take the host's first interface in its place.
            if ((ntohl(address.s_addr) >> 24) == IN_LOOPBACKNET)
                continue;
            options->interface = address.s_addr;
            options->localOnly = false;
        } else {
            *error = std::string("unknown option ") + arg;
            return false;
        }
    }
    // No arguments leave the defaults: localOnly true and interface 0.
    return true;
}
