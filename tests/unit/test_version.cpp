// Packed firmware versions and the library's own version.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Cindervex2/common/qVersion.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

// One row of the packing table: the three parts, the word qVersion_Pack must give for them,
// whether that word counts as the legacy layout, and the dotted text it prints as.
struct PackCase {
    const char* name;
    uint8_t major, minor, patch;
    uint32_t packed;
    bool legacy;
    const char* text;
};

class VersionPackTest : public ::testing::TestWithParam<PackCase> {};

TEST_P(VersionPackTest, PacksAndParsesBack)
{
    const PackCase& c = GetParam();
    uint32_t packed = qVersion_Pack(c.major, c.minor, c.patch);
    EXPECT_EQ(packed, c.packed);
    EXPECT_EQ(qVersion_IsLegacyFormat(packed), c.legacy);
    EXPECT_EQ(qVersion_ParseMajor(packed), c.major);
    EXPECT_EQ(qVersion_ParseMinor(packed), c.minor);
    EXPECT_EQ(qVersion_ParsePatch(packed), c.patch);
    char text[16];
    // ParseString returns the length of the full text, checked here against strlen of the expected
    // string; 16 bytes hold the longest row, "255.255.255" plus its terminator.
    EXPECT_EQ(qVersion_ParseString(packed, text, sizeof text), int(strlen(c.text)));
    EXPECT_STREQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionPackTest,
                         ::testing::Values(PackCase{"FirstCurrent", 2, 15, 3, 0x2F020F03, false, "2.15.3"},
                                           PackCase{"LastLegacy", 2, 14, 3, 0x2E000003, true, "2.14.3"},
                                           PackCase{"OneDotZero", 1, 0, 7, 0x10000007, true, "1.0.7"},
                                           PackCase{"MajorThree", 3, 1, 5, 0x2F030105, false, "3.1.5"},
                                           PackCase{"HighestBytes", 255, 255, 255, 0x2FFFFFFF, false, "255.255.255"}),
                         cvtest::CaseName());

TEST(VersionTest, LegacyPatchHasTwentyFourBits)
{
    EXPECT_TRUE(qVersion_IsLegacyFormat(0x21234567));
    // 0x234567 is 2311527 in decimal, which is why the text below shows that patch.
    EXPECT_EQ(qVersion_ParsePatch(0x21234567), 0x234567u);
    char text[32];
    qVersion_ParseString(0x21234567, text, sizeof text);
    EXPECT_STREQ(text, "2.1.2311527");
}

TEST(VersionTest, ParseStringStaysInsideASmallBuffer)
{
    // The fourth byte lies outside the size of 3 passed below, so it must still hold 'x'
    // afterwards.
    char text[4] = {'x', 'x', 'x', 'x'};
    // The return is the untruncated length, 6 for "2.15.3", while only "2." and a terminator fit
    // in 3 bytes, as with snprintf.
    EXPECT_EQ(qVersion_ParseString(0x2F020F03, text, 3), 6);
    EXPECT_STREQ(text, "2.");
    EXPECT_EQ(text[3], 'x');
}

struct CompareCase {
    const char* name;
    uint8_t have[3], want[3];
    bool atLeast;
};

class VersionCompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(VersionCompareTest, ComparesMostSignificantFirst)
{
    const CompareCase& c = GetParam();
    // Major decides first, then minor, then patch: 3.0.0 is at least 2.99.99, and 2.12.0 is at
    // least 2.11.9 even though its patch is lower.
    EXPECT_EQ(qVersion_IsAtLeastCompare(c.have[0], c.have[1], c.have[2], c.want[0], c.want[1], c.want[2]), c.atLeast);
}

INSTANTIATE_TEST_SUITE_P(Pairs, VersionCompareTest,
                         ::testing::Values(CompareCase{"Equal", {2, 11, 4}, {2, 11, 4}, true},
                                           CompareCase{"LowerMinor", {2, 11, 4}, {2, 12, 0}, false},
                                           CompareCase{"HigherMajorBeatsAll", {3, 0, 0}, {2, 99, 99}, true},
                                           CompareCase{"LowerPatch", {2, 11, 3}, {2, 11, 4}, false},
                                           CompareCase{"HigherMinorLowerPatch", {2, 12, 0}, {2, 11, 9}, true}),
                         cvtest::CaseName());

TEST(VersionTest, OwnVersionAndFeatures)
{
    EXPECT_STREQ(qVersion_GetString(), "2.11.4");
    // EXPECT_EQ compares the two pointers here, so both calls must return the same buffer.
    EXPECT_EQ(qVersion_GetString(), qVersion_GetString()) << "one static text";
    EXPECT_TRUE(qVersion_IsAtLeast(2, 11, 4));
    EXPECT_FALSE(qVersion_IsAtLeast(2, 11, 5));
    EXPECT_TRUE(qVersion_HasFeature("VERSION"));
    // Feature names match case-sensitively, and a null name gives false rather than a crash.
    EXPECT_FALSE(qVersion_HasFeature("version"));
    EXPECT_FALSE(qVersion_HasFeature(nullptr));
    char* list = qVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    // Destroy takes the pointer's address so it can set the caller's pointer to null.
    qVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
}

} // namespace
