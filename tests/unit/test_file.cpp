/*
 * Tests the qFile layer of the platform API against real files in a per-test temporary directory.
 * It covers open refusals, mode checks on read and write, append, seek bounds and their error
 * codes, ReadLine cutting long lines, existence checks, delete error codes, and null handles.
 * Parameterized suites reuse the FileTest fixture through WithParamInterface, so every case gets
 * its own directory and the same path and write helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Cindervex2/platform/qPlatform.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/SimProcess.h"

namespace {

using cvtest::operator<<;

class FileTest : public ::testing::Test {
protected:
    std::string path(const char* name) const { return dir + "/" + name; }
    // The temporary ofstream is destroyed at the end of the statement, so the content is flushed
    // and closed before the path is returned.
    std::string write(const char* name, const std::string& content) const
    {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }
    TempDir scratch;
    // Declared after scratch, so scratch is constructed first.
    const std::string& dir = scratch.path();
};

// A path of "existing" stands for a file that the test creates first.
struct Refusal {
    const char* name;
    std::string path;
    int mode;
};

class FileOpenRefusalTest : public FileTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FileOpenRefusalTest, ReturnsNull)
{
    std::string target = GetParam().path == "existing" ? write("f", "x") : GetParam().path;
    EXPECT_EQ(qFile_Open(target.c_str(), GetParam().mode), nullptr);
}

// "/" plus 4096 characters makes a path 4097 characters long.
INSTANTIATE_TEST_SUITE_P(Cases, FileOpenRefusalTest,
                         ::testing::Values(Refusal{"ModeThree", "existing", 3}, Refusal{"NegativeMode", "existing", -1},
                                           Refusal{"EmptyPath", "", 0},
                                           Refusal{"PathOf4097Characters", "/" + std::string(4096, 'a'), 1},
                                           Refusal{"MissingFile", "/nonexistent/dir/file", 0}),
                         cvtest::CaseName());

TEST_F(FileTest, OpenRefusesNullPath) { EXPECT_EQ(qFile_Open(nullptr, 0), nullptr); }

// A handle opened for writing refuses reads with qErrMode. Reading 8 stored bytes into a 16-byte
// buffer returns qErrNone with n set to 8, and only the next read reports qErrEOF. Close also
// clears the caller's pointer.
TEST_F(FileTest, WritesThenReadsBackToEndOfFile)
{
    qFile* out = qFile_Open(path("f").c_str(), qFileModeWrite);
    ASSERT_NE(out, nullptr);
    size_t n = 0;
    EXPECT_EQ(qFile_Write(out, "hello", 5, &n), qErrNone);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(qFile_Printf(out, " %d", 42), qErrNone);
    char buffer[16];
    EXPECT_EQ(qFile_Read(out, buffer, 1, nullptr), qErrMode);
    EXPECT_EQ(qFile_Close(&out), qErrNone);
    EXPECT_EQ(out, nullptr);

    qFile* in = qFile_Open(path("f").c_str(), qFileModeRead);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(qFile_Read(in, buffer, sizeof buffer, &n), qErrNone) << "a short read is no error";
    EXPECT_EQ(std::string(buffer, n), "hello 42");
    EXPECT_EQ(qFile_Read(in, buffer, sizeof buffer, &n), qErrEOF);
    EXPECT_EQ(qFile_Write(in, "x", 1, nullptr), qErrMode);
    EXPECT_EQ(qFile_Printf(in, "x"), qErrMode);
    EXPECT_EQ(qFile_SetUnbuffered(in), qErrMode);
    qFile_Close(&in);
}

// Append mode starts at the end, at position 3 after "abc", and still allows reading after a seek
// back to 0.
TEST_F(FileTest, AppendModeAddsAtTheEndAndReads)
{
    write("f", "abc");
    qFile* file = qFile_Open(path("f").c_str(), qFileModeAppend);
    ASSERT_NE(file, nullptr);
    int64_t at = -1;
    EXPECT_EQ(qFile_GetPosition(file, &at), qErrNone);
    EXPECT_EQ(at, 3);
    EXPECT_EQ(qFile_SetUnbuffered(file), qErrNone);
    EXPECT_EQ(qFile_Write(file, "de", 2, nullptr), qErrNone);
    EXPECT_EQ(qFile_Seek(file, 0, 0), qErrNone);
    char buffer[8];
    size_t n = 0;
    EXPECT_EQ(qFile_Read(file, buffer, sizeof buffer, &n), qErrNone);
    EXPECT_EQ(std::string(buffer, n), "abcde");
    qFile_Close(&file);
}

// The cases use origin 0 as the start, 1 as the current position and 2 as the end.
struct Seek {
    const char* name;
    int64_t offset;
    int origin;
    qErr want;
    int64_t position; // after a successful seek
};

class FileSeekTest : public FileTest, public ::testing::WithParamInterface<Seek> {};

// Every case starts at position 4, and a refused seek must leave it there.
TEST_P(FileSeekTest, StaysWithinTheFile)
{
    qFile* file = qFile_Open(write("f", "0123456789").c_str(), qFileModeRead);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(qFile_Seek(file, 4, 0), qErrNone);
    EXPECT_EQ(qFile_Seek(file, GetParam().offset, GetParam().origin), GetParam().want);
    int64_t at = -1;
    EXPECT_EQ(qFile_GetPosition(file, &at), qErrNone);
    EXPECT_EQ(at, GetParam().want == qErrNone ? GetParam().position : 4);
    int64_t size = 0;
    EXPECT_EQ(qFile_GetSize(file, &size), qErrNone);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(qFile_GetPosition(file, &at), qErrNone);
    EXPECT_EQ(at, GetParam().want == qErrNone ? GetParam().position : 4) << "GetSize keeps the position";
    qFile_Close(&file);
}

// From position 4, ForwardFromHere reaches 4+6 = 10, the end, which is allowed, while
// TooFarFromHere reaches 11 and gets qErrRange. BackFromHere reaches exactly 0, and any origin
// above 2 is a parameter error.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSeekTest,
    ::testing::Values(Seek{"EndOfFile", 0, 2, qErrNone, 10}, Seek{"PastTheEnd", 1, 2, qErrRange, 0},
                      Seek{"BackFromEnd", -3, 2, qErrNone, 7}, Seek{"BeforeStart", -1, 0, qErrRange, 0},
                      Seek{"Start", 0, 0, qErrNone, 0}, Seek{"ForwardFromHere", 6, 1, qErrNone, 10},
                      Seek{"TooFarFromHere", 7, 1, qErrRange, 0}, Seek{"BackFromHere", -4, 1, qErrNone, 0},
                      Seek{"UnknownOrigin", 0, 3, qErrParam, 0}),
    cvtest::CaseName());

// size is passed to ReadLine as the buffer size, and stored is the text the buffer should then
// hold.
struct Line {
    const char* name;
    std::string content;
    size_t size;
    qErr want;
    std::string stored;
};

class FileReadLineTest : public FileTest, public ::testing::WithParamInterface<Line> {};

TEST_P(FileReadLineTest, ReadsOneLine)
{
    qFile* file = qFile_Open(write("f", GetParam().content).c_str(), qFileModeRead);
    ASSERT_NE(file, nullptr);
    char buffer[64];
    // Starts at 99 so the check shows that ReadLine wrote the length.
    size_t length = 99;
    EXPECT_EQ(qFile_ReadLine(file, buffer, GetParam().size, &length), GetParam().want);
    if (GetParam().want != qErrEOF) {
        EXPECT_EQ(std::string(buffer), GetParam().stored);
        EXPECT_EQ(length, GetParam().stored.size());
    }
    qFile_Close(&file);
}

// A size of 5 holds four characters and the terminator. "abcd\n" is cut before its newline and
// gives qErrOverrun, while "abcd" at end of file fits exactly and gives qErrNone.
INSTANTIATE_TEST_SUITE_P(Cases, FileReadLineTest,
                         ::testing::Values(Line{"FitsWithNewline", "abc\nnext", 5, qErrNone, "abc\n"},
                                           Line{"CutBeforeNewline", "abcd\n", 5, qErrOverrun, "abcd"},
                                           Line{"CutLongLine", "abcdefgh\n", 5, qErrOverrun, "abcd"},
                                           Line{"LastLineFillsBuffer", "abcd", 5, qErrNone, "abcd"},
                                           Line{"LastLineShort", "ab", 5, qErrNone, "ab"},
                                           Line{"EmptyFile", "", 5, qErrEOF, ""}),
                         cvtest::CaseName());

// After a cut, the next call returns the rest of the cut line, here only "\n". A null length
// pointer is accepted.
TEST_F(FileTest, ReadLineContinuesAfterACut)
{
    qFile* file = qFile_Open(write("f", "abcd\nxy\n").c_str(), qFileModeRead);
    char buffer[5];
    EXPECT_EQ(qFile_ReadLine(file, buffer, sizeof buffer, nullptr), qErrOverrun);
    EXPECT_EQ(qFile_ReadLine(file, buffer, sizeof buffer, nullptr), qErrNone);
    EXPECT_STREQ(buffer, "\n");
    EXPECT_EQ(qFile_ReadLine(file, buffer, sizeof buffer, nullptr), qErrNone);
    EXPECT_STREQ(buffer, "xy\n");
    EXPECT_EQ(qFile_ReadLine(file, buffer, sizeof buffer, nullptr), qErrEOF);
    qFile_Close(&file);
}

// A directory, a missing file, a null pointer and a path that is too long all count as not
// existing.
TEST_F(FileTest, ExistsOnlyForFiles)
{
    EXPECT_TRUE(qFile_Exists(write("f", "x").c_str()));
    EXPECT_FALSE(qFile_Exists(dir.c_str()));
    EXPECT_FALSE(qFile_Exists(path("missing").c_str()));
    EXPECT_FALSE(qFile_Exists(nullptr));
    EXPECT_FALSE(qFile_Exists(("/" + std::string(4096, 'a')).c_str()));
}

TEST_F(FileTest, DeleteReportsWhyItFailed)
{
    EXPECT_EQ(qFile_Delete(write("f", "x").c_str()), qErrNone);
    EXPECT_FALSE(qFile_Exists(path("f").c_str()));
    EXPECT_EQ(qFile_Delete(path("f").c_str()), qErrNotFound);
    EXPECT_EQ(qFile_Delete(nullptr), qErrParam);
    EXPECT_EQ(qFile_Delete(("/" + std::string(4096, 'a')).c_str()), qErrFileNameLength);
    // Removing write permission from the directory makes the delete fail. The check is skipped for
    // root, which ignores these permission bits, and the directory is made writable again
    // afterwards.
    if (geteuid() != 0) {
        std::string locked = write("g", "x");
        chmod(dir.c_str(), 0500);
        EXPECT_EQ(qFile_Delete(locked.c_str()), qErrPermission);
        chmod(dir.c_str(), 0700);
    }
}

// A null pointer-to-handle and a pointer to a null handle are both refused with qErrParam, as are
// null handles passed to Read and GetSize.
TEST_F(FileTest, CloseRefusesNullAndClearsThePointer)
{
    EXPECT_EQ(qFile_Close(nullptr), qErrParam);
    qFile* none = nullptr;
    EXPECT_EQ(qFile_Close(&none), qErrParam);
    EXPECT_EQ(qFile_Read(nullptr, nullptr, 0, nullptr), qErrParam);
    int64_t size;
    EXPECT_EQ(qFile_GetSize(nullptr, &size), qErrParam);
}

} // namespace
