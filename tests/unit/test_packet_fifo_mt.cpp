/*
 * Tests the packet FIFO, which is addressed by a `uint64_t` id that `qPacketFifo_Create` hands
 * out, each one the previous plus one. A FIFO keeps its own copy of every packet it is given and
 * holds at most 1000. The put functions either add every packet or add none, apart from
 * `PutDroppingOldest`, which evicts packets to make room. Callers read with `Get`, `GetFirst` (the
 * oldest packet that passes a filter) and the timed `Await` and `AwaitFirst`, and can wait for the
 * queue to shrink with `AwaitRoom`. `Destroy` clears the caller's id, wakes every waiter, and
 * afterwards the id is refused everywhere. Several tests run producer and consumer threads against
 * one FIFO.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Cindervex2/common/qPacketFifo.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

using Clock = std::chrono::steady_clock;

// Packets carry a producer number and a sequence number so tests can check order.
qPacketPtr sPacket(uint8_t producer, uint8_t sequence)
{
    // `data[0]` holds the producer and `data[1]` the sequence, which the filters and order checks
    // below read back.
    const uint8_t data[] = {producer, sequence};
    return qPacketPtr(qPacket_CreateWithData(0x04, 2, data));
}

// Filter callback: matches (returns 1) when the packet's first data byte equals the byte that
// `reference` points to.
uint8_t sMatchFirstByte(const qPacket* packet, void* reference)
{
    return packet->data[0] == *static_cast<uint8_t*>(reference);
}

class PacketFifoTest : public ::testing::Test {
protected:
    // The `fifo` member is created when the fixture is constructed, before `SetUp` runs; 0 means
    // creation failed.
    void SetUp() override { ASSERT_NE(fifo, 0u); }
    void TearDown() override
    {
        // Tests that destroy the FIFO themselves leave `fifo` at 0, so it is destroyed here only
        // when still set.
        if (fifo)
            qPacketFifo_Destroy(&fifo);
    }
    void put(uint8_t producer, uint8_t sequence)
    {
        // The temporary packet is freed at the end of this statement, which works only because the
        // FIFO stores its own copy.
        ASSERT_EQ(qPacketFifo_Put(fifo, sPacket(producer, sequence).get()), qErrNone);
    }
    uint64_t fifo = qPacketFifo_Create();
};

TEST_F(PacketFifoTest, IdsAreSequentialAndNeverZero)
{
    uint64_t next = qPacketFifo_Create();
    // Ids are handed out in sequence: the next FIFO gets the fixture's id plus one.
    EXPECT_EQ(next, fifo + 1);
    qPacketFifo_Destroy(&next);
}

TEST_F(PacketFifoTest, GetReturnsPacketsInPutOrder)
{
    put(1, 1);
    put(1, 2);
    qPacketPtr first(qPacketFifo_Get(fifo));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data[1], 1);
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 1u);
}

TEST_F(PacketFifoTest, KeepsItsOwnCopy)
{
    // The caller's packet is destroyed right after `Put`, yet `Get` still returns its contents
    // from the FIFO's copy.
    qPacket* mine = sPacket(9, 9).release();
    ASSERT_EQ(qPacketFifo_Put(fifo, mine), qErrNone);
    qPacket_Destroy(&mine);
    qPacketPtr got(qPacketFifo_Get(fifo));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data[0], 9);
}

TEST_F(PacketFifoTest, FullQueueRefusesTheNextPacketAndKeepsWhatItHolds)
{
    // 998 queued plus 3 copies would make 1001, over the limit of 1000, so the call is refused
    // without adding any; 2 copies bring the queue to exactly 1000, and a single further put is
    // then refused.
    for (int i = 0; i < 998; i++)
        put(1, static_cast<uint8_t>(i));
    qPacketPtr extra = sPacket(2, 0);
    EXPECT_EQ(qPacketFifo_PutCopies(fifo, extra.get(), 3), qErrOverrun) << "all or none";
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 998u);
    EXPECT_EQ(qPacketFifo_PutCopies(fifo, extra.get(), 2), qErrNone);
    EXPECT_EQ(qPacketFifo_Put(fifo, extra.get()), qErrOverrun);
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 1000u);
    qPacketPtr oldest(qPacketFifo_Get(fifo));
    ASSERT_TRUE(oldest);
    // The oldest entry is still producer 1, sequence 0, so a refused put evicts nothing.
    EXPECT_EQ(oldest->data[0], 1);
    EXPECT_EQ(oldest->data[1], 0);
    EXPECT_EQ(qPacketFifo_Put(fifo, extra.get()), qErrNone) << "room again";
}

TEST_F(PacketFifoTest, PutDroppingOldestMakesRoomInAFullQueue)
{
    // With the queue full at 1000, the fresh packet evicts sequence 0 (`dropped` is 1) and the
    // length stays 1000. `Get` then takes sequence 1 and `GetFirst` removes the fresh packet,
    // leaving 998. The next put therefore has room, reports `dropped` 0 and brings the length to
    // 999. `dropped` starts at 99 to show that the call always writes it.
    for (int i = 0; i < 1000; i++)
        put(1, static_cast<uint8_t>(i));
    qPacketPtr fresh = sPacket(2, 0);
    size_t dropped = 99;
    EXPECT_EQ(qPacketFifo_PutDroppingOldest(fifo, fresh.get(), &dropped), qErrNone);
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 1000u);
    qPacketPtr oldest(qPacketFifo_Get(fifo));
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->data[1], 1) << "the first put is gone";
    uint8_t producer = 2;
    qPacketPtr newest(qPacketFifo_GetFirst(fifo, sMatchFirstByte, &producer));
    ASSERT_TRUE(newest) << "the fresh packet got in";
    EXPECT_EQ(qPacketFifo_PutDroppingOldest(fifo, fresh.get(), &dropped), qErrNone);
    EXPECT_EQ(dropped, 0u) << "with room, nothing goes";
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 999u);
}

TEST_F(PacketFifoTest, PutEachQueuesInOrderAllOrNone)
{
    for (int i = 0; i < 998; i++)
        put(1, static_cast<uint8_t>(i));
    qPacketPtr a = sPacket(2, 0), b = sPacket(2, 1), c = sPacket(2, 2);
    const qPacket* three[] = {a.get(), b.get(), c.get()};
    EXPECT_EQ(qPacketFifo_PutEach(fifo, three, 3), qErrOverrun) << "all or none";
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 998u);
    // A single null entry, or a null array, fails the whole call with `qErrParam`, and nothing is
    // queued.
    const qPacket* withInvalid[] = {a.get(), nullptr};
    EXPECT_EQ(qPacketFifo_PutEach(fifo, withInvalid, 2), qErrParam);
    EXPECT_EQ(qPacketFifo_PutEach(fifo, nullptr, 1), qErrParam);
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 998u);
    // The filter matches every packet, so this empties the queue and the 3 packets then fit; they
    // come out in array order, sequences 0, 1 and 2.
    qPacketFifo_DrainPackets(
        fifo, [](const qPacket*, void*) -> uint8_t { return 1; }, nullptr);
    ASSERT_EQ(qPacketFifo_PutEach(fifo, three, 3), qErrNone);
    for (uint8_t i = 0; i < 3; i++) {
        qPacketPtr got(qPacketFifo_Get(fifo));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data[1], i);
    }
}

TEST_F(PacketFifoTest, GetFirstTakesTheOldestMatchAndKeepsTheRest)
{
    // Of the two producer-2 packets, `GetFirst` takes the older one, sequence 1, and leaves (1,1)
    // and (2,2) in place. A filter that matches nothing, or a null filter, returns null.
    put(1, 1);
    put(2, 1);
    put(2, 2);
    uint8_t wanted = 2;
    qPacketPtr got(qPacketFifo_GetFirst(fifo, sMatchFirstByte, &wanted));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data[1], 1);
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 2u);
    wanted = 7;
    EXPECT_EQ(qPacketFifo_GetFirst(fifo, sMatchFirstByte, &wanted), nullptr);
    EXPECT_EQ(qPacketFifo_GetFirst(fifo, nullptr, &wanted), nullptr);
}

TEST_F(PacketFifoTest, DrainRemovesMatchesAndKeepsOrder)
{
    // Sequences 1 to 5 go to producers 1, 2, 1, 2, 1. Draining producer 2 removes sequences 2 and
    // 4, returns the count 2 and leaves 1, 3 and 5 in their order.
    for (uint8_t i = 1; i <= 5; i++)
        put(i % 2 == 0 ? 2 : 1, i);
    uint8_t even = 2;
    EXPECT_EQ(qPacketFifo_DrainPackets(fifo, sMatchFirstByte, &even), 2u);
    for (uint8_t want : {1, 3, 5}) {
        qPacketPtr got(qPacketFifo_Get(fifo));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data[1], want);
    }
}

TEST_F(PacketFifoTest, AwaitWithZeroTimeoutReturnsAtOnce)
{
    auto start = Clock::now();
    EXPECT_EQ(qPacketFifo_Await(fifo, 0), nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
}

// A poll that finds nothing must not wait for the clock's next millisecond: the link's writer
// polls once per write, and a wait there would add to every exchange with the module. A wait
// puts the thread to sleep, which getrusage counts as a voluntary switch; time would not do,
// as a busy machine stretches any poll.
struct PollCase {
    const char* name;
    // A function that makes one non-blocking read attempt on the given FIFO.
    qPacket* (*poll)(uint64_t fifo);
};

// A filter that never matches, so the filtered polls find nothing to take.
uint8_t sNone(const qPacket*, void*) { return 0; }

const PollCase kPollCases[] = {
    {"Get", [](uint64_t fifo) { return qPacketFifo_Get(fifo); }},
    {"GetFirstWithoutMatch", [](uint64_t fifo) { return qPacketFifo_GetFirst(fifo, sNone, nullptr); }},
    {"AwaitZero", [](uint64_t fifo) { return qPacketFifo_Await(fifo, 0); }},
    {"AwaitFirstZero", [](uint64_t fifo) { return qPacketFifo_AwaitFirst(fifo, sNone, nullptr, 0); }},
};

// `ru_nvcsw` counts the calling thread's voluntary context switches; `RUSAGE_THREAD` limits the
// count to this thread.
long sSleepsSoFar()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

class PacketFifoPollTest : public PacketFifoTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PacketFifoPollTest, ThousandEmptyPollsNeverSleep)
{
    put(9, 9); // taken by the plain polls, passed over by the filtered ones
    // The first poll takes the queued packet for `Get` and `AwaitZero`, and the temporary
    // `qPacketPtr` frees it. The filtered polls leave it queued, so their 1000 polls scan a queue
    // that is not empty but has no match.
    qPacketPtr(GetParam().poll(fifo));
    long before = sSleepsSoFar();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(GetParam().poll(fifo), nullptr);
    // Allows up to 19 switches, which leaves room for sleeps caused by other activity.
    EXPECT_LT(sSleepsSoFar() - before, 20); // a wait each time would be about 1000
}

INSTANTIATE_TEST_SUITE_P(Polls, PacketFifoPollTest, ::testing::ValuesIn(kPollCases), cvtest::CaseName());

TEST_F(PacketFifoTest, AwaitTimesOutAfterItsBound)
{
    auto start = Clock::now();
    // Waits out the full 120 ms, with 1000 ms as an upper bound for a loaded machine.
    EXPECT_EQ(qPacketFifo_Await(fifo, 120), nullptr);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(120));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(PacketFifoTest, AwaitWakesWhenAPacketArrives)
{
    // The packet arrives after about 50 ms; a result well under the 5000 ms bound shows that the
    // put woke the waiter rather than the timeout ending the wait.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        put(3, 3);
    });
    auto start = Clock::now();
    qPacketPtr got(qPacketFifo_Await(fifo, 5000));
    producer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data[0], 3);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
}

// A filter that never matches and counts how often each packet was offered.
struct Offers {
    std::map<uint8_t, int> count;
};
uint8_t sCountOffers(const qPacket* packet, void* reference)
{
    static_cast<Offers*>(reference)->count[packet->data[1]]++;
    return 0;
}

// Two packets are queued before the call and four more arrive 20 ms apart during the 300 ms wait.
// Each of the six must be offered exactly once, so a wakeup offers the new arrivals without
// offering the earlier packets again.
TEST_F(PacketFifoTest, AwaitFirstOffersEachPacketOncePerCall)
{
    put(1, 0);
    put(1, 1);
    std::thread producer([&] {
        for (uint8_t i = 2; i < 6; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            put(1, i);
        }
    });
    Offers offers;
    EXPECT_EQ(qPacketFifo_AwaitFirst(fifo, sCountOffers, &offers, 300), nullptr);
    producer.join();
    ASSERT_EQ(offers.count.size(), 6u);
    for (auto [sequence, times] : offers.count)
        EXPECT_EQ(times, 1) << "packet " << int(sequence);
}

TEST_F(PacketFifoTest, AwaitFirstReturnsAMatchArrivingDuringTheWait)
{
    // (1,0) is queued before the wait; (1,1) and (2,7) arrive during it. Only (2,7) matches, so it
    // is returned and the other two stay queued.
    put(1, 0);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        put(1, 1);
        put(2, 7);
    });
    uint8_t wanted = 2;
    qPacketPtr got(qPacketFifo_AwaitFirst(fifo, sMatchFirstByte, &wanted, 5000));
    producer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data[1], 7);
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 2u);
}

// One waiter uses `AwaitFirst` with a byte no packet carries, and two use `Await`, all with 10 s
// timeouts. After a 100 ms pause for them to start waiting, `Destroy` must make each of them
// return null within 2 s.
TEST_F(PacketFifoTest, DestroyWakesEveryWaiter)
{
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    uint8_t never = 0xEE;
    // A copy of the id is taken because `qPacketFifo_Destroy` zeroes `fifo` while the waiters are
    // still using it.
    const uint64_t id = fifo;
    for (int i = 0; i < 3; i++) {
        waiters.emplace_back([&, i] {
            qPacket* got =
                i == 0 ? qPacketFifo_AwaitFirst(id, sMatchFirstByte, &never, 10000) : qPacketFifo_Await(id, 10000);
            EXPECT_EQ(got, nullptr);
            woken++;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    EXPECT_EQ(qPacketFifo_Destroy(&fifo), qErrNone);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
}

TEST_F(PacketFifoTest, DestroyedIdIsUnknownEverywhere)
{
    uint64_t id = fifo;
    ASSERT_EQ(qPacketFifo_Destroy(&fifo), qErrNone);
    EXPECT_EQ(fifo, 0u);
    uint64_t again = id;
    // An id that is no longer known gives `qErrNotFound` and is still cleared to 0; a null id
    // pointer gives `qErrParam`.
    EXPECT_EQ(qPacketFifo_Destroy(&again), qErrNotFound);
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(qPacketFifo_Destroy(nullptr), qErrParam);
    EXPECT_EQ(qPacketFifo_Put(id, sPacket(1, 1).get()), qErrParam);
    EXPECT_EQ(qPacketFifo_Get(id), nullptr);
    EXPECT_EQ(qPacketFifo_Await(id, 10), nullptr);
    EXPECT_EQ(qPacketFifo_GetLength(id), 0u);
    uint8_t any = 1;
    EXPECT_EQ(qPacketFifo_DrainPackets(id, sMatchFirstByte, &any), 0u);
}

TEST_F(PacketFifoTest, RefusesAnInvalidPacket)
{
    // A copy of a live packet with its tag cleared looks like a destroyed packet, and `Put`
    // refuses it just as it refuses null.
    qPacket dead = *sPacket(1, 1);
    dead.tag = 0;
    EXPECT_EQ(qPacketFifo_Put(fifo, &dead), qErrParam);
    EXPECT_EQ(qPacketFifo_Put(fifo, nullptr), qErrParam);
}

// How a wait for room ends, with three packets queued: what the other thread does.
struct RoomCase {
    const char* name;
    size_t atMost;
    uint32_t timeoutMs;
    enum { Nothing, TakeTwo, DrainAll, GiveUp } then;
    qErr expected;
};

class PacketFifoRoomTest : public PacketFifoTest, public ::testing::WithParamInterface<RoomCase> {};

// The give-up check passed to `AwaitRoom`; it reads the shared atomic flag.
bool sFlag(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); }
uint8_t sAll(const qPacket*, void*) { return 1; }

TEST_P(PacketFifoRoomTest, WaitForRoomEndsOnItsEvent)
{
    const RoomCase& c = GetParam();
    for (uint8_t i = 0; i < 3; i++)
        put(1, i);
    std::atomic<bool> giveUp{false};
    std::atomic<bool> waiting{false};
    qErr result = qErrUnknown;
    Clock::duration took{};
    std::thread waiter([&] {
        auto start = Clock::now();
        // `waiting` is set just before the call, so the main thread may act before `AwaitRoom` has
        // begun waiting.
        waiting = true;
        result = qPacketFifo_AwaitRoom(fifo, c.atMost, c.timeoutMs, sFlag, &giveUp);
        took = Clock::now() - start;
    });
    while (!waiting)
        std::this_thread::yield();
    switch (c.then) {
    case RoomCase::Nothing:
        break;
    case RoomCase::TakeTwo:
        for (int i = 0; i < 2; i++) {
            qPacket* taken = qPacketFifo_Get(fifo);
            qPacket_Destroy(&taken);
        }
        break;
    case RoomCase::DrainAll:
        qPacketFifo_DrainPackets(fifo, sAll, nullptr);
        break;
    case RoomCase::GiveUp:
        giveUp = true;
        // Setting the flag alone does not rouse a sleeping waiter; `WakeWaiters` makes it run its
        // give-up check again.
        qPacketFifo_WakeWaiters(fifo);
        break;
    }
    waiter.join();
    EXPECT_EQ(result, c.expected);
    // The 5000 ms cases must end on their event in under 2500 ms, while the 50 ms case must use up
    // its whole timeout.
    if (c.timeoutMs > 1000) {
        EXPECT_LT(took, std::chrono::milliseconds(c.timeoutMs / 2)) << "woken, not timed out";
    } else {
        EXPECT_GE(took, std::chrono::milliseconds(c.timeoutMs));
    }
}

// Three packets are queued in each case. 3 ≤ 3 is met at once; taking two leaves 1 ≤ 1; draining
// leaves 0. Giving up returns `qErrNotReady`, and 3 > 2 for 50 ms returns `qErrTimeout`.
const RoomCase kRoomCases[] = {
    {"RoomAlready", 3, 5000, RoomCase::Nothing, qErrNone},
    {"TakenDownToTheMark", 1, 5000, RoomCase::TakeTwo, qErrNone},
    {"Drained", 0, 5000, RoomCase::DrainAll, qErrNone},
    {"GivenUp", 0, 5000, RoomCase::GiveUp, qErrNotReady},
    {"NoRoomInTime", 2, 50, RoomCase::Nothing, qErrTimeout},
};

INSTANTIATE_TEST_SUITE_P(Room, PacketFifoRoomTest, ::testing::ValuesIn(kRoomCases), cvtest::CaseName());

TEST(PacketFifoLifetimeTest, CreateDestroyCyclesLeaveNothingBehind)
{
    qPacketPtr packet = sPacket(1, 1);
    // Each of the 10000 FIFOs is destroyed while it still holds a packet, and every new id must
    // still be nonzero.
    for (int i = 0; i < 10000; i++) {
        uint64_t id = qPacketFifo_Create();
        ASSERT_NE(id, 0u);
        ASSERT_EQ(qPacketFifo_Put(id, packet.get()), qErrNone);
        ASSERT_EQ(qPacketFifo_Destroy(&id), qErrNone);
    }
}

// Producers and waiting consumers: every packet arrives once, each producer's in order.
TEST_F(PacketFifoTest, ProducersAndConsumersLoseNothing)
{
    // 4 producers times 200 packets makes 800 packets for 3 consumers. Sequences stay below 256,
    // so `producer * 256 + sequence` identifies each packet uniquely.
    constexpr int kProducers = 4, kEach = 200, kConsumers = 3;
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> seen(kConsumers);
    std::atomic<int> received{0};
    for (int c = 0; c < kConsumers; c++) {
        threads.emplace_back([&, c] {
            // A consumer can enter one more wait after the last packet is taken; the 50 ms bound
            // lets it see the final count and leave.
            while (received < kProducers * kEach) {
                qPacketPtr got(qPacketFifo_Await(fifo, 50));
                if (!got)
                    continue;
                seen[c].push_back(got->data[0] * 256 + got->data[1]);
                received++;
            }
        });
    }
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++)
                put(static_cast<uint8_t>(p), static_cast<uint8_t>(i));
        });
    }
    for (auto& t : threads)
        t.join();
    std::map<int, int> count;
    for (auto& one : seen) {
        // Each producer puts from a single thread and the FIFO keeps put order, so any one
        // consumer must see each producer's sequences increasing.
        std::map<int, int> last; // per producer, a consumer sees increasing sequence numbers
        for (int v : one) {
            count[v]++;
            int producer = v / 256, sequence = v % 256;
            if (last.count(producer)) {
                EXPECT_GT(sequence, last[producer]);
            }
            last[producer] = sequence;
        }
    }
    // 800 distinct values, each seen exactly once, and an empty queue mean that nothing was lost
    // or delivered twice.
    EXPECT_EQ(count.size(), size_t(kProducers * kEach));
    for (auto [v, n] : count)
        EXPECT_EQ(n, 1) << v;
    EXPECT_EQ(qPacketFifo_GetLength(fifo), 0u);
}

} // namespace
