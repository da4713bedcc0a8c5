/*
 * Hand-builds bird files and checks how BirdFile loads and verifies them. A file is "bird", two
 * version bytes, then a zlib payload of a block count, the blocks and a checksum word, where each
 * block is a type-and-flags byte, a big-endian length and data. The crafted table mixes truncated,
 * oversized and self-contradicting files and checks that every kept block lies inside the payload.
 * A "Block parsing mismatch" log line must appear exactly where the table says. Files written by
 * sim/birdfile.py then test serial patching, descrambling, moves, the vector checksum and
 * descriptor leaks.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/Log.h"
#include "store/BirdFile.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/SimProcess.h"

namespace {

using cvtest::operator<<;

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& out, uint32_t v)
{
    // Big-endian: 0x01020304 becomes 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

Bytes Block(uint8_t typeAndFlags, const Bytes& data, int64_t declared = -1)
{
    Bytes out{typeAndFlags};
    // A non-negative `declared` puts a different length in the header than the data really has.
    Put32(out, declared < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(declared));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes Image(uint32_t address, size_t size, uint8_t fill = 0x5A)
{
    Bytes out;
    // The 4-byte load address comes first; ImageBytes skips it again.
    Put32(out, address);
    out.insert(out.end(), size, fill);
    return out;
}

Bytes Info(const std::string& build, const std::string& version, const std::string& serial, const std::string& model)
{
    Bytes out;
    for (const std::string& f : {build, version, serial, model}) {
        // Each field is padded with spaces or cut to 16 bytes, 64 in all: "12345" gains 11 spaces.
        std::string padded = (f + std::string(16, ' ')).substr(0, 16);
        out.insert(out.end(), padded.begin(), padded.end());
    }
    return out;
}

/* Count, the blocks, a checksum word (0xC0FFEE00). */
Bytes Payload(const std::vector<Bytes>& blocks, int64_t count = -1, bool checksum = true)
{
    Bytes out;
    // A non-negative `count` makes the header disagree with the number of blocks that follow;
    // checksum=false leaves off the final word.
    Put32(out, count < 0 ? static_cast<uint32_t>(blocks.size()) : static_cast<uint32_t>(count));
    for (const auto& b : blocks)
        out.insert(out.end(), b.begin(), b.end());
    if (checksum)
        Put32(out, 0xC0FFEE00);
    return out;
}

Bytes Bird(const Bytes& payload, uint8_t v0 = 1, uint8_t v1 = 1)
{
    // compressBound gives worst-case room; the vector is trimmed to the real size after compress2
    // at level 9. A failed EXPECT is reported, but the bytes are still returned.
    uLongf size = compressBound(payload.size());
    Bytes out{'b', 'i', 'r', 'd', v0, v1};
    out.resize(6 + size);
    EXPECT_EQ(compress2(out.data() + 6, &size, payload.data(), payload.size(), 9), Z_OK);
    out.resize(6 + size);
    return out;
}

void Write(const std::string& path, const Bytes& bytes)
{
    // The temporary stream is flushed and closed at the end of the statement, before the file is
    // read.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Precondition: length is at least 4, since the image starts after the address word.
Bytes ImageBytes(const BirdBlock& b) { return Bytes(b.data + 4, b.data + b.length); }

// loads says whether the constructor succeeds, and verifies gives VerifyFile's answer. blocks
// counts the blocks kept after loading, and mismatch says whether the debug log must report a
// parsing mismatch.
struct Crafted {
    const char* name;
    std::function<Bytes()> make;
    bool loads;
    bool verifies;
    size_t blocks;
    bool mismatch = false;
};

// By these expectations, VerifyFile passes every file with the full six-byte header and a nonzero
// second version byte, whatever follows. Loading needs a payload that inflates.
const Crafted kCrafted[] = {
    {"Empty", [] { return Bytes{}; }, false, false, 0},
    {"HeaderOnly", [] { return Bytes{'b', 'i', 'r', 'd', 1, 1}; }, false, true, 0},
    {"FiveBytes",
     [] {
         // One byte short of the six-byte header, so even VerifyFile fails, unlike HeaderOnly.
         return Bytes{'b', 'i', 'r', 'd', 1};
     },
     false, false, 0},
    {"NotZlib", [] { return Bytes{'b', 'i', 'r', 'd', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}; }, false, true, 0},
    {"TruncatedStream",
     [] {
         Bytes b = Bird(Payload({Block(1, Image(0, 300))}));
         // Cutting the last 6 compressed bytes makes the stream end before the payload does.
         b.resize(b.size() - 6);
         return b;
     },
     false, true, 0},
    {"InflatesBeyondEightTimes", [] { return Bird(Payload({Block(1, Image(0, 100000, 0))})); }, false, true, 0},
    {"PayloadOfSevenBytes",
     [] {
         // Four count bytes and three more: one short of the eight bytes (count plus checksum) of
         // Payload({}), which PayloadOfEightBytes shows loading with no blocks.
         return Bird(Bytes{0, 0, 0, 0, 1, 2, 3});
     },
     false, true, 0},
    {"PayloadOfEightBytes", [] { return Bird(Payload({})); }, true, true, 0},
    {"ZeroVersionLoadsButFailsVerify", [] { return Bird(Payload({}), 1, 0); }, true, false, 0},
    {"CountSaysMoreThanPresent",
     [] {
         // The count claims 3 blocks but 2 follow: both are kept and the mismatch is logged.
         return Bird(Payload({Block(1, Image(0, 8)), Block(0, Image(0, 8))}, 3));
     },
     true, true, 2, true},
    {"LengthRunsPastEnd",
     [] {
         // The second block claims 4096 bytes, far past the payload, so only the first block is
         // kept.
         return Bird(Payload({Block(0, Image(0, 8)), Block(1, Image(0, 16), 4096)}));
     },
     true, true, 1, true},
    {"LengthNearFourGiB", [] { return Bird(Payload({Block(1, Image(0, 16), 0xFFFFFFFB)})); }, true, true, 0, true},
    {"ImageBlockShorterThanAddress",
     [] {
         // Two blocks too short for an address word sit around one full image; the table expects
         // one block kept and a mismatch logged.
         return Bird(Payload({Block(1, Bytes{1, 2}), Block(0, Bytes{}), Block(1, Image(0, 8))}));
     },
     true, true, 1, true},
    {"InfoShorterThan64", [] { return Bird(Payload({Block(4, Bytes(63, '1'))})); }, true, true, 0, true},
    {"UnknownTypesKept",
     [] {
         // Blocks of types 3 and 31, one of them empty, are both kept with no mismatch.
         return Bird(Payload({Block(3, Bytes{1}), Block(31, Bytes{})}));
     },
     true, true, 2},
    {"NoRoomForChecksum",
     [] {
         // The payload ends right after the block, with no checksum word; this still loads one
         // block and logs nothing.
         return Bird(Payload({Block(3, Bytes{1, 2, 3})}, -1, false));
     },
     true, true, 1},
    {"TrailingJunkAfterBlocks",
     [] {
         Bytes p = Payload({Block(1, Image(0, 8))}, -1, false);
         // Six stray bytes replace the checksum: the block is kept, but a mismatch is logged.
         p.insert(p.end(), {1, 2, 3, 4, 5, 6});
         return Bird(p);
     },
     true, true, 1, true},
};

/* Captures the bird-file debug log. */
class CraftedBirdTest : public ::testing::TestWithParam<Crafted> {
protected:
    // Debug output for the bird-file package goes to a temporary file that Logged() reads back.
    void SetUp() override
    {
        log = tmpfile();
        Log::SetOutput(log);
        Log::ActivatePackage(DEBUG_BirdFile);
    }
    void TearDown() override
    {
        Log::DeactivatePackage(DEBUG_BirdFile);
        // Output is reset before fclose so Log is never left holding a closed FILE.
        Log::SetOutput(nullptr);
        fclose(log);
    }
    std::string Logged()
    {
        // The log is only appended to, so ftell gives the byte count. fread then leaves the
        // position at the end again, so Logged() can be called twice, as it is below.
        std::string text(static_cast<size_t>(ftell(log)), '\0');
        rewind(log);
        text.resize(fread(text.data(), 1, text.size(), log));
        return text;
    }
    FILE* log = nullptr;
};

TEST_P(CraftedBirdTest, LoadsOrFailsWithinThePayload)
{
    TempDir dir;
    std::string path = dir.file("x.bird");
    Write(path, GetParam().make());
    // VerifyFile is checked for every case, including the ones that fail to load.
    EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), GetParam().verifies);
    if (!GetParam().loads) {
        EXPECT_THROW(BirdFile file(path.c_str()), std::runtime_error);
        return;
    }
    BirdFile file(path.c_str());
    ASSERT_EQ(file.blocks.size(), GetParam().blocks);
    EXPECT_EQ(file.blockCount, GetParam().blocks);
    for (const auto& b : file.blocks) {
        EXPECT_GE(b.data, file.payload.get());
        // Every kept block must lie within [payload, payload + payloadSize], whatever lengths the
        // file claims.
        EXPECT_LE(b.data + b.length, file.payload.get() + file.payloadSize);
        if (b.type <= BLOCK_FIRMWARE) {
            EXPECT_GE(b.length, 4u);
        }
    }
    // None of the crafted files is expected to yield a build number or serial-number offsets.
    EXPECT_EQ(file.GetBuild(), 0u);
    EXPECT_FALSE(file.FindSerialNumberOffsets());
    EXPECT_EQ(Logged().find("Block parsing mismatch") != std::string::npos, GetParam().mismatch) << Logged();
}

INSTANTIATE_TEST_SUITE_P(Files, CraftedBirdTest, ::testing::ValuesIn(kCrafted), cvtest::CaseName());

TEST(BirdFile, MissingFileFailsToLoadAndVerify)
{
    EXPECT_FALSE(BirdFile::VerifyFile("/nonexistent/x.bird"));
    EXPECT_THROW(BirdFile("/nonexistent/x.bird"), std::runtime_error);
}

TEST(BirdFile, InformationRecordFields)
{
    TempDir dir;
    std::string path = dir.file("x.bird");
    // The expectations read 0xE4 as flags 7 in the top three bits and type 4, BLOCK_INFO, in the
    // low five. With two information blocks, the first one's fields are reported: 12345, not 999.
    Write(path, Bird(Payload({Block(0xE4, Info("12345", "1.2.3", "0001A2B3FFFFFFFF", "Gorlin")),
                              Block(4, Info("999", "9.9.9", "1", "Other"))})));
    BirdFile file(path.c_str());
    EXPECT_EQ(file.blocks[0].type, BLOCK_INFO);
    EXPECT_EQ(file.blocks[0].flags, 7);
    EXPECT_EQ(file.GetBuild(), 12345u);
    EXPECT_EQ(file.GetVersion(), "1.2.3");
    // Only the first eight hex digits of the 16-character serial field count: 0001A2B3.
    EXPECT_EQ(file.GetSerialNumber(), 0x0001A2B3u);
    EXPECT_TRUE(file.ValidateSerialNumber(0x0001A2B3));
    EXPECT_TRUE(file.ValidateModel("Gorlin"));
    EXPECT_TRUE(file.ValidateModel("Gor")) << "a prefix of the stored model matches";
    EXPECT_FALSE(file.ValidateModel("Gorlin2"));
    // A null model is rejected.
    EXPECT_FALSE(file.ValidateModel(nullptr));

    // Fields that fill all 16 bytes with no padding: the version comes back with 15 characters.
    // The build is expected to be the first 15 digits, truncated to 32 bits.
    Write(path, Bird(Payload({Block(4, Info("1234567890123456", "0123456789abcdef", "x", "M"))})));
    BirdFile wide(path.c_str());
    EXPECT_EQ(wide.GetVersion(), "0123456789abcde");
    EXPECT_EQ(wide.GetBuild(), static_cast<uint32_t>(123456789012345ull));
}

/* Files made by sim/birdfile.py: the same layout written by an independent hand. */
class BuilderBirdTest : public ::testing::Test {
protected:
    // Runs Python with the sim directory on its path and writes the bytes that `code` evaluates
    // to. A failed run is reported, but the path is still returned.
    std::string Build(const std::string& name, const std::string& code)
    {
        std::string path = dir.file(name);
        EXPECT_TRUE(
            RunPython({"-c", "import sys; sys.path.insert(0, '" + SourceRoot() +
                                 "/sim'); import birdfile as b; open('" + path + "', 'wb').write(" + code + ")"}));
        return path;
    }
    TempDir dir;
};

TEST_F(BuilderBirdTest, GenericImageGetsTheSerialPatchedByteForByte)
{
    // Firmware is loaded at 0x8000, so the serial sits at image offset 0x100 and the descriptor at
    // 0x200.
    std::string path = Build("g.bird", "b.generic_image(fw_address=0x8000, fw_size=1024, serial_offset=0x8100, "
                                       "descriptor_offset=0x8200)");
    ASSERT_TRUE(BirdFile::VerifyFile(path.c_str()));
    BirdFile file(path.c_str());
    EXPECT_TRUE(file.hasSerialBlock);
    EXPECT_EQ(file.serialNumberOffset, 0x8100u);
    EXPECT_EQ(file.descriptorOffset, 0x8200u);
    EXPECT_EQ(file.GetBuild(), 12345u);
    EXPECT_EQ(file.GetVersion(), "2.10.3");
    ASSERT_EQ(file.FindBlocks(BLOCK_FIRMWARE).size(), 1u);
    ASSERT_EQ(file.FindBlocks(BLOCK_LOADER).size(), 1u);
    Bytes before = ImageBytes(file.FindBlocks(BLOCK_FIRMWARE)[0]);

    ASSERT_TRUE(file.ReplaceSerialNumber(0x0001A2B3));
    Bytes want = before;
    // 0x0001A2B3 stored little-endian. The descriptor gets its eight hex digits in every second
    // byte from 0x200. All other bytes must stay as they were.
    const uint8_t serial[4] = {0xB3, 0xA2, 0x01, 0x00};
    std::copy(serial, serial + 4, want.begin() + 0x100);
    const char* text = "0001A2B3";
    for (int i = 0; i < 8; ++i)
        want[0x200 + 2 * i] = static_cast<uint8_t>(text[i]);
    EXPECT_EQ(ImageBytes(file.FindBlocks(BLOCK_FIRMWARE)[0]), want);
}

TEST_F(BuilderBirdTest, OnlyTheBlockHoldingTheLocationIsPatched)
{
    // Each of the two 512-byte blocks is expected at its own address. The serial takes the last
    // four bytes of the second block, and the descriptor's characters run from 496 to 510 in the
    // first.
    std::string path = Build("two.bird", "b.generic_image(fw_address=0x8000, fw_size=512, blocks_of_firmware=2, "
                                         "serial_offset=0x8200 + 508, descriptor_offset=0x8000 + 496)");
    BirdFile file(path.c_str());
    auto before = file.FindBlocks(BLOCK_FIRMWARE);
    Bytes first = ImageBytes(before[0]), second = ImageBytes(before[1]);
    ASSERT_TRUE(file.ReplaceSerialNumber(0x11223344));
    auto after = file.FindBlocks(BLOCK_FIRMWARE);
    Bytes wantSecond = second;
    // 0x11223344 stored little-endian.
    wantSecond[508] = 0x44, wantSecond[509] = 0x33, wantSecond[510] = 0x22, wantSecond[511] = 0x11;
    EXPECT_EQ(ImageBytes(after[1]), wantSecond);
    for (int i = 0; i < 8; ++i)
        first[496 + 2 * i] = static_cast<uint8_t>("11223344"[i]);
    EXPECT_EQ(ImageBytes(after[0]), first);
}

TEST_F(BuilderBirdTest, LocationOutsideEveryImageChangesNothing)
{
    struct Case {
        const char* name;
        std::string code;
        bool result;
    };
    // In StraddlesTheEnd the 64-byte image covers offsets 0 to 63. The serial word at 62 would
    // need 62 to 65, and the descriptor's eighth character lands at 50 + 2*7 = 64, so neither
    // fits.
    const Case cases[] = {
        {"SerialOffsetInNoBlock",
         "b.generic_image(fw_address=0x8000, fw_size=64, serial_offset=0x9000, "
         "descriptor_offset=0)",
         true},
        {"StraddlesTheEnd",
         "b.generic_image(fw_address=0x8000, fw_size=64, serial_offset=0x8000+62, "
         "descriptor_offset=0x8000+50)",
         true},
        // 32-bit sums would wrap past 2^32 and accept these.
        {"NearTopOfAddressSpace",
         "b.generic_image(fw_address=0xFFFFFF00, fw_size=256, serial_offset=0xFFFFFFFE, "
         "descriptor_offset=0xFFFFFFF8)",
         true},
        // The image ends at 0xFFFFFFFE: only 64-bit sums see the serial's last byte past it.
        {"EndOfAddressSpaceOneBytePast",
         "b.generic_image(fw_address=0xFFFFF000, fw_size=0xFFE, serial_offset=0xFFFFFFFD, "
         "descriptor_offset=0)",
         true},
        {"NoOffsets", "b.generic_image(serial_offset=0, descriptor_offset=0)", false},
        {"DescriptorOnlyOutside",
         "b.generic_image(fw_address=0x8000, fw_size=64, serial_offset=0, "
         "descriptor_offset=0x100)",
         false},
    };
    // The table expects true exactly where serial_offset is nonzero, even though no byte of the
    // image changes in any case.
    for (const auto& c : cases) {
        BirdFile file(Build(std::string(c.name) + ".bird", c.code).c_str());
        Bytes before = ImageBytes(file.FindBlocks(BLOCK_FIRMWARE)[0]);
        EXPECT_EQ(file.ReplaceSerialNumber(0x0001A2B3), c.result) << c.name;
        EXPECT_EQ(ImageBytes(file.FindBlocks(BLOCK_FIRMWARE)[0]), before) << c.name;
    }
}

TEST_F(BuilderBirdTest, ShortSerialOffsetsBlockStopsPatching)
{
    // The serial-offsets block here holds a single 32-bit word.
    std::string path = Build("s.bird", "b.wrap(b.payload([b.block(b.SERIAL_OFFSETS, b.u32(0x8010)), "
                                       "b.firmware(0x8000, bytes(64))]))");
    BirdFile file(path.c_str());
    EXPECT_TRUE(file.hasSerialBlock);
    EXPECT_EQ(file.serialNumberOffset, 0u);
    // With the block present but serialNumberOffset left 0, patching is refused.
    EXPECT_FALSE(file.ReplaceSerialNumber(0x0001A2B3));
}

TEST_F(BuilderBirdTest, LpcImageDescramblesToThePlainImages)
{
    // The same four words go to the builder and to DecodeFirmwareBlocks.
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x00C0FFEE};
    std::string path = Build("lpc.bird", "b.lpc_image(0x1A2B3, [0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x00C0FFEE])");
    // The reference holds the plain images: 2048 and 1024 bytes built from the two patterns.
    std::string plain = Build("plain.bin", "b.pattern(2048, 21) + b.pattern(1024, 22)");
    BirdFile file(path.c_str());
    EXPECT_EQ(file.GetSerialNumber(), 0x0001A2B3u);
    auto scrambled = file.FindBlocks(BLOCK_FIRMWARE);
    ASSERT_EQ(scrambled.size(), 3u) << "two images and the end marker";
    // Kept from before decoding, to show that decoding leaves this word alone.
    uint32_t addressWord = scrambled[1].address;
    ASSERT_TRUE(file.DecodeFirmwareBlocks(key));
    auto blocks = file.FindBlocks(BLOCK_FIRMWARE);
    Bytes got = ImageBytes(blocks[0]);
    Bytes second = ImageBytes(blocks[1]);
    got.insert(got.end(), second.begin(), second.end());
    EXPECT_EQ(got, ReadFile(plain));
    EXPECT_EQ(blocks[1].address, addressWord) << "the address word is not descrambled";
    // The end marker is 8 bytes long: its address word and four more.
    EXPECT_EQ(blocks[2].length, 8u);
}

TEST_F(BuilderBirdTest, MovedFileKeepsItsBlocks)
{
    BirdFile target;
    // A default-constructed BirdFile has no blocks.
    EXPECT_TRUE(target.blocks.empty());
    {
        BirdFile loaded(Build("m.bird", "b.module_image(0x1A2B3, start=0x20000800)").c_str());
        // `loaded` is destroyed at the closing brace, so the reads below show that the moved
        // blocks still point at data that target now owns.
        target = std::move(loaded);
    }
    auto start = target.FindBlocks(BLOCK_LOADER_START);
    ASSERT_EQ(start.size(), 1u);
    // The loader-start block's first four bytes, read big-endian, give the start address passed to
    // the builder.
    EXPECT_EQ(start[0].data[0] << 24 | start[0].data[1] << 16 | start[0].data[2] << 8 | start[0].data[3], 0x20000800);
    EXPECT_FALSE(target.hasSerialBlock);
    // The module image has no serial block, yet the serial still comes back.
    EXPECT_EQ(target.GetSerialNumber(), 0x0001A2B3u);
}

TEST(BirdFile, VectorChecksumMakesTheTableSumToZero)
{
    TempDir dir;
    std::string path = dir.file("v.bird");
    Bytes table;
    Put32(table, 0); // load address 0: a vector table
    for (uint32_t w = 0; w < 8; ++w)
        for (int b = 0; b < 4; ++b)
            table.push_back(static_cast<uint8_t>((0x10000001u * (w + 3)) >> (8 * b)));
    Write(path, Bird(Payload({Block(1, table)})));
    BirdFile file(path.c_str());
    ASSERT_TRUE(file.ReplaceVectorChecksum());
    const uint8_t* image = file.blocks[0].data + 4;
    auto word = [&](int w) {
        return uint32_t{image[4 * w]} | image[4 * w + 1] << 8 | image[4 * w + 2] << 16 |
               uint32_t{image[4 * w + 3]} << 24;
    };
    // The other seven words must sum to 0 modulo 2^32, while word 5 keeps its original value,
    // 0x10000001 times 8.
    EXPECT_EQ(word(0) + word(1) + word(2) + word(3) + word(4) + word(6) + word(7), 0u);
    EXPECT_EQ(word(5), 0x10000001u * 8);
}

TEST(BirdFile, VerifyFileClosesWhatItOpens)
{
    TempDir dir;
    std::string path = dir.file("x.bird");
    Write(path, Bird(Payload({})));
    auto openFiles = [] {
        // Counts the entries in /proc/self/fd. The iterator's own descriptor is counted both
        // times, but a leak of one per call would add 200.
        auto it = std::filesystem::directory_iterator("/proc/self/fd");
        return std::distance(it, std::filesystem::directory_iterator{});
    };
    auto before = openFiles();
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(BirdFile::VerifyFile(path.c_str()));
    EXPECT_EQ(openFiles(), before);
}

} // namespace
