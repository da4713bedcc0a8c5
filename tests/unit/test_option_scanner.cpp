/*
 * Checks how the command-line scanner, driven by the option table `g_rgOptions`, reads a list of
 * words. Each case builds an argv with a fixed program name in front, calls `Next()` until it
 * returns false, and records one line per call from `LastError()`, `OptionText()` and
 * `OptionArg()`. The test then compares argv itself, because the scanner reorders that array in
 * place: words that are not options end up behind the options.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CSimpleOptTempl.h"
#include "app/Options.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

// One scanner run: the words to scan, the line expected for each `Next()` call, and argv as it
// should be once scanning ends.
struct ScanCase {
    const char* name;
    std::vector<std::string> words;     // after argv[0]
    std::vector<std::string> options;   // "error text arg" per Next()
    std::vector<std::string> argvAfter; // after argv[0]
};

const ScanCase kCases[] = {
    {"ExactAndSeparateArgument", {"-D", "-d", "40F5849A"}, {"0 -D -", "0 -d 40F5849A"}, {"-D", "-d", "40F5849A"}},
    {"EqualsSplitsArgument", {"-d=40F5849A"}, {"0 -d 40F5849A"}, {"-d=40F5849A"}},
    {"EqualsOnFlagIsAnError", {"-D=1"}, {"-3 -D 1"}, {"-D=1"}},
    {"PrefixOfLongOption", {"-OV", "--he"}, {"0 -OVERRIDE -", "0 --help -"}, {"-OV", "--he"}},
    {"LongOptionItself", {"-OVERRIDE", "--help"}, {"0 -OVERRIDE -", "0 --help -"}, {"-OVERRIDE", "--help"}},
    {"LongerThanOptionIsInvalid", {"-OVERRIDEX"}, {"-1 -OVERRIDEX -"}, {"-OVERRIDEX"}},
    {"PrefixNeedsSameHyphens", {"-he", "--H"}, {"-1 -he -", "-1 --H -"}, {"-he", "--H"}},
    {"BareHyphens", {"-", "--"}, {"-1 - -", "-1 -- -"}, {"-", "--"}},
    {"NoClumping", {"-DU"}, {"-1 -DU -"}, {"-DU"}},
    {"NoGluedArgument", {"-d40F5849A"}, {"-1 -d40F5849A -"}, {"-d40F5849A"}},
    {"CaseSensitive", {"-x", "-b", "1", "-B"}, {"-1 -x -", "0 -b 1", "0 -B -"}, {"-x", "-b", "1", "-B"}},
    {"MissingArgument", {"-U", "-d"}, {"0 -U -", "-5 -d -"}, {"-U", "-d"}},
    {"ArgumentLooksLikeOption", {"-d", "-U"}, {"-6 -d -", "0 -U -"}, {"-d", "-U"}},
    {"StrayWordsMoveBehind",
     {"foo", "-D", "bar", "-d", "1", "baz"},
     {"0 -D -", "0 -d 1"},
     {"-D", "-d", "1", "foo", "bar", "baz"}},
    {"StrayWordIsNoArgument", {"-d", "-U", "x"}, {"-6 -d -", "0 -U -"}, {"-d", "-U", "x"}},
    {"StrayBeforeTrailingOption", {"x", "-d"}, {"-5 -d -"}, {"-d", "x"}},
    {"EmptyWordIsStray", {"", "-D"}, {"0 -D -"}, {"-D", ""}},
};

class OptionScannerTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(OptionScannerTest, Scans)
{
    const ScanCase& c = GetParam();
    // The argv pointers point into these strings' buffers, so `words` must outlive the scanner and
    // must not grow after this loop.
    std::vector<std::string> words = {"updater"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());

    // The trailing 0 passes no extra flags, so each case sees the option table's plain behaviour.
    CSimpleOptTempl scanner(static_cast<int>(argv.size()), argv.data(), g_rgOptions, 0);
    std::vector<std::string> seen;
    while (scanner.Next()) {
        // A null argument is written as "-", so "0 -D -" means no error, option -D and no
        // argument.
        seen.push_back(std::to_string(scanner.LastError()) + " " + scanner.OptionText() + " " +
                       (scanner.OptionArg() ? scanner.OptionArg() : "-"));
    }
    EXPECT_EQ(c.options, seen);
    // Reads back the same argv array the scanner was given, skipping the program name, to check
    // how the scanner reordered it.
    std::vector<std::string> after(argv.begin() + 1, argv.end());
    EXPECT_EQ(c.argvAfter, after);
}

INSTANTIATE_TEST_SUITE_P(Words, OptionScannerTest, ::testing::ValuesIn(kCases), cvtest::CaseName());

} // namespace
