/*
 * Exercises the qDirectory path and directory helpers against a real filesystem. Path joining and
 * building run on fixed buffers, and each case checks both the return code and the exact text left
 * in the buffer, including after an overrun. Directory creation, listing and deletion run inside
 * DirectoryTest, whose fresh temporary root keeps each test's files apart. Home-directory,
 * executable-path and working-directory lookups are compared with the standard library. The HOME
 * fallback runs in a child process that drops root, so the parent keeps its privileges.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Cindervex2/platform/qDirectory.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/SimProcess.h"
#include "tests/unit/support/SkipOrFail.h"

namespace fs = std::filesystem;

namespace {

using cvtest::operator<<;

// A fresh directory per test, removed afterwards.
class DirectoryTest : public ::testing::Test {
protected:
    // Builds a path under this test's private root. Every filesystem test names its files through
    // this helper, so nothing lands outside the temporary directory.
    std::string at(const std::string& rel) const { return (root / rel).string(); }
    // Declared before root because members initialise in declaration order: root can read
    // scratch's path only once scratch exists.
    TempDir scratch;
    fs::path root = scratch.path();
};

// One joining case: the buffer capacity passed to qDirectory_JoinPath, the two parts, the expected
// return, and the exact text the buffer must hold afterwards, even on failure.
struct JoinCase {
    const char* name;
    size_t size;
    const char* first;
    const char* second;
    qErr want;
    const char* text;
};

// FitsExactly needs 5 + 1 + 8 = 14 characters plus a terminator, which is 15 of the 16 bytes.
// ComponentTooLong would need 17, so only "/home/" remains. Both separator cases end with a single
// '/'. FirstTooLong leaves an empty string even though "abcde" alone fills the 6 bytes.
const JoinCase kJoinCases[] = {
    {"Plain", 64, "a", "b", qErrNone, "a/b"},
    {"TrailingSeparatorKept", 64, "a/", "b", qErrNone, "a/b"},
    {"LeadingSeparatorKept", 64, "a", "/b", qErrNone, "a/b"},
    {"FitsExactly", 16, "/home", "abcdefgh", qErrNone, "/home/abcdefgh"},
    {"ComponentTooLong", 16, "/home", "abcdefghij", qErrOverrun, "/home/"},
    {"FirstTooLong", 6, "abcde", "b", qErrOverrun, ""},
};

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, Joins)
{
    const JoinCase& c = GetParam();
    char buffer[64];
    // Filling with 'x' exposes a missing terminator, because the string comparison below would
    // then run into the filler instead of stopping at the expected text.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(c.want, qDirectory_JoinPath(buffer, c.size, c.first, c.second));
    EXPECT_STREQ(c.text, buffer);
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinPathTest, ::testing::ValuesIn(kJoinCases), cvtest::CaseName());

TEST(BuildPathCTest, RefusesBadArguments)
{
    char buffer[64];
    // The parts list ends with a typed null pointer, so the variable arguments carry a
    // pointer-sized null rather than an int 0.
    const char* n = nullptr;
    // Each of these is rejected with qErrParam: a null buffer, a zero size, and a buffer that is
    // also one of the source parts, whether first or later.
    EXPECT_EQ(qErrParam, qDirectory_BuildPath(nullptr, 64, "a", n));
    EXPECT_EQ(qErrParam, qDirectory_BuildPath(buffer, 0, "a", n));
    EXPECT_EQ(qErrParam, qDirectory_BuildPath(buffer, 64, buffer, n));
    EXPECT_EQ(qErrParam, qDirectory_BuildPath(buffer, 64, "a", buffer, n));
    // Ten parts are accepted and give 19 characters. An eleventh is refused with qErrParam, not
    // qErrOverrun, so the limit is on the number of parts, not on space.
    EXPECT_EQ(qErrNone, qDirectory_BuildPath(buffer, 64, "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", n));
    EXPECT_STREQ("0/1/2/3/4/5/6/7/8/9", buffer);
    EXPECT_EQ(qErrParam, qDirectory_BuildPath(buffer, 64, "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", n));
}

TEST_F(DirectoryTest, EnsureCreatesMissingParents)
{
    ASSERT_TRUE(fs::create_directory(at("a")));
    // Doubled and trailing separators are tolerated. The existing "a" is passed over, and "b" and
    // "c" are created beneath it.
    EXPECT_EQ(qErrNone, qDirectory_Ensure(at("a/b//c/").c_str(), 0755));
    EXPECT_TRUE(qDirectory_Exists(at("a/b/c").c_str()));
    // Ensuring a path that already exists in full is not an error.
    EXPECT_EQ(qErrNone, qDirectory_Ensure(at("a/b/c").c_str(), 0755));
    // Neither "x" nor "y" exists yet, so both levels are created in one call.
    EXPECT_EQ(qErrNone, qDirectory_Ensure(at("x/y").c_str(), 0755));
    EXPECT_TRUE(qDirectory_Exists(at("x/y").c_str()));
}

TEST_F(DirectoryTest, EnsureFailsBelowAFile)
{
    std::ofstream(at("file")) << "x";
    // A regular file in the middle of the path makes creation fail with qErrPermission.
    EXPECT_EQ(qErrPermission, qDirectory_Ensure(at("file/sub").c_str(), 0755));
    // Exists answers true only for directories: the plain file counts as absent, and a null path
    // gives false.
    EXPECT_FALSE(qDirectory_Exists(at("file").c_str()));
    EXPECT_FALSE(qDirectory_Exists(nullptr));
}

TEST_F(DirectoryTest, ListGivesEveryEntryWithSizeAndKind)
{
    std::ofstream(at("seven")) << "1234567";
    fs::create_directory(at("sub"));
    std::set<std::string> seen;
    // Records each entry as "name:size", with -1 standing for a directory, so files and
    // directories can be told apart in one set.
    auto collect = [](const qDirectoryListData* entry, void* user) {
        auto* found = static_cast<std::set<std::string>*>(user);
        std::string name = fs::path(entry->path).filename().string();
        found->insert(name + ":" + std::to_string(entry->isDirectory ? -1 : static_cast<int>(entry->size)));
        return true;
    };
    EXPECT_EQ(qErrNone, qDirectory_List(root.c_str(), collect, &seen));
    // The listing includes "." and "..", and the seven-byte file reports size 7.
    EXPECT_EQ((std::set<std::string>{".:-1", "..:-1", "seven:7", "sub:-1"}), seen);

    int calls = 0;
    // Counting callback that asks to stop at once. The call still returns qErrNone, and a count of
    // 1 shows no further entry was delivered.
    auto stopAtFirst = [](const qDirectoryListData*, void* user) {
        ++*static_cast<int*>(user);
        return false;
    };
    EXPECT_EQ(qErrNone, qDirectory_List(root.c_str(), stopAtFirst, &calls));
    EXPECT_EQ(1, calls);
    // Listing a directory that does not exist gives qErrNotFound.
    EXPECT_EQ(qErrNotFound, qDirectory_List(at("missing").c_str(), stopAtFirst, &calls));
}

TEST_F(DirectoryTest, DeleteTreeRemovesLinksWithoutFollowingThem)
{
    fs::create_directories(at("outside/keep"));
    std::ofstream(at("outside/keep/file")) << "x";
    fs::create_directories(at("tree/a/b"));
    std::ofstream(at("tree/a/b/file")) << "x";
    // The link inside the tree points at a directory that holds a file outside the tree. If
    // DeleteTree followed the link, outside/keep/file would vanish.
    fs::create_directory_symlink(at("outside"), at("tree/a/link"));

    EXPECT_EQ(qErrNone, qDirectory_DeleteTree(at("tree").c_str()));
    EXPECT_FALSE(fs::exists(at("tree")));
    EXPECT_TRUE(fs::exists(at("outside/keep/file")));
    // Deleting a tree that is already gone gives qErrNotFound.
    EXPECT_EQ(qErrNotFound, qDirectory_DeleteTree(at("tree").c_str()));
}

TEST_F(DirectoryTest, DeleteRemovesOnlyEmptyDirectories)
{
    fs::create_directories(at("full/sub"));
    // A directory with content is refused with qErrUnknown, while its empty child is removed.
    EXPECT_EQ(qErrUnknown, qDirectory_Delete(at("full").c_str()));
    EXPECT_EQ(qErrNone, qDirectory_Delete(at("full/sub").c_str()));
}

TEST(HomeDirectoryTest, CutsAndTerminates)
{
    char full[4096];
    // The full path must be longer than one character, so the two-byte case below is forced to
    // truncate.
    ASSERT_EQ(qErrNone, qDirectory_GetHomeDirectory(full, sizeof full));
    size_t length = strlen(full);
    ASSERT_GT(length, 1u);
    // Two bytes leave room for one character. The call reports qErrOverrun, yet it still copies
    // the first character and terminates the buffer, which overwrites the second 'x'.
    char small[2] = {'x', 'x'};
    EXPECT_EQ(qErrOverrun, qDirectory_GetHomeDirectory(small, sizeof small));
    EXPECT_EQ(full[0], small[0]);
    EXPECT_EQ('\0', small[1]);
    // Exactly length + 1 bytes is enough; a zero size is a parameter error.
    std::vector<char> exact(length + 1);
    EXPECT_EQ(qErrNone, qDirectory_GetHomeDirectory(exact.data(), exact.size()));
    EXPECT_STREQ(full, exact.data());
    EXPECT_EQ(qErrParam, qDirectory_GetHomeDirectory(small, 0));
}

// A user without a database entry falls back to HOME, and fails when HOME is unset or empty.
struct FallbackCase {
    const char* name;
    const char* home; // null: unset
    qErr want;
    const char* text;
};

const FallbackCase kFallbackCases[] = {
    {"HomeSet", "/srv/elsewhere", qErrNone, "/srv/elsewhere"},
    {"HomeEmpty", "", qErrNotFound, ""},
    {"HomeUnset", nullptr, qErrNotFound, ""},
};

class HomeFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(HomeFallbackTest, WithoutUserEntry)
{
    if (getuid() != 0)
        SKIP_OR_FAIL("needs root to become a user without a database entry");
    const FallbackCase& c = GetParam();
    // The body runs in a death-test child, so setuid and the HOME change never reach the test
    // process. Exit code 90 marks a failed setuid, 1 a wrong result, and only 0 passes. The buffer
    // starts as "stale", so an untouched buffer fails the cases that expect it emptied.
    EXPECT_EXIT(
        {
            if (setuid(54321) != 0)
                _exit(90);
            if (c.home)
                setenv("HOME", c.home, 1);
            else
                unsetenv("HOME");
            char buffer[64] = "stale";
            qErr got = qDirectory_GetHomeDirectory(buffer, sizeof buffer);
            _exit(got == c.want && strcmp(buffer, c.text) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HomeFallbackTest, ::testing::ValuesIn(kFallbackCases), cvtest::CaseName());

} // namespace

namespace {

TEST(ProcessPathTest, ExecutableAndWorkingDirectory)
{
    char path[4096];
    ASSERT_EQ(qErrNone, qDirectory_ExecutableFilePath(path, sizeof path));
    // The executable path must match the /proc/self/exe link exactly.
    EXPECT_EQ(fs::read_symlink("/proc/self/exe").string(), path);
    char small[5];
    // A five-byte buffer still returns qErrNone and holds the first four characters, so this call
    // truncates without reporting it, unlike GetHomeDirectory.
    EXPECT_EQ(qErrNone, qDirectory_ExecutableFilePath(small, sizeof small));
    EXPECT_EQ(std::string(path, 4), small);

    ASSERT_EQ(qErrNone, qDirectory_CWD(path, sizeof path));
    EXPECT_EQ(fs::current_path().string(), path);
    // For the working directory, a one-byte buffer is refused with qErrParam.
    EXPECT_EQ(qErrParam, qDirectory_CWD(small, 1));
}

} // namespace
