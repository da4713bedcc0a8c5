#pragma once
// The host side of the NXP LPC ROM bootloader's serial ISP protocol: ASCII commands ended by
// CR LF, a return code line per command, data in uuencoded lines with a decimal checksum
// after each block of lines. Knows the LPC17xx sector map. Diagnostics go to the debug log
// only; every operation returns a qErr.
#include <cstddef>
#include <cstdint>

#include "Cindervex2/common/qErr.h"
#include "Cindervex2/common/qStream.h"

class NXPSerialClass {
public:
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; /* MHz, announced during Sync in kHz */
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3; /* checksum failures one Read or Write survives */
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr size_t TERMINATION_SIZE = 2;
    static constexpr int MAX_ERROR = 20;
    static constexpr uint32_t SECTOR_OUTSIDE = 30; /* SectorFromAddress beyond the flash */
    static constexpr uint32_t LINE_SIZE = 1024;    /* reply line buffer, with room for the 0 */

    /* Not connected; echo on, as the chip starts. */
    NXPSerialClass() = default;
    /* Closes the stream. */
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    /* Opens `port` (8N1, raw) at the first table rate not below `baud` (9600 above 230400),
     * closing a stream already open. Returns the serial stream's error when it cannot open. */
    qErr Connect(const char* port, uint32_t baud);
    /* Closes the stream; 0. */
    qErr Disconnect();

    /* Writes `text`; with `checkEcho`, reads back the echo of all but its last character. */
    qErr Send(const char* text, bool checkEcho);
    /* Writes one command line, sleeps `waitMs` when positive, and reads its echo when echo is
     * on. Returns the write's result. */
    qErr SendCommand(const char* command, int waitMs);
    /* Reads until `count` bytes equal to `expected` came in order; other bytes are skipped.
     * `*matched` tells how many did. qErrNotReady after 100 empty reads; qErrTimeout when
     * more than `count` + 256 bytes came without a match, so a chattering line ends. */
    qErr GetEcho(const char* expected, size_t count, size_t* matched);
    /* Reads one line (CR LF kept) into `buffer` (at most size - 1 bytes, zero-terminated).
     * `attempts` empty reads (about 1 ms each) end it with the last read's result. */
    qErr GetLine(char* buffer, size_t size, size_t* length, uint32_t attempts);
    /* Reads a reply of known shape, waiting for its first byte at most the time its bytes
     * need on the wire (WAIT_TIME_MS + 20 ms), then up to
     * `expectedLength` bytes (size - 1 without `expected`), or through CR LF. The buffer is
     * zeroed first and always zero-terminated. qErrTimeout when more than limit + 256 bytes
     * came (leading line ends and zeros included). */
    qErr Response(char* buffer, size_t size, size_t* length, const char* expected, size_t expectedLength);
    /* Where the status character of a reply line of `length` characters is. */
    size_t GetErrorIndex(size_t length) const;
    /* The name of the return code at the start of `line` (C notation). */
    static const char* GetErrorText(const char* line);

    /* Sends "?" and completes the autobaud exchange at the connected rate. */
    qErr Sync();
    qErr GetBootLoaderVersion(uint8_t* first, uint8_t* second);
    qErr GetPartNumber(long* id);
    /* Reads the four words of the chip's serial number into deviceId. qErrParam when the
     * chip refuses; the read's error (or qErrIO for a line that is no number) when a line is
     * missing: deviceId then stays as it was. */
    qErr GetDeviceID();
    qErr Unlock();
    qErr SetEcho(bool on);
    /* Tells the chip to change its rate; the port keeps its own until Connect again. */
    qErr SetBaudRate(uint32_t baud);
    qErr Prepare(uint32_t first, uint32_t last);
    qErr Erase(uint32_t first, uint32_t last);
    /* `flashAddress` a multiple of 256, `count` 256, 512, 1024 or 4096, else qErrParam. */
    qErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
    /* Starts the code at `address` in Thumb mode; no reply is read. */
    qErr ExecuteFrom(uint32_t address);
    /* Writes `count` bytes (a multiple of 4) into chip RAM. qErrTimeout on the third RESEND of
     * the call, qErrIO for any other checksum answer, the stream's error when a checksum
     * cannot be sent or its answer does not come. */
    qErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    /* Reads `count` bytes (a multiple of 4) from the chip into `data`. */
    qErr Read(uint32_t address, uint32_t count, uint8_t* data);

    /* The table rate Connect uses for a request of `baud`. */
    static uint32_t RateFor(uint32_t baud);
    static uint32_t sum(const uint8_t* data, uint32_t length);
    static char uuchar(uint32_t value);
    /* Encodes up to 45 bytes of `data` as one zero-terminated line into `out` (at least 62
     * bytes); returns the bytes consumed. */
    static uint32_t uuencode(char* out, const uint8_t* data, uint32_t n);
    /* Decodes one line into `out`; the byte count its length character gives, 0 when that
     * exceeds `room` (nothing written) or the line is too short to hold it. */
    static uint32_t uudecode(uint8_t* out, uint32_t room, const char* line);
    /* The smallest copy length (256, 512, 1024, 4096) that holds `n` bytes; `n` above 4096. */
    static uint32_t CopyLength(uint32_t n);
    static uint32_t SectorFromAddress(uint32_t address);
    /* Milliseconds `bytes` need on the wire at `rate`, with some slack. */
    static uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate);

    qStream* stream = nullptr;
    bool echo = true;
    uint32_t baudRate = 0;
    uint32_t deviceId[4] = {0, 0, 0, 0};

private:
    /* Empty reads (about 1 ms each) before a reply is given up. */
    static constexpr uint32_t kReadAttempts = 100;

    qErr ReadByte(uint8_t* byte);
    qErr Command(const char* command, const char* caller);
    qErr ReturnCode(char* line, size_t* length, uint32_t attempts = kReadAttempts);
    qErr CheckedCommand(const char* command, uint32_t attempts = kReadAttempts);
    qErr SectorCommand(char letter, uint32_t first, uint32_t last);
    qErr ReadNumberLine(unsigned long* value);
    qErr WriteBlock(const uint8_t* data, uint32_t count);
    qErr ChecksumAnswer(uint32_t checksum, char* line, size_t* length);
};
