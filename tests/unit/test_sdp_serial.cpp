// The serial download UART transport against a pty playing the ROM.
#include <gtest/gtest.h>

#include <chrono>
#include <termios.h>
#include <thread>
#include <vector>

#include "recovery/Serial_SDPLoader.h"
#include "tests/unit/support/PtyPair.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class SerialSDPTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(pty.master(), 0);
        ASSERT_TRUE(port.init());
    }
    PtyPair pty;
    std::string path = pty.slavePath(); /* outlives `port`, which keeps the pointer */
    Serial_SDPLoader port{path.c_str()};
};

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
    EXPECT_LT(port.writeData(packet), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(SerialSDPTest, WriteEndsWhenTheAdapterIsGone)
{
    pty.hangUp();
    auto start = Clock::now();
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
        if (got.size() == 10000)
            pty.send(std::string("\x56\x78\x78\x56\x88\x88\x88\x88", 8));
    });
    ASSERT_EQ(port.writeData(packet), 10000);
    Bytes reply;
    ssize_t got = port.readData(reply, 100);
    rom.join();
    EXPECT_EQ(got, 8);
    uint32_t word = 0;
    ASSERT_TRUE(port.getDataFromBuffer(reply, 0, word));
    EXPECT_EQ(word, 0x88888888u);
}

TEST_F(SerialSDPTest, PollWithoutTimeoutReturnsAtOnce)
{
    Bytes reply;
    auto start = Clock::now();
    EXPECT_EQ(port.readData(reply, 0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(SerialSDPInitTest, NotATerminalFails)
{
    Serial_SDPLoader file("/dev/null");
    EXPECT_FALSE(file.init());
    Serial_SDPLoader missing("/nonexistent/tty");
    EXPECT_FALSE(missing.init());
}

} // namespace
