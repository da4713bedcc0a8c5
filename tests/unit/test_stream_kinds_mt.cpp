/*
 * Runs the shared stream conformance suite over file, socket and serial streams, then tests what
 * is particular to each kind. Each kind is wrapped in a StreamPeer that opens a reader or writer
 * and reports what arrived at the far end. Socket streams talk to a LoopbackServer that can drop,
 * reset, stop, restart or stop reading from the client. Those tests check that reader and writer
 * reconnect on their own, that writes end in bounded time, and that descriptors do not pile up.
 * Serial streams use a pty pair to check refused arguments, raw line settings undone at close,
 * bounded writes and hang-up.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Cindervex2/common/qStream.h"
#include "support/LoopbackServer.h"
#include "support/PtyPair.h"
#include "support/SimProcess.h"
#include "support/StreamConformance.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

using Clock = std::chrono::steady_clock;

// Input goes through a file written before the stream opens, and output is read back from a second
// file.
class FilePeer : public StreamPeer {
public:
    qErr openReader(const std::string& input, qStream** stream) override
    {
        std::ofstream(dir.file("in"), std::ios::binary) << input;
        return qStream_CreateFileInput(dir.file("in").c_str(), stream);
    }
    qErr openWriter(qStream** stream) override { return qStream_CreateFileOutput(dir.file("out").c_str(), stream); }
    // Destroying the writer closes its file, so everything written is on disk before received
    // reads it.
    void finishWriting(qStream** stream) override { qStream_Destroy(stream); }
    // Once the writer is finished the file holds all of the output, so the count and timeout go
    // unused.
    std::string received(size_t, int) override
    {
        std::ifstream in(dir.file("out"), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Reading past the file's last byte reports end of input.
    bool inputEnds() const override { return true; }

private:
    TempDir dir;
};

class SocketPeer : public StreamPeer {
public:
    // Connects first and only then has the server send, so the input arrives on this connection.
    qErr openReader(const std::string& input, qStream** stream) override
    {
        qErr result = openWriter(stream);
        if (result == qErrNone && !input.empty())
            server.send(input);
        return result;
    }
    // Succeeds only once the server has seen the connection, within 2000 ms.
    qErr openWriter(qStream** stream) override
    {
        qErr result = qStream_CreateSocket(LoopbackServer::address(), server.port(), stream);
        if (result == qErrNone && !server.waitForConnections(1, 2000))
            return qErrTimeout;
        return result;
    }
    // Waits up to timeoutMs for count bytes, then returns whatever has arrived, which may be
    // fewer.
    std::string received(size_t count, int timeoutMs) override
    {
        server.waitForReceived(count, timeoutMs);
        return server.received();
    }
    // Socket input never ends: a lost peer reads as qErrNotReady.
    bool inputEnds() const override { return false; }

private:
    LoopbackServer server;
};

class SerialPeer : public StreamPeer {
public:
    qErr openReader(const std::string& input, qStream** stream) override
    {
        qErr result = openWriter(stream);
        if (result == qErrNone && !input.empty())
            pty.send(input);
        return result;
    }
    qErr openWriter(qStream** stream) override
    {
        // Opens the slave side of the pty; the pair's send and receive reach it from the other
        // side.
        return qStream_CreateSerial(pty.slavePath().c_str(), 6, 0, 0, 0, stream);
    }
    std::string received(size_t count, int timeoutMs) override { return pty.receive(count, timeoutMs); }
    bool inputEnds() const override { return false; }

private:
    PtyPair pty;
};

// Each case builds a fresh peer, so every conformance test gets its own directory, server or pty.
INSTANTIATE_TEST_SUITE_P(Kinds, StreamConformanceTest,
                         ::testing::Values(StreamKind{"File", [] { return std::make_unique<FilePeer>(); }},
                                           StreamKind{"Socket", [] { return std::make_unique<SocketPeer>(); }},
                                           StreamKind{"Serial", [] { return std::make_unique<SerialPeer>(); }}),
                         cvtest::CaseName());

// ---------------------------------------------------------------- file streams

TEST(FileStreamTest, FailuresLeaveNoStream)
{
    // Starting from a non-null value shows that a failed create writes nullptr.
    qStream* stream = reinterpret_cast<qStream*>(1);
    EXPECT_EQ(qStream_CreateFileInput("/nonexistent/file", &stream), qErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(qStream_CreateFileOutput("/nonexistent/dir/file", &stream), qErrResource);
    // A null path and a null result pointer both give qErrResource here, while the socket create
    // returns qErrParam for a null result pointer.
    EXPECT_EQ(qStream_CreateFileInput(nullptr, &stream), qErrResource);
    EXPECT_EQ(qStream_CreateFileInput("/dev/null", nullptr), qErrResource);
}

// ---------------------------------------------------------------- socket streams

class SocketStreamTest : public ::testing::Test {
protected:
    // Every test starts with a stream connected to a fresh server, with the connection confirmed
    // from the server's side.
    void SetUp() override
    {
        ASSERT_NE(server.port(), 0);
        ASSERT_EQ(qStream_CreateSocket(LoopbackServer::address(), server.port(), &stream), qErrNone);
        ASSERT_TRUE(server.waitForConnections(1, 2000));
    }
    void TearDown() override
    {
        if (stream)
            qStream_Destroy(&stream);
    }
    // Reads one byte the way the link reader does, for at most timeoutMs.
    qErr readByte(uint8_t* byte, int timeoutMs)
    {
        // Always reads at least once; after the deadline it returns the last result, such as
        // qErrNotReady or qErrConnection.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        qErr result;
        while ((result = qStream_Read(stream, byte, 1)) != qErrNone && Clock::now() < deadline) {
            if (result == qErrNotReady) {
                qStream_WaitReadable(stream, 50);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50)); // as the link reader on errors
            }
        }
        return result;
    }
    // True only when the whole write reported qErrNone.
    bool write(const std::string& bytes)
    {
        return qStream_Write(stream, reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size())) == qErrNone;
    }
    LoopbackServer server;
    qStream* stream = nullptr;
};

TEST(SocketStreamCreateTest, RefusedConnectionLeavesNoStream)
{
    uint16_t port;
    {
        // The server is destroyed at the end of this block, leaving a port with no listener.
        LoopbackServer gone;
        port = gone.port();
    }
    qStream* stream = reinterpret_cast<qStream*>(1);
    // The refused connect gives qErrConnection and nulls the result pointer.
    EXPECT_EQ(qStream_CreateSocket(LoopbackServer::address(), port, &stream), qErrConnection);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(qStream_CreateSocket(LoopbackServer::address(), port, nullptr), qErrParam);
}

class SocketReaderReconnectTest : public SocketStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SocketReaderReconnectTest, ReconnectsWhenThePeerClosesOrResets)
{
    server.send("a");
    uint8_t byte = 0;
    ASSERT_EQ(readByte(&byte, 2000), qErrNone);
    EXPECT_EQ(byte, 'a');
    // true resets the connection and false closes it in order, matching the Reset and Orderly case
    // names.
    server.dropClient(GetParam());
    ASSERT_EQ(readByte(&byte, 300), qErrNotReady) << "a lost peer is no end of input";
    // A second accepted connection shows the stream connected again by itself after the loss.
    ASSERT_TRUE(server.waitForConnections(2, 2000)) << "the reader connected again";
    server.send("b");
    ASSERT_EQ(readByte(&byte, 2000), qErrNone);
    EXPECT_EQ(byte, 'b');
}

INSTANTIATE_TEST_SUITE_P(Close, SocketReaderReconnectTest, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Reset" : "Orderly"; });

// The waiter keeps a duplicate of the socket per connection: after a reconnect it must
// poll the new one (a duplicate of the old, shut-down socket would report readable at
// once, for ever), and the old ones must not pile up.
TEST_F(SocketStreamTest, WaitsFollowEachNewConnectionWithoutGatheringDescriptors)
{
    // Counts open descriptors by listing /proc/self/fd; the listing's own descriptor is counted
    // the same way every time, so the counts compare.
    auto openFiles = [] {
        auto it = std::filesystem::directory_iterator("/proc/self/fd");
        return std::distance(it, std::filesystem::directory_iterator{});
    };
    uint8_t byte = 0;
    EXPECT_EQ(qStream_WaitReadable(stream, 10), qErrTimeout); // the waiter's duplicate now exists
    auto before = openFiles();
    for (int round = 0; round < 4; round++) {
        server.dropClient(true);
        // The lost connection reads as qErrNotReady, and the server must then reach round + 2
        // connections, so 2 after the first reset.
        ASSERT_EQ(readByte(&byte, 300), qErrNotReady) << "round " << round;
        ASSERT_TRUE(server.waitForConnections(round + 2, 2000)) << "round " << round;
        EXPECT_EQ(qStream_WaitReadable(stream, 100), qErrTimeout) << "round " << round << ": nothing was sent";
        server.send("b");
        EXPECT_EQ(qStream_WaitReadable(stream, 2000), qErrNone) << "round " << round;
        ASSERT_EQ(readByte(&byte, 2000), qErrNone) << "round " << round;
        EXPECT_EQ(byte, 'b');
    }
    // After four reconnects the count matches the one taken after the first wait.
    EXPECT_EQ(openFiles(), before);
}

TEST_F(SocketStreamTest, ComesBackWhenTheServerDoes)
{
    // With the server gone, reads must fail with qErrConnection inside the 500 ms window instead
    // of blocking; the 1500 ms bound below checks this.
    server.stop();
    uint8_t byte;
    auto start = Clock::now();
    EXPECT_EQ(readByte(&byte, 500), qErrConnection);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    // A write with no server also fails with qErrConnection.
    EXPECT_EQ(qStream_Write(stream, reinterpret_cast<const uint8_t*>("xy"), 2), qErrConnection);
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(write("hello")) << "the writer reconnects";
    ASSERT_TRUE(server.waitForReceived(5, 2000));
    EXPECT_EQ(server.received(), "hello");
    server.send("c");
    ASSERT_EQ(readByte(&byte, 2000), qErrNone);
    EXPECT_EQ(byte, 'c');
}

TEST_F(SocketStreamTest, WriterReconnectsAfterAReset)
{
    server.dropClient(true);
    // The reset makes the socket readable, so the wait returns before any write is tried.
    ASSERT_EQ(qStream_WaitReadable(stream, 2000), qErrNone) << "the reset reached the socket";
    ASSERT_TRUE(write("1"));
    ASSERT_TRUE(write("2"));
    ASSERT_TRUE(server.waitForConnections(2, 2000));
    ASSERT_TRUE(server.waitForReceived(2, 2000));
    EXPECT_EQ(server.received(), "12") << "the write that met the reset starts again on the new connection";
}

TEST_F(SocketStreamTest, WriteGivesUpWhenThePeerStopsReading)
{
    // With the server not reading, up to 64 blocks of 1 MiB are written until one fails; no single
    // write may take 2500 ms or more.
    server.setReading(false);
    std::string block(1 << 20, 'z');
    qErr result = qErrNone;
    for (int i = 0; i < 64 && result == qErrNone; i++) {
        auto start = Clock::now();
        result =
            qStream_Write(stream, reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint32_t>(block.size()));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    }
    // The failing write reports qErrTimeout, not qErrConnection.
    EXPECT_EQ(result, qErrTimeout);
}

TEST_F(SocketStreamTest, ReaderAndWriterBothReconnectSafely)
{
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            uint8_t byte;
            if (qStream_Read(stream, &byte, 1) == qErrNotReady)
                qStream_WaitReadable(stream, 20);
        }
    });
    std::thread writer([&] {
        while (!done) {
            write("p");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // A reader thread and a writer thread share the one stream while the server drops the client
    // five times, 150 ms apart: drops 0, 2 and 4 close in order, and drops 1 and 3 reset.
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        server.dropClient(i % 2 == 1);
        server.send("x");
    }
    done = true;
    reader.join();
    writer.join();
    // Bytes sent into the connection the last drop is closing are lost: send again until
    // they arrive over the new one.
    bool arrived = false;
    for (int attempt = 0; attempt < 5 && !arrived; attempt++) {
        size_t before = server.received().size();
        ASSERT_TRUE(write("END"));
        arrived =
            server.waitForReceived(before + 3, 1000) && server.received().substr(server.received().size() - 3) == "END";
    }
    EXPECT_TRUE(arrived);
    // At least 3 connections show that reconnects happened more than once.
    EXPECT_GE(server.connections(), 3);
}

// A process started with standard input closed gets descriptor 0 for its first socket.
TEST(SocketStreamDescriptorTest, WorksOnDescriptorZero)
{
    LoopbackServer server;
    // Keeps a copy of standard input so descriptor 0 can be restored afterwards.
    int savedInput = dup(0);
    // With 0 closed, the socket gets the lowest free descriptor, which is 0.
    close(0);
    qStream* stream = nullptr;
    qErr created = qStream_CreateSocket(LoopbackServer::address(), server.port(), &stream);
    bool onZero = fcntl(0, F_GETFD) != -1;
    if (created == qErrNone && server.waitForConnections(1, 2000)) {
        server.send("z");
        uint8_t byte = 0;
        qErr result = qErrNotReady;
        // Up to 40 reads with 50 ms waits between them, about 2 s, for the byte to arrive.
        for (int i = 0; i < 40 && (result = qStream_Read(stream, &byte, 1)) == qErrNotReady; i++)
            qStream_WaitReadable(stream, 50);
        EXPECT_EQ(result, qErrNone);
        EXPECT_EQ(byte, 'z');
        EXPECT_EQ(qStream_Write(stream, reinterpret_cast<const uint8_t*>("ok"), 2), qErrNone);
        EXPECT_TRUE(server.waitForReceived(2, 2000));
    }
    // If creation failed the pointer is still null, and Destroy just returns qErrParam.
    qStream_Destroy(&stream);
    // Standard input is restored before the assertions, so a failure cannot leave it closed for
    // later tests.
    dup2(savedInput, 0);
    close(savedInput);
    ASSERT_EQ(created, qErrNone);
    EXPECT_TRUE(onZero) << "the socket took descriptor 0";
}

// ---------------------------------------------------------------- serial streams

struct SerialRefusal {
    const char* name;
    int baud, dataBits, stopBits;
    bool existingPath;
    qErr want;
};

class SerialRefusalTest : public ::testing::TestWithParam<SerialRefusal> {};

TEST_P(SerialRefusalTest, LeavesNoStream)
{
    const SerialRefusal& c = GetParam();
    PtyPair pty;
    TempDir dir;
    std::ofstream(dir.file("plain")) << "not a terminal";
    // The path is the pty slave or a missing file, and the qErrIO case uses a plain file instead.
    std::string path = c.existingPath ? pty.slavePath() : dir.file("missing");
    if (c.want == qErrIO)
        path = dir.file("plain");
    qStream* stream = reinterpret_cast<qStream*>(1);
    // The third argument is 0 in every case.
    EXPECT_EQ(qStream_CreateSerial(path.c_str(), c.baud, 0, c.dataBits, c.stopBits, &stream), c.want);
    EXPECT_EQ(stream, nullptr);
}

// Two stop bits, two data bits and baud selector 8 are parameter errors; a missing path gives
// qErrNotFound, and a plain file, which is no terminal, gives qErrIO.
INSTANTIATE_TEST_SUITE_P(Cases, SerialRefusalTest,
                         ::testing::Values(SerialRefusal{"StopBitsTwo", 6, 0, 2, true, qErrParam},
                                           SerialRefusal{"DataBitsTwo", 6, 2, 0, true, qErrParam},
                                           SerialRefusal{"BaudSelectorEight", 8, 0, 0, true, qErrParam},
                                           SerialRefusal{"MissingDevice", 6, 0, 0, false, qErrNotFound},
                                           SerialRefusal{"NotATerminal", 6, 0, 0, true, qErrIO}),
                         cvtest::CaseName());

TEST(SerialStreamTest, AppliesRawSettingsAndRestoresThemAtClose)
{
    PtyPair pty;
    // A second descriptor on the slave lets the test read the line settings the stream applies;
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    int watcher = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(watcher, 0);
    termios original;
    ASSERT_EQ(tcgetattr(watcher, &original), 0);
    qStream* stream = nullptr;
    // A pty keeps speed and the input, output and local flags; it fixes the control flags.
    ASSERT_EQ(qStream_CreateSerial(pty.slavePath().c_str(), 3, 1, 1, 1, &stream), qErrNone);
    termios applied;
    ASSERT_EQ(tcgetattr(watcher, &applied), 0);
    // Baud selector 3 must set 19200 in both directions.
    EXPECT_EQ(cfgetospeed(&applied), B19200);
    EXPECT_EQ(cfgetispeed(&applied), B19200);
    EXPECT_TRUE(applied.c_iflag & IGNPAR);
    EXPECT_TRUE(applied.c_iflag & IGNBRK);
    EXPECT_EQ(applied.c_oflag, 0u);
    EXPECT_FALSE(applied.c_lflag & (ICANON | ECHO));
    // VMIN and VTIME of 0 make a read return at once with whatever is there, even nothing.
    EXPECT_EQ(applied.c_cc[VMIN], 0);
    EXPECT_EQ(applied.c_cc[VTIME], 0);
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
    termios restored;
    ASSERT_EQ(tcgetattr(watcher, &restored), 0);
    // After destroy the local and control flags are back to what the pty had before.
    EXPECT_EQ(restored.c_lflag, original.c_lflag);
    EXPECT_EQ(restored.c_cflag, original.c_cflag);
    close(watcher);
}

TEST(SerialStreamTest, WriteIsBoundedWhenNobodyReads)
{
    PtyPair pty;
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateSerial(pty.slavePath().c_str(), 6, 0, 0, 0, &stream), qErrNone);
    // 64 KiB blocks with nobody reading the other side, at most 64 of them before the loop stops.
    std::string block(1 << 16, 'w');
    qErr result = qErrNone;
    auto start = Clock::now();
    for (int i = 0; i < 64 && result == qErrNone; i++)
        result =
            qStream_Write(stream, reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint32_t>(block.size()));
    // A write must end in qErrTimeout, with the whole loop done within 5 s.
    EXPECT_EQ(result, qErrTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    qStream_Destroy(&stream);
}

// A hung-up line reads like an empty one; the wait must not then return at once for ever.
TEST(SerialStreamTest, HangUpIsALostConnectionAfterTheBytesBeforeIt)
{
    PtyPair pty;
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateSerial(pty.slavePath().c_str(), 6, 0, 0, 0, &stream), qErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);
    // A zero timeout on an idle line times out instead of reporting ready.
    EXPECT_EQ(qStream_WaitReadable(stream, 0), qErrTimeout);
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady) << "an empty line is no hang-up";
    ASSERT_TRUE(pty.send("k"));
    ASSERT_EQ(qStream_WaitReadable(stream, 2000), qErrNone);
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNone);
    EXPECT_EQ(byte, 'k');
    pty.hangUp();
    auto start = Clock::now();
    // After the hang-up the wait returns well before its 2000 ms timeout, reporting the line as
    // readable.
    EXPECT_EQ(qStream_WaitReadable(stream, 2000), qErrNone);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    // The read then reports qErrConnection and keeps doing so.
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrConnection);
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrConnection) << "for good";
    qStream_Destroy(&stream);
}

TEST(SerialStreamTest, WorksOnDescriptorZero)
{
    PtyPair pty;
    int savedInput = dup(0);
    close(0);
    qStream* stream = nullptr;
    // As with the socket, descriptor 0 is free, so the serial device opens on it.
    qErr created = qStream_CreateSerial(pty.slavePath().c_str(), 6, 0, 0, 0, &stream);
    bool onZero = fcntl(0, F_GETFD) != -1;
    qErr written = created == qErrNone ? qStream_Write(stream, reinterpret_cast<const uint8_t*>("ok"), 2) : created;
    qStream_Destroy(&stream);
    // Checks that Destroy closed descriptor 0 before standard input is put back on it.
    bool closed = fcntl(0, F_GETFD) == -1;
    dup2(savedInput, 0);
    close(savedInput);
    ASSERT_EQ(created, qErrNone);
    EXPECT_TRUE(onZero);
    EXPECT_EQ(written, qErrNone);
    EXPECT_EQ(pty.receive(2, 2000), "ok");
    EXPECT_TRUE(closed) << "destroy closed descriptor 0 like any other";
}

} // namespace
