/*
 * Checks the text that format_number produces for a number under a format code compiled by
 * parse_numfmt. Most tests are tables of Case rows that check() runs under the 1900 date system,
 * or the 1904 system when asked. The tables cover dates and times, digit placeholders, scientific
 * notation, fractions, literal and General sections, non-finite values, cell style lookup through
 * append_cell_number, and the exported helpers. A last test builds random codes from pieces of the
 * grammar. It requires every result to be valid UTF-8 and the same on a second call.
 */
#include "numfmt/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace kiv::numfmt {
namespace {

// One table row: the format code, the value to format and the exact text expected.
struct Case {
    const char* code;
    double x;
    const char* text;
};

// Parses each code afresh and uses one date system for the whole table. The failure message names
// the code and value, so a failing row can be found in a long table.
void check(std::span<const Case> cases, bool date1904 = false) {
    for (const auto& c : cases)
        EXPECT_EQ(format_number(parse_numfmt(c.code), c.x, date1904), c.text)
            << "code " << c.code << " value " << c.x;
}

// In this system serial 60 shows as 1900-02-29, between 59 (Feb 28) and 61 (Mar 1), and serial 0
// shows as 1899-12-31. Rounding carries into the date: 0.99999999 days is 86399.999 s, which
// rounds to a whole day, so it shows as 1900-01-01 0:00:00. Bracketed units count elapsed time:
// 1.5 days is [h] 36 or [mm] 2160.
TEST(RenderDate, System1900) {
    const Case cases[] = {
        {"yyyy-mm-dd", 60, "1900-02-29"},
        {"yyyy-mm-dd", 59, "1900-02-28"},
        {"yyyy-mm-dd", 61, "1900-03-01"},
        {"yyyy-mm-dd", 1, "1900-01-01"},
        {"dddd", 1, "Monday"},
        {"yyyy-mm-dd", 0, "1899-12-31"},
        {"dddd yyyy-mm-dd", 60, "Wednesday 1900-02-29"},  // weekday of the day before
        {"ddd d mmm yy", 45000.75, "Wed 15 Mar 23"},
        {"dddd, mmmm d, yyyy", 43586.6041666667, "Wednesday, May 1, 2019"},
        {"mmmmm mmmmmm", 45000, "M March"},
        {"m/d/yy", 36526.25, "1/1/00"},
        {"yyyy-mm-dd hh:mm:ss", 2958465.99998843, "9999-12-31 23:59:59"},
        {"yyyy-mm-dd", 2958466, "10000-01-01"},
        {"yyyy", 1e300, "25252734927768454"},  // saturated day count: 25252734927768454-07-25
        {"yy", 1e300, "54"},
        {"h:mm:ss", 0.99999999, "0:00:00"},
        {"yyyy-mm-dd h:mm:ss", 0.99999999, "1900-01-01 0:00:00"},
        {"[h]:mm:ss", 1.5, "36:00:00"},
        {"[mm]:ss", 1.5, "2160:00"},
        {"[s]", 0.5, "43200"},
        {"[h]", 1e300, "5124095576030431"},  // elapsed seconds saturate at 2^64 - 1
        {"mm:ss.0", 1.26 / 86400, "00:01.3"},
        {"hh:mm:ss.000", 0.5 + 0.0005 / 86400, "12:00:00.001"},
        {"ss.00", 59.996 / 86400, "00.00"},  // rounds into the next minute
        {"h:mm AM/PM", 0.0, "12:00 AM"},
        {"h:mm AM/PM", 0.5, "12:00 PM"},
        {"h:mm:ss A/P", 0.75, "6:00:00 P"},
        {"hh AM/PM", 13.0 / 24, "01 PM"},
        {"h:mm", 1.0 / 24 + 5.0 / 1440, "1:05"},
        {"mm:ss", 1.0 / 24 + 5.0 / 1440 + 7.0 / 86400, "05:07"},
        {"m", 45000, "3"},
        {"yyyy-mm-dd", -1, "-1"},  // negative dates fall back to General
        {"yyyy-mm-dd;yyyy-mm-dd", -61, "1900-03-01"},
        {"yyy-m-d", 45000, "2023-3-15"},
        {"hhh:mmm", 0.25, "06:Dec"},  // "mmm" stays a month even next to hours
        {"\"on\" d\\/m", 45000, "on 15/3"},
        {"0.0 yyyy", 45000, "0.0 2023"},                 // placeholders in a date are literal text
        {"ggg e", 45000, "\xe4\xbb\xa4\xe5\x92\x8c 5"},  // an era name keeps "e" an era year
        {"e", 45000, "2023"},  // no era, no Japanese locale: "e" is a year
        {"[$-411]ggge\"/\"m", 45000,
         "\xe4\xbb\xa4\xe5\x92\x8c"
         "5/3"},
        {"[$-411]gge", 43586,
         "\xe4\xbb\xa4"
         "1"},
        {"[$-411]ge", 43586 - 1, "H31"},
        {"[$-ja-JP-x-gannen]ggge", 43586, "\xe4\xbb\xa4\xe5\x92\x8c\xe5\x85\x83"},
        {"[$-ja-JP-x-gannen]ggg ee", 43586, "\xe4\xbb\xa4\xe5\x92\x8c 01"},
        {"[$-411]ge", 4594, "M45"},  // 1912-07-29: Meiji
        {"[$-411]ge", 4595, "T1"},
        {"[$-411]ge", 1, "M33"},
    };
    check(cases);
}

// Serial 0 is 1904-01-01 here. The 2019 row subtracts 1462 from its 1900-system serial and lands
// on the same date and time.
TEST(RenderDate, System1904) {
    const Case cases[] = {
        {"yyyy-mm-dd", 0, "1904-01-01"},
        {"yyyy-mm-dd", 60, "1904-03-01"},
        {"dddd", 0, "Friday"},
        {"yyyy-mm-dd h:mm", 43586.6041666667 - 1462, "2019-05-01 14:30"},
        {"[h]:mm", 2.25, "54:00"},
        {"yyyy-mm-dd", 1e300, "25252734927768458-07-26"},
    };
    check(cases, true);
}

// A value that rounds to zero shows no minus sign: -0.4 under "0" gives "0". Each trailing comma
// divides by 1000: "#,##0," turns 1234567 into 1234.567, rounded to 1,235. Each "%" multiplies by
// 100, so "0%%" turns 0.5 into 5000.
TEST(RenderNumber, PlaceholdersGroupingPercent) {
    const Case cases[] = {
        {"0", 0.5, "1"},
        {"0", -0.4, "0"},
        {"0.00", 2.675, "2.68"},
        {"0.00", -0.001, "0.00"},
        {"0.00", 1e20, "100000000000000000000.00"},
        {"#,##0", 1234567.891, "1,234,568"},
        {"#,##0", -1234567.891, "-1,234,568"},
        {"#,##0", 0, "0"},
        {"#,###", 0, ""},
        {"#,##0.00", 1234.5, "1,234.50"},
        {"#,##0,", 1234567, "1,235"},
        {"#,##0.0,,\"M\"", 1234567, "1.2M"},
        {"0%", 0.125, "13%"},
        {"0.00%", -0.5, "-50.00%"},
        {"0%%", 0.5, "5000%%"},
        {"000-00-0000", 1234, "000-00-1234"},
        {"000-00-0000", 123456789, "123-45-6789"},
        {"#.##", 5, "5."},
        {"#.##", 0.5, ".5"},
        {"0.0#", 1.5, "1.5"},
        {"0.0#", 1.256, "1.26"},
        {"?.??", 1.5, "1.5 "},
        {"?.??", 0, " .  "},
        {".00", 0.5, ".50"},
        {".00", 12.5, "12.50"},
        {"00.00", 1.5, "01.50"},
        {"\"Total: \"0.00", -3, "-Total: 3.00"},
        {"0.00\" kg\"", 12.5, "12.50 kg"},
        {"\\$#,##0.00", 1234.5, "$1,234.50"},
        {"$#,##0_);($#,##0)", 1234, "$1,234 "},
        {"$#,##0_);($#,##0)", -1234, "($1,234)"},
        {"#,##0 ;(#,##0)", -5, "(5)"},
        {"#,##0 ;(#,##0)", 5, "5 "},
        {"0.00;;", -1, ""},
        {"0.00;;", 0, ""},
        {"0.00;-0.00;\"zero\"", 0, "zero"},
        {"0.00;-0.00;\"zero\"", -0.0, "zero"},
        {"0.00", -0.0, "0.00"},
        {"[Red]0.00;[Blue]-0.00", -2, "-2.00"},
        {"[>=100]\"big\" 0;0", -5, "5"},
        {"0 @", -5, "-5 5"},
        {"0", 1e300,
         "10000000000000000525047602552044202487044685811081591549158541151118024579889081957863713"
         "75080447864043704443832883878176942523235360430575644792184786706982848387200926575803737"
         "83023379478809005936895323497079994508111903896764088007465274278014249457925878882005684"
         "2838115467196834763571"},
    };
    // The last case: 15 significant digits, then zeros.
    check(std::span(cases).first(std::size(cases) - 1));
    // The 1e300 row is left out of the table and checked here. The expected text is "1" followed
    // by 300 zeros, not the exact binary expansion written in the row.
    std::string big = format_number(parse_numfmt("0"), 1e300, false);
    EXPECT_EQ(big, "1" + std::string(300, '0'));
}

// "##0" before E makes the exponent a multiple of three: 12345 is 12.3E+3. "E-" drops the plus
// sign on positive exponents. 9.996 rounds to 10.00 and moves up a decade to 1.00E+01.
TEST(RenderNumber, Scientific) {
    const Case cases[] = {
        {"0.00E+00", 12345, "1.23E+04"},      {"0.00E+00", 0.000123, "1.23E-04"},
        {"0.00E+00", 0, "0.00E+00"},          {"0.00E+00", -12345, "-1.23E+04"},
        {"0.00E+00", 9.996, "1.00E+01"},      {"0.00E+00", 1e300, "1.00E+300"},
        {"0.00E+00", 5e-324, "4.94E-324"},    {"##0.0E+0", 12345, "12.3E+3"},
        {"##0.0E+0", 0.00012345, "123.5E-6"}, {"##0.0E+0", 1, "1.0E+0"},
        {"0.0E+0", 9.96, "1.0E+1"},           {"0.00E-00", 12345, "1.23E04"},
        {"0.00E-00", 0.000123, "1.23E-04"},   {"#0.0E+0", 12345, "1.2E+4"},
        {".00E+00", 12345, "1.23E+04"},
    };
    check(cases);
}

// "?/?" picks the closest fraction with a one-digit denominator: 3.14159 gives 3 1/7, and three
// digits give 16/113. "?/8" fixes the denominator: 0.3 x 8 = 2.4 gives 2/8. A fraction that rounds
// to zero becomes spaces ("2    "). Without a whole-number placeholder the whole part goes into
// the numerator: 1.75 gives 7/4.
TEST(RenderNumber, Fractions) {
    const Case cases[] = {
        {"# ?/?", 1.5, "1 1/2"},
        {"# ?/?", 2, "2    "},
        {"# ?/?", 0.5, " 1/2"},
        {"# ?/?", -1.5, "-1 1/2"},
        {"# ?/?", 0, "0    "},
        {"# ?\?/??", 3.14159, "3  1/7 "},
        {"# ??\?/???", 3.14159, "3  16/113"},
        {"?/?", 0, "0/1"},
        {"?/?", 0.1, "0/1"},
        {"?/?", 1.75, "7/4"},
        {"# ?/8", 1.3, "1 2/8"},
        {"0 ?/8", 0.06, "0    "},
        {"?/16", 0.5, "8/16"},
        {"# ?/?", 0.99, "1    "},
        {"#,##0 ?/?", 12345.5, "12,345 1/2"},
        {"# ?/?\" kg\"", 1.5, "1 1/2 kg"},
        {"$ ?/?", -0.5, "-$ 1/2"},
        {"# ?/?", 1e16, "10000000000000000    "},
        {"?/1000", 1e306, "1E+306"},  // a x 1000 overflows: General
    };
    check(cases);
}

// An empty code acts as General. "@" and a second section each show the absolute value. An empty
// second section "0;" shows nothing for a negative number.
TEST(RenderNumber, LiteralAndGeneralSections) {
    const Case cases[] = {
        {"@", -5, "5"},
        {"General", -5, "-5"},
        {"General", 0.1 + 0.2, "0.3"},
        {"", 12.5, "12.5"},
        {"", -12.5, "-12.5"},
        {"0;", -3, ""},
        {"\"text\"", -3, "text"},
        {"General;-General", -5, "-5"},
        {"General\" u\"", 1e20, "1E+20 u"},
        {"[Red]", 7, "7"},  // a code of only a colour is an empty section: General
    };
    check(cases);
}

// NaN and infinities give #NUM!. So does a finite value that the long run of "%" signs (each a
// factor of 100) pushes past the double range.
TEST(RenderNumber, NonFiniteAndStyles) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(format_number(parse_numfmt("0.00"), nan, false), "#NUM!");
    EXPECT_EQ(format_number(parse_numfmt("yyyy"), -inf, false), "#NUM!");
    EXPECT_EQ(format_number(parse_numfmt("0%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%"
                                         "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%"
                                         "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%"),
                            1e300, false),
              "#NUM!");

    // Style 0 maps to custom id 164 ("0.0"). Style 1 maps to id 100, which has no format. Style 2
    // maps to id 0, which prints as General.
    NumFmtTable t = compile_numfmts({{164, "0.0"}}, {164, 100, 0}, false);
    t.cell_formats.push_back(std::optional<uint32_t>(99));  // index past the format list
    // Wraps append_cell_number so that each call returns a fresh string.
    auto cell = [&](double x, uint64_t style) {
        std::string s;
        append_cell_number(s, t, x, style);
        return s;
    };
    // 1.25 is exact in binary, so "1.3" shows that a half rounds up under "0.0".
    EXPECT_EQ(cell(1.25, 0), "1.3");
    EXPECT_EQ(cell(1.25, 1), "1.25");  // no format for id 100
    EXPECT_EQ(cell(1.25, 2), "1.25");
    EXPECT_EQ(cell(1.25, 3), "1.25");  // format index out of range
    EXPECT_EQ(cell(1.25, 4), "1.25");  // style out of range
    EXPECT_EQ(cell(inf, 0), "#NUM!");
}

TEST(Helpers, FillGroupPad) {
    NumberFormat nf = parse_numfmt("#,##0");
    const auto& ns = std::get<NumberSection>(nf.sections[0]);
    EXPECT_EQ(fill_placeholders("1234567", ns.integer, ns.integer_digits), "1234567");
    EXPECT_EQ(fill_placeholders("", ns.integer, ns.integer_digits), "0");
    NumberFormat q = parse_numfmt("??0");
    const auto& qs = std::get<NumberSection>(q.sections[0]);
    EXPECT_EQ(fill_placeholders("5", qs.integer, qs.integer_digits), "  5");
    EXPECT_EQ(group_thousands("$1234567.5"), "$1,234,567.5");
    EXPECT_EQ(group_thousands("(123)"), "(123)");
    EXPECT_EQ(group_thousands("x"), "x");
    // push_padded adds leading zeros up to the width and never cuts a wider value: 12 at width 1
    // stays "12", and 123 at width 2 stays "123".
    std::string s;
    push_padded(s, 5, 1);
    push_padded(s, 5, 2);
    push_padded(s, 5, 3);
    push_padded(s, 12, 1);
    s += " ";
    push_padded(s, 123, 2);
    EXPECT_EQ(s, "5050512 123");  // "5" "05" "05" "12" " " "123"
}

}  // namespace
}  // namespace kiv::numfmt

namespace kiv::numfmt {
namespace {

// Checks structure only. The high bits of the lead byte give the length: 0xxxxxxx is 1 byte,
// 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. Every byte after the lead must be 10xxxxxx.
// Overlong forms and surrogates are not checked.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // A lead byte of the wrong form, or a sequence cut off by the end of the text, fails.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Random codes from the grammar's pieces against the floating-point traps: no crash or undefined
// behaviour (the test build runs under ASan and UBSan), valid UTF-8 out, same text twice.
TEST(RenderNumber, RandomCodesAndTrapValues) {
    // Besides well-formed tokens, the pieces include a lone quote, a lone backslash, unbalanced
    // brackets and locale tags. Random joins therefore also give parse_numfmt malformed codes.
    const char* pieces[] = {"0",
                            "#",
                            "?",
                            ".",
                            ",",
                            "%",
                            "E+",
                            "e-",
                            "E",
                            "@",
                            "General",
                            "y",
                            "yyyy",
                            "m",
                            "mmm",
                            "mmmmm",
                            "d",
                            "dddd",
                            "h",
                            "hh",
                            "s",
                            "ss",
                            "AM/PM",
                            "a/p",
                            "A",
                            "[h]",
                            "[mm]",
                            "[sss]",
                            "[Red]",
                            "[<=-1]",
                            "[$-411]",
                            "[$\xe2\x82\xac-407]",
                            "[$-ja-JP-x-gannen]",
                            "[$-+00080411]",
                            "g",
                            "gg",
                            "ggg",
                            "e",
                            "ee",
                            "\"lit\"",
                            "\"",
                            "\\",
                            "\\x",
                            "_)",
                            "*-",
                            "/",
                            " ",
                            "1",
                            "6",
                            "8",
                            ";",
                            "b",
                            "B2",
                            "[",
                            "]",
                            "00000000000000000000",
                            "\xe5\x85\x83",
                            "-",
                            "(",
                            ")"};
    const double inf = std::numeric_limits<double>::infinity();
    // The values cover signed zeros, subnormals, the largest double, NaN, both infinities, values
    // near 2^63 and 2^64 where conversion to a 64-bit integer goes out of range, and values on
    // rounding edges.
    const double values[] = {0.0,
                             -0.0,
                             1,
                             -1,
                             0.5,
                             1e-9,
                             1e15,
                             9e15,
                             -9e15,
                             1e300,
                             -1e300,
                             1.7976931348623157e308,
                             5e-324,
                             -5e-324,
                             2.2250738585072014e-308,
                             std::nan(""),
                             inf,
                             -inf,
                             0.99999999999,
                             59.999999999,
                             60,
                             61,
                             2958466,
                             9.223372036854775807e18,
                             1.8446744073709552e19,
                             -9.223372036854775808e18,
                             0.1 + 0.2,
                             2.675,
                             3.14159265358979,
                             0.9999999999999999};
    // A fixed seed yields the same 3000 codes on every run, so a failure can be reproduced.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 3000; ++i) {
        std::string code;
        // Each code joins between 1 and 10 pieces.
        const int n = 1 + static_cast<int>(rng() % 10);
        for (int k = 0; k < n; ++k) code += pieces[rng() % std::size(pieces)];
        const NumberFormat nf = parse_numfmt(code);
        // Even a malformed code must parse to at least one section.
        ASSERT_FALSE(nf.sections.empty());
        for (double x : values) {
            for (bool d1904 : {false, true}) {
                const std::string a = format_number(nf, x, d1904);
                ASSERT_TRUE(valid_utf8(a)) << code << " " << x;
                // The second call must give the same text, so formatting cannot depend on anything
                // left behind by an earlier call.
                ASSERT_EQ(a, format_number(nf, x, d1904));
            }
        }
    }
}

}  // namespace
}  // namespace kiv::numfmt
