// Link: the packet log file, written on the log writer's thread from the engine's log ring.

#include <cstdio>

#include "Cindervex2/classes/LinkImpl.h"
#include "Cindervex2/common/qLink.h"
#include "Cindervex2/platform/qPlatform.h"

namespace Quorvel::Cindervex {

namespace {

// A log entry may hold up to 255 bytes: a smaller buffer would leave one in the ring for ever.
constexpr uint32_t kEntryBuffer = 256;
constexpr uint32_t kIdleWaitMs = 100; /* bounds how late the writer notices a stop */
constexpr uint8_t kStartRecord[] = {'S', 'T', 'A', 'R', 'T', 0};

// The longest line: count and direction, "0xFF " for each byte, the line end and the
// formatter's terminating zero.
constexpr size_t kLineBuffer = 16 + 5 * kEntryBuffer + 3;

// One line per entry: "<count> <direction> " then the bytes, text as characters, packets as
// hexadecimal numbers. Returns the line's length.
size_t sFormatLine(char (&line)[kLineBuffer], int32_t direction, const uint8_t* entry, uint32_t length)
{
    int used = snprintf(line, sizeof line, "%d %s ", int(length), direction == kPacketLogSent ? ">" : "<");
    for (uint32_t i = 0; i < length; ++i) {
        if (direction == kPacketLogText)
            line[used++] = char(entry[i]);
        else
            used += snprintf(line + used, sizeof line - size_t(used), "0x%X ", entry[i]);
    }
    line[used++] = '\r';
    line[used++] = '\n';
    return size_t(used);
}

// Each line goes out in one write: Links sharing an engine link may log to the same file.
qErr sReadDebugBuffer(qFile* file, int32_t id)
{
    uint8_t entry[kEntryBuffer];
    uint32_t length = sizeof entry;
    int32_t direction = 0;
    qErr read = qLink_PacketDebug_Read(uint32_t(id), &direction, &length, entry);
    if (read == qErrNotFound) {
        qLink_PacketDebug_AwaitEntry(uint32_t(id), kIdleWaitMs);
        return qErrNone;
    }
    if (read != qErrNone) {
        // No log (yet, or any more): nothing to wait on but the time.
        qTime_MSSleep(kIdleWaitMs);
        return qErrNone;
    }
    char line[kLineBuffer];
    return qFile_Write(file, line, sFormatLine(line, direction, entry, length), nullptr);
}

} // namespace

qErr Link::enablePacketLog(const char* path)
{
    if (d->linkId == 0)
        return qErrConfiguration;
    if (!path)
        return qErrParam;
    qErr result = qLink_PacketDebug_Enable(d->linkId);
    if (result != qErrNone)
        return result;
    if (!d->logger)
        d->logger = qLogger_Create(int32_t(d->linkId), sReadDebugBuffer, path);
    if (!d->logger)
        return qErrIO; // the file cannot be written: say so instead of logging nowhere
    result = qLogger_Enable(d->logger);
    if (result == qErrNone)
        qLink_PacketDebug_Write(d->linkId, kPacketLogText, sizeof kStartRecord, kStartRecord);
    return result;
}

qErr Link::disablePacketLog()
{
    if (d->linkId == 0)
        return qErrConfiguration;
    qLink_PacketDebug_Disable(d->linkId);
    return d->logger ? qLogger_Disable(d->logger) : qErrNone;
}

} // namespace Quorvel::Cindervex
