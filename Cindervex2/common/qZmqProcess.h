#pragma once
// What the library's use of CZMQ needs once per process, and the frame limit that sharing
// servers and clients both keep.
#include <cstddef>

/* The largest frame a sharing server or client takes from its peer: a stream batch, the
 * longest frame a server sends (a client's frames hold one packet, 30 bytes at most). Both
 * set it as their socket's ZMQ_MAXMSGSIZE, so a larger frame ends the connection as it comes
 * in instead of being taken in whole: a peer cannot make them hold memory at will. */
constexpr size_t qZMQ_MAX_FRAME = 4096;

/* Sets CZMQ up once for the whole process (its own setup is not safe when two threads
 * make their first sockets at once) and keeps it from taking over SIGINT and SIGTERM: the
 * program's own handling (or the default, ending the process) stays in force while sharing
 * servers, clients and beacon searches run. Call before making CZMQ sockets; when something
 * else set CZMQ up first, its handlers are removed again. Later calls do nothing. */
void qZmq_Prepare();
