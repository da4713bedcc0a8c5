#pragma once
// What the library's use of CZMQ needs once per process.

/* Sets CZMQ up once for the whole process (its own setup is not safe when two threads
 * make their first sockets at once) and keeps it from taking over SIGINT and SIGTERM: the
 * program's own handling (or the default, ending the process) stays in force while sharing
 * servers and clients run. Call before making CZMQ sockets; later calls do nothing. */
void qZmq_Prepare();
