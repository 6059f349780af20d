/*
 * Tests for the decimal view of doubles and the text sink declared in numfmt/decimal.h. They
 * compare fixed tables for format_general, round_fixed and parse_exp_digits against expected text.
 * decimal_digits is also checked over generated inputs against reference_digits, an independent
 * construction built from std::to_chars. FixedText32 is checked for truncation at 32 bytes.
 */
#include "numfmt/decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace kiv::numfmt {
namespace {

// Renders only the digit values as text, e.g. {1,5} gives "15", so a failing EXPECT prints
// readable digits; the point position is compared separately.
std::string digits_of(const DigitList& d) {
    std::string s;
    for (uint32_t i = 0; i < d.count; ++i) s += static_cast<char>('0' + d.digits[i]);
    return s;
}

TEST(General, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* text;
    };
    // Pairs sit on the boundaries of the General rules: 9e15 - 1 is still shown as a full integer
    // while 9e15 switches to scientific, and 1e15 + 0.5 is no integer and above 1e15, so six
    // significant digits give "1E+15".
    const Case cases[] = {
        {9e15 - 1, "8999999999999999"},
        {9e15, "9E+15"},
        {1.5e20, "1.5E+20"},
        {-1.234567890123456789e18, "-1.23457E+18"},
        {1.5e-10, "1.5E-10"},
        {1e-9, "0.000000001"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {123456.7890123456789, "123456.789012346"},
        {-0.5, "-0.5"},
        {std::nan(""), "#NUM!"},
        {inf, "#NUM!"},
        {-inf, "#NUM!"},
        {-0.0, "0"},
        {0.0, "0"},
        {1e15, "1000000000000000"},
        {1e15 + 0.5, "1E+15"},
        {-1e15 - 0.5, "-1E+15"},
        {9.999995e20, "1E+21"},
        {9.9999949e20, "9.99999E+20"},
        {1e100, "1E+100"},
        {1.7976931348623157e308, "1.79769E+308"},
        {5e-324, "5E-324"},
        {2.2250738585072014e-308, "2.22507E-308"},
        {1.23456789012345678e-310, "1.23457E-310"},
        {-1e-10, "-1E-10"},
        {123.456, "123.456"},
        {-42, "-42"},
        {2.675, "2.675"},
        {0.1, "0.1"},
        {1.1 * 1.1, "1.21"},
        {99999999999999.99, "100000000000000"},  // 16 digits shortest, 15 kept: the 9s carry
        {999999999999999.9, "1000000000000000"},
        {0.000001234567890123456, "0.00000123456789"},
        {4.35 * 100, "435"},
        {1e-9 * 0.9999999, "1E-09"},  // six significant digits carry
        {1.2345674e-12, "1.23457E-12"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_general(c.x), c.text) << c.x;
}

TEST(RoundFixed, HalfUpOnDecimalDigits) {
    struct Case {
        double x;
        uint32_t decimals;
        const char* integer;
        const char* fraction;
    };
    // Rounding acts on the cut decimal digits, not the binary value: 2.675 is stored slightly
    // below, but its digits 2675 round to "68"; 0.45 with zero places looks only at the digit 4
    // and gives "0".
    const Case cases[] = {
        {0.5, 0, "1", ""},        {0.05, 1, "0", "1"},
        {9.995, 2, "10", "00"},   {0.0004, 2, "0", "00"},
        {2.675, 2, "2", "68"},    {1.005, 2, "1", "01"},
        {0.0, 3, "0", "000"},     {0.004, 2, "0", "00"},
        {0.006, 2, "0", "01"},    {0.45, 0, "0", ""},
        {1234.5, 0, "1235", ""},  {1e20, 1, "100000000000000000000", "0"},
        {0.125, 2, "0", "13"},    {999.9999, 3, "1000", "000"},
        {12.5, 5, "12", "50000"}, {0.1 + 0.2, 16, "0", "3000000000000000"},
    };
    for (const auto& c : cases) {
        FixedDigits f = round_fixed(c.x, c.decimals);
        EXPECT_EQ(f.integer, c.integer) << c.x << " " << c.decimals;
        EXPECT_EQ(f.fraction, c.fraction) << c.x << " " << c.decimals;
    }
}

TEST(DecimalDigits, ShortestThenFifteen) {
    DigitList d = decimal_digits(0.1 + 0.2);  // shortest form has 17 digits
    EXPECT_EQ(digits_of(d), "3");
    EXPECT_EQ(d.point, 0);
    d = decimal_digits(1234.5);
    EXPECT_EQ(digits_of(d), "12345");
    EXPECT_EQ(d.point, 4);
    d = decimal_digits(0.00012);
    EXPECT_EQ(digits_of(d), "12");
    EXPECT_EQ(d.point, -3);
    d = decimal_digits(0);
    EXPECT_EQ(d.count, 0u);
    EXPECT_EQ(d.point, 0);
    EXPECT_EQ(decimal_digits(std::numeric_limits<double>::infinity()).count, 0u);
}

// The digits are "the shortest round-trip form, or 15 correctly rounded digits when that is
// longer", computed here literally and compared over random bit patterns and short decimals.
DigitList reference_digits(double x) {
    // Without this, to_chars would give "0e+00", and stripping the zero would leave no digits but
    // point 1 instead of the expected 0.
    if (x == 0) return {};
    char buf[64];
    // With no precision, to_chars gives the shortest round-trip form, e.g. 1234.5 gives
    // "1.2345e+03".
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    DigitList d = parse_exp_digits(std::string_view(buf, r.ptr - buf));
    if (d.count > 15) {
        // Precision 14 after the point means 15 significant digits, correctly rounded by to_chars.
        r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
        d = parse_exp_digits(std::string_view(buf, r.ptr - buf));
    }
    while (d.count > 0 && d.digits[d.count - 1] == 0) --d.count;
    // d.ddd x 10^e equals 0.dddd x 10^(e+1), so "1.2345e+03" becomes point 4, matching the 1234.5
    // case above.
    d.point += 1;
    return d;
}

TEST(DecimalDigits, MatchesShortestThenFifteenReference) {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 100000; ++i) {
        double x;
        // Three sources in turn: arbitrary bit patterns made non-negative, decimals with up to
        // three places below 100000, and up to 16-digit integers scaled by a power of ten from -30
        // to 29.
        switch (i % 3) {
            case 0:
                x = std::fabs(std::bit_cast<double>(rng()));
                break;
            case 1:
                x = static_cast<double>(rng() % 100000000) / 1000;
                break;
            default:
                x = static_cast<double>(rng() % 10000000000000000ull) *
                    std::pow(10.0, static_cast<int>(rng() % 60) - 30);
                break;
        }
        // Bit patterns can be infinities or NaN; those carry no digits and are covered by the
        // table tests.
        if (!std::isfinite(x)) continue;
        DigitList a = decimal_digits(x), b = reference_digits(x);
        ASSERT_EQ(digits_of(a), digits_of(b)) << x;
        ASSERT_EQ(a.point, b.point) << x;
    }
}

TEST(ParseExpDigits, Forms) {
    struct Case {
        const char* text;
        const char* digits;
        int32_t exp;
    };
    // Exponents that do not fit 32 bits give 0: 2147483648 is one past the largest int32, while
    // -2147483648 fits exactly. "1.25e" and "3e+x" have no exponent digits and so also give 0.
    const Case cases[] = {
        {"1.5e20", "15", 20},
        {"1e-10", "1", -10},
        {"2.5e0", "25", 0},
        {"2.5e+3", "25", 3},
        {"7", "7", 0},
        {"1.25e", "125", 0},
        {"1e99999999999", "1", 0},
        {"1e-2147483648", "1", -2147483647 - 1},
        {"1e2147483648", "1", 0},
        {"3e+x", "3", 0},
    };
    for (const auto& c : cases) {
        DigitList d = parse_exp_digits(c.text);
        EXPECT_EQ(digits_of(d), c.digits) << c.text;
        EXPECT_EQ(d.point, c.exp) << c.text;
    }
}

TEST(FixedText32, DropsWhatDoesNotFit) {
    FixedText32 t;
    t.append("0123456789012345678901234567890");  // 31 bytes
    t.append_char(U'\u00e9');                     // 2 bytes: only the first fits
    EXPECT_EQ(t.size(), 32u);
    t.append("more");
    EXPECT_EQ(t.size(), 32u);
    FixedText32 u;
    u.append_char(U'\U0001F600');
    // U+1F600 takes four UTF-8 bytes, the longest encoding.
    EXPECT_EQ(u.view(), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace kiv::numfmt
