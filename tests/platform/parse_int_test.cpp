/*
 * Checks parseInt for signed and unsigned types of 8 to 64 bits against tables of text, base and
 * expected result. Each table goes through expectAll, which compares the returned optional with
 * the wanted one row by row. The rows sit close to the limits: the last value that fits and the
 * first that does not, digits outside the base, and signs or spaces in the wrong place.
 */
#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>
#include <utils/ParseInt.h>

namespace {

using android::parseInt;

template <typename T>
struct Case {
    std::string_view text;
    int base;
    // An empty optional means the text must be refused, which keeps a failure apart from a parsed
    // 0.
    std::optional<T> want;
};

template <typename T>
void expectAll(std::initializer_list<Case<T>> cases) {
    for (const Case<T>& c : cases) {
        EXPECT_EQ(parseInt<T>(c.text, c.base), c.want) << '"' << c.text << "\" base " << c.base;
    }
}

TEST(ParseInt, SignedValuesUpToBothEndsOfTheRange) {
    expectAll<int32_t>({
            {"0", 10, 0},
            {"42", 10, 42},
            {"-42", 10, -42},
            {"2147483647", 10, INT32_MAX},
            {"-2147483648", 10, INT32_MIN},
            {"2147483648", 10, std::nullopt},
            {"-2147483649", 10, std::nullopt},
            {"99999999999999999999999", 10, std::nullopt},
    });
    // The negative side reaches one further than the positive: 9223372036854775808 is refused
    // alone but accepted, written in hex, behind a minus.
    expectAll<int64_t>({
            {"9223372036854775807", 10, INT64_MAX},
            {"-9223372036854775808", 10, INT64_MIN},
            {"9223372036854775808", 10, std::nullopt},
            {"-0x8000000000000000", 0, INT64_MIN},
    });
    expectAll<int8_t>({{"-128", 10, int8_t{-128}}, {"127", 10, int8_t{127}}, {"128", 10, std::nullopt}});
}

TEST(ParseInt, UnsignedValuesRefuseEveryMinus) {
    // The sign itself is refused, not just a negative value: "-0" would fit and still fails.
    expectAll<uint64_t>({
            {"18446744073709551615", 10, UINT64_MAX},
            {"18446744073709551616", 10, std::nullopt},
            {"0xffffffffffffffff", 0, UINT64_MAX},
            {"-1", 10, std::nullopt},
            {"-0", 10, std::nullopt},
    });
    expectAll<uint16_t>({{"65535", 10, uint16_t{65535}}, {"65536", 10, std::nullopt}});
}

TEST(ParseInt, BaseZeroReadsThePrefixesOfCLiterals) {
    // With base 0, "017" is octal, 1 * 8 + 7 = 15, while "19" has no leading zero and stays
    // decimal. "08" fails because 8 is no octal digit, and "0x" because no digit follows.
    expectAll<int32_t>({
            {"0x1f", 0, 31},
            {"0X1F", 0, 31},
            {"-0x10", 0, -16},
            {"017", 0, 15},
            {"-017", 0, -15},
            {"0", 0, 0},
            {"19", 0, 19},
            {"0x", 0, std::nullopt},
            {"08", 0, std::nullopt},
            {"0x-1", 0, std::nullopt},
            {"1f", 16, 31},
            {"0x1f", 16, std::nullopt},  // the prefix only means something with base 0
            {"101", 2, 5},
    });
}

TEST(ParseInt, AnythingButTheDigitsIsRefused) {
    // 7 is a digit in base 37 as well, so that row fails for its base, which lies just above the
    // largest allowed, 36.
    expectAll<int32_t>({
            {"", 10, std::nullopt},
            {"-", 10, std::nullopt},
            {"--1", 10, std::nullopt},
            {"+1", 10, std::nullopt},
            {" 1", 10, std::nullopt},
            {"1 ", 10, std::nullopt},
            {"12abc", 10, std::nullopt},
            {"1.5", 10, std::nullopt},
            {"7", 1, std::nullopt},
            {"7", 37, std::nullopt},
    });
}

TEST(ParseInt, ReadsOnlyTheViewNotPastIt) {
    constexpr std::string_view digits = "12345";
    // The character after this view is '3', so a parser that ran on to the terminating null would
    // return 12345.
    EXPECT_EQ(parseInt<int>(digits.substr(0, 2)), 12);
    EXPECT_EQ(parseInt<int>(digits.substr(3)), 45);
}

}  // namespace
