#pragma once
#include <cstdint>
#include <memory>

#include "recovery/SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

// The ROM's UART at 115200 bits per second, raw. Packets go out without their report ID;
// a reply is the raw 4 status bytes followed by the result word.
class Serial_SDPLoader : public SDPLoader_Interface {
public:
    static constexpr uint32_t BAUD = 115200;
    /* Consecutive writes that may accept nothing before the transfer is given up. */
    static constexpr int WRITE_RETRIES = 1000;
    /* Bytes one read takes at most: well above the longest reply (4 status bytes and 64
     * result bytes), so a chattering line cannot grow the buffer without end. */
    static constexpr size_t MAX_REPLY_BYTES = 256;

    /* Keeps `path` itself: the text must outlive this object. */
    explicit Serial_SDPLoader(const char* path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    /* Opens the terminal raw at 115200, 8N1, no flow control. False for a non-terminal. */
    bool init() override;
    /* Writes the packet without its report ID. Negative when the device failed or took
     * nothing WRITE_RETRIES times in a row. */
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    /* Waits up to `timeoutMs` for input and takes it until the line is quiet, at most
     * MAX_REPLY_BYTES and REPLY_SPREAD_MS plus their wire time past the time-out. A nonzero
     * time-out first lets the output drain and grows by the wire time of what was sent. A
     * hung-up line (adapter unplugged) ends the read with what came before. */
    ssize_t readData(std::vector<uint8_t>& into, uint32_t timeoutMs) override;
    /* The word follows the 4 status bytes: bytes offset + 4 to offset + 7. */
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t offset, uint32_t& value) override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> impl;
};
