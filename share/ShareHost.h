#pragma once
// The modules cvshare serves: each USB module of the host behind a sharing server.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "share/ShareOptions.h"

struct SharedModule {
    uint32_t serial;
    uint32_t link; /* the client link that keeps the served link and its server alive */
    uint16_t port;
    uint32_t address; /* network byte order */
};

/* Serves every USB module found now; writes one line per module (served or not) to `out`.
 * Returns the modules served, in the order they were started. */
std::vector<SharedModule> ShareHost_ServeAll(const ShareOptions& options, FILE* out);

/* Stops the servers in the order they were started, writing one line each. */
void ShareHost_StopAll(std::vector<SharedModule>* modules, FILE* out);
