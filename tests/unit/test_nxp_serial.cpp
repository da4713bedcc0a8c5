/*
 * Tests NXPSerialClass in two layers. Its static helpers and the uuencode and uudecode pair are
 * checked directly against fixed values. The exchange tests connect the class to the slave side of
 * a pseudo-terminal and queue the chip's replies on the master side before each call. After the
 * call they split what the class sent into CRLF-ended lines to check commands, data lines,
 * checksums and acknowledgements. One test swaps the port for a stream built from callbacks, so
 * that a chosen write fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/PtyPair.h"
#include "tests/unit/support/SkipOrFail.h"

namespace {

using cvtest::operator<<;

// ---- pure helpers ----

struct HelperCase {
    // Each row wraps one helper call in a function, so a single parameterized test can compare any
    // helper's result with want.
    const char* name;
    std::function<uint32_t()> got;
    uint32_t want;
};

class NXPSerialHelperTest : public ::testing::TestWithParam<HelperCase> {};

TEST_P(NXPSerialHelperTest, GivesTheDocumentedValue) { EXPECT_EQ(GetParam().got(), GetParam().want); }

// CopyLength rounds a count up to an accepted copy size: 1 gives 256, 300 gives 512, 1808 gives
// 4096 and an exact 4096 stays, while 4097 comes back unchanged. The sector rows fit sixteen
// sectors of 0x1000 bytes followed by sectors of 0x8000 bytes: 0x7FFFF gives 16 + 0x6FFFF / 0x8000
// = 16 + 13 = 29, and the first address past flash gives 30.
const HelperCase kHelperCases[] = {
    {"CopyLengthOfOneByte", [] { return NXPSerialClass::CopyLength(1); }, 256},
    {"CopyLengthRoundsUp", [] { return NXPSerialClass::CopyLength(300); }, 512},
    {"CopyLengthOfLastPiece", [] { return NXPSerialClass::CopyLength(1808); }, 4096},
    {"CopyLengthExact", [] { return NXPSerialClass::CopyLength(4096); }, 4096},
    {"CopyLengthTooLarge", [] { return NXPSerialClass::CopyLength(4097); }, 4097},
    {"SectorOfFirstByte", [] { return NXPSerialClass::SectorFromAddress(0); }, 0},
    {"SectorOfLastSmallByte", [] { return NXPSerialClass::SectorFromAddress(0x0FFFF); }, 15},
    {"SectorOfFirstLargeByte", [] { return NXPSerialClass::SectorFromAddress(0x10000); }, 16},
    {"SectorOfLastFlashByte", [] { return NXPSerialClass::SectorFromAddress(0x7FFFF); }, 29},
    {"SectorOutsideFlash", [] { return NXPSerialClass::SectorFromAddress(0x80000); }, 30},
    {"RateRoundsUp", [] { return NXPSerialClass::RateFor(100000); }, 115200},
    {"RateExact", [] { return NXPSerialClass::RateFor(9600); }, 9600},
    {"RateOfZero", [] { return NXPSerialClass::RateFor(0); }, 2400},
    {"RateAboveTable", [] { return NXPSerialClass::RateFor(230401); }, 9600},
    {"WaitForSynchronized", [] { return NXPSerialClass::WAIT_TIME_MS(14, 115200); }, 2},
    {"WaitAtLowRate", [] { return NXPSerialClass::WAIT_TIME_MS(100, 2400); }, 383},
};

// RateFor rounds up to a table rate, so 100000 becomes 115200; 0 gives the lowest rate, 2400, and
// a rate above the table falls back to 9600.
INSTANTIATE_TEST_SUITE_P(Helpers, NXPSerialHelperTest, ::testing::ValuesIn(kHelperCases), cvtest::CaseName());

TEST(NXPSerialUuencodeTest, ZerosBecomeGraveAccents)
{
    const uint8_t zeros[3] = {0, 0, 0};
    char line[64];
    EXPECT_EQ(NXPSerialClass::uuencode(line, zeros, 3), 3u);
    // The first character encodes the length, 32 + 3 = 35, which is #. Each 6-bit zero is written
    // as a grave accent rather than a space, so the line holds no blanks.
    EXPECT_STREQ(line, "#````");
}

TEST(NXPSerialUuencodeTest, EveryLengthRoundTrips)
{
    std::vector<uint8_t> data(50);
    // The bytes run from 200 to 249, so every line carries values with the high bit set.
    std::iota(data.begin(), data.end(), uint8_t(200));
    for (uint32_t n = 1; n <= 50; ++n) {
        char line[64];
        uint32_t taken = NXPSerialClass::uuencode(line, data.data(), n);
        // One line takes at most 45 bytes. Its text is one length character plus four characters
        // per group of three, so 50 bytes give a 45-byte line of 1 + 15 * 4 = 61 characters.
        ASSERT_EQ(taken, std::min(n, 45u)) << n;
        EXPECT_EQ(strlen(line), 1 + (taken + 2) / 3 * 4) << n;
        std::vector<uint8_t> back(taken);
        ASSERT_EQ(NXPSerialClass::uudecode(back.data(), taken, line), taken) << n;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << n;
    }
}

TEST(NXPSerialUuencodeTest, DecodeRefusesALineLongerThanTheRoom)
{
    uint8_t out[4] = {1, 2, 3, 4};
    // % encodes a length of 37 - 32 = 5, more than the four bytes of room, so nothing is decoded
    // and out keeps its first byte.
    EXPECT_EQ(NXPSerialClass::uudecode(out, 4, "%````````"), 0u); /* 5 bytes */
    EXPECT_EQ(out[0], 1);
}

TEST(NXPSerialUuencodeTest, DecodeRefusesALineShorterThanItsLength)
{
    uint8_t out[45] = {};
    // The length says 45 bytes, the line holds one group: no byte is counted as read, and
    // nothing past the line is read or written.
    EXPECT_EQ(NXPSerialClass::uudecode(out, sizeof out, "M!!!!\r\n"), 0u);
    // out[3] lies past the three bytes of the one group, so it must still be zero.
    EXPECT_EQ(out[3], 0);
}

struct ErrorTextCase {
    const char* name;
    const char* line;
    const char* want;
};

class NXPSerialErrorTextTest : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(NXPSerialErrorTextTest, NamesTheCode)
{
    EXPECT_STREQ(NXPSerialClass::GetErrorText(GetParam().line), GetParam().want);
}

// The reply is read as a C-notation number, so 0x9 is 9 and 017 is 15; codes past the table and
// negative codes give Unknown error.
const ErrorTextCase kErrorTextCases[] = {
    {"Success", "0\r\n", "CMD_SUCCESS"},
    {"Decimal", "19", "CODE_READ_PROTECTION_ENABLED"},
    {"Hexadecimal", "0x9", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
    {"Octal", "017", "CMD_LOCKED"},
    {"AboveTable", "25", "Unknown error"},
    {"Negative", "-1", "Unknown error"},
};

INSTANTIATE_TEST_SUITE_P(Codes, NXPSerialErrorTextTest, ::testing::ValuesIn(kErrorTextCases), cvtest::CaseName());

TEST(NXPSerialErrorIndexTest, EchoLooksAtTheLastDigit)
{
    NXPSerialClass isp;
    EXPECT_EQ(isp.GetErrorIndex(3), 0u);
    EXPECT_EQ(isp.GetErrorIndex(4), 1u);
    isp.echo = false;
    EXPECT_EQ(isp.GetErrorIndex(4), 0u);
}

// ---- exchanges with a chip played on a pty ----

// The replies a test queues are read in order by the client; what the client sent is read
// back after the call returns. The chip's echo is off unless a test turns it on.
class NXPSerialExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a pseudo-terminal the exchange tests cannot run at all.
        if (pty.master() < 0)
            SKIP_OR_FAIL("no pseudo-terminal");
        ASSERT_EQ(isp.Connect(pty.slavePath().c_str(), 115200), qErrNone);
        // Echo is turned off after connecting so the queued replies need no echoed commands; the
        // tests that want echo turn it back on.
        isp.echo = false;
    }

    void chipSays(const std::string& text) { ASSERT_TRUE(pty.send(text)); }

    std::vector<std::string> sentLines()
    {
        // Reads at most 1 << 20 bytes from the master side; any text after the last CRLF is not
        // returned as a line.
        std::string sent = pty.receive(1 << 20, 100);
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t end; (end = sent.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(sent.substr(at, end - at));
        return lines;
    }

    PtyPair pty;
    NXPSerialClass isp;
};

TEST_F(NXPSerialExchangeTest, DeviceIdTakesFourNumbersInCNotation)
{
    // The first line is the status. 287454020 is decimal for 0x11223344, 017 is octal 15, and
    // 4294967295 is the largest 32-bit value.
    chipSays("0\r\n287454020\r\n0x55667788\r\n017\r\n4294967295\r\n");
    ASSERT_EQ(isp.GetDeviceID(), qErrNone);
    EXPECT_EQ(isp.deviceId[0], 0x11223344u);
    EXPECT_EQ(isp.deviceId[1], 0x55667788u);
    EXPECT_EQ(isp.deviceId[2], 15u);
    EXPECT_EQ(isp.deviceId[3], 0xFFFFFFFFu);
}

struct BadIdCase {
    const char* name;
    const char* reply;
    qErr want;
};

class NXPSerialBadIdTest : public NXPSerialExchangeTest, public ::testing::WithParamInterface<BadIdCase> {};

TEST_P(NXPSerialBadIdTest, LeavesTheIdentifierAlone)
{
    chipSays(GetParam().reply);
    EXPECT_EQ(isp.GetDeviceID(), GetParam().want);
    // On each failure deviceId keeps the zeros of a freshly built object.
    for (uint32_t word : isp.deviceId)
        EXPECT_EQ(word, 0u);
}

// The status 19 is refused as qErrParam even though four numbers follow it. 2x and 4294967296, one
// past the largest 32-bit value, both fail as qErrIO.
const BadIdCase kBadIdCases[] = {
    {"Refused", "19\r\n1\r\n2\r\n3\r\n4\r\n", qErrParam},
    {"LineMissing", "0\r\n1\r\n2\r\n3\r\n", qErrNotReady},
    {"Garbage", "0\r\n1\r\n2x\r\n3\r\n4\r\n", qErrIO},
    {"TooLarge", "0\r\n1\r\n2\r\n3\r\n4294967296\r\n", qErrIO},
    {"Silent", "", qErrNotReady},
};

INSTANTIATE_TEST_SUITE_P(Replies, NXPSerialBadIdTest, ::testing::ValuesIn(kBadIdCases), cvtest::CaseName());

struct WriteCase {
    const char* name;
    uint32_t count;
    size_t lines;
    size_t checksums;
};

class NXPSerialWriteTest : public NXPSerialExchangeTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(NXPSerialWriteTest, SendsChecksumBlocksOfTwentyLines)
{
    const WriteCase& c = GetParam();
    std::vector<uint8_t> data(c.count);
    // Varying bytes, so that a misplaced byte shows in the decoded data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    // The chip answers the command with 0 and each checksum with OK.
    std::string replies = "0\r\n";
    for (size_t i = 0; i < c.checksums; ++i)
        replies += "OK\r\n";
    chipSays(replies);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, c.count, data.data()), qErrNone);

    std::vector<std::string> lines = sentLines();
    ASSERT_FALSE(lines.empty());
    // The address is sent in decimal; 268439552 is how WRITE_ADDRESS appears on the line.
    EXPECT_EQ(lines[0], "W 268439552 " + std::to_string(c.count));
    std::vector<uint8_t> decoded;
    size_t dataLines = 0, checksums = 0;
    uint32_t blockSum = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        // A line of digits only is a checksum. It must equal the sum of the bytes decoded since
        // the previous checksum, and then the sum restarts.
        if (lines[i].find_first_not_of("0123456789") == std::string::npos) {
            EXPECT_EQ(std::stoul(lines[i]), blockSum);
            blockSum = 0;
            ++checksums;
            continue;
        }
        uint8_t bytes[45];
        uint32_t n = NXPSerialClass::uudecode(bytes, sizeof bytes, lines[i].c_str());
        decoded.insert(decoded.end(), bytes, bytes + n);
        blockSum += NXPSerialClass::sum(bytes, n);
        ++dataLines;
    }
    EXPECT_EQ(dataLines, c.lines);
    EXPECT_EQ(checksums, c.checksums);
    EXPECT_EQ(decoded, data);
}

// Lines hold 45 bytes, and a checksum follows every 20 lines and the last line. 900 bytes fill 20
// lines in one block, 904 need a 21st line and a second checksum, and 4096 need 92 lines (91 full
// and one of a single byte) in 5 blocks.
const WriteCase kWriteCases[] = {
    {"OneWord", 4, 1, 1},
    {"OneFullBlock", 900, 20, 1},
    {"OneWordPastABlock", 904, 21, 2},
    {"OnePiece", 4096, 92, 5},
};

INSTANTIATE_TEST_SUITE_P(Counts, NXPSerialWriteTest, ::testing::ValuesIn(kWriteCases), cvtest::CaseName());

TEST_F(NXPSerialExchangeTest, WriteSendsAResentBlockAgain)
{
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The chip asks for the first block again, so the block line and its checksum are sent twice;
    // 36 is 1 + 2 + ... + 8.
    chipSays("0\r\nRESEND\r\nOK\r\n");
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 8, data), qErrNone);
    std::vector<std::string> lines = sentLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], lines[3]);
    EXPECT_EQ(lines[2], "36");
    EXPECT_EQ(lines[4], "36");
}

TEST_F(NXPSerialExchangeTest, WriteWithEchoReadsEveryLineBack)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    char line[16];
    NXPSerialClass::uuencode(line, data, 4);
    isp.echo = true;
    // With echo on, the chip echoes the command and each line the class sends, and the class reads
    // those echoes back in between the status and the checksum answer; 10 is 1 + 2 + 3 + 4.
    chipSays("W 268439552 4\r\n0\r\n" + std::string(line) + "\r\n10\r\nOK\r\n");
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4, data), qErrNone);
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"W 268439552 4", line, "10"}));
}

TEST_F(NXPSerialExchangeTest, ReadDecodesLinesAndAcknowledgesTheChecksum)
{
    const uint8_t data[8] = {0, 255, 7, 9, 128, 1, 2, 3};
    char line[16];
    NXPSerialClass::uuencode(line, data, 8);
    // The chip sends the status, one data line and the decimal checksum of the eight bytes.
    chipSays("0\r\n" + std::string(line) + "\r\n" + std::to_string(NXPSerialClass::sum(data, 8)) + "\r\n");
    uint8_t got[8] = {};
    ASSERT_EQ(isp.Read(0, 8, got), qErrNone);
    EXPECT_TRUE(std::equal(got, got + 8, data));
    // The class sends the read command and acknowledges the correct checksum with OK.
    EXPECT_EQ(sentLines(), (std::vector<std::string>{"R 0 8", "OK"}));
}

TEST_F(NXPSerialExchangeTest, WriteFailsOnTheThirdResendOfTheCall)
{
    std::vector<uint8_t> data(1800, 0x42);
    // 1800 bytes are 40 lines in two blocks. The first block is resent once and accepted, the
    // second is asked for twice, and that third RESEND in the call ends the write with
    // qErrTimeout.
    chipSays("0\r\nRESEND\r\nOK\r\nRESEND\r\nRESEND\r\n");
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1800, data.data()), qErrTimeout);
}

TEST_F(NXPSerialExchangeTest, WriteFailsOnAnUnexpectedAnswer)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    chipSays("0\r\nWHAT\r\n");
    // An answer to a checksum that is neither OK nor RESEND fails the write with qErrIO.
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4, data), qErrIO);
}

// A line that serves `replies` and fails the write numbered `failingWrite` (from 1).
struct FailingLine {
    // replies is served byte by byte from at, and writes counts every write call.
    std::string replies;
    int failingWrite;
    size_t at = 0;
    int writes = 0;
};

qErr sFailingLineGet(uint8_t* byte, void* reference)
{
    FailingLine* line = static_cast<FailingLine*>(reference);
    if (line->at == line->replies.size())
        return qErrNotReady;
    *byte = static_cast<uint8_t>(line->replies[line->at++]);
    return qErrNone;
}

qErr sFailingLineWrite(const uint8_t*, uint32_t, void* reference)
{
    FailingLine* line = static_cast<FailingLine*>(reference);
    // Only the write whose number equals failingWrite returns qErrIO; with 0 or a negative number
    // no write fails.
    return ++line->writes == line->failingWrite ? qErrIO : qErrNone;
}

qErr sFailingLineKeep(void*) { return qErrNone; } /* the test owns the line */

TEST(NXPSerialWriteLineTest, UnsentChecksumLeavesTheBlockUnconfirmed)
{
    // Writes: the command, block 1, its checksum, block 2, its checksum (refused by the
    // port). The chip confirmed block 1 only.
    FailingLine line{"0\r\nOK\r\n", 5};
    NXPSerialClass isp;
    isp.echo = false;
    // The class writes through this stream instead of a port. line is declared before isp, so it
    // outlives isp, and the keep callback leaves it alone.
    isp.stream = qStream_Create(sFailingLineGet, nullptr, sFailingLineWrite, sFailingLineKeep, &line);
    ASSERT_NE(isp.stream, nullptr);
    std::vector<uint8_t> data(904, 0x42);
    // 904 bytes make two blocks, and the fifth write, the second checksum, fails. The write
    // reports qErrIO without retrying, as the count of exactly 5 shows.
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 904, data.data()), qErrIO);
    EXPECT_EQ(line.writes, 5);
}

TEST_F(NXPSerialExchangeTest, WriteRefusesACountNotAMultipleOfFour)
{
    const uint8_t data[6] = {};
    // 6 is not a multiple of 4, so the call is refused before anything is sent.
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), qErrParam);
    EXPECT_TRUE(sentLines().empty());
}

TEST_F(NXPSerialExchangeTest, CopyRefusesBadArgumentsWithoutSending)
{
    // 4097 bytes fit no copy size, and 0x80 as the flash address is refused too; neither call
    // sends a command.
    EXPECT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 4097), qErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x80, NXPSerialClass::WRITE_ADDRESS, 256), qErrParam);
    EXPECT_TRUE(sentLines().empty());
}

TEST_F(NXPSerialExchangeTest, PrepareReportsTheChipsRefusal)
{
    chipSays("9\r\n");
    // The chip's status 9 becomes qErrParam.
    EXPECT_EQ(isp.Prepare(0, 29), qErrParam);
    EXPECT_EQ(sentLines(), std::vector<std::string>{"P 0 29"});
    // A start sector above the end sector is refused.
    EXPECT_EQ(isp.Prepare(2, 1), qErrParam);
}

TEST_F(NXPSerialExchangeTest, EchoedCommandPassesOnItsLastDigit)
{
    isp.echo = true;
    // With echo on, the command comes back first and the status after it is read.
    chipSays("E 0 29\r\n0\r\n");
    EXPECT_EQ(isp.Erase(0, 29), qErrNone);
}

TEST_F(NXPSerialExchangeTest, ChatteringLineEndsEcho)
{
    // 3000 bytes that never match: GetEcho stops with qErrTimeout instead of reading on, and
    // reports nothing matched.
    chipSays(std::string(3000, 'x'));
    size_t matched = 0;
    EXPECT_EQ(isp.GetEcho("abc", 3, &matched), qErrTimeout);
    EXPECT_EQ(matched, 0u);
}

TEST_F(NXPSerialExchangeTest, ChatteringLineEndsResponse)
{
    chipSays(std::string(3000, '\n'));
    char reply[15];
    size_t length = 0;
    // reply has room for the 14 expected characters and a terminator; on timeout it is left as an
    // empty string with length 0.
    EXPECT_EQ(isp.Response(reply, sizeof reply, &length, "Synchronized\r\n", 14), qErrTimeout);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(reply, "");
}

TEST_F(NXPSerialExchangeTest, ResponseIsZeroTerminated)
{
    // The leading empty line is not part of the reply.
    chipSays("\r\nOK\r\n");
    char reply[5];
    memset(reply, 'z', sizeof reply);
    size_t length = 0;
    // The 5-byte buffer takes the four characters and the terminator, overwriting the z fill.
    EXPECT_EQ(isp.Response(reply, sizeof reply, &length, "OK\r\n", 4), qErrNone);
    EXPECT_STREQ(reply, "OK\r\n");
}

} // namespace
