/*
 * Maps numeric error codes to a name and a description through one table indexed by code. The
 * static_assert ties the table length to qErrUnknown + 1, so adding a code without its row fails
 * to compile. Codes above qErrUnknown fall onto the last row, so both lookups return a row's text
 * for any code.
 */
#include "Cindervex2/common/qErr.h"

namespace {

struct ErrText {
    const char* name;
    const char* description;
};

// Indexed by code; the last row doubles as the text of every unknown code.
constexpr ErrText kTexts[] = {
    {"qErrNone", "Success, no error"},
    {"qErrMemory", "Memory allocation"},
    {"qErrParam", "Invalid parameter"},
    {"qErrNotFound", "Not found"},
    {"qErrFileNameLength", "File name too long"},
    {"qErrBusy", "Resource busy"},
    {"qErrIO", "Input/Output error"},
    {"qErrMode", "Invalid Mode"},
    {"qErrWrite", "Write error"},
    {"qErrRead", "Read error"},
    {"qErrEOF", "End of file"},
    {"qErrNotReady", "Not ready, no bytes available"},
    {"qErrPermission", "Insufficient permissions"},
    {"qErrRange", "Value out of range"},
    {"qErrSize", "Invalid Size"},
    {"qErrOverrun", "Buffer/queue overrun"},
    {"qErrParse", "Parse error"},
    {"qErrConfiguration", "Configuration error"},
    {"qErrTimeout", "Timeout occurred"},
    {"qErrInitialization", "Initialization error"},
    {"qErrVersion", "Invalid version"},
    {"qErrUnimplemented", "Functionality unimplemented"},
    {"qErrDuplicate", "Duplicate request"},
    {"qErrCancel", "Cancellation occurred, or did not complete"},
    {"qErrPacket", "Packet byte invalid"},
    {"qErrConnection", "Connection error"},
    {"qErrIndexRange", "Index out of range"},
    {"qErrShortCommand", "Cindervex command to short"},
    {"qErrInvalidEntity", "Invalid entity error"},
    {"qErrInvalidOption", "Invalid option code"},
    {"qErrResource", "Resource unavailable"},
    {"qErrMedia", "Media error"},
    {"qErrAsyncReturn", "Asynchronous return error"},
    {"qErrStreamStale", "Stream value is stale"},
    {"qErrUnknown", "Unknown error"},
};

static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == qErrUnknown + 1, "one row per code");

const ErrText& sRow(unsigned int code)
{
    const unsigned int last = qErrUnknown;
    // For example, code 200 yields "qErrUnknown" and "Unknown error". A negative code converted to
    // unsigned becomes large and lands there too.
    return kTexts[code > last ? last : code];
}

} // namespace

// The pointer refers to a string literal in the static table, so the caller must not free it.
const char* qError_GetErrorText(unsigned int code) { return sRow(code).name; }

// Like the name, the description is a static string that stays valid for the program's lifetime.
const char* qError_GetErrorDescription(unsigned int code) { return sRow(code).description; }
