#pragma once
#include <cstdint>
#include <vector>

#include "recovery/SDPLoader_Interface.h"

// The host side of the i.MX ROM's serial download protocol: status, write file, read
// register and jump, over one transport it owns. Diagnostics go to the debug log only.
class SDPLoader {
public:
    static constexpr uint16_t ERROR_STATUS = 0x0505;
    static constexpr uint16_t WRITE_FILE = 0x0404;
    static constexpr uint16_t READ_REGISTER = 0x0101;
    static constexpr uint16_t JUMP_ADDRESS = 0x0B0B;
    static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
    static constexpr uint32_t ACK = 0xF0F0F0F0;
    static constexpr uint8_t COMMAND_REPORT = 1;
    static constexpr uint8_t DATA_REPORT = 2;
    static constexpr size_t COMMAND_PACKET_SIZE = 17; /* report ID + 16 command bytes */
    static constexpr size_t MAX_DATA_BYTES = 1024;

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    /* Takes ownership of `transport`. False, taking nothing, for null or when one is set. */
    bool setLoader(SDPLoader_Interface* transport);
    /* 0 when the transport opened, 6 when it did not, 1 without a transport. */
    int init();
    /* Writes `image` to chip memory at `address`. 0 success; 2 the ROM does not answer;
     * 3 the ROM sent something during the transfer; 4 the transfer did not complete. */
    int writeLoader(const std::vector<uint8_t>& image, uint32_t address);
    /* Has the ROM jump to `address`; the reply is read and not examined. */
    void startLoader(uint32_t address);
    /* ORs the chip's 64-bit unique identifier into `id`. 0 success; 2 the ROM does not
     * answer; 7 a register read gave no usable reply. */
    int getFingerprint(uint64_t& id);

    static void _createStatusPacket(std::vector<uint8_t>& packet);
    static void _createWriteFilePacket(std::vector<uint8_t>& packet, uint32_t address, uint32_t count);
    /* Appends to `packet`, which the caller hands in empty. */
    static void _createJumpPacket(std::vector<uint8_t>& packet, uint32_t address);
    static void _create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, uint32_t address);
    /* Pads `packet` with zero bytes up to a whole command packet. */
    static void _fillCommand(std::vector<uint8_t>& packet);

    bool _expectResponse(const std::vector<uint8_t>& reply);
    bool _expectSuccess(const std::vector<uint8_t>& reply);
    bool _expectAck(const std::vector<uint8_t>& reply);
    bool _isConnectionAlive();
    static void _printBuffer(const std::vector<uint8_t>& bytes);

private:
    bool _replyWord(const std::vector<uint8_t>& reply, uint32_t& word);
    bool _readRegister(uint32_t address, uint32_t& value);

    SDPLoader_Interface* loader = nullptr;
};
