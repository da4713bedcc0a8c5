// The serial download UART transport against a pty playing the ROM.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "recovery/Serial_SDPLoader.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/PtyPair.h"

namespace {

using cvtest::operator<<;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class SerialSDPTest : public ::testing::Test {
protected:
    // init opens the slave end; the master stays with the test to play the device.
    void SetUp() override
    {
        ASSERT_GE(pty.master(), 0);
        ASSERT_TRUE(port.init());
    }
    // Members initialise in declaration order: pty opens first, so slavePath names a device before
    // port is built from it.
    PtyPair pty;
    std::string path = pty.slavePath(); /* outlives `port`, which keeps the pointer */
    Serial_SDPLoader port{path.c_str()};
};

// port.init must leave the line raw: no line editing, echo, signals or byte translation, 8-bit
// characters at 115200.
TEST_F(SerialSDPTest, PortIsRaw)
{
    struct termios t {};
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
}

TEST_F(SerialSDPTest, WritesWithoutReportIdAndBytesPassUntranslated)
{
    Bytes packet = {1, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0x7F};
    // The leading 1 is the report ID and is dropped, so 6 of 7 bytes go out; CR, LF and the
    // flow-control bytes pass unchanged both ways.
    ASSERT_EQ(port.writeData(packet), 6);
    EXPECT_EQ(pty.receive(6, 2000), std::string("\x0D\x0A\x11\x13\x03\x7F", 6));
    ASSERT_TRUE(pty.send(std::string("\x0D\x0A\x11\x13\x56\x78\x88\x88", 8)));
    Bytes reply;
    EXPECT_EQ(port.readData(reply, 1000), 8);
    EXPECT_EQ(reply, (Bytes{0x0D, 0x0A, 0x11, 0x13, 0x56, 0x78, 0x88, 0x88}));
}

TEST_F(SerialSDPTest, WriteGivesUpWhenTheLineTakesNothing)
{
    Bytes packet(1 << 20, 0x55); /* far more than the pty holds; nobody reads */
    auto start = Clock::now();
    // writeData must return a negative count instead of blocking once the pty buffer is full.
    EXPECT_LT(port.writeData(packet), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SerialSDPTest, WriteEndsWhenTheAdapterIsGone)
{
    pty.hangUp();
    auto start = Clock::now();
    // After the hang-up the write fails at once rather than running to its time-out.
    EXPECT_LT(port.writeData(Bytes(1025, 0x55)), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

// 10 000 bytes take 868 ms at 115200: a completion 300 ms after the data is in time.
TEST_F(SerialSDPTest, CompletionReadWaitsForWhatWasSent)
{
    Bytes packet(10001, 0x55);
    std::thread rom([this] {
        std::string got = pty.receive(10000, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The reply goes only when all 10000 bytes arrived, so a short write shows up as a failed
        // read.
        if (got.size() == 10000)
            pty.send(std::string("\x56\x78\x78\x56\x88\x88\x88\x88", 8));
    });
    ASSERT_EQ(port.writeData(packet), 10000);
    Bytes reply;
    // got is 8 only if the read waits past its own 100 ms.
    ssize_t got = port.readData(reply, 100);
    rom.join();
    EXPECT_EQ(got, 8);
    uint32_t word = 0;
    // Serial offset 0 reads bytes 4 to 7 of the reply, the four 0x88.
    ASSERT_TRUE(port.getDataFromBuffer(reply, 0, word));
    EXPECT_EQ(word, 0x88888888u);
}

TEST_F(SerialSDPTest, PollWithoutTimeoutReturnsAtOnce)
{
    Bytes reply;
    auto start = Clock::now();
    // A zero time-out polls and returns 0 when nothing is waiting.
    EXPECT_EQ(port.readData(reply, 0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(SerialSDPTest, ReadEndsAtOnceWhenTheAdapterIsGone)
{
    pty.hangUp();
    Bytes reply;
    auto start = Clock::now();
    EXPECT_EQ(port.readData(reply, 2000), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

// A line that keeps talking: `chunk` bytes every `gapMs` for `forMs`, then optionally a
// hang-up (the adapter pulled mid-reply).
struct ChatterCase {
    const char* name;
    size_t chunk;
    int gapMs;
    int forMs;
    bool hangUp;
};

class SerialSDPChatterTest : public SerialSDPTest, public ::testing::WithParamInterface<ChatterCase> {};

// The sender never goes quiet long enough to end a read by silence, so only the read's own limits
// can stop it: under a second, at most MAX_REPLY_BYTES, and a return equal to what was appended.
TEST_P(SerialSDPChatterTest, ReadEndsWithinItsBound)
{
    const ChatterCase& c = GetParam();
    alarm(10); /* a read that never ends kills the program instead of hanging it */
    std::atomic<bool> stop{false};
    std::thread line([&] {
        auto end = Clock::now() + std::chrono::milliseconds(c.forMs);
        while (!stop && Clock::now() < end) {
            pty.send(std::string(c.chunk, 'x')); /* a full pty takes less: fine for a flood */
            std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        }
        if (c.hangUp)
            pty.hangUp();
    });
    Bytes reply;
    auto start = Clock::now();
    ssize_t got = port.readData(reply, 100);
    auto took = Clock::now() - start;
    // Set before the join so a three-second flood does not hold the test after the read.
    stop = true;
    line.join();
    alarm(0);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_FALSE(reply.empty());
    EXPECT_LE(reply.size(), Serial_SDPLoader::MAX_REPLY_BYTES);
    EXPECT_EQ(got, ssize_t(reply.size()));
}

// A byte every 5 ms and 1 KiB every millisecond keep the line busy for three seconds; the last
// case hangs up after 50 ms.
const ChatterCase kChatterCases[] = {
    {"ByteEveryFiveMs", 1, 5, 3000, false},
    {"Flood", 1024, 1, 3000, false},
    {"HangUpMidReply", 1, 5, 50, true},
};

INSTANTIATE_TEST_SUITE_P(Lines, SerialSDPChatterTest, ::testing::ValuesIn(kChatterCases), cvtest::CaseName());

// /dev/null opens but is not a terminal, and the missing path does not open; init is false for
// both.
TEST(SerialSDPInitTest, NotATerminalFails)
{
    Serial_SDPLoader file("/dev/null");
    EXPECT_FALSE(file.init());
    Serial_SDPLoader missing("/nonexistent/tty");
    EXPECT_FALSE(missing.init());
}

} // namespace
