/*
 * Tests the platform layer's mutex, condition, thread and time functions. Mutexes keep a name of
 * at most 255 characters and report misuse as error codes instead of blocking. They refuse a
 * second lock by the owner, an unlock by another thread or an unlock when not held, and destroying
 * a mutex that is held. Condition waits take an absolute deadline in monotonic milliseconds and
 * require the mutex to be held. Thread destroy waits for the thread function to finish, and the
 * wall clock counts milliseconds since 1970.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "Cindervex2/platform/qPlatform.h"
#include "tests/unit/support/Sanitizers.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(MutexTest, NameIsKeptAndLimited)
{
    // The name is kept and returned unchanged. A null name reads back as an empty string, 255
    // characters are accepted and 256 are refused with a null result.
    qMutex* named = qMutex_Create("qLink_Managed");
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(qMutex_Identifier(named), "qLink_Managed");
    qMutex* anonymous = qMutex_Create(nullptr);
    EXPECT_STREQ(qMutex_Identifier(anonymous), "");
    EXPECT_EQ(qMutex_Create(std::string(256, 'n').c_str()), nullptr);
    qMutex* longest = qMutex_Create(std::string(255, 'n').c_str());
    EXPECT_NE(longest, nullptr);
    // Each successful destroy also sets the caller's pointer to null.
    for (qMutex** m : {&named, &anonymous, &longest}) {
        EXPECT_EQ(qMutex_Destroy(m), qErrNone);
        EXPECT_EQ(*m, nullptr);
    }
}

TEST(MutexTest, MisuseIsReportedNotDeadlocked)
{
#if defined(CVTEST_TSAN)
    // The test locks the same mutex twice and unlocks it from another thread on purpose, which
    // ThreadSanitizer treats as fatal.
    GTEST_SKIP() << "ThreadSanitizer aborts on the misuse this test provokes on purpose";
#endif
    qMutex* mutex = qMutex_Create("m");
    ASSERT_EQ(qMutex_Lock(mutex), qErrNone);
    // A second lock from the owning thread reports `qErrDuplicate` rather than deadlocking.
    EXPECT_EQ(qMutex_Lock(mutex), qErrDuplicate);
    EXPECT_EQ(qMutex_TryLock(mutex), qErrBusy);
    // From another thread, `TryLock` sees the mutex held and `Unlock` is refused because that
    // thread is not the owner.
    std::thread stranger([&] {
        EXPECT_EQ(qMutex_TryLock(mutex), qErrBusy);
        EXPECT_EQ(qMutex_Unlock(mutex), qErrPermission);
    });
    stranger.join();
    // Destroying a held mutex fails and leaves the pointer set, so the owner can still unlock it
    // and destroy it afterwards.
    EXPECT_EQ(qMutex_Destroy(&mutex), qErrBusy);
    ASSERT_NE(mutex, nullptr) << "a held mutex stays usable";
    EXPECT_EQ(qMutex_Unlock(mutex), qErrNone);
    // Unlocking a mutex that nobody holds gives `qErrPermission`, the same code as an unlock by a
    // stranger.
    EXPECT_EQ(qMutex_Unlock(mutex), qErrPermission);
    EXPECT_EQ(qMutex_Destroy(&mutex), qErrNone);
    EXPECT_EQ(qMutex_Destroy(&mutex), qErrParam);
    EXPECT_EQ(qMutex_Lock(nullptr), qErrParam);
    EXPECT_EQ(qMutex_Unlock(nullptr), qErrParam);
}

TEST(MutexTest, ExcludesOtherThreads)
{
    qMutex* mutex = qMutex_Create("counter");
    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 10000; i++) {
            // The guard holds the lock for one increment; 2 × 10000 = 20000 is reached only if the
            // increments never interleave.
            qMutexGuard hold(mutex);
            counter++;
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);
    qMutex_Destroy(&mutex);
}

TEST(CondTest, WaitEndsAtTheDeadlineOrWhenWoken)
{
    qMutex* mutex = qMutex_Create("c");
    qCond* cond = qCond_Create();
    ASSERT_NE(cond, nullptr);
    {
        qMutexGuard hold(mutex);
        auto start = Clock::now();
        // The deadline is absolute, now + 80 ms on the monotonic clock, and the wait is made with
        // the mutex held through the guard.
        EXPECT_EQ(qCond_WaitUntil(cond, mutex, qTime_GetMonotonicMS() + 80), qErrTimeout);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));
    }
    bool ready = false;
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        qMutexGuard hold(mutex);
        ready = true;
        qCond_Broadcast(cond);
    });
    {
        qMutexGuard hold(mutex);
        uint64_t deadline = qTime_GetMonotonicMS() + 5000;
        // Checking `ready` again after each wakeup handles wakeups that come before the flag is
        // set; a timeout also ends the loop, and the check below then fails.
        while (!ready && qCond_WaitUntil(cond, mutex, deadline) == qErrNone) {}
        EXPECT_TRUE(ready);
    }
    waker.join();
    // A null mutex is refused with `qErrParam`.
    EXPECT_EQ(qCond_WaitUntil(cond, nullptr, 0), qErrParam);
    EXPECT_EQ(qCond_Destroy(&cond), qErrNone);
    EXPECT_EQ(cond, nullptr);
    qMutex_Destroy(&mutex);
}

// Sleeps 20 ms before storing 7, so a destroy that returned without waiting for the thread would
// still find 0.
void sSetFlag(void* argument)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    static_cast<std::atomic<int>*>(argument)->store(7);
}

TEST(ThreadTest, DestroyWaitsForTheThread)
{
    std::atomic<int> flag{0};
    qThread* thread = qThread_Create(sSetFlag, &flag);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(qThread_Destroy(&thread), qErrNone);
    EXPECT_EQ(flag.load(), 7);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(qThread_Destroy(&thread), qErrParam);
    EXPECT_EQ(qThread_Create(nullptr, nullptr), nullptr);
}

TEST(TimeTest, ClocksAndSleeps)
{
    auto start = Clock::now();
    qTime_MSSleep(0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    uint64_t before = qTime_GetMonotonicMS();
    qTime_MSSleep(30);
    EXPECT_GE(qTime_GetMonotonicMS() - before, 30u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    uint64_t wall = qTime_GetMSTicks();
    uint64_t seconds = static_cast<uint64_t>(time(nullptr));
    // The expression uses unsigned arithmetic. With S being `time()`, a value of `wall/1000` from
    // S − 1 to S + 1 gives 0 to 2 and passes. S + 2 gives 3, and S − 2 wraps to a huge value, so
    // both fail.
    EXPECT_LE(wall / 1000 - seconds + 1, 2u) << "wall clock in ms since 1970";
}

} // namespace
