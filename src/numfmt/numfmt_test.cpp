/*
 * Checks the format-code compiler by dumping each parsed NumberFormat to a compact one-line text
 * and comparing it with the expected structure, and checks compile_numfmts and builtin_code
 * directly. dump_tokens and dump define that text: quoted literals, bare placeholder characters, a
 * letter plus count for each date field, bracketed elapsed fields, and one group per section
 * joined by " ; ". Each parser test lists (code, structure) pairs and runs them through check, so
 * a failing case names its code without stopping the others.
 */
#include "numfmt/numfmt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>

namespace kiv::numfmt {
namespace {

// A canonical one-line dump of tokens and sections, so cases read as code => structure.
std::string dump_tokens(const std::vector<FormatToken>& ts) {
    std::string out;
    for (const auto& t : ts) {
        // Tokens are separated by single spaces, so a literal space shows up as ' ' in quotes.
        if (!out.empty()) out += ' ';
        switch (t.kind) {
            case TokenKind::Literal:
                // Literals are quoted so that a literal '0' stays distinct from a 0 placeholder.
                out += "'" + t.text + "'";
                break;
            case TokenKind::Digit:
                out += t.ch;
                break;
            case TokenKind::DecimalPoint:
                out += '.';
                break;
            case TokenKind::Comma:
                out += ',';
                break;
            case TokenKind::Percent:
                out += '%';
                break;
            case TokenKind::Exponent:
                out += t.flag ? "E+" : "E-";
                break;
            case TokenKind::Text:
                out += '@';
                break;
            case TokenKind::General:
                out += "General";
                break;
            case TokenKind::Year:
                // Date fields print a letter and their n, so "yyyy" dumps as y4; Month uses M and
                // Minute uses m, which shows how the month-or-minute rule decided.
                out += fmt::format("y{}", t.n);
                break;
            case TokenKind::Month:
                out += fmt::format("M{}", t.n);
                break;
            case TokenKind::Minute:
                out += fmt::format("m{}", t.n);
                break;
            case TokenKind::Day:
                out += fmt::format("d{}", t.n);
                break;
            case TokenKind::Hour:
                out += fmt::format("h{}", t.n);
                break;
            case TokenKind::Second:
                out += fmt::format("s{}", t.n);
                break;
            case TokenKind::AmPm:
                out += t.flag ? "AM/PM" : "A/P";
                break;
            case TokenKind::Elapsed:
                // Elapsed fields put their unit and count in brackets: "[mm]" dumps as [m2].
                out += fmt::format("[{}{}]", t.ch, t.n);
                break;
            case TokenKind::Era:
                out += fmt::format("g{}", t.n);
                break;
            case TokenKind::EraYear:
                // The trailing ! marks an era year with the gannen flag set.
                out += fmt::format("e{}{}", t.n, t.flag ? "!" : "");
                break;
        }
    }
    return out;
}

std::string dump(const NumberFormat& nf) {
    std::string out;
    for (const auto& s : nf.sections) {
        if (!out.empty()) out += " ; ";
        // A date section shows its fraction-of-second digit count and whether AM/PM is present,
        // which makes hours 12-hour when rendered.
        if (auto* d = std::get_if<DateSection>(&s)) {
            out += fmt::format("date(f{}{}) {}", d->fraction_digits, d->has_ampm ? " ampm" : "",
                               dump_tokens(d->tokens));
        } else if (auto* n = std::get_if<NumberSection>(&s)) {
            // Number sections list only the parts that are present; the final i is integer_digits,
            // the placeholder count that rendering passes to fill_placeholders.
            out += "num(";
            if (!n->prefix.empty()) out += "pre[" + dump_tokens(n->prefix) + "] ";
            out += "int[" + dump_tokens(n->integer) + "]";
            // The fraction appears as its placeholder characters after the point, e.g. " .0#".
            if (n->decimal_point) out += " ." + n->fraction;
            if (n->exponent)
                out += fmt::format(" E{}{}", *n->exponent ? "+" : "", n->exponent_digits);
            if (!n->suffix.empty()) out += " suf[" + dump_tokens(n->suffix) + "]";
            if (n->grouping) out += " group";
            if (n->percent) out += fmt::format(" pct{}", n->percent);
            if (n->scaling_commas) out += fmt::format(" scale{}", n->scaling_commas);
            out += fmt::format(" i{})", n->integer_digits);
        } else if (auto* f = std::get_if<FractionSection>(&s)) {
            out += "frac(";
            if (!f->prefix.empty()) out += "pre[" + dump_tokens(f->prefix) + "] ";
            // The whole part and its separator appear only when the section has one; the
            // denominator dumps as fixedN for a literal value or digitsN for N '?' placeholders.
            if (f->whole)
                out += "whole[" + dump_tokens(*f->whole) + "]" +
                       (f->whole_grouping ? " group" : "") + " sep'" + f->separator + "' ";
            out += "num[" + dump_tokens(f->numerator) + "] slash'" + f->slash + "' ";
            out += f->denominator.kind == Denominator::Fixed
                       ? fmt::format("fixed{}", f->denominator.value)
                       : fmt::format("digits{}", f->denominator.value);
            if (!f->suffix.empty()) out += " suf[" + dump_tokens(f->suffix) + "]";
            out += ")";
        } else {
            // Any section that is not date, number or fraction must be a literal section.
            out += "lit(" + dump_tokens(std::get<LiteralSection>(s).tokens) + ")";
        }
    }
    return out;
}

struct Case {
    const char* code;
    const char* structure;
};

// EXPECT rather than ASSERT, so one failing code does not hide the rest; the message names the
// code.
void check(std::span<const Case> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(dump(parse_numfmt(c.code)), c.structure) << "code: " << c.code;
}

TEST(ParseNumfmt, BuiltinCodes) {
    // Built-in codes as builtin_code returns them. The expected dumps show "_)" becoming a
    // one-space literal, "[Red]" leaving no trace, "E+00" giving a two-digit exponent with a shown
    // plus, and a '0' after the seconds' point turning on one fraction-of-second digit.
    const Case cases[] = {
        {"General", "lit(General)"},
        {"0", "num(int[0] i1)"},
        {"0.00", "num(int[0] .00 i1)"},
        {"#,##0", "num(int[# # # 0] group i4)"},
        {"#,##0.00", "num(int[# # # 0] .00 group i4)"},
        {"$#,##0_);($#,##0)",
         "num(pre['$'] int[# # # 0] suf[' '] group i4) ; num(pre['(' '$'] int[# # # 0] suf[')'] "
         "group i4)"},
        {"$#,##0_);[Red]($#,##0)",
         "num(pre['$'] int[# # # 0] suf[' '] group i4) ; num(pre['(' '$'] int[# # # 0] suf[')'] "
         "group i4)"},
        {"$#,##0.00_);($#,##0.00)",
         "num(pre['$'] int[# # # 0] .00 suf[' '] group i4) ; num(pre['(' '$'] int[# # # 0] .00 "
         "suf[')'] group i4)"},
        {"0%", "num(int[0] suf[%] pct1 i1)"},
        {"0.00%", "num(int[0] .00 suf[%] pct1 i1)"},
        {"0.00E+00", "num(int[0] .00 E+2 i1)"},
        {"# ?/?", "frac(whole[#] sep' ' num[?] slash'/' digits1)"},
        {"# ?\?/??", "frac(whole[#] sep' ' num[? ?] slash'/' digits2)"},
        {"yyyy-mm-dd", "date(f0) y4 '-' M2 '-' d2"},
        {"d-mmm-yy", "date(f0) d1 '-' M3 '-' y2"},
        {"d-mmm", "date(f0) d1 '-' M3"},
        {"mmm-yy", "date(f0) M3 '-' y2"},
        {"h:mm AM/PM", "date(f0 ampm) h1 ':' m2 ' ' AM/PM"},
        {"h:mm:ss AM/PM", "date(f0 ampm) h1 ':' m2 ':' s2 ' ' AM/PM"},
        {"h:mm", "date(f0) h1 ':' m2"},
        {"h:mm:ss", "date(f0) h1 ':' m2 ':' s2"},
        {"yyyy-mm-dd h:mm", "date(f0) y4 '-' M2 '-' d2 ' ' h1 ':' m2"},
        {"#,##0 ;(#,##0)",
         "num(int[# # # 0] suf[' '] group i4) ; num(pre['('] int[# # # 0] suf[')'] group i4)"},
        {"#,##0.00;(#,##0.00)",
         "num(int[# # # 0] .00 group i4) ; num(pre['('] int[# # # 0] .00 suf[')'] group i4)"},
        {"mm:ss", "date(f0) m2 ':' s2"},
        {"[h]:mm:ss", "date(f0) [h1] ':' m2 ':' s2"},
        {"mm:ss.0", "date(f1) m2 ':' s2 . 0"},
        {"##0.0E+0", "num(int[# # 0] .0 E+1 i3)"},
        {"@", "lit(@)"},
    };
    check(cases);
}

TEST(ParseNumfmt, SectionsEscapesAndBrackets) {
    // An empty code is one empty literal section and each trailing ';' adds another; a ';' inside
    // quotes, brackets or after a backslash does not split. An unterminated quote keeps its text
    // while an unterminated bracket drops the rest, "*" and its fill character vanish, and a
    // bracketed "$" tag keeps the text before its '-'. A stray 'e' turns a numeric-looking code
    // into a date section.
    const Case cases[] = {
        {"", "lit()"},
        {"0;", "num(int[0] i1) ; lit()"},
        {"0.00;;", "num(int[0] .00 i1) ; lit() ; lit()"},
        {"0;-0;\"zero\";@", "num(int[0] i1) ; num(pre['-'] int[0] i1) ; lit('zero') ; lit(@)"},
        {"\"a;b\"0", "num(pre['a;b'] int[0] i1)"},
        {"[<10;]0", "num(int[0] i1)"},
        {"\\;0", "num(pre[';'] int[0] i1)"},
        {"[Red][>=100]0;[Blue]0", "num(int[0] i1) ; num(int[0] i1)"},
        {"[]0", "num(int[0] i1)"},
        {"\"unterminated", "lit('unterminated')"},
        {"[Red", "lit()"},
        {"0\\", "num(int[0] i1)"},
        {"\\\xc3\xa9 *-0_)x", "num(pre['\xc3\xa9' ' '] int[0] suf[' ' 'x'] i1)"},
        {"\xe2\x82\xac#", "num(pre['\xe2\x82\xac'] int[#] i1)"},
        {"[$\xe2\x82\xac-407] #,##0.00", "num(pre['\xe2\x82\xac' ' '] int[# # # 0] .00 group i4)"},
        {"[$-409]h:mm", "date(f0) h1 ':' m2"},
        {"[$USD]0", "num(pre['USD'] int[0] i1)"},
        {"bx0", "num(pre['x'] int[0] i1)"},
        {"AM/PM", "date(f0 ampm) AM/PM"},
        {"a/p", "date(f0 ampm) A/P"},
        {"abc", "lit('a' 'c')"},  // "b" draws nothing
        {"GENERAL", "lit(General)"},
        {"\"x\"General\"y\"", "lit('x' General 'y')"},
        {"0.0e", "date(f0) 0 . 0 y4"},
        {"0 E+00", "date(f0) 0 ' ' y4 '+' 0 0"},
        {"0%%", "num(int[0] suf[% %] pct2 i1)"},
        {"#,##0,", "num(int[# # # 0] group scale1 i4)"},
        {"#,##0,,\"M\"", "num(int[# # # 0] suf['M'] group scale2 i4)"},
        {"000-00-0000", "num(int[0 0 0 '-' 0 0 '-' 0 0 0 0] i9)"},
        {"#.##", "num(int[#] .## i1)"},
        {".00",
         "num(int[] .00 i0)"},  // the point before the first placeholder still opens the fraction
        {"$.0#", "num(pre['$'] int[] .0# i0)"},
        {". 0", "num(pre[. ' '] int[0] i1)"},
        {"0.0,0", "num(int[0] .00 i1)"},
    };
    check(cases);
}

TEST(ParseNumfmt, DatesAndTimes) {
    // A one- or two-letter 'm' next to hours or seconds is a minute, otherwise a month, and "mmm
    // s" keeps the month. Fraction-of-second digits need '0' placeholders, follow seconds or
    // elapsed seconds, and stop at three. Letters are case-insensitive. 'e' reads as a four-digit
    // year unless an era letter or one of the locale tags shown makes it an era year, and "ggg"
    // alone yields a literal section holding an era token.
    const Case cases[] = {
        {"m", "date(f0) M1"},
        {"mmm", "date(f0) M3"},
        {"mmmmm", "date(f0) M5"},
        {"[h]:mm", "date(f0) [h1] ':' m2"},
        {"[mm]:ss", "date(f0) [m2] ':' s2"},
        {"[SS]", "date(f0) [s2]"},
        {"h m", "date(f0) h1 ' ' m1"},
        {"m s", "date(f0) m1 ' ' s1"},
        {"mmm s", "date(f0) M3 ' ' s1"},
        {"m/d/yyyy h:mm", "date(f0) M1 '/' d1 '/' y4 ' ' h1 ':' m2"},
        {"hh:mm:ss.000", "date(f3) h2 ':' m2 ':' s2 . 0 0 0"},
        {"ss.0000", "date(f3) s2 . 0 0 0 0"},
        {"ss.00 ss.0", "date(f1) s2 . 0 0 ' ' s2 . 0"},
        {"[s].00", "date(f2) [s1] . 0 0"},
        {"ss.#", "date(f0) s2 . #"},
        {"dddd, MMMM D, YYYY", "date(f0) d4 , ' ' M4 ' ' d1 , ' ' y4"},
        {"yy\\ hh", "date(f0) y2 ' ' h2"},
        {"e", "date(f0) y4"},
        {"ggg e", "date(f0) g3 ' ' e1"},
        {"[$-ja-JP-x-gannen]ggge", "date(f0) g3 e1!"},
        {"[$-411]e", "date(f0) e1"},
        {"[$-+00000411]ee", "date(f0) e2"},
        {"[$-80411]e", "date(f0) e1"},
        {"[$-100000411]e", "date(f0) y4"},
        {"[$-+]e", "date(f0) y4"},
        {"[$-x-gannen]e", "date(f0) y4"},
        {"e[$-ja-x-gannen]e", "date(f0) e1 e1!"},
        {"ggg", "lit(g3)"},
        {"ggg0", "num(pre[g3] int[0] i1)"},
    };
    check(cases);
}

TEST(ParseNumfmt, Fractions) {
    // Digits after the slash make a fixed denominator and '?' placeholders a digit count, while a
    // zero denominator falls back to one digit. An escaped digit or a ten-digit denominator leaves
    // a plain number section, but nine digits still fit. Spaces around the slash and text between
    // the whole part and the numerator become the slash and separator strings.
    const Case cases[] = {
        {"?/?", "frac(num[?] slash'/' digits1)"},
        {"# ??\?/???", "frac(whole[#] sep' ' num[? ? ?] slash'/' digits3)"},
        {"# ?/8", "frac(whole[#] sep' ' num[?] slash'/' fixed8)"},
        {"?/16", "frac(num[?] slash'/' fixed16)"},
        {"?/0", "frac(num[?] slash'/' digits1)"},
        {"?/\\0", "num(int[?] suf['/' '0'] i1)"},
        {"?/1234567890", "num(int[? '/' '1' '2' '3' '4' '5' '6' '7' '8' '9' 0] i2)"},
        {"?/123456789", "frac(num[?] slash'/' fixed123456789)"},
        {"?/100", "frac(num[?] slash'/' fixed100)"},
        {"# ? / ?", "frac(whole[#] sep' ' num[?] slash' / ' digits1)"},
        {"#,##0 - ?\?/??\" kg\"",
         "frac(whole[# # # 0] group sep' - ' num[? ?] slash'/' digits2 suf[' kg'])"},
        {"$ ?/?", "frac(pre['$' ' '] num[?] slash'/' digits1)"},
        {"0/", "num(int[0] suf['/'] i1)"},
        {"a/b ?/?", "frac(pre['a' '/' ' '] num[?] slash'/' digits1)"},
    };
    check(cases);
    // A fixed denominator collects one-digit literals and "0" placeholders: "1" then "0" is 10,
    // and the "#" that follows stays a suffix (rendering nothing).
    EXPECT_EQ(dump(parse_numfmt("?/10#")), "frac(num[?] slash'/' fixed10 suf[#])");
    // A quoted "/" is a "/" literal like any other.
    EXPECT_EQ(dump(parse_numfmt("0 \"/\" 0")), "frac(num[0] slash' / ' digits1)");
}

TEST(CompileNumfmts, ResolvesIdsOnce) {
    // A custom code replaces the built-in for its id, and only the first of duplicate custom ids
    // counts. Formats are numbered by first appearance in the cell list (0, 14, 30, 164, 58 map to
    // 0 through 4), and ids without any code (100, 23, 59, 41) give nullopt.
    NumFmtTable t = compile_numfmts({{14, "d/m/yyyy"}, {164, "0.000"}, {164, "ignored"}},
                                    {0, 14, 30, 100, 164, 14, 0, 23, 58, 59, 41}, true);
    EXPECT_TRUE(t.date1904);
    ASSERT_EQ(t.cell_formats.size(), 11u);
    // Distinct ids with a code: 0, 14, 30, 164, 58 -> five formats.
    EXPECT_EQ(t.formats.size(), 5u);
    EXPECT_EQ(t.cell_formats[0], 0u);
    EXPECT_EQ(t.cell_formats[1], 1u);
    EXPECT_EQ(t.cell_formats[2], 2u);
    EXPECT_EQ(t.cell_formats[3], std::nullopt);
    EXPECT_EQ(t.cell_formats[4], 3u);
    EXPECT_EQ(t.cell_formats[5], 1u);
    EXPECT_EQ(t.cell_formats[6], 0u);
    EXPECT_EQ(t.cell_formats[7], std::nullopt);
    EXPECT_EQ(t.cell_formats[8], 4u);
    EXPECT_EQ(t.cell_formats[9], std::nullopt);
    EXPECT_EQ(t.cell_formats[10], std::nullopt);
    EXPECT_EQ(dump(t.formats[1]), "date(f0) d1 '/' M1 '/' y4");  // custom replaces built-in 14
    EXPECT_EQ(dump(t.formats[2]), "date(f0) y4 '-' M2 '-' d2");
    EXPECT_EQ(dump(t.formats[3]), "num(int[0] .000 i1)");
}

TEST(BuiltinCode, EveryId) {
    int with_code = 0;
    // Ids 0-22, 27-40 and 45-58 carry built-in codes, and each of them must compile to at least
    // one section.
    for (uint32_t id = 0; id < 200; ++id) {
        auto code = builtin_code(id);
        bool expected = id <= 22 || (id >= 27 && id <= 40) || (id >= 45 && id <= 58);
        EXPECT_EQ(code.has_value(), expected) << id;
        if (code) {
            ++with_code;
            EXPECT_FALSE(parse_numfmt(*code).sections.empty());
        }
        // Both of these ranges share the same ISO date code.
        if ((id >= 27 && id <= 36) || (id >= 50 && id <= 58)) {
            EXPECT_EQ(code, "yyyy-mm-dd") << id;
        }
    }
    // The sizes of the three ranges with codes: 23, 14 and 14.
    EXPECT_EQ(with_code, 23 + 14 + 14);
    EXPECT_EQ(builtin_code(37), "#,##0 ;(#,##0)");
    EXPECT_EQ(builtin_code(39), "#,##0.00;(#,##0.00)");
}

}  // namespace
}  // namespace kiv::numfmt
