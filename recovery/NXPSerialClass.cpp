/*
 * Drives a chip's serial bootloader through its text protocol: each command is a line ending in CR
 * LF, answered by a status line in which the digit 0 means success. While echo is on the chip
 * repeats what it receives. ReadByte polls the stream one byte at a time, and GetEcho, GetLine and
 * Response build on it with counts of empty polls and a byte budget, so a silent or noisy line
 * ends the wait. The echo flag, changed only through SetEcho, decides where the status digit sits
 * and whether written lines are read back. Write and Read move data as uuencoded lines in blocks,
 * each closed by a decimal byte-sum checksum answered with OK or RESEND.
 */
#include "recovery/NXPSerialClass.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Cindervex2/platform/qPlatform.h"
#include "app/Log.h"

namespace {

// Kept in ascending order; Connect hands the stream a rate's index in this table, not the rate
// itself.
constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr int kRateCount = sizeof kRates / sizeof kRates[0];
constexpr int kFallbackRateIndex = 2; /* 9600 for a request beyond the table */
constexpr uint32_t kUnlockCode = 23130;
// The ROM answers an erase only once its sectors are blank: about 100 ms each on this
// flash, so the whole chip takes seconds.
constexpr uint32_t kEraseAttemptsPerSector = 250;
// Each empty poll waits up to 1 ms in ReadByte, so a checksum answer may be silent for up to about
// 2000 polls.
constexpr uint32_t kChecksumAttempts = 2000;
// Room for a 32-bit number in decimal, its CR LF and the terminator.
constexpr size_t kNumberLineSize = 32;
// Bytes beyond a reply's size that a read takes before it gives up: a line that keeps
// sending noise must not keep the reader running.
constexpr size_t kChatterBudget = 256;
// Sixteen 4 KiB sectors cover addresses 0 to 0x10000, then 32 KiB sectors run to 0x80000, as
// sectors 16 to 29.
constexpr uint32_t kSmallSectorSize = 0x1000;
constexpr uint32_t kSmallSectors = 16;
constexpr uint32_t kLargeSectorSize = 0x8000;
constexpr uint32_t kFlashEnd = 0x80000;

// Indexed by the status code the chip returns; the last entry stands for any code outside
// 0..MAX_ERROR.
const char* const ERROR_TEXT[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Hexadecimal and text, CR and LF spelled out, for the byte traces.
std::string sHexText(const char* bytes, size_t count)
{
    // Example: "OK\r\n" gives the hex "4F 4B 0D 0A " and the text "OK\r\n" with CR and LF spelled
    // as backslash escapes; other unprintable bytes show as spaces.
    std::string hex, text;
    char two[4];
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        snprintf(two, sizeof two, "%02X ", c);
        hex += two;
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else
            text += std::isprint(c) ? static_cast<char>(c) : ' ';
    }
    // The joiner lets sTrace's single pair of brackets print as two: "[hex] [text]".
    return hex + "] [" + text;
}

void sTrace(uint32_t package, const char* what, const char* bytes, size_t count)
{
    Log::log(package, "%s[%s]\n", what, sHexText(bytes, count).c_str());
}

bool sEndsWithLineEnd(const char* line, size_t length)
{
    // Tests only the last two stored bytes, so the buffer need not be terminated yet.
    return length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
}

} // namespace

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// Rounds a requested rate up to the next table entry: 100000 gives 115200, 9600 stays 9600, and
// anything above 230400 falls back to 9600.
uint32_t NXPSerialClass::RateFor(uint32_t baud)
{
    for (uint32_t rate : kRates)
        if (rate >= baud)
            return rate;
    return kRates[kFallbackRateIndex];
}

qErr NXPSerialClass::Connect(const char* port, uint32_t baud)
{
    // Any earlier stream is closed first, so Connect may be called again to reopen the port.
    Disconnect();
    baudRate = RateFor(baud);
    // RateFor always returns a table entry, so the index is within the table.
    int index = static_cast<int>(std::find(kRates, kRates + kRateCount, baudRate) - kRates);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%u)\n", port, index, baudRate);
    qErr result = qStream_CreateSerial(port, index, 0, 0, 0, &stream);
    if (result != qErrNone)
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, qError_GetErrorText(result));
    return result;
}

qErr NXPSerialClass::Disconnect()
{
    // Without a stream this is a no-op, so the destructor may call it after a failed Connect.
    if (stream)
        qStream_Destroy(&stream);
    return qErrNone;
}

// One read; an empty one blocks until a byte may be there, at most 1 ms.
qErr NXPSerialClass::ReadByte(uint8_t* byte)
{
    if (!stream)
        return qErrParam;
    qErr result = qStream_Read(stream, byte, 1);
    // qErrNotReady still goes back to the caller, which counts it as one empty poll; the wait only
    // paces the next poll.
    if (result == qErrNotReady)
        qStream_WaitReadable(stream, 1);
    return result;
}

qErr NXPSerialClass::Send(const char* text, bool checkEcho)
{
    if (!stream)
        return qErrParam;
    size_t length = strlen(text);
    sTrace(DEBUG_NXPSerial_SR, "Send:", text, length);
    qErr result = qStream_Write(stream, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length));
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(result));
        return result;
    }
    // Only the first length - 1 bytes are read back as echo, and Send does not act on how many
    // matched; GetEcho's trace records it.
    if (checkEcho && length > 1) {
        size_t matched = 0;
        GetEcho(text, length - 1, &matched);
    }
    return result;
}

qErr NXPSerialClass::SendCommand(const char* command, int waitMs)
{
    if (!stream)
        return qErrParam;
    size_t length = strlen(command);
    sTrace(DEBUG_NXPSerial_SR, "Sending:", command, length);
    qErr result = qStream_Write(stream, reinterpret_cast<const uint8_t*>(command), static_cast<uint32_t>(length));
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        // The sleep gives the chip time before its echo or reply is read.
        qTime_MSSleep(static_cast<uint32_t>(waitMs));
    }
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(result));
        return result;
    }
    // A short echo is only logged; the write's result is what returns.
    if (echo && length > 1) {
        size_t matched = 0;
        GetEcho(command, length - 1, &matched);
        if (matched < length - 1)
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%zu!=%zu]\n", matched, length);
    }
    return result;
}

// A byte that differs from the expected one is skipped without restarting the match, so stray
// bytes before or inside the echo are tolerated. The wait ends after kReadAttempts empty polls, or
// with qErrTimeout once more than count + kChatterBudget bytes arrive.
qErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t* matched)
{
    *matched = 0;
    qErr result = qErrNone;
    uint32_t empty = 0;
    size_t seen = 0;
    while (*matched < count) {
        uint8_t byte = 0;
        result = ReadByte(&byte);
        if (result == qErrNotReady) {
            if (++empty >= kReadAttempts)
                break;
            continue;
        }
        if (result != qErrNone)
            break;
        // Example: for a 10-byte echo, the 267th byte read ends the wait.
        if (++seen > count + kChatterBudget) {
            Log::log(DEBUG_NXPSerial, "GetEcho() gave up after %zu bytes\n", seen - 1);
            return qErrTimeout;
        }
        uint8_t want = static_cast<uint8_t>(expected[*matched]);
        if (byte == want)
            ++*matched;
        else
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, want);
    }
    sTrace(DEBUG_NXPSerial_E, "Echo:", expected, *matched);
    return result;
}

// Reads until CR LF, until size - 1 bytes fill the buffer, or until `attempts` empty polls. A lone
// LF before anything is stored is dropped and costs an attempt. Running out of attempts returns
// qErrNotReady with whatever part of the line was stored.
qErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* length, uint32_t attempts)
{
    if (size == 0)
        return qErrParam;
    size_t stored = 0;
    uint32_t used = 0;
    qErr result = qErrNone;
    while (stored < size - 1 && !sEndsWithLineEnd(buffer, stored) && used < attempts) {
        uint8_t byte = 0;
        result = ReadByte(&byte);
        if (result == qErrNotReady) {
            ++used;
            continue;
        }
        if (result != qErrNone)
            break;
        if (byte == '\n' && stored == 0) {
            ++used;
            continue;
        }
        buffer[stored++] = static_cast<char>(byte);
    }
    // size is at least 1 and stored at most size - 1, so the terminator always fits.
    buffer[stored] = 0;
    *length = stored;
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] %zu %s [%s]\n", sHexText(buffer, stored).c_str(), stored,
             sEndsWithLineEnd(buffer, stored) ? "term" : "non-term", qError_GetErrorText(result));
    return result;
}

// Collects up to expectedLength bytes (or size - 1 without an expected text), stopping early at CR
// LF. A byte that differs from `expected` is logged but still stored, so callers compare the
// buffer themselves.
qErr NXPSerialClass::Response(char* buffer, size_t size, size_t* length, const char* expected, size_t expectedLength)
{
    if (size == 0)
        return qErrParam;
    memset(buffer, 0, size);
    // Example: expected "OK\r\n" with expectedLength 4 in a 64-byte buffer gives a limit of 4.
    size_t limit = std::min(expected ? expectedLength : size - 1, size - 1);
    uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%zu bytes, %u, %u ms]\n", expectedLength, baudRate, wait);
    // The reply's time on the wire bounds the wait for its first byte; it need not pass
    // when the chip answers sooner.
    if (stream)
        qStream_WaitReadable(stream, wait);
    size_t stored = 0, seen = 0;
    uint32_t empty = 0;
    qErr result = qErrNone;
    while (stored < limit && !sEndsWithLineEnd(buffer, stored)) {
        uint8_t byte = 0;
        result = ReadByte(&byte);
        if (result == qErrNotReady) {
            Log::log(DEBUG_NXPSerial_E, ".");
            // Ends after kReadAttempts empty polls; the result is then qErrNotReady.
            if (++empty >= kReadAttempts)
                break;
            continue;
        }
        if (result != qErrNone)
            break;
        // As in GetEcho, more than limit + kChatterBudget bytes read ends the wait with
        // qErrTimeout.
        if (++seen > limit + kChatterBudget) {
            Log::log(DEBUG_NXPSerial, "Response() gave up after %zu bytes\n", seen - 1);
            result = qErrTimeout;
            break;
        }
        // Leading CR and LF bytes are dropped, so a line end left over from an earlier reply does
        // not count toward this one.
        if (stored == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (stored == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped while fewer than three bytes are stored, not only at the very
        // start.
        if (stored <= 2 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // expected[stored] is read only while stored is below limit, so `expected` must hold at
        // least expectedLength bytes.
        if (expected && static_cast<uint8_t>(expected[stored]) != byte)
            Log::log(DEBUG_NXPSerial,
                     "Error Test_Serial_Response() Expected byte %zu does not match [[%02X] %c != %c [%02X]]\n", stored,
                     byte, std::isprint(byte) ? byte : ' ',
                     std::isprint(static_cast<uint8_t>(expected[stored])) ? expected[stored] : ' ',
                     static_cast<uint8_t>(expected[stored]));
        buffer[stored++] = static_cast<char>(byte);
    }
    *length = stored;
    sTrace(DEBUG_NXPSerial_SR, "Response:", buffer, stored);
    return result;
}

// With echo on, the status digit is read three bytes from the end, just before CR LF; with echo
// off, at the start. Example: echo on and "0\r\n" (length 3) give index 0.
size_t NXPSerialClass::GetErrorIndex(size_t length) const { return echo && length > 2 ? length - 3 : 0; }

const char* NXPSerialClass::GetErrorText(const char* line)
{
    if (!line)
        return ERROR_TEXT[MAX_ERROR];
    long code = strtol(line, nullptr, 0);
    // strtol with base 0 reads a leading code in C notation; any code outside 0..MAX_ERROR names
    // "Unknown error".
    return code < 0 || code > MAX_ERROR ? ERROR_TEXT[MAX_ERROR] : ERROR_TEXT[code];
}

// The opening handshake: "?" must be answered with "Synchronized", which is sent back and followed
// by OK; then CRYSTAL_DEFAULT times 1000, rounded, is sent and acknowledged in the same way.
qErr NXPSerialClass::Sync()
{
    static const char kSynchronized[] = "Synchronized\r\n";
    static const char kOk[] = "OK\r\n";
    char reply[LINE_SIZE];
    size_t length = 0;
    qErr result = Send("?", false);
    if (result != qErrNone)
        return result;
    // 14 is the length of "Synchronized\r\n"; a wrong reply is only logged below, and the OK check
    // decides.
    result = Response(reply, sizeof reply, &length, kSynchronized, 14);
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 qError_GetErrorText(result), reply);
        return result;
    }
    if (strncmp(reply, kSynchronized, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);

    Send(kSynchronized, false);
    // Reads back up to 13 bytes of the line just sent; the chip's OK follows.
    Response(reply, sizeof reply, &length, kSynchronized, 13);
    bool okMissing = false;
    Response(reply, sizeof reply, &length, kOk, 4);
    // A missing OK here makes the final result qErrIO, though the crystal exchange still runs.
    if (strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, kOk);
        okMissing = true;
    }

    char crystal[16];
    // Adding 0.5 before the cast rounds to the nearest integer.
    snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(0.5 + CRYSTAL_DEFAULT * 1000));
    Send(crystal, false);
    Response(reply, sizeof reply, &length, crystal, 6);
    result = Response(reply, sizeof reply, &length, kOk, 4);
    // Without the earlier OK problem, the result is that of the last OK read.
    return okMissing ? qErrIO : result;
}

qErr NXPSerialClass::Command(const char* command, const char* caller)
{
    // `caller` prefixes the error log line; an empty string leaves it bare.
    qErr result = SendCommand(command, 0);
    if (result != qErrNone)
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", caller, command, qError_GetErrorText(result));
    return result;
}

// The return code line: a read failure, a line cut short, or the status character.
qErr NXPSerialClass::ReturnCode(char* line, size_t* length, uint32_t attempts)
{
    qErr result = GetLine(line, LINE_SIZE, length, attempts);
    if (result != qErrNone)
        return result;
    // A line that filled the buffer without CR LF returns qErrNotReady, which callers can tell
    // apart from a chip's refusal (qErrParam).
    if (!sEndsWithLineEnd(line, *length))
        return qErrNotReady;
    // Any character other than '0' at the status position is a refusal.
    return line[GetErrorIndex(*length)] == '0' ? qErrNone : qErrParam;
}

// Sends a command and reads its status line within `attempts` empty polls; a refusal is logged
// with the chip's code by name.
qErr NXPSerialClass::CheckedCommand(const char* command, uint32_t attempts)
{
    qErr result = Command(command, "");
    if (result != qErrNone)
        return result;
    char line[LINE_SIZE];
    size_t length = 0;
    result = ReturnCode(line, &length, attempts);
    if (result == qErrParam)
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
    return result;
}

qErr NXPSerialClass::SectorCommand(char letter, uint32_t first, uint32_t last)
{
    // An inverted range is refused before anything is sent.
    if (last < first)
        return qErrParam;
    char command[48];
    snprintf(command, sizeof command, "%c %u %u\r\n", letter, first, last);
    if (letter != 'E')
        return CheckedCommand(command);
    // SECTOR_OUTSIDE is also the number of sectors: a range beyond them waits no longer.
    uint32_t sectors = std::min<uint32_t>(last - first, SECTOR_OUTSIDE - 1) + 1;
    return CheckedCommand(command, kReadAttempts + sectors * kEraseAttemptsPerSector);
}

// One line holding a number in C notation and nothing else.
qErr NXPSerialClass::ReadNumberLine(unsigned long* value)
{
    char line[kNumberLineSize];
    size_t length = 0;
    qErr result = GetLine(line, sizeof line, &length, kReadAttempts);
    if (result != qErrNone)
        return result;
    // The line must start with a digit, so the signs and spaces strtoul would accept are refused.
    if (!sEndsWithLineEnd(line, length) || !isdigit(static_cast<unsigned char>(line[0])))
        return qErrIO;
    char* end = nullptr;
    *value = strtoul(line, &end, 0);
    // The number must run exactly up to the line terminator: "12x\r\n" stops at 'x' and fails.
    // Values above 32 bits fail too.
    return end == line + length - TERMINATION_SIZE && *value <= UINT32_MAX ? qErrNone : qErrIO;
}

qErr NXPSerialClass::GetBootLoaderVersion(uint8_t* first, uint8_t* second)
{
    qErr result = Command("K\r\n", "");
    if (result != qErrNone)
        return result;
    char line[LINE_SIZE];
    size_t length = 0;
    // The first line read here is discarded; the major and minor numbers follow, each on a line of
    // its own.
    GetLine(line, sizeof line, &length, kReadAttempts);
    unsigned long major = 0, minor = 0;
    // Major is read before minor; the first failure is returned and leaves *first and *second
    // untouched.
    if ((result = ReadNumberLine(&major)) != qErrNone || (result = ReadNumberLine(&minor)) != qErrNone)
        return result;
    *first = static_cast<uint8_t>(major);
    *second = static_cast<uint8_t>(minor);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *first, *second);
    return qErrNone;
}

qErr NXPSerialClass::GetPartNumber(long* id)
{
    qErr result = Command("J\r\n", "");
    if (result != qErrNone)
        return result;
    char line[LINE_SIZE];
    size_t length = 0;
    // One line is discarded before the part number, as in GetBootLoaderVersion.
    GetLine(line, sizeof line, &length, kReadAttempts);
    unsigned long part = 0;
    if ((result = ReadNumberLine(&part)) != qErrNone)
        return result;
    *id = static_cast<long>(part);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*id));
    return qErrNone;
}

// A chip that refuses, or a reply cut short, gives no identifier: zeros or noise would be
// taken for a chip the server then looks up.
qErr NXPSerialClass::GetDeviceID()
{
    // Unlike the K and J commands, this status line is checked before any data is read.
    qErr result = CheckedCommand("N\r\n");
    if (result != qErrNone)
        return result;
    unsigned long words[4] = {0, 0, 0, 0};
    // The words are gathered in a local array, so deviceId changes only when all four lines
    // arrived intact.
    for (unsigned long& word : words) {
        if ((result = ReadNumberLine(&word)) != qErrNone) {
            Log::log(DEBUG_NXPSerial, "GetDeviceID() incomplete reply [%s]\n", qError_GetErrorText(result));
            return result;
        }
    }
    for (int i = 0; i < 4; ++i)
        deviceId[i] = static_cast<uint32_t>(words[i]);
    return qErrNone;
}

qErr NXPSerialClass::Unlock()
{
    char command[32];
    snprintf(command, sizeof command, "U %u\r\n", kUnlockCode);
    // Only the chip's status line decides the result.
    return CheckedCommand(command);
}

qErr NXPSerialClass::SetEcho(bool on)
{
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    qErr result = CheckedCommand(on ? "A 1\r\n" : "A 0\r\n");
    // echo changes only after the chip confirms, because GetErrorIndex and the echo reads depend
    // on it.
    if (result == qErrNone)
        echo = on;
    return result;
}

qErr NXPSerialClass::SetBaudRate(uint32_t baud)
{
    char command[48];
    // Only the chip's rate is asked to change; the stream keeps the rate Connect opened it at.
    snprintf(command, sizeof command, "B %u %d\r\n", baud, 1);
    return CheckedCommand(command);
}

qErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) { return SectorCommand('P', first, last); }

qErr NXPSerialClass::Erase(uint32_t first, uint32_t last) { return SectorCommand('E', first, last); }

qErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count)
{
    // The flash address must be a multiple of 256 and the count 256, 512, 1024 or 4096; CopyLength
    // rounds a size up to one of these.
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return qErrParam;
    char command[64];
    snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    return CheckedCommand(command);
}

qErr NXPSerialClass::ExecuteFrom(uint32_t address)
{
    char command[32];
    snprintf(command, sizeof command, "G %u T\r\n", address);
    // Only the command is sent; no status line is read here.
    return Command(command, "");
}

// The lines of one checksum block. With the echo off they leave in one write, so the port
// never idles between lines.
qErr NXPSerialClass::WriteBlock(const uint8_t* data, uint32_t count)
{
    // Sized for the length character, four characters for each three bytes, and the terminator.
    char line[MAX_BYTES_PER_LINE * 4 / 3 + 2];
    std::string block;
    for (uint32_t done = 0; done < count;) {
        // uuencode takes at most MAX_BYTES_PER_LINE bytes and returns how many it encoded, which
        // advances `done`.
        done += uuencode(line, data + done, count - done);
        // With echo on, each line and its CR LF go out separately, each echo read back before the
        // next is sent.
        if (echo) {
            qErr result = Send(line, true);
            if (result == qErrNone)
                result = Send("\r\n", true);
            if (result != qErrNone)
                return result;
            continue;
        }
        block += line;
        block += "\r\n";
    }
    return block.empty() ? qErrNone : Send(block.c_str(), false);
}

qErr NXPSerialClass::ChecksumAnswer(uint32_t checksum, char* line, size_t* length)
{
    char text[16];
    snprintf(text, sizeof text, "%u\r\n", checksum);
    // The checksum goes out in decimal with CR LF; with echo on, its echo is read before the
    // answer.
    qErr result = Send(text, echo);
    if (result != qErrNone)
        return result;
    uint64_t start = qTime_GetMonotonicMS();
    // The chip's OK or RESEND may come late, so this read allows kChecksumAttempts empty polls.
    result = GetLine(line, LINE_SIZE, length, kChecksumAttempts);
    Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
             static_cast<int>(qTime_GetMonotonicMS() - start));
    return result;
}

qErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data)
{
    // count must be a non-zero multiple of 4.
    if (count == 0 || count % 4 != 0 || !data)
        return qErrParam;
    char command[48];
    snprintf(command, sizeof command, "W %u %u\r\n", address, count);
    qErr result = Command(command, "Write() ");
    if (result != qErrNone)
        return result;
    char line[LINE_SIZE];
    size_t length = 0;
    if ((result = ReturnCode(line, &length)) != qErrNone) {
        Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", GetErrorText(line));
        return result;
    }
    uint32_t acknowledged = 0;
    int retries = MAX_READ_RETRY;
    while (acknowledged < count) {
        // A block spans at most LINES_PER_CHECKSUM lines of MAX_BYTES_PER_LINE bytes; the last
        // block may be shorter.
        uint32_t end = std::min(count, acknowledged + MAX_BYTES_PER_LINE * LINES_PER_CHECKSUM);
        if ((result = WriteBlock(data + acknowledged, end - acknowledged)) != qErrNone)
            return result;
        // The checksum is the byte sum of this block alone, not of all data sent so far.
        uint32_t checksum = sum(data + acknowledged, end - acknowledged);
        Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%u)\n", checksum, checksum);
        // `line` still holds the last block's answer when this one got none.
        if ((result = ChecksumAnswer(checksum, line, &length)) != qErrNone)
            return result;
        // OK moves `acknowledged` past the block; RESEND leaves it where it was, so the same block
        // goes out again.
        if (strcmp(line, "OK\r\n") == 0) {
            acknowledged = end;
            Log::log(DEBUG_NXPSerial_E, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", acknowledged, count,
                     100.0 * acknowledged / count);
        } else if (strcmp(line, "RESEND\r\n") == 0) {
            // retries counts across all blocks: with MAX_READ_RETRY of R, the Rth RESEND anywhere
            // in the transfer ends it.
            if (--retries < 1) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return qErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
            return qErrIO;
        }
    }
    return qErrNone;
}

// Reads count bytes as uuencoded lines. After each group of up to LINES_PER_CHECKSUM lines the
// chip sends a checksum line, answered with OK to go on or RESEND to get the group again from the
// last acknowledged byte.
qErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data)
{
    if (count == 0 || count % 4 != 0 || !data)
        return qErrParam;
    char command[48];
    snprintf(command, sizeof command, "R %u %u\r\n", address, count);
    qErr result = Command(command, "");
    if (result != qErrNone)
        return result;
    char line[LINE_SIZE];
    size_t length = 0;
    if ((result = ReturnCode(line, &length)) != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
        return result;
    }
    uint32_t position = 0, acknowledged = 0;
    int retries = MAX_READ_RETRY;
    while (position < count) {
        for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
            if ((result = GetLine(line, sizeof line, &length, kReadAttempts)) != qErrNone)
                return result;
            // uudecode writes no more than the room left and returns 0 for a malformed line, which
            // ends the read.
            uint32_t decoded = uudecode(data + position, count - position, line);
            if (decoded == 0)
                return qErrIO;
            position += decoded;
        }
        unsigned long checksum = 0;
        if ((result = ReadNumberLine(&checksum)) != qErrNone)
            return result;
        // The checksum covers only the bytes since the last acknowledgement.
        if (checksum == sum(data + acknowledged, position - acknowledged)) {
            Send("OK\r\n", false);
            if (echo)
                Response(line, sizeof line, &length, "OK\r\n", position < count ? 3 : 4);
            acknowledged = position;
            Log::log(DEBUG_NXPSerial_E, "valid receipt of %u of %u (%.0f%%) bytes\n", acknowledged, count,
                     100.0 * acknowledged / count);
        } else {
            if (--retries <= 0)
                return qErrTimeout;
            Send("RESEND\r\n", echo);
            // The group is decoded again into the same part of the buffer.
            position = acknowledged;
        }
    }
    return qErrNone;
}

// Plain unsigned addition, so the total wraps modulo 2^32.
uint32_t NXPSerialClass::sum(const uint8_t* data, uint32_t length)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < length; ++i)
        total += data[i];
    return total;
}

// Maps 0..63 to printable characters, with 0 as a backquote (96) instead of a space, so encoded
// lines hold no spaces. Example: 1 gives '!' (33) and 45 gives 'M' (77).
char NXPSerialClass::uuchar(uint32_t value)
{
    value &= 63;
    return static_cast<char>(value == 0 ? 96 : value + 32);
}

uint32_t NXPSerialClass::uuencode(char* out, const uint8_t* data, uint32_t n)
{
    // Encodes one line's worth at most; the caller loops on the count returned.
    n = std::min(n, MAX_BYTES_PER_LINE);
    size_t at = 0;
    out[at++] = uuchar(n);
    for (uint32_t i = 0; i < n; i += 3) {
        // Missing bytes of the last group are padded with zeros, so the data characters always
        // come in fours. Example: 4 bytes give a length character and 8 data characters.
        uint8_t group[3] = {data[i], i + 1 < n ? data[i + 1] : uint8_t(0), i + 2 < n ? data[i + 2] : uint8_t(0)};
        out[at++] = uuchar(group[0] >> 2);
        // uuchar masks to six bits, so the bits shifted above them drop off.
        out[at++] = uuchar((group[0] << 4) | (group[1] >> 4));
        out[at++] = uuchar((group[1] << 2) | (group[2] >> 6));
        out[at++] = uuchar(group[2]);
    }
    out[at] = 0;
    return n;
}

uint32_t NXPSerialClass::uudecode(uint8_t* out, uint32_t room, const char* line)
{
    // (c - 32) & 63 maps the backquote (96) back to 0, undoing uuchar.
    auto six = [](char c) { return static_cast<uint32_t>((static_cast<uint8_t>(c) - 32) & 63); };
    if (!line || !line[0])
        return 0;
    uint32_t n = six(line[0]);
    // A line claiming more bytes than there is room for is refused whole.
    if (n > room)
        return 0;
    // available counts the characters after the length character, up to the line end.
    size_t available = strcspn(line + 1, "\r\n");
    uint32_t written = 0;
    for (size_t at = 1; written < n; at += 4) {
        // Each group of four characters must lie within the line.
        if (at + 4 > available + 1) {
            // A line shorter than its length character says is corrupt: none of it counts.
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            return 0;
        }
        uint32_t bits = six(line[at]) << 18 | six(line[at + 1]) << 12 | six(line[at + 2]) << 6 | six(line[at + 3]);
        // Each group yields three bytes, the last group cut short at n. Example: 4 bytes decode
        // from two groups, the second giving one byte.
        for (int shift = 16; shift >= 0 && written < n; shift -= 8)
            out[written++] = static_cast<uint8_t>(bits >> shift);
    }
    return n;
}

// Rounds up to a CopyToFlash size: 300 gives 512. A size above 4096 comes back unchanged after a
// log line, and CopyToFlash would refuse it.
uint32_t NXPSerialClass::CopyLength(uint32_t n)
{
    for (uint32_t length : {256u, 512u, 1024u, 4096u})
        if (n <= length)
            return length;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %u > 4096.\n", n);
    return n;
}

// Example: 0x3000 is sector 3, 0x18000 is 16 + 0x8000 / 0x8000 = 17, and 0x80000 or above gives
// SECTOR_OUTSIDE.
uint32_t NXPSerialClass::SectorFromAddress(uint32_t address)
{
    uint32_t smallEnd = kSmallSectors * kSmallSectorSize;
    if (address < smallEnd)
        return address / kSmallSectorSize;
    if (address < kFlashEnd)
        return kSmallSectors + (address - smallEnd) / kLargeSectorSize;
    return SECTOR_OUTSIDE;
}

// The wire time of `bytes` plus two more at `rate` baud, at 9 bit times per byte, in ms plus one.
// Example: 14 bytes at 9600 give (126000 + 18000) / 9600 + 1 = 16 ms, to which Response adds 20. A
// zero rate returns 1 and never divides.
uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t bytes, uint32_t rate)
{
    if (rate == 0)
        return 1;
    return (bytes * 9000 + 18000) / rate + 1;
}
