#pragma once
// What the library's use of CZMQ needs once per process.

/* Keeps CZMQ from taking over SIGINT and SIGTERM: the program's own handling (or the
 * default, ending the process) stays in force while sharing servers and clients run.
 * Call before the first CZMQ socket; later calls do nothing. */
void qZmq_Prepare();
