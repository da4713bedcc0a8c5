// The serial download exchanges. Commands are big-endian, reply words little-endian (the
// transport finds them in its own reply layout).
#include "recovery/SDPLoader.h"

#include <algorithm>

#include "app/Log.h"

namespace {

// Status packets sent before the device is taken as not answering.
constexpr int kStatusAttempts = 5;
constexpr uint32_t kReplyTimeoutMs = 100;
// Format byte sent with the write-file and read-register commands; status and jump send 0 there.
constexpr uint8_t kFormat32 = 0x20;
// getFingerprint reads the identifier's low word from here and its high word from the next
// address.
constexpr uint32_t kFuseUidLow = 0x401F4410;
constexpr uint32_t kFuseUidHigh = 0x401F4420;

// High byte first; for example ERROR_STATUS 0x0505 goes out as 05 05.
void sPutBE16(std::vector<uint8_t>& packet, uint16_t value)
{
    packet.push_back(uint8_t(value >> 8));
    packet.push_back(uint8_t(value));
}

// Shifts 24, 16, 8, 0, so 0x401F4410 goes out as 40 1F 44 10.
void sPutBE32(std::vector<uint8_t>& packet, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(uint8_t(value >> shift));
}

// Report ID, command type, address, format, data count; _fillCommand adds the rest.
void sCommand(std::vector<uint8_t>& packet, uint16_t type, uint32_t address, uint8_t format, uint32_t count)
{
    // These fields take 1 + 2 + 4 + 1 + 4 = 12 bytes, so _fillCommand appends 5 zero bytes to
    // reach COMMAND_PACKET_SIZE of 17.
    packet.push_back(SDPLoader::COMMAND_REPORT);
    sPutBE16(packet, type);
    sPutBE32(packet, address);
    packet.push_back(format);
    sPutBE32(packet, count);
    SDPLoader::_fillCommand(packet);
}

} // namespace

// The transport handed to setLoader is owned here and deleted with this object.
SDPLoader::~SDPLoader() { delete loader; }

bool SDPLoader::setLoader(SDPLoader_Interface* transport)
{
    // Refusing a second transport means the first is never leaked or replaced while in use.
    if (transport == nullptr || loader != nullptr)
        return false;
    loader = transport;
    return true;
}

int SDPLoader::init()
{
    if (loader == nullptr)
        return 1;
    return loader->init() ? 0 : 6;
}

void SDPLoader::_fillCommand(std::vector<uint8_t>& packet)
{
    // A packet already at or above 17 bytes is left as it is.
    if (packet.size() < COMMAND_PACKET_SIZE)
        packet.resize(COMMAND_PACKET_SIZE, 0);
}

void SDPLoader::_createStatusPacket(std::vector<uint8_t>& packet)
{
    packet.clear();
    sCommand(packet, ERROR_STATUS, 0, 0, 0);
}

void SDPLoader::_createWriteFilePacket(std::vector<uint8_t>& packet, uint32_t address, uint32_t count)
{
    packet.clear();
    sCommand(packet, WRITE_FILE, address, kFormat32, count);
}

void SDPLoader::_createJumpPacket(std::vector<uint8_t>& packet, uint32_t address)
{
    // Unlike the other builders it does not clear, so a non-empty packet would keep its old bytes
    // in front.
    sCommand(packet, JUMP_ADDRESS, address, 0, 0);
}

void SDPLoader::_create4ByteReadRegisterPacket(std::vector<uint8_t>& packet, uint32_t address)
{
    packet.clear();
    sCommand(packet, READ_REGISTER, address, kFormat32, 4);
}

bool SDPLoader::_replyWord(const std::vector<uint8_t>& reply, uint32_t& word)
{
    // getDataFromBuffer ORs into the word, so it must start at zero.
    word = 0;
    return loader->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& reply)
{
    uint32_t word = 0;
    // Any reply holding a word counts, whatever its value.
    return _replyWord(reply, word);
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& reply)
{
    uint32_t word = 0;
    return _replyWord(reply, word) && word == WRITE_COMPLETE;
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& reply)
{
    uint32_t word = 0;
    return _replyWord(reply, word) && word == ACK;
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes)
        Log::log(DEBUG_iMXSerial, "%X ", b);
    Log::log(DEBUG_iMXSerial, "\n");
}

bool SDPLoader::_isConnectionAlive()
{
    std::vector<uint8_t> packet;
    _createStatusPacket(packet);
    // Each attempt writes a status packet and waits kReplyTimeoutMs for a reply; five silent
    // attempts give false.
    for (int i = 0; i < kStatusAttempts; ++i) {
        ssize_t written = loader->writeData(packet);
        // A negative write result is logged as 0, since %zu cannot show it.
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(std::max<ssize_t>(written, 0)));
        _printBuffer(packet);
        std::vector<uint8_t> reply;
        ssize_t got = loader->readData(reply, kReplyTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(reply);
        if (_expectResponse(reply))
            return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address)
{
    if (loader == nullptr || !_isConnectionAlive())
        return 2;
    std::vector<uint8_t> packet;
    _createWriteFilePacket(packet, address, uint32_t(image.size()));
    ssize_t res = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", res);
    _printBuffer(packet);
    int written = 0;
    int loop = 0;
    std::vector<uint8_t> input;
    for (size_t offset = 0; offset < image.size();) {
        input.clear();
        // A time-out of 0 only collects what has already arrived; the ROM must stay silent while
        // data flows, so any byte aborts with 3.
        ssize_t got = loader->readData(input, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(input);
        if (!input.empty()) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 3;
        }
        // Chunks of at most MAX_DATA_BYTES; a 2500-byte image goes out as 1024, 1024 and 452 bytes
        // over three loops.
        size_t n = std::min(MAX_DATA_BYTES, image.size() - offset);
        // Every data packet starts with DATA_REPORT, and the chunk follows it.
        packet.assign(1, DATA_REPORT);
        packet.insert(packet.end(), image.begin() + long(offset), image.begin() + long(offset + n));
        res = loader->writeData(packet);
        written += int(std::max<ssize_t>(res, 0));
        offset += n;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", res, written, loop,
                 long(offset), ssize_t(packet.size()));
        if (res < 0)
            return 4; /* the device is gone: no completion will come */
        ++loop;
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", written);
    input.clear();
    // After the last chunk the ROM's completion reply is awaited; only a first word equal to
    // WRITE_COMPLETE gives 0.
    loader->readData(input, kReplyTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(input);
    if (_expectSuccess(input)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
}

void SDPLoader::startLoader(uint32_t address)
{
    if (loader == nullptr)
        return;
    std::vector<uint8_t> packet;
    _createJumpPacket(packet, address);
    loader->writeData(packet);
    std::vector<uint8_t> reply;
    // The reply is awaited up to kReplyTimeoutMs and then dropped.
    loader->readData(reply, kReplyTimeoutMs);
}

bool SDPLoader::_readRegister(uint32_t address, uint32_t& value)
{
    std::vector<uint8_t> packet;
    _create4ByteReadRegisterPacket(packet, address);
    ssize_t written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(std::max<ssize_t>(written, 0)));
    _printBuffer(packet);
    std::vector<uint8_t> reply;
    ssize_t got = loader->readData(reply, kReplyTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    _printBuffer(reply);
    // Zeroed because the transport ORs the reply word into it.
    value = 0;
    return loader->getDataFromBuffer(reply, 0, value);
}

int SDPLoader::getFingerprint(uint64_t& id)
{
    if (loader == nullptr || !_isConnectionAlive())
        return 2;
    uint32_t low = 0, high = 0;
    // Short-circuit: when the low read fails the high one is not tried; either failure gives 7.
    if (!_readRegister(kFuseUidLow, low) || !_readRegister(kFuseUidHigh, high))
        return 7;
    // With low 0x9ABCDEF0 and high 0x12345678 this ORs in 0x123456789ABCDEF0; bits already set in
    // `id` stay set.
    id |= uint64_t(high) << 32 | low;
    return 0;
}
