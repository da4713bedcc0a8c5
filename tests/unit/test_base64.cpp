/*
 * Checks base64_encode, base64_decode and base64_decode_in_place against RFC vectors named by
 * their cases. Further tests cover a rejected length, bytes outside the alphabet, and round trips
 * at every length up to 64.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/Base64.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

struct Vector {
    const char* name;
    std::string plain;
    std::string encoded;
};

const Vector kVectors[] = {
    {"Empty", "", ""},
    {"OneByte", "f", "Zg=="},
    {"TwoBytes", "fo", "Zm8="},
    {"ThreeBytes", "foo", "Zm9v"},
    {"SixBytes", "foobar", "Zm9vYmFy"},
    {"HighAndZeroBytes", std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
};

class Base64Test : public ::testing::TestWithParam<Vector> {};

TEST_P(Base64Test, EncodesAndDecodesKnownVector)
{
    const auto& v = GetParam();
    // The sentinel 99 shows that encode really sets the length.
    size_t n = 99;
    auto encoded = base64_encode(v.plain.data(), v.plain.size(), &n);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(std::string(encoded.get(), n), v.encoded);
    auto decoded = base64_decode(v.encoded.data(), v.encoded.size(), &n);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded.get(), n), v.plain);
    // The decoded buffer holds a terminating NUL one past its n bytes.
    EXPECT_EQ(decoded[n], '\0');
    std::string inPlace = v.encoded;
    ASSERT_TRUE(base64_decode_in_place(inPlace));
    EXPECT_EQ(inPlace, v.plain);
}

INSTANTIATE_TEST_SUITE_P(Rfc, Base64Test, ::testing::ValuesIn(kVectors), cvtest::CaseName());

TEST(Base64, RefusesLengthNotMultipleOfFour)
{
    size_t n = 7;
    // A length that is not a multiple of four is refused before anything is written: n keeps 7 and
    // the text is unchanged.
    EXPECT_FALSE(base64_decode("Zm9vY", 5, &n));
    EXPECT_EQ(n, 7u);
    std::string text = "Zm9vY";
    EXPECT_FALSE(base64_decode_in_place(text));
    EXPECT_EQ(text, "Zm9vY");
}

TEST(Base64, ForeignCharactersDecodeWithoutReadingOutsideTheTable)
{
    // Bytes above 127 must not index before the decode table (checked under ASan).
    const char text[] = "\xff\x80\x81=";
    size_t n = 0;
    auto out = base64_decode(text, 4, &n);
    ASSERT_TRUE(out);
    // Four characters with one pad decode to 2 bytes.
    EXPECT_EQ(n, 2u);
}

TEST(Base64, RoundTripsEveryLengthUpTo64)
{
    std::string data;
    // Lengths 0 to 64 cover every remainder modulo 3 and so every padding. The data gains one byte
    // only after each round, so the first round encodes nothing.
    for (int len = 0; len <= 64; ++len) {
        size_t n = 0, m = 0;
        auto enc = base64_encode(data.data(), data.size(), &n);
        auto dec = base64_decode(enc.get(), n, &m);
        ASSERT_TRUE(dec);
        EXPECT_EQ(std::string(dec.get(), m), data) << len;
        std::string inPlace(enc.get(), n);
        ASSERT_TRUE(base64_decode_in_place(inPlace));
        EXPECT_EQ(inPlace, data) << len;
        data.push_back(static_cast<char>(len * 37));
    }
}

} // namespace
