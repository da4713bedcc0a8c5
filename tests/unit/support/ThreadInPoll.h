#pragma once
// Tells when another thread of this process is blocked in poll, so that a test can act on a
// wait that is under way rather than guess with a sleep.
#include <sys/types.h>

/* The calling thread's kernel id, for awaitThreadInPoll. */
pid_t currentThreadId();
/* True once thread `tid` sits in poll or ppoll; false after timeoutMs. */
bool awaitThreadInPoll(pid_t tid, int timeoutMs);
