// What every Updater operation leans on: exceptions kept inside, outside text made
// printable, build numbers read strictly, one updater per module.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <new>
#include <stdexcept>

#include "support/RecordingDisplay.h"
#include "updater/AdvisoryLock.h"
#include "updater/UpdaterCommon.h"

namespace {

TEST(Guarded, AnyExceptionBecomesTheFailedResultAndOneErrorLine)
{
    RecordingDisplay display;
    // The third argument is the result on failure; every kind of throw, even a non-std one like an
    // int, yields 7, and a normal return passes through unchanged.
    EXPECT_EQ(_guarded(display, "Update", 7, []() -> int { throw std::bad_alloc(); }), 7);
    EXPECT_EQ(_guarded(display, "Update", 7, []() -> int { throw std::logic_error("broken"); }), 7);
    EXPECT_EQ(_guarded(display, "Update", 7, []() -> int { throw 42; }), 7);
    EXPECT_EQ(_guarded(display, "Update", 7, [] { return 3; }), 3);
    // One error line per throw, carrying the exception's text when it is a std::exception and none
    // for the thrown int; the successful call adds no line.
    EXPECT_EQ(display.lines, (std::vector<std::string>{"E:Update failed: std::bad_alloc", "E:Update failed: broken",
                                                       "E:Update failed"}));
}

TEST(Printable, EveryByteOutsidePrintableAsciiBecomesAQuestionMark)
{
    // Replacement is per byte: the two bytes of é give two question marks and 0x7F gives one; the
    // embedded NUL is kept in the length and replaced.
    const std::pair<std::string, std::string> cases[] = {
        {"Bench one", "Bench one"},
        {std::string("a\0b", 3), "a?b"},
        {"tab\there\x1b[2J", "tab?here?[2J"},
        {"caf\xc3\xa9\x7f~", "caf???~"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(_printable(in), out) << in;
}

TEST(BuildNumber, OnlyAWholeUnsignedDecimalOf32Bits)
{
    // Trailing CR LF is tolerated; a leading space, a sign, a hex prefix, trailing letters, empty
    // text and one past the 32-bit maximum are all refused.
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"12345", 12345u},
        {"12345\r\n", 12345u},
        {"4294967295", 4294967295u},
        {"4294967296", {}},
        {"", {}},
        {"12a", {}},
        {"-1", {}},
        {" 12", {}},
        {"0x10", {}},
    };
    for (const auto& [text, build] : cases)
        EXPECT_EQ(_build_number(text), build) << text;
}

TEST(AdvisoryLock, AWaitingHolderGetsTheLockWhenTheFirstLetsGo)
{
    std::filesystem::path file = std::filesystem::path(testing::TempDir()) / "window.lock";
    // Removed first so the bare lock below meets no file, showing that without the third argument
    // the file is not created.
    std::filesystem::remove(file);
    EXPECT_FALSE(AdvisoryLock(file.string()).held()); // not created unless asked
    auto first = std::make_unique<AdvisoryLock>(file.string(), 0, true);
    ASSERT_TRUE(first->held());
    // With the lock already held, this attempt given 100 gives up and reports not held.
    EXPECT_FALSE(AdvisoryLock(file.string(), 100, true).held());
    bool held = false;
    // Started before the release; the 10000 given here lets it wait until the first holder lets
    // go.
    std::thread waiter([&] { held = AdvisoryLock(file.string(), 10000, true).held(); });
    // Dropping the first holder releases the lock, which is what lets the waiting thread get it.
    first.reset();
    waiter.join();
    EXPECT_TRUE(held);
    std::filesystem::remove(file);
}

TEST(AdvisoryLock, ASecondHolderIsTurnedAwayUntilTheFirstLetsGo)
{
    std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "lock-test";
    std::filesystem::create_directories(dir);
    {
        AdvisoryLock first(dir.string());
        ASSERT_TRUE(first.held());
        AdvisoryLock second(dir.string());
        EXPECT_FALSE(second.held());
        // A second holder on a held path reports busy, which separates contention from the missing
        // path below, which is neither held nor busy.
        EXPECT_TRUE(second.busy());
    }
    AdvisoryLock again(dir.string());
    EXPECT_TRUE(again.held());
    AdvisoryLock missing((dir / "absent").string());
    EXPECT_FALSE(missing.held());
    EXPECT_FALSE(missing.busy());
    std::filesystem::remove_all(dir);
}

} // namespace
