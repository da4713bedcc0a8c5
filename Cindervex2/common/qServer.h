#pragma once
// The sharing server: serves one engine link (normally a USB module) to other processes and
// hosts over ZeroMQ. Clients connect a DEALER to the server's ROUTER and send one packet per
// frame; the server forwards requests to the module one at a time and routes each reply to
// the client whose request is oldest, and sends the module's stream packets, in batches, to
// every client that enabled streaming. Servers answer the LANVEX search: by multicast on
// loopback in local-only mode, else by a CZMQ beacon on UDP 8585.
//
// Threads: the broker (clients, replies, stream batches, beacon), the command thread (one
// request at a time against the link's FIFOs) and the discovery thread (multicast mode).
// The stream filter runs on the thread that reads the link. The link carries one user filter:
// while a server serves it, that is the server's stream filter, so the served link cannot
// also carry a Link's stream subscriptions (subscribe through a client link instead).
#include <cstdint>

#include "Cindervex2/common/qErr.h"

typedef struct qServer qServer;

/* New server for the engine link `linkId`, not started. `interfaceAddress` (IPv4, network
 * byte order) is where it serves; 0 means 127.0.0.1. `localOnly` nonzero binds to 127.0.0.1
 * and answers the multicast search instead of a beacon. Null for an unknown link or when
 * memory runs out. The caller frees it with qServer_Destroy. */
qServer* qServer_Create(uint32_t linkId, uint32_t interfaceAddress, uint8_t localOnly);

/* Binds the sockets, starts the broker, command and discovery threads and installs the
 * stream filter on the link (replacing any other user filter), then drops what the link had
 * received. qErrParam: invalid server, or started already. qErrResource: some part could not
 * be made; everything made is undone. */
qErr qServer_Start(qServer* server);

/* The ROUTER's TCP port (host order) in `*port`. qErrParam: invalid server or null out;
 * qErrNotReady: not started. */
qErr qServer_GetPort(qServer* server, uint16_t* port);

/* The interface address served on (network byte order). qErrParam: invalid server or null. */
qErr qServer_GetInterface(qServer* server, uint32_t* address);

/* The module address and model sent in discovery answers; model 0 withholds the answers.
 * qErrParam: invalid server. */
qErr qServer_SetModuleAddress(qServer* server, uint8_t address);
qErr qServer_SetModel(qServer* server, uint8_t model);

/* Makes the broker forget every client waiting for a reply. qErrParam: invalid server;
 * qErrNotReady: not started. */
qErr qServer_FlushFIFO(qServer* server);

/* Removes the stream filter from the link, stops the threads (each stop waits for the
 * thread: up to about 2 s while a request awaits its reply), closes the sockets and frees
 * the server. `*server` is null afterwards in every case. qErrParam: null or invalid. */
qErr qServer_Destroy(qServer** server);
