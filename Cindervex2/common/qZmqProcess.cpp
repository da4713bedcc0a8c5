// CZMQ's process-wide settings for the sharing server and client.
#include "Cindervex2/common/qZmqProcess.h"

#include <czmq.h>

#include <mutex>

void qZmq_Prepare()
{
    static std::once_flag once;
    // CZMQ's handler only sets a flag, so Ctrl+C would no longer end a program that
    // waits in the library.
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}
