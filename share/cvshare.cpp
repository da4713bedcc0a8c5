// cvshare: serves this host's USB modules to other programs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include "share/ShareHost.h"
#include "share/ShareOptions.h"

int main(int argc, char** argv)
{
    ShareOptions options;
    std::string error;
    if (!ShareOptions_Parse(argc, argv, &options, &error)) {
        fprintf(stderr, "cvshare: %s (see cvshare --help)\n", error.c_str());
        return 1;
    }
    if (options.help) {
        fputs(ShareOptions_Help(), stdout);
        return 0;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Blocked before any thread starts, so every thread inherits the mask and only
    // sigwait below takes the stop signals.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::vector<SharedModule> served = ShareHost_ServeAll(options, stdout);
    if (served.empty()) {
        fprintf(stderr, "cvshare: no module to serve\n");
        return 1;
    }
    printf("ready: %zu module(s) served%s\n", served.size(), options.localOnly ? " to this host" : "");
    int signal = 0;
    sigwait(&stop, &signal);
    ShareHost_StopAll(&served, stdout);
    return 0;
}
