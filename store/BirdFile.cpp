/*
 * Reads a bird file into memory and splits its inflated payload into typed blocks. The path is
 * constructor, Load, sReadFile, LoadBytes, then Inflate (zlib into a buffer eight times the
 * stream), ParseBlocks and FindSerialNumberOffsets. Each BirdBlock is a view into the owned
 * payload, so the payload must not be replaced while the blocks are used. The accessors read
 * 16-byte fields of the 64-byte info record at offsets 0, 16, 32 and 48. The patching methods
 * write through Image into that same payload copy and never touch the file.
 */
#include "store/BirdFile.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Cindervex2/platform/qPlatform.h"
#include "app/Log.h"

namespace {

// A 4-byte signature followed by 2 version bytes; the zlib stream starts right after them.
constexpr size_t kHeaderSize = 6;
// Sized so that every InfoField use (at most offset 48 plus 16 bytes) stays inside a kept info
// block.
constexpr uint32_t kInfoSize = 64;
// Image blocks begin with a big-endian load address word, and the image bytes follow it.
constexpr uint32_t kAddressSize = 4;

// Big-endian, as every header and payload field is; for example, bytes 00 00 01 02 give 0x102.
uint32_t GetInt(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t GetShort(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// Little-endian, used only for words inside firmware images.
uint32_t sLittle32(const uint8_t* p)
{
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void sPutLittle32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool sIsImage(uint8_t type) { return type == BLOCK_LOADER || type == BLOCK_FIRMWARE; }

/* Reads the whole file; false (with a log line) on any failure. */
bool sReadFile(const char* path, std::vector<uint8_t>& bytes)
{
    qFile* file = qFile_Open(path, qFileModeRead);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
        return false;
    }
    int64_t size = 0;
    qErr err = qFile_GetSize(file, &size);
    bool ok = false;
    if (err != qErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err, path);
    } else {
        try {
            bytes.resize(static_cast<size_t>(size));
            size_t got = 0;
            // An empty file skips the read and counts as read; LoadBytes then rejects it for
            // having no payload.
            err = size > 0 ? qFile_Read(file, bytes.data(), bytes.size(), &got) : qErrNone;
            if (err != qErrNone)
                Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, path);
            else if (got != bytes.size())
                Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path, got,
                         bytes.size());
            else
                ok = true;
        } catch (const std::bad_alloc&) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory for %s\n", path);
        }
    }
    qFile_Close(&file);
    return ok;
}

} // namespace

// A null path becomes "", which the existence check in Load rejects, so the constructor throws.
BirdFile::BirdFile(const char* filePath) : path(filePath ? filePath : "")
{
    if (!Load())
        throw std::runtime_error("Failed to load bird data");
}

bool BirdFile::VerifyFile(const char* filePath)
{
    qFile* file = qFile_Open(filePath, qFileModeRead);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath ? filePath : "");
        return false;
    }
    uint8_t header[kHeaderSize] = {};
    size_t got = 0;
    qErr err = qFile_Read(file, header, sizeof header, &got);
    qFile_Close(&file);
    // A file shorter than 6 bytes gives got < 6, which VerifyHeader rejects.
    return err == qErrNone && VerifyHeader(header, got);
}

bool BirdFile::VerifyHeader(const uint8_t* bytes, size_t length)
{
    // The version bytes only have to be nonzero; they are not compared with BIRD_FILE_VERSION.
    return bytes != nullptr && length >= kHeaderSize && GetInt(bytes) == BIRD_FILE_SIGNATURE && bytes[4] != 0 &&
           bytes[5] != 0;
}

bool BirdFile::VerifyBytes(const uint8_t* bytes, size_t length)
{
    BirdFile file;
    // Block parsing mismatches do not make LoadBytes fail, so here only a header, inflate or
    // no-image failure gives false.
    return VerifyHeader(bytes, length) && file.LoadBytes(bytes, length) && file.HasImages();
}

bool BirdFile::HasImages() const
{
    for (const auto& block : blocks)
        if (sIsImage(block.type))
            return true;
    return false;
}

bool BirdFile::Load()
{
    const char* p = path.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", p);
    if (!qFile_Exists(p)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", p);
        return false;
    }
    std::vector<uint8_t> bytes;
    return sReadFile(p, bytes) && LoadBytes(bytes.data(), bytes.size());
}

bool BirdFile::LoadBytes(const uint8_t* bytes, size_t length)
{
    // Exactly 6 bytes means a header with no stream, which is rejected.
    if (length <= kHeaderSize) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s has no payload (%zu bytes)\n", path.c_str(), length);
        return false;
    }
    signature = GetInt(bytes);
    formatVersion = GetShort(bytes + 4);
    if (!Inflate(bytes + kHeaderSize, length - kHeaderSize))
        return false;
    ParseBlocks();
    FindSerialNumberOffsets();
    for (const auto& block : blocks)
        hasSerialBlock = hasSerialBlock || block.type == BLOCK_SERIAL_OFFSETS;
    if (hasSerialBlock)
        FindSerialNumberOffsets();
    return true;
}

bool BirdFile::Inflate(const uint8_t* stream, size_t length)
{
    // Earlier state is cleared first, so a second load does not keep old blocks.
    blocks.clear();
    blockCount = 0;
    payloadSize = 0;
    // A 32-bit count on purpose: the payload is at most eight times the stream.
    uint32_t capacity = static_cast<uint32_t>(8u * length);
    try {
        // The bytes are left uninitialized. Only the first inflated bytes are written, and
        // payloadSize keeps later reads within them.
        payload = std::make_unique_for_overwrite<uint8_t[]>(capacity ? capacity : 1);
    } catch (const std::bad_alloc&) {
        payload.reset();
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory for a %u byte payload\n", capacity);
        return false;
    }
    // Passes the capacity in and receives the actual inflated length back.
    uLongf inflated = capacity;
    int z = uncompress(payload.get(), &inflated, stream, static_cast<uLong>(length));
    if (z != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z);
        return false;
    }
    // Count and checksum are the least a payload holds; below that nothing can be parsed.
    if (inflated < 8) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - payload of %lu bytes is too short\n", inflated);
        return false;
    }
    payloadSize = static_cast<uint32_t>(inflated);
    return true;
}

bool BirdFile::ParseBlocks()
{
    const uint8_t* base = payload.get();
    // The count is only logged here and compared with blockCount at the end.
    uint32_t reported = GetInt(base);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", reported);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
    uint32_t pos = 4;
    uint32_t remaining = payloadSize - 4;
    bool ok = true;
    // The last 4 bytes are the checksum. Since remaining is at least 5 inside the loop, remaining
    // - 5 cannot wrap and the 5-byte block header lies within the payload.
    while (remaining > 4) {
        BirdBlock block;
        // Type is the low 5 bits and flags are the top 3; for example, 0x21 gives type 1
        // (firmware) with flags 1.
        block.type = base[pos] & BIRD_FILE_TYPE_MASK;
        block.flags = static_cast<uint8_t>((base[pos] & BIRD_FILE_FLAG_MASK) >> 5);
        block.length = GetInt(base + pos + 1);
        block.data = base + pos + 5;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, block.length);
        // An overlong length stops all parsing. The later blocks are lost, and the unread bytes
        // show up in the size check below.
        if (block.length > remaining - 5) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Block parsing mismatch: block of %u bytes runs past the payload (%u left)\n",
                     block.length, remaining - 5);
            ok = false;
            break;
        }
        // The position advances before the size check, so a dropped block is still skipped over
        // and the next block header is read from the right place.
        pos += 5 + block.length;
        remaining -= 5 + block.length;
        // Shorter blocks would make every "length - 4" or record read leave the block.
        if ((sIsImage(block.type) && block.length < kAddressSize) ||
            (block.type == BLOCK_INFO && block.length < kInfoSize)) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch: type %02X block of %u bytes dropped\n",
                     block.type, block.length);
            ok = false;
            continue;
        }
        // data still points at the address word; Image skips past it.
        if (sIsImage(block.type))
            block.address = GetInt(block.data);
        if (block.type == BLOCK_INFO)
            for (uint32_t f = 0; f < kInfoSize; f += 16)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", reinterpret_cast<const char*>(block.data + f));
        blocks.push_back(block);
        ++blockCount;
    }
    // For example, an 8-byte payload skips the loop, reads the checksum here and leaves 0
    // remaining, so the reported count must be 0. The checksum is stored, not verified.
    if (remaining >= 4) {
        fileChecksum = GetInt(base + pos);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
        remaining -= 4;
    }
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n", remaining);
        ok = false;
    }
    if (blockCount != reported) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n", blockCount,
                 reported);
        ok = false;
    }
    return ok;
}

// The copies share data pointers into the payload.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const
{
    std::vector<BirdBlock> found;
    for (const auto& block : blocks)
        if (block.type == type)
            found.push_back(block);
    return found;
}

const BirdBlock* BirdFile::InfoBlock() const
{
    for (const auto& block : blocks)
        if (block.type == BLOCK_INFO)
            return &block;
    return nullptr;
}

std::string BirdFile::InfoField(size_t offset, size_t count) const
{
    const BirdBlock* info = InfoBlock();
    if (!info)
        return {};
    // Copies count bytes and cuts them at the first NUL; for example, "1234\0..." gives "1234".
    std::string field(reinterpret_cast<const char*>(info->data + offset), count);
    return field.substr(0, field.find('\0'));
}

bool BirdFile::ValidateModel(const char* model) const
{
    if (!model || !InfoBlock())
        return false;
    std::string stored = InfoField(48, 16);
    // On an all-space field, find_last_not_of returns npos, and npos + 1 is 0, which clears the
    // whole string.
    stored.erase(stored.find_last_not_of(' ') + 1);
    // Only strlen(model) bytes are compared, so "AB" matches a stored "ABC" and an empty model
    // matches any record.
    if (strncmp(stored.c_str(), model, strlen(model)) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", stored.c_str(), model);
    return true;
}

uint32_t BirdFile::GetSerialNumber() const
{
    // Only the first 8 characters: the rest of the field is padding.
    std::string text = InfoField(32, 8);
    // strtoul stops at the first non-hex character; "0012AB34" gives 0x12AB34. With no record the
    // text is "", which gives 0.
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }

uint32_t BirdFile::GetBuild() const
{
    uint32_t build = 0;
    // For example, "1523-beta" gives 1523 and a field with no leading digit gives 0.
    for (char c : InfoField(0, 15)) {
        if (!isdigit(static_cast<unsigned char>(c)))
            break;
        build = build * 10 + static_cast<uint32_t>(c - '0');
    }
    return build;
}

std::string BirdFile::GetVersion() const
{
    std::string text = InfoField(16, 15);
    // For example, "2.4.1 release" gives "2.4.1".
    return text.substr(0, text.find(' '));
}

bool BirdFile::FindSerialNumberOffsets()
{
    for (const auto& block : blocks) {
        if (block.type != BLOCK_SERIAL_OFFSETS)
            continue;
        // Returns at the first serial-offsets block, so a short one hides any later one.
        if (block.length < 8) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Serial offsets block of %u bytes ignored\n", block.length);
            return false;
        }
        // These are device addresses, matched against each firmware block's load address in
        // ReplaceSerialNumber.
        serialNumberOffset = GetInt(block.data);
        descriptorOffset = GetInt(block.data + 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n", serialNumberOffset,
                 descriptorOffset);
        return true;
    }
    return false;
}

// Turns a read-only view into a writable pointer to the same byte of the owned payload, past the
// address word. It is meaningful only for blocks of this object.
uint8_t* BirdFile::Image(const BirdBlock& block)
{
    // The blocks hold read-only views; patching goes through the payload this object owns.
    return payload.get() + (block.data - payload.get()) + kAddressSize;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serial)
{
    char text[9];
    // Eight hex digits plus the terminating NUL.
    snprintf(text, sizeof text, "%08X", serial);
    bool result = false;
    for (const auto& block : blocks) {
        if (block.type != BLOCK_FIRMWARE || block.length < kAddressSize)
            continue;
        // 64-bit sums: an offset near 0xFFFFFFFF must not wrap into the image.
        uint64_t start = block.address;
        // end is one past the last image byte in device addresses. For example, address 0x8000
        // with length 0x104 gives 0x100 image bytes and end 0x8100; offset 0x80FC fits, 0x80FD
        // does not.
        uint64_t end = start + (block.length - kAddressSize);
        uint8_t* image = Image(block);
        if (serialNumberOffset != 0) {
            result = true;
            if (start <= serialNumberOffset && uint64_t{serialNumberOffset} + 4 <= end) {
                uint8_t* at = image + (serialNumberOffset - start);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", sLittle32(at),
                         serial);
                sPutLittle32(at, serial);
            }
        }
        // 16 bytes are 8 UTF-16LE code units. Only the even (low) bytes are written and the high
        // bytes stay as they are.
        if (descriptorOffset != 0 && start <= descriptorOffset && uint64_t{descriptorOffset} + 16 <= end) {
            uint8_t* at = image + (descriptorOffset - start);
            for (int i = 0; i < 8; ++i)
                at[2 * i] = static_cast<uint8_t>(text[i]);
            result = true;
        }
    }
    return result;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key)
{
    if (!key)
        return false;
    uint8_t stream[16];
    // Each key word gives four stream bytes, most significant first.
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            stream[4 * w + b] = static_cast<uint8_t>(key[w] >> (24 - 8 * b));
    for (const auto& block : blocks) {
        if (block.type != BLOCK_FIRMWARE || block.length < kAddressSize)
            continue;
        uint8_t* image = Image(block);
        uint8_t previous = 0;
        // The 16-byte stream repeats along the image, and previous restarts at 0 for each block.
        for (uint32_t i = 0; i < block.length - kAddressSize; ++i) {
            image[i] = static_cast<uint8_t>(image[i] ^ stream[i % 16] ^ previous);
            previous = image[i];
        }
    }
    return true;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const
{
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const auto& block : FindBlocks(type)) {
        std::string printable;
        for (uint32_t i = 0; i < block.length; ++i) {
            if (i % 50 == 0) {
                // Every 50 bytes a row starts with its offset, after the previous row's printable
                // text; at i = 0 that text is empty.
                printf(" %s\r\n%06d: ", printable.c_str(), static_cast<int>(i));
                printable.clear();
            }
            uint8_t byte = block.data[i];
            printf("%02X ", byte);
            printable += isprint(byte) ? static_cast<char>(byte) : ' ';
        }
        printf(" %s\n", printable.c_str());
    }
    printf("\n");
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t count) const
{
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    for (const auto& block : blocks) {
        // The search runs over the block data including the leading address word, at start
        // positions below length - count.
        if (!pattern || count == 0 || block.type != BLOCK_FIRMWARE || count >= block.length)
            continue;
        for (uint32_t i = 0; i < block.length - count; ++i) {
            if (memcmp(block.data + i, pattern, count) == 0) {
                Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
                found = true;
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::ReplaceVectorChecksum()
{
    for (const auto& block : blocks) {
        // Needs at least 8 words after the address word, since word 7 is written.
        if (block.type != BLOCK_FIRMWARE || block.address != 0 || block.length < kAddressSize + 32)
            continue;
        uint8_t* image = Image(block);
        uint32_t sum = 0;
        for (int word : {0, 1, 2, 3, 4, 6})
            sum += sLittle32(image + 4 * word);
        // Equals -sum modulo 2^32, so words 0-4, 6 and 7 then sum to 0; for example, a sum of 0x10
        // gives 0xFFFFFFF0.
        uint32_t value = ~sum + 1;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", sLittle32(image + 28),
                 value);
        sPutLittle32(image + 28, value);
    }
    return true;
}
