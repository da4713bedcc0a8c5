/*
 * Tests UpdaterStore and UpdaterStoreItem against a real directory tree under a temporary root.
 * The store maps a module serial to a directory named by the serial in eight uppercase hex digits.
 * That directory holds a .settings attributes file and the device's build files. Each test builds
 * a store, adds or finds a device, then reads the disk directly with ReadAll and std::filesystem
 * to check what the calls left there. KilledSaveTest forks a child that saves in a loop, kills it
 * at a varying moment, and checks that the file on disk is still one whole version.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "store/UpdaterStore.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/SimProcess.h"

namespace {

using cvtest::operator<<;

namespace fs = std::filesystem;
// The tests expect this serial's directory to be named "0001A2B3", the value written as eight
// uppercase hex digits.
constexpr uint32_t kSerial = 0x0001A2B3;

// Reads a whole file as raw bytes in binary mode; a file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh TempDir, so no store or file carries over between tests; Root() is the
// path handed to UpdaterStore.
class StoreTest : public ::testing::Test {
protected:
    std::string Root() const { return dir.file("updater"); }
    TempDir dir;
};

TEST_F(StoreTest, AddDeviceCreatesTheDirectoryAndAttributesOnce)
{
    UpdaterStore store(Root().c_str());
    UpdaterStoreItem item = store.AddDevice(kSerial);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(item.name, "0001A2B3");
    EXPECT_EQ(item.kind, STORE_DIRECTORY);
    std::string settings = Root() + "/0001A2B3/.settings";
    std::string first = ReadAll(settings);
    // rfind from position 0 can only match at the start, so this checks that the file begins with
    // CREATED_TIME=; the next check needs UPDATED_TIME to start a later line.
    EXPECT_EQ(first.rfind("CREATED_TIME=", 0), 0u);
    EXPECT_NE(first.find("\nUPDATED_TIME="), std::string::npos);
    auto stamp = fs::last_write_time(settings);
    // The pause lets a rewrite get a different modification time, so an unchanged stamp below
    // shows that the second AddDevice did not write .settings at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store.AddDevice(kSerial);
    EXPECT_EQ(ReadAll(settings), first);
    EXPECT_EQ(fs::last_write_time(settings), stamp);
}

TEST_F(StoreTest, RootThatIsAFileIsRefused)
{
    // A plain file takes the root path before the store is built, so the constructor must throw
    // instead of using it.
    std::ofstream(Root()) << "x";
    try {
        UpdaterStore store(Root().c_str());
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        // The message is compared in full, so the exact wording of the constructor's error is part
        // of the test.
        EXPECT_EQ(std::string(e.what()), "UpdaterStore: " + Root() + " exists and is a file");
    }
}

TEST_F(StoreTest, FindDeviceTakesOnlyTheExactDirectory)
{
    UpdaterStore store(Root().c_str());
    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(kSerial, &item));
    EXPECT_FALSE(item.IsValid());
    // Names that hold the serial, and a file of exactly its name, are not the module.
    fs::create_directory(Root() + "/0001A2B3.old");
    fs::create_directory(Root() + "/10001A2B3");
    std::ofstream(Root() + "/0001A2B3") << "not a directory";
    // With only the decoys present the lookup fails and leaves the item invalid.
    EXPECT_FALSE(store.FindDevice(kSerial, &item));
    EXPECT_FALSE(item.IsValid());
    fs::remove(Root() + "/0001A2B3");
    // A bare directory with no .settings is enough for FindDevice to succeed.
    fs::create_directory(Root() + "/0001A2B3");
    ASSERT_TRUE(store.FindDevice(kSerial, &item));
    EXPECT_EQ(item.name, "0001A2B3");
    EXPECT_EQ(item.basePath, Root());
    EXPECT_NE(item.attributes["CREATED_TIME"], nullptr) << "attributes loaded, created when absent";
}

TEST_F(StoreTest, BuildListingSkipsDotEntries)
{
    UpdaterStore store(Root().c_str());
    UpdaterStoreItem device = store.AddDevice(kSerial);
    const uint8_t bytes[] = {1, 2, 3};
    // Two builds, plus a dot-prefixed leftover of a crashed write; the .settings file from
    // AddDevice is also a dot entry, so only the two .bird files may be listed.
    ASSERT_EQ(device.WriteFile("12345.bird", bytes, sizeof bytes), qErrNone);
    ASSERT_EQ(device.WriteFile("12400.bird", bytes, sizeof bytes), qErrNone);
    std::ofstream(device.Path() + "/.12345.bird.tmp-abcdef") << "left by a crash";
    std::vector<UpdaterStoreItem> builds;
    EXPECT_TRUE(store.FindLocalBuilds(kSerial, builds));
    std::vector<std::string> names;
    for (const auto& b : builds) {
        names.push_back(b.name);
        EXPECT_EQ(b.kind, STORE_FILE);
        EXPECT_EQ(b.basePath, device.Path());
        // Build items come back with no attributes loaded, unlike device items.
        EXPECT_TRUE(b.attributes.Entries().empty());
    }
    // Sorted first, because the test does not depend on the listing order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"12345.bird", "12400.bird"}));
    EXPECT_TRUE(device.FileExists("12345.bird"));
    // FileExists matches the full file name, so the name without its extension is not found.
    EXPECT_FALSE(device.FileExists("12345"));
}

TEST_F(StoreTest, WriteFileReplacesAndRefusesBadArguments)
{
    UpdaterStore store(Root().c_str());
    UpdaterStoreItem device = store.AddDevice(kSerial);
    const uint8_t a[] = {'o', 'l', 'd'}, b[] = {'n', 'e', 'w', '!'};
    ASSERT_EQ(device.WriteFile("1.bird", a, sizeof a), qErrNone);
    ASSERT_EQ(device.WriteFile("1.bird", b, sizeof b), qErrNone);
    EXPECT_EQ(ReadAll(device.Path() + "/1.bird"), "new!");
    // A null data pointer with a nonzero count gives qErrNotFound, not qErrParam.
    EXPECT_EQ(device.WriteFile("1.bird", nullptr, 4), qErrNotFound);
    // A name that climbs out of the device directory through .. is refused.
    EXPECT_EQ(device.WriteFile("../1.bird", a, sizeof a), qErrParam);
    EXPECT_EQ(UpdaterStoreItem().WriteFile("1.bird", a, sizeof a), qErrParam);
    // An item for a device directory that was never created; writing into it fails instead of
    // creating the directory.
    UpdaterStoreItem gone(Root().c_str(), "FFFFFFFF", STORE_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("1.bird", a, sizeof a), qErrNotFound);
    // The directory must hold exactly .settings and 1.bird, so none of the calls above, the failed
    // ones included, left a temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(device.Path()), fs::directory_iterator{}), 2)
        << "no temporary file left behind";
}

TEST_F(StoreTest, WriteRemovesTheTemporaryFilesAKilledWriteLeft)
{
    UpdaterStore store(Root().c_str());
    UpdaterStoreItem device = store.AddDevice(kSerial);
    // Creates a file in the device directory and moves its modification time back by ageSeconds,
    // so it looks like a leftover of that age.
    auto temp = [&](const char* name, int ageSeconds) {
        std::string path = device.Path() + "/" + name;
        std::ofstream(path) << "partial";
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(ageSeconds));
        return path;
    };
    // Leftovers are named with a leading dot, the target name, .tmp- and six characters; 7200 s
    // makes one old, while 0 s makes it look like a write still in progress.
    std::string stale = temp(".12345.bird.tmp-aB3xYz", 7200);
    std::string busy = temp(".12345.bird.tmp-Qw8rTy", 0); // another writer's, still being written
    std::string other = temp(".12400.bird.tmp-Zx1cVb", 7200);
    std::string staleSettings = temp("..settings.tmp-Kk2mNn", 7200);
    const uint8_t bytes[] = {1, 2, 3};
    // Writing 12345.bird clears only its own old leftovers: the two-hour one goes, while the fresh
    // one and the one belonging to 12400.bird stay.
    ASSERT_EQ(device.WriteFile("12345.bird", bytes, sizeof bytes), qErrNone);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(busy));
    EXPECT_TRUE(fs::exists(other)) << "only the written file's leftovers go";
    // Saving the attributes clears the old leftovers of the .settings file in the same way.
    ASSERT_EQ(device.attributes.Save(), qErrNone);
    EXPECT_FALSE(fs::exists(staleSettings));
}

TEST_F(StoreTest, ReadBirdFileChecksBeforeLoading)
{
    UpdaterStore store(Root().c_str());
    UpdaterStoreItem device = store.AddDevice(kSerial);
    // A Python helper writes a valid module bird file carrying serial 1A2B3, which must read back
    // as kSerial.
    ASSERT_TRUE(RunPython({SourceRoot() + "/sim/birdfile.py", "--kind", "module", "--serial", "1A2B3", "--out",
                           device.Path() + "/12345.bird"}));
    BirdFile bird = device.ReadBirdFile("12345.bird");
    EXPECT_EQ(bird.GetSerialNumber(), kSerial);
    const uint8_t junk[] = {'n', 'o', 't', 'b', 'i', 'r', 'd'};
    // Bytes that are not a bird file are stored without complaint but refused on reading, with the
    // full path in the message.
    device.WriteFile("1.bird", junk, sizeof junk);
    try {
        device.ReadBirdFile("1.bird");
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid bird " + device.Path() + "/1.bird");
    }
    // A default-constructed item has no directory, so reading throws here too.
    EXPECT_THROW(UpdaterStoreItem().ReadBirdFile("12345.bird"), std::runtime_error);
}

/* A child saves over and over, alternating two versions; it is killed at a random
 * moment. The file must then be one version or the other, whole. */
struct KillCase {
    const char* name;
    // Performs one complete save of the version picked by the generation's parity.
    void (*save)(const UpdaterStoreItem& device, int generation);
    // True when the bytes read back after the kill form one whole version.
    bool (*whole)(const std::string& bytes);
};

// 512 KiB of 'a' for even generations and 'b' for odd ones, so the two versions differ in every
// byte.
std::string BirdBytes(int generation) { return std::string(512 * 1024, static_cast<char>('a' + generation % 2)); }

// 3000 keys whose values depend only on the generation's parity, so every even save has one body
// and every odd save has another.
KeyValueStore Attributes(int generation)
{
    KeyValueStore kv;
    for (int k = 0; k < 3000; ++k)
        kv.Add(("KEY_" + std::to_string(k)).c_str(), generation % 2 ? "odd-generation" : "even");
    return kv;
}

/* The lines a save of Attributes(generation) writes before its UPDATED_TIME line. */
std::string AttributesText(int generation)
{
    std::string text;
    KeyValueStore kv = Attributes(generation);
    // Relies on Entries() listing keys in the order Save writes them, because the kill check
    // compares the whole text.
    for (const auto& [key, value] : kv.Entries())
        text += key + "=" + value + "\n";
    return text;
}

const KillCase kKillCases[] = {
    {"Attributes",
     [](const UpdaterStoreItem& device, int generation) {
         // Saves straight over the device's .settings path, so a torn save would show up directly
         // in that file.
         Attributes(generation).Save((device.Path() + "/.settings").c_str());
     },
     [](const std::string& bytes) {
         size_t stamp = bytes.find("UPDATED_TIME=");
         // A truncated file lacks the UPDATED_TIME line or its final newline; the text before
         // UPDATED_TIME must then equal one generation exactly, whatever the timestamp's value.
         if (stamp == std::string::npos || bytes.empty() || bytes.back() != '\n')
             return false;
         std::string body = bytes.substr(0, stamp);
         return body == AttributesText(0) || body == AttributesText(1);
     }},
    {"Bird",
     [](const UpdaterStoreItem& device, int generation) {
         std::string bytes = BirdBytes(generation);
         device.WriteFile("12345.bird", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
     },
     [](const std::string& bytes) { return bytes == BirdBytes(0) || bytes == BirdBytes(1); }},
};

class KilledSaveTest : public StoreTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledSaveTest, LeavesOldOrNewFileNeverATornOne)
{
    UpdaterStore store(Root().c_str());
    UpdaterStoreItem device = store.AddDevice(kSerial);
    // Generation 0 is saved before any fork, so the target is whole before the first kill.
    GetParam().save(device, 0);
    // The Bird case writes 12345.bird and the Attributes case writes .settings.
    std::string target = device.Path() + (std::string(GetParam().name) == "Bird" ? "/12345.bird" : "/.settings");
    for (int round = 0; round < 12; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child must never return into the test runner.
            try {
                // The loop never ends on its own; it alternates versions from generation 1 until
                // the kill, and a throw only falls through to _exit.
                for (int generation = 1;; ++generation)
                    GetParam().save(device, generation);
            } catch (...) {
            }
            // _exit skips atexit handlers and static destructors, so the forked copy of the test
            // runner reports and cleans up nothing.
            _exit(1);
        }
        // The delay grows by 13 ms a round, from 5 ms in round 0 to 148 ms in round 11, so the
        // kills land at different points in the save loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 13 * round));
        kill(child, SIGKILL);
        int status = 0;
        // Waiting for the killed child ensures it can write nothing more before the file is read.
        waitpid(child, &status, 0);
        std::string bytes = ReadAll(target);
        ASSERT_TRUE(GetParam().whole(bytes)) << "round " << round << ", " << bytes.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, KilledSaveTest, ::testing::ValuesIn(kKillCases), cvtest::CaseName());

} // namespace
