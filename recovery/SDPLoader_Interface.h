#pragma once
#include <cstdint>
#include <sys/types.h>
#include <vector>

// One transport of the serial download protocol: the ROM's USB HID interface or its UART.
// Outgoing packets start with their HID report ID; a transport without reports drops it.
class SDPLoader_Interface {
public:
    /* How long past its time-out a read still takes the rest of a reply that has begun; no
     * read lasts longer (on a UART, beyond the wire time), however much keeps coming. */
    static constexpr uint32_t REPLY_SPREAD_MS = 100;

    virtual ~SDPLoader_Interface() = default;
    /* Opens the device. False when it cannot be opened. */
    virtual bool init() = 0;
    /* Sends `packet`; the number of bytes written, negative on an error. */
    virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
    /* Appends what the ROM sends within `timeoutMs`; the number of bytes appended. */
    virtual ssize_t readData(std::vector<uint8_t>& into, uint32_t timeoutMs) = 0;
    /* ORs the reply's little-endian word at `offset` into `value`. False when the reply has
     * no such word. */
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t offset, uint32_t& value) = 0;
};
