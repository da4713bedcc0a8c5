// Stream keys and their wildcard masks.
#include <gtest/gtest.h>

#include <string>

#include "Cindervex2/common/qStreamKey.h"

namespace {

TEST(StreamKeyTest, ElementsSitInTheirBytes)
{
    // The index fills the lowest byte, then come option, command and module address, and the
    // subindex sits in the fifth byte: (2, 3, 4, 5, 255) gives 0xFF02030405.
    uint64_t key = qStreamKey_Create(2, 3, 4, 5, 255);
    EXPECT_EQ(key, 0xFF02030405ull);
    EXPECT_EQ(qStreamKey_GetElement(key, STREAM_KEY_MODULE_ADDRESS), 2);
    EXPECT_EQ(qStreamKey_GetElement(key, STREAM_KEY_CMD), 3);
    EXPECT_EQ(qStreamKey_GetElement(key, STREAM_KEY_OPTION), 4);
    EXPECT_EQ(qStreamKey_GetElement(key, STREAM_KEY_INDEX), 5);
    EXPECT_EQ(qStreamKey_GetElement(key, STREAM_KEY_SUBINDEX), 255);
    // Element numbers outside 0 to 4 read as 0.
    EXPECT_EQ(qStreamKey_GetElement(key, 5), 0);
    EXPECT_EQ(qStreamKey_GetElement(key, -1), 0);
}

struct MaskCase {
    int m;
    uint64_t mask;
};

std::ostream& operator<<(std::ostream& out, const MaskCase& c) { return out << "m " << c.m; }

class StreamKeyMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(StreamKeyMaskTest, WildcardsTheElementsOfMPlusOne)
{
    // Bit 0 of m+1 wildcards the index byte, bit 1 the option, bit 2 the command and bit 3 the
    // subindex: m 9 gives 10, binary 1010, hence 0xFF0000FF00.
    EXPECT_EQ(qStreamKey_GenericMask(GetParam().m), GetParam().mask);
}

// m 15 and -1 give no mask at all; negative m is named M99 because test parameter names may not
// contain a minus sign.
INSTANTIATE_TEST_SUITE_P(Masks, StreamKeyMaskTest,
                         ::testing::Values(MaskCase{0, 0xFF}, MaskCase{1, 0xFF00}, MaskCase{2, 0xFFFF},
                                           MaskCase{3, 0xFF0000}, MaskCase{6, 0xFFFFFF}, MaskCase{7, 0xFF00000000},
                                           MaskCase{9, 0xFF0000FF00}, MaskCase{10, 0xFF0000FFFF},
                                           MaskCase{14, 0xFF00FFFFFF}, MaskCase{15, 0}, MaskCase{-1, 0}),
                         [](const auto& i) { return "M" + std::to_string(i.param.m < 0 ? 99 : i.param.m); });

TEST(StreamKeyMaskTest, TheModuleByteIsNeverWildcarded)
{
    // For every mask number the module-address byte, bits 24 to 31, stays zero.
    for (int m = 0; m < STREAM_KEY_MASK_COUNT; ++m)
        EXPECT_EQ(qStreamKey_GenericMask(m) & 0xFF000000ull, 0u) << "mask " << m;
}

} // namespace
