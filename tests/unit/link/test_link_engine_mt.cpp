// The link engine over a scripted stream: handshake, heartbeats, pooled writes, use
// counts, reset, and the packet log and logger.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qLogger.h"
#include "Cindervex2/common/qPacketLog.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/PtyPair.h"
#include "tests/unit/support/Sanitizers.h"
#include "tests/unit/support/SimProcess.h"

namespace {

using cvtest::operator<<;

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A stream the test feeds and watches: get hands out queued bytes, write records each
// call, optionally holding it until released. Owned by the link once given to it.
struct Script {
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint8_t> inbox;
    std::vector<Bytes> writes;
    bool holdWrites = false;
    bool answerSync = false;                /* reply 04 00 to each sync request written */
    int lostBursts = 0;                     /* sync bursts lost on the way: not answered */
    int bursts = 0;                         /* sync bursts written */
    std::chrono::milliseconds writeTime{0}; /* how long each write takes, as on a slow bus */
    qErr writeResult = qErrNone;

    void feed(const Bytes& b)
    {
        std::lock_guard<std::mutex> g(m);
        inbox.insert(inbox.end(), b.begin(), b.end());
        cv.notify_all();
    }
    Bytes written()
    {
        std::lock_guard<std::mutex> g(m);
        Bytes all;
        for (const Bytes& w : writes)
            all.insert(all.end(), w.begin(), w.end());
        return all;
    }
    bool awaitWrites(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return writes.size() >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        holdWrites = false;
        cv.notify_all();
    }

    static qErr get(uint8_t* byte, void* ref)
    {
        auto* s = static_cast<Script*>(ref);
        std::lock_guard<std::mutex> g(s->m);
        if (s->inbox.empty())
            return qErrNotReady;
        *byte = s->inbox.front();
        s->inbox.pop_front();
        return qErrNone;
    }
    static qErr write(const uint8_t* data, uint32_t count, void* ref)
    {
        auto* s = static_cast<Script*>(ref);
        std::unique_lock<std::mutex> g(s->m);
        s->writes.emplace_back(data, data + count);
        s->cv.notify_all();
        s->cv.wait_for(g, 5s, [&] { return !s->holdWrites; });
        if (s->writeTime.count() > 0)
            s->cv.wait_for(g, s->writeTime, [] { return false; });
        bool burst = count >= 2 && data[0] == 0xAD && data[1] == 0x00;
        s->bursts += burst;
        bool answer = s->answerSync && !(burst && s->bursts <= s->lostBursts);
        for (uint32_t i = 0; answer && i + 1 < count; i += 2)
            if (data[i] == 0xAD && data[i + 1] == 0x00)
                s->inbox.insert(s->inbox.end(), {0x04, 0x00});
        s->cv.notify_all();
        return s->writeResult;
    }
    static qErr put(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }
    static qErr wait(uint32_t ms, void* ref)
    {
        auto* s = static_cast<Script*>(ref);
        std::unique_lock<std::mutex> g(s->m);
        return s->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !s->inbox.empty(); }) ? qErrNone
                                                                                                   : qErrTimeout;
    }
    static qErr destroy(void* ref)
    {
        delete static_cast<Script*>(ref);
        return qErrNone;
    }
};

class LinkEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        script = new Script();
        qStream* stream = qStream_Create(Script::get, Script::put, Script::write, Script::destroy, script);
        ASSERT_NE(stream, nullptr);
        qStream_SetWaitFunction(stream, Script::wait);
        id = qLink_Create(stream);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(script->awaitWrites(1, 2s)); // the route packet of the start
        ASSERT_EQ(script->written(), (Bytes{0xAF, 0x01, 0x01}));
        std::lock_guard<std::mutex> g(script->m);
        script->writes.clear();
    }
    void TearDown() override
    {
        if (id != 0) {
            EXPECT_EQ(qLink_Destroy(&id), qErrNone);
        }
    }
    bool awaitStatus(uint32_t status, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (qLink_GetStatus(id) != status) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Received packets waiting, counted without taking any.
    size_t queued()
    {
        size_t n = 0;
        qLink_AwaitFirst(
            id, [](const qPacket*, void* count) -> uint8_t { return ++*static_cast<size_t*>(count), 0; }, &n, 0);
        return n;
    }
    bool awaitQueued(size_t count, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (queued() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return queued() == count;
    }
    void put(const Bytes& wire)
    {
        qPacket* p = qPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
        ASSERT_EQ(qLink_PutPacket(id, p), qErrNone);
        qPacket_Destroy(&p);
    }

    Script* script = nullptr; // owned by the link's stream
    uint32_t id = 0;
};

const Bytes kBurst = {0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0};

TEST_F(LinkEngineTest, ByteThatCannotStartAPacketSendsOneBurst)
{
    script->feed({0x03});
    ASSERT_TRUE(script->awaitWrites(1, 2s));
    std::lock_guard<std::mutex> g(script->m);
    EXPECT_EQ(script->writes.front(), kBurst) << "in one write";
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusSyncing));
}

struct HandshakeCase {
    const char* name;
    std::vector<Bytes> pieces; /* fed 30 ms apart, after the burst went out */
    bool synced;
};

class HandshakeTest : public LinkEngineTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, SyncsOnTwoEmptyPacketsFromOneAddress)
{
    script->feed({0x03});
    ASSERT_TRUE(script->awaitWrites(1, 2s));
    for (const Bytes& piece : GetParam().pieces) {
        script->feed(piece);
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(awaitStatus(kLinkStatusRunning, 300ms), GetParam().synced);
    if (GetParam().synced) {
        // Replies that come in pieces faster than the quiet pause draw no second burst.
        EXPECT_EQ(script->written(), kBurst);
        put({0x04, 0x01, 0x17});
        ASSERT_TRUE(script->awaitWrites(2, 2s));
        std::lock_guard<std::mutex> g(script->m);
        EXPECT_EQ(script->writes.back(), (Bytes{0x04, 0x01, 0x17})) << "packets flow again";
    }
}

const HandshakeCase kHandshakes[] = {
    {"TwoRepliesFromOneAddress", {{0x04, 0x00, 0x04, 0x00}}, true},
    {"SecondAddressDiffers", {{0x04, 0x00, 0x06, 0x00}}, false},
    {"ReplyInPieces", {{0x04}, {0x00}, {0x04}, {0x00}}, true},
    {"GarbageBeforeReplies", {{0x05, 0x02, 0x04, 0x00, 0x04, 0x00}}, true},
    {"PatternBrokenThenWhole", {{0x04, 0x00, 0x06, 0x00, 0x06, 0x00}}, true},
    {"OddAddress", {{0x03, 0x00, 0x03, 0x00}}, false},
    {"OnlyOneReply", {{0x04, 0x00}}, false},
};

INSTANTIATE_TEST_SUITE_P(Bytes, HandshakeTest, ::testing::ValuesIn(kHandshakes), cvtest::CaseName());

TEST_F(LinkEngineTest, SilentModuleGetsABurstAfterEachQuietPause)
{
    script->feed({0x03});
    ASSERT_TRUE(script->awaitWrites(1, 2s));
    std::this_thread::sleep_for(450ms);
    size_t bursts = script->written().size() / kBurst.size();
    EXPECT_GE(bursts, 3u);
    EXPECT_LE(bursts, 6u) << "a burst about every 100 ms, not one per empty read";
}

// A module that keeps sending never leaves a quiet pause: a lost burst is followed by
// another all the same.
TEST_F(LinkEngineTest, BusyModuleGetsAnotherBurstWhenOneIsLost)
{
    {
        std::lock_guard<std::mutex> g(script->m);
        script->answerSync = true;
        script->lostBursts = 1;
    }
    script->feed({0x03});
    ASSERT_TRUE(script->awaitWrites(1, 2s)); // the lost burst
    std::atomic<bool> done{false};
    std::thread module([&] {
        while (!done) {
            script->feed({0x04, 0x03, 0x11, 0x22, 0x33});
            std::this_thread::sleep_for(20ms); // the module's pace
        }
    });
    bool synced = awaitStatus(kLinkStatusRunning, 2s);
    done = true;
    module.join();
    EXPECT_TRUE(synced);
    std::lock_guard<std::mutex> g(script->m);
    EXPECT_GE(script->bursts, 2);
}

// After a resync the module answers the whole burst; the replies beyond the two the
// handshake took must not pile up unclaimed.
TEST_F(LinkEngineTest, ResyncLeavesNoSurplusReplyQueued)
{
    {
        std::lock_guard<std::mutex> g(script->m);
        script->answerSync = true;
    }
    script->feed({0x03});
    ASSERT_TRUE(script->awaitWrites(1, 2s)); // the burst
    ASSERT_TRUE(awaitStatus(kLinkStatusRunning, 2s));
    script->feed({0x04, 0x02, 0x00, 0x01}); // a heartbeat: its reply shows all before it was read
    ASSERT_TRUE(script->awaitWrites(2, 2s));
    auto empty = [](const qPacket* p, void*) -> uint8_t { return p->length == 0; };
    EXPECT_EQ(qLink_DrainPackets(id, empty, nullptr), 0u);
    put({0xAD, 0x00}); // an address query after that is answered as usual
    qPacket* reply = qLink_AwaitFirst(id, empty, nullptr, 2000);
    EXPECT_NE(reply, nullptr);
    qPacket_Destroy(&reply);
}

TEST_F(LinkEngineTest, SyncAgainstAnsweringModuleEmptiesBothFifos)
{
    script->answerSync = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qLink_Sync(id), qErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(qLink_GetPacket(id), nullptr);
}

// A handshake completes on the first two replies; the rest of the burst must still reach
// the module, and its surplus replies be dropped.
TEST_F(LinkEngineTest, SyncOverASlowStreamSendsTheWholeBurst)
{
    {
        std::lock_guard<std::mutex> g(script->m);
        script->answerSync = true;
        script->writeTime = 50ms;
    }
    EXPECT_EQ(qLink_Sync(id), qErrNone);
    EXPECT_EQ(script->written(), kBurst);
    EXPECT_EQ(qLink_GetPacket(id), nullptr);
}

TEST_F(LinkEngineTest, SyncWithSilentModuleTimesOut) { EXPECT_EQ(qLink_Sync(id), qErrNotReady); }

TEST_F(LinkEngineTest, HeartbeatIsAnsweredAndConsumed)
{
    script->feed({0x04, 0x02, 0x00, 0x01, 0x04, 0x02, 0x00, 0xFF});
    ASSERT_TRUE(script->awaitWrites(2, 2s));
    EXPECT_EQ(script->written(), (Bytes{0x04, 0x02, 0x00, 0x03, 0x04, 0x02, 0x00, 0x01}));
    EXPECT_EQ(qLink_GetPacket(id), nullptr);
}

TEST_F(LinkEngineTest, UserFilterRunsBeforeTheHeartbeatReply)
{
    std::atomic<int> seen{0};
    auto consumeAll = [](const qPacket*, void* ref) {
        ++*static_cast<std::atomic<int>*>(ref);
        return true;
    };
    ASSERT_EQ(qLink_InstallUserPacketFilter(id, consumeAll, &seen), qErrNone);
    script->feed({0x04, 0x02, 0x00, 0x01, 0x04, 0x01, 0x17});
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (seen < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(seen.load(), 2);
    // A heartbeat after the filter is gone is answered: its reply must be the only write.
    ASSERT_EQ(qLink_InstallUserPacketFilter(id, nullptr, nullptr), qErrNone);
    script->feed({0x04, 0x02, 0x00, 0x07});
    ASSERT_TRUE(script->awaitWrites(1, 2s));
    EXPECT_EQ(script->written(), (Bytes{0x04, 0x02, 0x00, 0x09}));
    EXPECT_EQ(qLink_GetPacket(id), nullptr);
}

TEST_F(LinkEngineTest, PooledModeSendsEverythingQueuedInOneWrite)
{
    ASSERT_EQ(qLink_EnablePooledPackets(id, 1), qErrNone);
    {
        std::lock_guard<std::mutex> g(script->m);
        script->holdWrites = true;
    }
    std::thread first([this] { put({0x04, 0x01, 0x17}); });
    ASSERT_TRUE(script->awaitWrites(1, 2s)); // that caller is now held inside its write
    for (int i = 0; i < 200; i++)
        put({0x04, 0x03, 0x17, static_cast<uint8_t>(i), 0x00});
    script->release();
    first.join();
    ASSERT_TRUE(script->awaitWrites(2, 2s));
    std::lock_guard<std::mutex> g(script->m);
    ASSERT_EQ(script->writes.size(), 2u);
    EXPECT_EQ(script->writes[1].size(), 1000u);
    EXPECT_EQ(script->writes[1][5 * 199 + 3], 199) << "in queue order";
}

// Packets handed over together (a byte array's) go out as the writer would send them:
// gathered into one write in pooled mode, one write each otherwise, in order.
class LinkPutTogetherTest : public LinkEngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkPutTogetherTest, PacketsPutTogetherGoOutInOrder)
{
    bool pooled = GetParam();
    ASSERT_EQ(qLink_EnablePooledPackets(id, pooled), qErrNone);
    std::vector<qPacketPtr> packets;
    std::vector<const qPacket*> each;
    Bytes expected;
    for (uint8_t i = 0; i < 11; i++) {
        const uint8_t data[3] = {0x17, i, 0x00};
        packets.emplace_back(qPacket_CreateWithData(0x04, sizeof data, data));
        each.push_back(packets.back().get());
        expected.insert(expected.end(), {0x04, 0x03, 0x17, i, 0x00});
    }
    ASSERT_EQ(qLink_PutPackets(id, each.data(), each.size()), qErrNone);
    size_t writes = pooled ? 1 : each.size();
    ASSERT_TRUE(script->awaitWrites(writes, 2s));
    EXPECT_EQ(script->written(), expected);
    std::lock_guard<std::mutex> g(script->m);
    EXPECT_EQ(script->writes.size(), writes);
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkPutTogetherTest, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Pooled" : "OnePerWrite"; });

// With nothing queued, a put writes from the caller's thread; while that write is held,
// other puts queue for the writer, and are written after it, in order.
TEST_F(LinkEngineTest, OutboundCountIsWhatTheWriterHasNotTaken)
{
    {
        std::lock_guard<std::mutex> g(script->m);
        script->holdWrites = true;
    }
    std::thread first([this] { put({0x04, 0x02, 0x17, 0x00}); });
    ASSERT_TRUE(script->awaitWrites(1, 2s)); // that caller is now held inside its write
    for (int i = 1; i <= 3; i++)
        put({0x04, 0x02, 0x17, static_cast<uint8_t>(i)});
    size_t count = 99;
    EXPECT_EQ(qLink_GetOutboundCount(id, &count), qErrNone);
    // The writer may already hold the first of them, waiting for the write in progress.
    EXPECT_TRUE(count == 3u || count == 2u) << count;
    script->release();
    first.join();
    ASSERT_TRUE(script->awaitWrites(4, 2s));
    {
        std::lock_guard<std::mutex> g(script->m);
        for (uint8_t i = 0; i < 4; i++)
            EXPECT_EQ(script->writes.at(i), (Bytes{0x04, 0x02, 0x17, i})) << "write " << int(i);
    }
    EXPECT_EQ(qLink_GetOutboundCount(id, &count), qErrNone);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qLink_GetOutboundCount(id, nullptr), qErrParam);
}

// Packets nobody takes (unclaimed stream samples) give way to newer ones, oldest first: a
// reply to a request still gets in.
TEST_F(LinkEngineTest, FullInboundQueueDropsItsOldestSoAReplyStillGetsIn)
{
    ASSERT_EQ(qLink_PacketDebug_SetLogSize(id, 0x40000), qErrNone);
    ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
    Bytes wire;
    for (int i = 0; i < 1001; i++)
        wire.insert(wire.end(), {0x04, 0x02, 0x17, static_cast<uint8_t>(i)});
    wire.insert(wire.end(), {0x04, 0x01, 0x42});       // the reply
    wire.insert(wire.end(), {0x04, 0x02, 0x00, 0x01}); // a heartbeat: its reply shows all was read
    script->feed(wire);
    ASSERT_TRUE(script->awaitWrites(1, 5s));
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    auto isReply = [](const qPacket* p, void*) -> uint8_t { return p->length == 1 && p->data[0] == 0x42; };
    qPacket* reply = qLink_AwaitFirst(id, isReply, nullptr, 2000);
    EXPECT_NE(reply, nullptr);
    qPacket_Destroy(&reply);
    Bytes kept; // the sample numbers left, in order: the newest 999
    while (qPacket* p = qLink_GetPacket(id)) {
        kept.push_back(p->data[1]);
        qPacket_Destroy(&p);
    }
    Bytes newest;
    for (int i = 2; i < 1001; i++)
        newest.push_back(static_cast<uint8_t>(i));
    EXPECT_TRUE(kept == newest) << kept.size() << " kept, from " << (kept.empty() ? -1 : kept.front());
    std::string lastNote;
    int32_t direction = 0;
    uint8_t buffer[256];
    for (uint32_t length = sizeof buffer; qLink_PacketDebug_Read(id, &direction, &length, buffer) == qErrNone;
         length = sizeof buffer)
        if (direction == kPacketLogText)
            lastNote.assign(buffer, buffer + length);
    EXPECT_EQ(lastNote, "inbound queue full: 2 packets dropped");
}

// A reader that is only behind loses nothing: the engine waits for it to make room.
TEST_F(LinkEngineTest, FullInboundQueueWaitsForAReaderThatIsBehind)
{
    constexpr int kPackets = 1300;
    Bytes wire;
    for (int i = 0; i < kPackets; i++)
        wire.insert(wire.end(), {0x04, 0x03, 0x17, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    script->feed(wire);
    // Nothing is taken until the queue is full and the rest wait behind it.
    ASSERT_TRUE(awaitQueued(1000, 5s));
    for (int i = 0; i < kPackets; i++) {
        qPacket* p = qLink_AwaitPacket(id, 2000);
        ASSERT_NE(p, nullptr) << "packet " << i << " was lost";
        EXPECT_EQ(p->data[1] | p->data[2] << 8, i);
        qPacket_Destroy(&p);
    }
}

// A request whose write lost the connection gets no reply: its waiter hears it at once.
TEST_F(LinkEngineTest, WriteThatLostTheConnectionEndsTheWaitForAReply)
{
    {
        std::lock_guard<std::mutex> g(script->m);
        script->writeResult = qErrConnection;
    }
    std::atomic<bool> waiting{false};
    std::chrono::steady_clock::duration waited{};
    qPacket* reply = nullptr;
    std::thread waiter([&] {
        auto start = std::chrono::steady_clock::now();
        waiting = true;
        reply = qLink_AwaitFirst(
            id, [](const qPacket*, void*) -> uint8_t { return 1; }, nullptr, 10000);
        waited = std::chrono::steady_clock::now() - start;
    });
    while (!waiting)
        std::this_thread::yield();
    put({0x04, 0x01, 0x17});
    waiter.join();
    EXPECT_EQ(reply, nullptr);
    EXPECT_LT(waited, 1s);
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusIOError));
}

TEST_F(LinkEngineTest, AddedUseKeepsTheLinkThroughOneDestroy)
{
    ASSERT_EQ(qLink_AddUse(id), qErrNone);
    uint32_t first = id;
    EXPECT_EQ(qLink_Destroy(&first), qErrNone);
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
}

TEST_F(LinkEngineTest, PacketLogRecordsBothDirections)
{
    ASSERT_EQ(qLink_PacketDebug_SetLogSize(id, 0x4000001), qErrParam);
    ASSERT_EQ(qLink_PacketDebug_SetLogSize(id, -5), qErrNone);
    int32_t direction = 0;
    uint32_t length = 32;
    uint8_t buffer[32];
    EXPECT_EQ(qLink_PacketDebug_Read(id, &direction, &length, buffer), qErrNotReady);
    ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
    EXPECT_EQ(qLink_PacketDebug_SetLogSize(id, 4096), qErrBusy);
    put({0x04, 0x01, 0x17});
    ASSERT_TRUE(script->awaitWrites(1, 2s));
    script->feed({0x04, 0x01, 0x18});
    qPacket* received = qLink_AwaitPacket(id, 2000);
    ASSERT_NE(received, nullptr);
    qPacket_Destroy(&received);
    ASSERT_EQ(qLink_PacketDebug_Read(id, &direction, &length, buffer), qErrNone);
    EXPECT_EQ(direction, kPacketLogSent);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x04, 0x01, 0x17}));
    length = sizeof buffer;
    ASSERT_EQ(qLink_PacketDebug_Read(id, &direction, &length, buffer), qErrNone);
    EXPECT_EQ(direction, kPacketLogReceived);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x04, 0x01, 0x18}));
}

// The log's writer thread sleeps on the ring: an entry wakes it at once, a quiet log does not.
TEST_F(LinkEngineTest, AwaitingALogEntryWakesWhenOneIsAdded)
{
    EXPECT_EQ(qLink_PacketDebug_AwaitEntry(id, 10), qErrNotReady) << "no log yet";
    ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
    EXPECT_EQ(qLink_PacketDebug_AwaitEntry(id, 20), qErrTimeout);
    auto start = std::chrono::steady_clock::now();
    std::thread sender([this] {
        std::this_thread::sleep_for(50ms);
        put({0x04, 0x01, 0x17});
    });
    EXPECT_EQ(qLink_PacketDebug_AwaitEntry(id, 10000), qErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "woken by the entry, not by the time-out";
    sender.join();
    EXPECT_EQ(qLink_PacketDebug_AwaitEntry(id, 0), qErrNone) << "the entry stays until it is read";
    EXPECT_EQ(qLink_PacketDebug_AwaitEntry(0, 10), qErrParam);
}

TEST_F(LinkEngineTest, LegacyLinkCannotBeResetAndStaysUntouched)
{
    EXPECT_EQ(qLink_Reset(id), qErrParam);
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    put({0x04, 0x01, 0x17});
    EXPECT_TRUE(script->awaitWrites(1, 2s));
}

// The reader waits for room in a full inbound queue; a stop ends that wait at once.
TEST_F(LinkEngineTest, DestroyEndsTheWaitForRoomInTheInboundQueue)
{
    Bytes wire;
    for (int i = 0; i < 1001; i++)
        wire.insert(wire.end(), {0x04, 0x01, 0x17});
    script->feed(wire);
    ASSERT_TRUE(awaitQueued(1000, 2s));
    // The wait itself shows nowhere: give the reader a moment to begin it.
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(LinkEngineTest, DestroyWithAWriteInProgressReturns)
{
    {
        std::lock_guard<std::mutex> g(script->m);
        script->holdWrites = true;
    }
    put({0x04, 0x01, 0x17});
    ASSERT_TRUE(script->awaitWrites(1, 2s));
    std::thread releaser([this] {
        std::this_thread::sleep_for(200ms);
        script->release();
    });
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
    releaser.join();
}

// A start whose writer cannot be made stops the reader it did start, so destroying the
// link frees nothing a thread still uses. The writer's thread is denied by an address
// space limit that leaves room for one more thread stack only (in a child process).
TEST(LinkStartTest, HalfStartedLinkStopsCleanly)
{
#if defined(CVTEST_ASAN) || defined(CVTEST_TSAN)
    GTEST_SKIP() << "sanitizers reserve address space beyond any small limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        Script* s = new Script();
        qStream* stream = qStream_Create(Script::get, Script::put, Script::write, Script::destroy, s);
        qStream_SetWaitFunction(stream, Script::wait);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * 4096 + 12 * 1024 * 1024;
        setrlimit(RLIMIT_AS, &limit);
        // Make sure the limit leaves room for exactly one thread.
        static std::atomic<bool> release{false};
        auto hold = [](void*) {
            while (!release)
                std::this_thread::sleep_for(1ms);
        };
        qThread* first = qThread_Create(hold, nullptr);
        qThread* second = qThread_Create(hold, nullptr);
        release = true;
        bool oneOnly = first != nullptr && second == nullptr;
        qThread_Destroy(&first);
        if (!oneOnly)
            _exit(4);
        uint32_t id = qLink_Create(stream); // reader starts, writer cannot
        if (id != 0)
            _exit(2);
        _exit(qLink_GetStatus(1) == kLinkStatusInvalid ? 0 : 3);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

// A program may end while a link still runs: its threads go on queueing and taking packets
// until the process is gone, so nothing they reach may be torn down as the program exits.
TEST(LinkExitTest, ProgramEndsCleanlyWhileALinkIsBusy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        alarm(30); // a sanitizer that deadlocks reporting the fault must not hang the test
        auto* s = new Script();
        Bytes flood;
        for (int i = 0; i < 100000; ++i)
            flood.insert(flood.end(), {0x04, 0x01, 0x18});
        s->feed(flood);
        qStream* stream = qStream_Create(Script::get, Script::put, Script::write, Script::destroy, s);
        qStream_SetWaitFunction(stream, Script::wait);
        uint32_t id = qLink_Create(stream);
        qPacket* first = qLink_AwaitPacket(id, 2000);
        if (first == nullptr)
            _exit(2);
        qPacket_Destroy(&first);
        std::thread([id] {
            for (;;) {
                qPacket* taken = qLink_AwaitPacket(id, 100);
                qPacket_Destroy(&taken);
            }
        }).detach();
        exit(0);
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << "run " << i;
}

/* ---- registry and creation ---- */

// A TCP listener on 127.0.0.1 that accepts connections and keeps them open.
class Listener {
public:
    explicit Listener(uint16_t wanted = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        a.sin_port = htons(wanted);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int fd;
    bool bound;
    uint16_t port;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t sClosedPort()
{
    Listener l;
    return l.port;
}

TEST(LinkRegistryTest, SecondCreationSharesTheLinkUntilTheLastDestroy)
{
    Listener server;
    ASSERT_TRUE(server.bound);
    uint32_t a = qLink_CreateTCPIP(inet_addr("127.0.0.1"), server.port);
    uint32_t b = qLink_CreateTCPIP(inet_addr("127.0.0.1"), server.port);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a, b);
    uint32_t kept = a;
    EXPECT_EQ(qLink_Destroy(&a), qErrNone);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(qLink_GetStatus(kept), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_EQ(qLink_Destroy(&b), qErrNone);
    EXPECT_EQ(qLink_GetStatus(kept), static_cast<uint32_t>(kLinkStatusInvalid));
    EXPECT_EQ(qLink_Destroy(&kept), qErrParam);
    EXPECT_EQ(kept, 0u);
}

TEST(LinkRegistryTest, FailedCreationLeavesNothingBehind)
{
    uint16_t port = sClosedPort();
    EXPECT_EQ(qLink_CreateTCPIP(inet_addr("127.0.0.1"), port), 0u);
    Listener server(port);
    ASSERT_TRUE(server.bound);
    uint32_t id = qLink_CreateTCPIP(inet_addr("127.0.0.1"), port);
    ASSERT_NE(id, 0u) << "no dead entry answers for that address";
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
    EXPECT_EQ(qLink_CreateUSB(0x7FFFFFF1), 0u);
    EXPECT_EQ(qLink_CreateSerial(0x51, "/nonexistent/tty", 115200), 0u);
}

TEST(LinkRegistryTest, SerialRateMustBeOneOffered)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    std::string path = ptsname(master);
    EXPECT_EQ(qLink_CreateSerial(0x52, path.c_str(), 1200), 0u);
    uint32_t id = qLink_CreateSerial(0x52, path.c_str(), 9600);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
    close(master);
}

// An unplugged USB-serial adapter: the reader must report it, not spin on empty reads.
TEST(LinkSerialTest, HungUpLineLeavesRunningAndTheReaderRests)
{
    PtyPair pty;
    ASSERT_GE(pty.master(), 0);
    uint32_t id = qLink_CreateSerial(0x53, pty.slavePath().c_str(), 115200);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    pty.hangUp();
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (qLink_GetStatus(id) == kLinkStatusRunning && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusIOError));
    // Only the link's threads work now; over 2 s they may use 5% of a core.
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(2s); // the measuring window, not a wait for an event
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    double used = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(used, 0.1) << "seconds of CPU in 2 s";
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}

TEST(LinkRegistryTest, ResetWithoutAPeerLeavesTheLinkInvalid)
{
    uint32_t id = 0;
    uint16_t port = 0;
    {
        Listener server;
        port = server.port;
        id = qLink_CreateTCPIP(inet_addr("127.0.0.1"), port);
        ASSERT_NE(id, 0u);
    }
    qErr result = qLink_Reset(id);
    EXPECT_NE(result, qErrNone);
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusInvalid));
    EXPECT_EQ(qLink_AwaitPacket(id, 10), nullptr);
    EXPECT_EQ(qLink_Sync(id), qErrNotReady) << "no reader to finish a handshake";
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusInvalid));
    Listener again(port);
    ASSERT_TRUE(again.bound);
    EXPECT_EQ(qLink_Reset(id), qErrNone) << "a later reset recovers";
    EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}

// A peer that accepted and stopped reading must not hold a stop for the whole queue.
TEST(LinkTeardownTest, DestroyWithAFullQueueToAStalledPeerEndsInTime)
{
    Listener server; // the kernel accepts; nothing ever reads
    ASSERT_TRUE(server.bound);
    int small = 4096; // fills sooner
    ASSERT_EQ(setsockopt(server.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    uint32_t id = qLink_CreateTCPIP(inet_addr("127.0.0.1"), server.port);
    ASSERT_NE(id, 0u);
    const uint8_t data[qPACKET_MAX_DATA] = {0x17};
    qPacket* p = qPacket_CreateWithData(0x04, sizeof data, data);
    // Keep the queue full until the socket's buffers are: the writer then takes a packet
    // only when a write gives up (about every 0.6 s), so a second sees few puts succeed.
    size_t accepted = 1000, waiting = 0;
    auto now = std::chrono::steady_clock::now(), limit = now + 30s;
    while (accepted > 3 && now < limit) {
        accepted = 0;
        for (auto window = now + 1s; now < window; now = std::chrono::steady_clock::now()) {
            while (qLink_PutPacket(id, p) == qErrNone)
                accepted++;
            std::this_thread::sleep_for(1ms);
        }
    }
    while (qLink_PutPacket(id, p) == qErrNone) {}
    qPacket_Destroy(&p);
    qLink_GetOutboundCount(id, &waiting);
    ASSERT_GE(waiting, 999u) << "the writer still sends";
    auto start = std::chrono::steady_clock::now();
    qLink_Destroy(&id);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(LinkRegistryTest, UnknownIdsAreRefused)
{
    const uint32_t never = 0x7FFFFFFF;
    EXPECT_EQ(qLink_GetStatus(never), static_cast<uint32_t>(kLinkStatusInvalid));
    EXPECT_EQ(qLink_Sync(never), qErrParam);
    EXPECT_EQ(qLink_Reset(never), qErrParam);
    EXPECT_EQ(qLink_ForceRoute(never, 1), qErrNotFound);
    EXPECT_EQ(qLink_EnablePooledPackets(never, 1), qErrParam);
    EXPECT_EQ(qLink_PacketDebug_Enable(never), qErrParam);
    EXPECT_EQ(qLink_AddUse(never), qErrParam);
    size_t count = 99;
    EXPECT_EQ(qLink_GetOutboundCount(never, &count), qErrParam);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qLink_Destroy(nullptr), qErrParam);
}

/* ---- packet log ring and logger ---- */

TEST(PacketLogTest, DropsTheOldestEntryWhenFull)
{
    qPacketLog* log = qPacketLog_Create(16);
    ASSERT_NE(log, nullptr);
    const uint8_t bytes[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    ASSERT_EQ(qPacketLog_Put(log, 1, 4, bytes), qErrNone);     // 6 bytes
    ASSERT_EQ(qPacketLog_Put(log, 2, 5, bytes + 4), qErrNone); // 7 bytes
    ASSERT_EQ(qPacketLog_Put(log, 1, 4, bytes + 9), qErrNone); // 6 more: the first goes
    EXPECT_EQ(qPacketLog_Put(log, 1, 14, bytes), qErrOverrun) << "can never fit";
    int32_t direction = 0;
    uint8_t out[8];
    uint32_t length = 2;
    EXPECT_EQ(qPacketLog_Get(log, &direction, &length, out), qErrOverrun);
    EXPECT_EQ(length, 5u);
    length = sizeof out;
    ASSERT_EQ(qPacketLog_Get(log, &direction, &length, out), qErrNone);
    EXPECT_EQ(direction, 2);
    EXPECT_EQ(Bytes(out, out + length), Bytes(bytes + 4, bytes + 9));
    length = sizeof out;
    ASSERT_EQ(qPacketLog_Get(log, &direction, &length, out), qErrNone);
    EXPECT_EQ(Bytes(out, out + length), Bytes(bytes + 9, bytes + 13));
    EXPECT_EQ(qPacketLog_Get(log, &direction, &length, out), qErrNotFound);
    EXPECT_EQ(qPacketLog_Destroy(&log), qErrNone);
    EXPECT_EQ(log, nullptr);
}

struct LoggerProbe {
    std::atomic<int> calls{0};
    qLogger* self = nullptr;
    std::atomic<qErr> destroyFromInside{qErrNone};
};

LoggerProbe* gProbe = nullptr;

TEST(LoggerTest, DestroyFromTheCallbackOnlyEndsTheThread)
{
    TempDir dir;
    LoggerProbe probe;
    gProbe = &probe;
    auto callback = [](qFile* file, int32_t argument) {
        qFile_Printf(file, "line %d\n", argument);
        if (++gProbe->calls == 3) {
            qLogger* self = gProbe->self;
            gProbe->destroyFromInside = qLogger_Destroy(&self);
        }
        return qErrNone;
    };
    probe.self = qLogger_Create(7, callback, dir.file("log.txt").c_str());
    ASSERT_NE(probe.self, nullptr);
    ASSERT_EQ(qLogger_Enable(probe.self), qErrNone);
    for (int i = 0; i < 200 && probe.calls < 3; i++)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probe.destroyFromInside.load(), qErrBusy);
    EXPECT_EQ(probe.calls.load(), 3) << "the loop ended";
    EXPECT_EQ(qLogger_Destroy(&probe.self), qErrNone);
    EXPECT_EQ(probe.self, nullptr);
    std::ifstream in(dir.file("log.txt"));
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "line 7");
}

} // namespace
