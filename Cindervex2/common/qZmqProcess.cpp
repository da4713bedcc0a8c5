// CZMQ's process-wide settings for the sharing server and client.
#include "Cindervex2/common/qZmqProcess.h"

#include <czmq.h>

#include <mutex>

void qZmq_Prepare()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // CZMQ sets itself up on its first socket, and two threads making their first
        // sockets at once can meet inside that setup: it is done here, once.
        zsys_init();
        // CZMQ's handler only sets a flag, so Ctrl+C would no longer end a program that
        // waits in the library.
        zsys_handler_set(nullptr);
    });
}
