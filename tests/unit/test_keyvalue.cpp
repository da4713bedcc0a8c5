/*
 * Tests KeyValueStore's text format and bookkeeping: which KEY=value lines a load accepts, how a
 * save rewrites them, how typed getters and setters convert values and set the changed flag, and
 * what load and save do when the file is missing, unreadable or cannot be written. Each test works
 * in a TempDir, writes and reads files whole through WriteAll and ReadAll, and matches the date
 * lines a store stamps by their shape with IsDate, never by value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "store/KeyValueStore.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/SimProcess.h"

namespace {

using cvtest::operator<<;

using Entries = std::map<std::string, std::string>;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

/* The C library's date form, "Wed Jun 30 21:49:08 1993". */
bool IsDate(const std::string& t)
{
    // isdigit is given an unsigned char value because passing a negative char is undefined
    // behavior.
    auto digit = [&](size_t i) { return isdigit(static_cast<unsigned char>(t[i])) != 0; };
    // Checks only the fixed 24-character shape. Of the day field only index 9 is tested, because
    // single-digit days are padded with a space at index 8.
    return t.size() == 24 && t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[13] == ':' && t[16] == ':' &&
           t[19] == ' ' && digit(9) && digit(11) && digit(12) && digit(20) && digit(23);
}

struct ReadCase {
    const char* name;
    std::string text;
    Entries want;
};

// Each row loads text and expects exactly these entries. A line with a blank before # is not
// loaded at all, the final B= without a line end is dropped while A= with one is kept, a
// 5000-character line is skipped without losing the next line, a 3000-character last line is
// dropped, and a value stops at a zero byte.
const ReadCase kReadCases[] = {
    {"BlanksAroundKeyAndValue",
     "  LATEST_DOWNLOAD =  12345.bird  \n#LATEST_TRANSFER=1\n",
     {{"LATEST_DOWNLOAD", "12345.bird"}}},
    {"EqualsInsideValue", "A=B=C\n", {{"A", "B=C"}}},
    {"LastLineWins", "K=1\nK=2\n", {{"K", "2"}}},
    {"CrLfLineEnds", "A=x\r\nB = y \r\n", {{"A", "x"}, {"B", "y"}}},
    {"HashAfterBlankIsRefused", " #K=1\nA=2\n", {{"A", "2"}}},
    {"ShortLinesIgnored", "A=\nB=", {{"A", ""}}},
    {"NoEqualsOrEmptyKeyIgnored", "novalue\n=x\n  = y\nK=v\n", {{"K", "v"}}},
    {"OverlongLineSkipped", "A=1\nX=" + std::string(5000, 'a') + "\nB=2\n", {{"A", "1"}, {"B", "2"}}},
    {"OverlongLastLine", "A=1\nX=" + std::string(3000, 'a'), {{"A", "1"}}},
    {"ZeroByteInLine", std::string("A=1\0junk\nB=2\n", 13), {{"A", "1"}, {"B", "2"}}},
};

class KeyValueReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(KeyValueReadTest, ReadsTheLines)
{
    TempDir dir;
    WriteAll(dir.file("s"), GetParam().text);
    KeyValueStore kv;
    EXPECT_EQ(kv.Load(dir.file("s").c_str()), qErrNone);
    EXPECT_EQ(kv.Entries(), GetParam().want);
    // A successful load leaves the store unchanged in every row.
    EXPECT_FALSE(kv.IsDirty());
}

INSTANTIATE_TEST_SUITE_P(Lines, KeyValueReadTest, ::testing::ValuesIn(kReadCases), cvtest::CaseName());

TEST(KeyValueStore, SaveRewritesInKeyOrderOneLinePerKey)
{
    TempDir dir;
    std::string path = dir.file("s");
    WriteAll(path, "# hand edited\nB=2\n\nA=1\nB=3\n");
    // Constructing with a path loads that file.
    KeyValueStore kv(path.c_str());
    // The save drops the comment and the blank line, keeps the later B, and writes the keys
    // sorted.
    EXPECT_EQ(kv.Save(), qErrNone);
    EXPECT_EQ(ReadAll(path), "A=1\nB=3\n") << "unchanged store: no UPDATED_TIME";
}

TEST(KeyValueStore, NumericGetterAddsAnEmptyKeyWithoutChange)
{
    TempDir dir;
    std::string path = dir.file("s");
    WriteAll(path, "A=1\n");
    KeyValueStore kv(path.c_str());
    // GetInt on a missing key returns the default yet inserts the key with an empty value, without
    // marking a change; GetString then finds that empty value instead of its own default.
    EXPECT_EQ(kv.GetInt("K", 7), 7);
    EXPECT_FALSE(kv.IsDirty());
    EXPECT_EQ(kv.GetString("K", "default"), "");
    EXPECT_EQ(kv.GetString("absent", "default"), "default");
    EXPECT_EQ(kv["absent"], nullptr);
    // Save writes the inserted key even though nothing was marked changed.
    kv.Save();
    EXPECT_EQ(ReadAll(path), "A=1\nK=\n");
}

TEST(KeyValueStore, ValuesConvertAndMarkChanges)
{
    KeyValueStore kv;
    // Add returns true when the stored text changes.
    EXPECT_TRUE(kv.Add("N", 5));
    EXPECT_TRUE(kv.IsDirty());
    TempDir dir;
    kv.Save(dir.file("s").c_str());
    EXPECT_FALSE(kv.IsDirty());
    // Re-adding identical text is not a change.
    kv.Add("N", 5);
    EXPECT_FALSE(kv.IsDirty()) << "the same text is no change";
    kv.AddHex("H", 255);
    kv.Add("D", 1.5);
    kv.Add("S", std::string("-5.bird"));
    kv.Add("B", "true");
    // AddHex writes 0x and eight uppercase hex digits, so 255 becomes 0x000000FF; a double is
    // written with six decimals, so 1.5 becomes 1.500000.
    EXPECT_STREQ(kv["H"], "0x000000FF");
    EXPECT_STREQ(kv["D"], "1.500000");
    EXPECT_EQ(kv.GetHex("H", 0), 255u);
    EXPECT_DOUBLE_EQ(kv.GetDouble("D", 0), 1.5);
    // GetInt reads the leading number of -5.bird, giving -5; GetBOOL converts like atoi, so the
    // text true reads as 0, which is false.
    EXPECT_EQ(kv.GetInt("S", 0), -5);
    EXPECT_FALSE(kv.GetBOOL("B", true)) << "converted like atoi";
    EXPECT_TRUE(kv.GetBOOL("absent", true));
}

TEST(KeyValueStore, RefusesTextThatWouldForgeALine)
{
    KeyValueStore kv;
    // Each refused Add would make the saved file read back differently: CR or LF in a value starts
    // a new line, = in a key moves the split, a leading blank or # changes how the line is parsed,
    // and an empty key is not loaded.
    EXPECT_FALSE(kv.Add("LATEST_TRANSFER", "/tmp/x\nLATEST_DOWNLOAD=9.bird"));
    EXPECT_FALSE(kv.Add("LATEST_TRANSFER", std::string("a\rb")));
    EXPECT_FALSE(kv.Add("A=B", "v"));
    EXPECT_FALSE(kv.Add(" A", "v"));
    EXPECT_FALSE(kv.Add("#A", "v")) << "would read back as a comment";
    EXPECT_FALSE(kv.Add("", "v"));
    // A getter on a key that could not be stored returns the default and, unlike a getter on a
    // legal missing key, inserts nothing.
    EXPECT_EQ(kv.GetInt("A=B", 3), 3);
    EXPECT_TRUE(kv.Entries().empty());
    EXPECT_FALSE(kv.IsDirty());
}

TEST(KeyValueStore, MergeMarksEveryCopiedEntry)
{
    KeyValueStore a, b;
    b.Add("K", "v");
    TempDir dir;
    a.Add("K", "v");
    a.Save(dir.file("s").c_str());
    // Merging reports a change and marks the store dirty even though the copied K=v equals what
    // was already saved.
    EXPECT_TRUE(a.Add(b));
    EXPECT_TRUE(a.IsDirty());
    EXPECT_TRUE(a.Clear());
    EXPECT_TRUE(a.Entries().empty());
}

TEST(KeyValueStore, MissingFileIsCreatedWithTwoDates)
{
    TempDir dir;
    std::string path = dir.file(".settings");
    KeyValueStore kv;
    // Loading a missing file returns qErrParam, yet it creates the file with a CREATED_TIME and an
    // UPDATED_TIME line.
    EXPECT_EQ(kv.Load(path.c_str()), qErrParam);
    std::string text = ReadAll(path);
    const std::string created = "CREATED_TIME=", updated = "UPDATED_TIME=";
    // Each line is a 13-character key with its =, a 24-character date and a newline, so one line
    // is 13 + 24 + 1 = 38 bytes and the whole file is 76.
    size_t line = created.size() + 24 + 1;
    ASSERT_EQ(text.size(), line + updated.size() + 24 + 1) << text;
    EXPECT_EQ(text.substr(0, created.size()), created);
    EXPECT_TRUE(IsDate(text.substr(created.size(), 24))) << text;
    EXPECT_EQ(text.substr(line, updated.size()), updated);
    EXPECT_TRUE(IsDate(text.substr(line + updated.size(), 24))) << text;
    EXPECT_EQ(text[line - 1], '\n');
    EXPECT_EQ(text.back(), '\n');
    EXPECT_FALSE(kv.IsDirty());
}

TEST(KeyValueStore, UnreadableFileIsNeitherReplacedAtLoadNorAtSave)
{
    TempDir dir;
    std::string path = dir.file(".settings");
    ASSERT_EQ(symlink(".settings", path.c_str()), 0); // a loop: opening fails with ELOOP
    KeyValueStore kv;
    // The open failure is reported as qErrRead, not handled as a missing file, so nothing is
    // created in place of the link.
    EXPECT_EQ(kv.Load(path.c_str()), qErrRead);
    kv.Add("K", "v");
    // A store whose load failed refuses to save, and it stays changed.
    EXPECT_NE(kv.Save(), qErrNone);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_TRUE(kv.IsDirty());
}

// A load that fails part way must not let a save write back what it read.
TEST(KeyValueStore, ReadFailureFailsTheLoadAndTheSave)
{
    TempDir dir;
    std::string path = dir.file("s");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0); // opens, and its first read fails (EISDIR)
    KeyValueStore kv;
    kv.Add("K", "v");
    EXPECT_EQ(kv.Load(path.c_str()), qErrRead);
    // A failed load keeps the entries that were added before it.
    EXPECT_EQ(kv.Entries(), (Entries{{"K", "v"}}));
    EXPECT_EQ(kv.Save(), qErrRead);
    // Saving to the same path given explicitly fails the same way.
    EXPECT_EQ(kv.Save(path.c_str()), qErrRead);
}

// Whatever a load accepts, a save writes back so that the next load reads the same.
TEST(KeyValueStore, LoadedKeysSurviveASaveAndMerge)
{
    TempDir dir;
    // The file has a blank before #, blanks around a key and a value, and a tab before =.
    WriteAll(dir.file("s"), " #K=1\n  B = 2\nC\t=3\n");
    KeyValueStore kv, merged;
    ASSERT_EQ(kv.Load(dir.file("s").c_str()), qErrNone);
    EXPECT_TRUE(merged.Add(kv));
    EXPECT_EQ(merged.Entries(), kv.Entries());
    ASSERT_EQ(merged.Save(dir.file("t").c_str()), qErrNone);
    KeyValueStore again;
    ASSERT_EQ(again.Load(dir.file("t").c_str()), qErrNone);
    Entries want = kv.Entries();
    // Saving the merged store, which is marked changed, stamps a new UPDATED_TIME, so that key is
    // left out of the comparison.
    want.erase(KeyValueStore::KEY_UPDATED_TIME);
    Entries got = again.Entries();
    got.erase(KeyValueStore::KEY_UPDATED_TIME);
    EXPECT_EQ(got, want);
}

TEST(KeyValueStore, FailedSaveKeepsOldFileAndStaysChanged)
{
    TempDir dir;
    KeyValueStore kv;
    kv.Add("K", "v");
    // A save into a directory that does not exist fails and keeps the change mark, so a later save
    // still writes K=v.
    EXPECT_NE(kv.Save(dir.file("missing/s").c_str()), qErrNone);
    EXPECT_TRUE(kv.IsDirty());
    EXPECT_EQ(kv.Save(dir.file("s").c_str()), qErrNone);
    EXPECT_NE(ReadAll(dir.file("s")).find("K=v\n"), std::string::npos);
}

TEST(KeyValueStore, SaveWithoutPathUsesDefaultInWorkingDirectory)
{
    TempDir dir;
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    KeyValueStore kv;
    kv.Add("K", "v");
    EXPECT_EQ(kv.Save(), qErrNone);
    std::filesystem::current_path(cwd);
    // When no path was ever given, the store reports the default name .settings, which is resolved
    // against the working directory at save time.
    EXPECT_EQ(kv.FilePath(), ".settings");
    EXPECT_NE(ReadAll(dir.file(".settings")).find("K=v\n"), std::string::npos);
}

} // namespace
