#pragma once
#include <cstdint>

#include "recovery/SDPLoader_Interface.h"

typedef struct hid_device_ hid_device;

// The ROM's USB HID interface, through hidapi. A reply is report 3 (kept as 5 bytes) and
// report 4 (65 bytes): 70 bytes in all.
class HID_SDPLoader : public SDPLoader_Interface {
public:
    static constexpr size_t REPLY_SIZE = 70;

    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    /* Opens the first device with the vendor and product id. */
    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    /* Reads reports until one read times out, REPLY_SPREAD_MS past `timeoutMs` at most. */
    ssize_t readData(std::vector<uint8_t>& into, uint32_t timeoutMs) override;
    /* The word follows report 3 and report 4's ID: bytes offset + 6 to offset + 9. */
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t offset, uint32_t& value) override;

private:
    hid_device* device = nullptr;
    uint16_t vendorId;
    uint16_t productId;
    bool hidStarted = false;
};
