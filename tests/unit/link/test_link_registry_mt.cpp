// The link registry under concurrent callers of the engine itself (no Link objects): one
// link per module however many create it at once, and callers that are still using a link
// while its last use is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qStream.h"
#include "tests/unit/support/LoopbackServer.h"

namespace {

TEST(LinkRegistryConcurrencyTest, SimultaneousCreationsOfOneModuleShareOneLink)
{
    LoopbackServer server;
    ASSERT_NE(server.port(), 0);
    constexpr int kCallers = 6;
    std::vector<uint32_t> ids(kCallers, 0);
    std::vector<uint32_t> statuses(kCallers, kLinkStatusInvalid);
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; i++)
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            ids[i] = qLink_CreateTCPIP(LoopbackServer::address(), server.port());
            statuses[i] = qLink_GetStatus(ids[i]);
        });
    for (std::thread& t : callers)
        t.join();
    ASSERT_NE(ids[0], 0u);
    for (int i = 0; i < kCallers; i++) {
        EXPECT_EQ(ids[i], ids[0]) << "a second link was made for the same module";
        EXPECT_EQ(statuses[i], static_cast<uint32_t>(kLinkStatusRunning)) << "handed out before it was ready";
    }
    EXPECT_TRUE(server.waitForConnections(1, 2000));
    EXPECT_EQ(server.connections(), 1) << "one connection for all";
    uint32_t kept = ids[0];
    for (int i = 0; i < kCallers; i++) {
        EXPECT_EQ(qLink_GetStatus(kept), static_cast<uint32_t>(kLinkStatusRunning)) << "before destroy " << i;
        EXPECT_EQ(qLink_Destroy(&ids[i]), qErrNone);
    }
    EXPECT_EQ(qLink_GetStatus(kept), static_cast<uint32_t>(kLinkStatusInvalid));
}

// A stream that never has a byte and takes every write.
qStream* sQuietStream()
{
    auto get = [](uint8_t*, void*) { return qErrNotReady; };
    auto put = [](const uint8_t*, void*) { return qErrNone; };
    auto write = [](const uint8_t*, uint32_t, void*) { return qErrNone; };
    auto destroy = [](void*) { return qErrNone; };
    return qStream_Create(get, put, write, destroy, nullptr);
}

uint8_t sTakeNothing(const qPacket*, void*) { return 0; }

// Every call a holder of the id may make; each must answer qErrParam, null or Invalid once
// the link is gone. Returns false then.
bool sUseOnce(uint32_t id)
{
    qPacket* packet = qPacket_CreateWithData(0x10, 1, reinterpret_cast<const uint8_t*>("x"));
    qErr put = qLink_PutPacket(id, packet);
    qPacket_Destroy(&packet);
    qPacket* got = qLink_AwaitPacket(id, 0);
    qPacket_Destroy(&got);
    qLink_InstallUserPacketFilter(id, nullptr, nullptr);
    const uint8_t note[] = {1, 2, 3};
    qLink_PacketDebug_Write(id, 0, sizeof note, note);
    size_t outbound = 0;
    qLink_GetOutboundCount(id, &outbound);
    qLink_DrainPackets(id, sTakeNothing, nullptr);
    qLink_EnablePooledPackets(id, 0);
    qLink_ForceRoute(id, 1);
    return put == qErrNone && qLink_GetStatus(id) != kLinkStatusInvalid;
}

TEST(LinkRegistryConcurrencyTest, CallersUsingALinkOutliveItsLastDestroy)
{
    constexpr int kRounds = 40;
    constexpr int kUsers = 3;
    constexpr int kHolders = 3;
    for (int round = 0; round < kRounds; round++) {
        uint32_t id = qLink_Create(sQuietStream());
        ASSERT_NE(id, 0u);
        ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
        for (int h = 1; h < kHolders; h++)
            ASSERT_EQ(qLink_AddUse(id), qErrNone);
        std::latch start(kUsers + kHolders);
        std::atomic<int> uses{0};
        std::vector<std::thread> threads;
        for (int u = 0; u < kUsers; u++)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                while (sUseOnce(id))
                    uses++;
            });
        for (int h = 0; h < kHolders; h++)
            threads.emplace_back([&] {
                uint32_t mine = id;
                start.arrive_and_wait();
                // Let the users get going, so the last destroy lands among their calls.
                while (uses.load() < kUsers)
                    std::this_thread::yield();
                EXPECT_EQ(qLink_Destroy(&mine), qErrNone);
            });
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(qLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusInvalid));
        EXPECT_EQ(qLink_PutPacket(id, nullptr), qErrParam);
    }
}

TEST(LinkRegistryConcurrencyTest, SyncInProgressEndsWhenTheLastUseIsDestroyed)
{
    uint32_t id = qLink_Create(sQuietStream());
    ASSERT_NE(id, 0u);
    qErr synced = qErrNone;
    std::thread syncer([&] { synced = qLink_Sync(id); });
    while (qLink_GetStatus(id) != kLinkStatusSyncing)
        std::this_thread::yield();
    uint32_t mine = id;
    EXPECT_EQ(qLink_Destroy(&mine), qErrNone);
    auto destroyed = std::chrono::steady_clock::now();
    syncer.join();
    EXPECT_EQ(synced, qErrNotReady) << "the quiet module never answered";
    // The stop wakes the wait: it does not sit out the rest of its 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - destroyed, std::chrono::milliseconds(1000));
}

} // namespace
