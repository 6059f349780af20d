// Number-format codes (the section/placeholder/date-letter language of xlsx, xlsb, xls and ods)
// compiled once per workbook into a table that the renderer uses for every cell.
// Parsing never fails: anything the grammar does not know becomes literal text.
// Pure functions; the compiled values are immutable and may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::numfmt {

enum class TokenKind : uint8_t {
    Literal,  // text
    Digit,    // ch: '0', '#' or '?'
    DecimalPoint,
    Comma,
    Percent,
    Exponent,  // flag: plus sign shown
    Text,      // "@"
    General,
    Year,     // n
    Month,    // n
    Minute,   // n (only from the month-or-minute rule)
    Day,      // n
    Hour,     // n
    Second,   // n
    AmPm,     // flag: full "AM/PM" form
    Elapsed,  // n, ch: 'h', 'm' or 's'
    Era,      // n
    EraYear,  // n, flag: first year written as gannen
};

struct FormatToken {
    TokenKind kind = TokenKind::Literal;
    char ch = 0;
    bool flag = false;
    uint64_t n = 0;
    std::string text;

    bool operator==(const FormatToken&) const = default;
};

// True for Year through EraYear.
bool is_date_token(TokenKind k);

struct DateSection {
    std::vector<FormatToken> tokens;
    uint32_t fraction_digits = 0;  // fraction-of-second digits, 0 to 3
    bool has_ampm = false;
};

struct NumberSection {
    std::vector<FormatToken> prefix;
    std::vector<FormatToken> integer;  // integer part without Comma tokens
    std::string fraction;              // placeholder characters of the fraction digits
    std::vector<FormatToken> suffix;
    std::optional<bool> exponent;  // present with its plus-sign flag
    uint32_t exponent_digits = 0;
    uint32_t integer_digits = 0;
    uint32_t percent = 0;
    uint32_t scaling_commas = 0;
    bool grouping = false;
    bool decimal_point = false;
};

struct Denominator {
    enum Kind : uint8_t { Fixed, Digits } kind = Digits;
    uint64_t value = 1;  // Fixed: the denominator; Digits: the count of placeholders
};

struct FractionSection {
    Denominator denominator;
    std::vector<FormatToken> prefix;
    std::string separator;
    std::vector<FormatToken> numerator;
    std::string slash;
    std::vector<FormatToken> suffix;
    std::optional<std::vector<FormatToken>> whole;
    bool whole_grouping = false;
};

struct LiteralSection {
    std::vector<FormatToken> tokens;
};

using FormatSection = std::variant<DateSection, NumberSection, FractionSection, LiteralSection>;

struct NumberFormat {
    std::vector<FormatSection> sections;  // at least one
};

// What a workbook's readers hand to the sheet store: per cell format (style number) an optional
// index into `formats`; absent or out of range means General.
struct NumFmtTable {
    std::vector<std::optional<uint32_t>> cell_formats;
    std::vector<NumberFormat> formats;
    bool date1904 = false;
};

// The built-in code of a numFmtId, or nothing for ids without one.
std::optional<std::string_view> builtin_code(uint32_t id);

// Compiles one format code.
NumberFormat parse_numfmt(std::string_view code);

// Resolves each cell format's numFmtId (custom codes first, then built-ins), compiling every
// distinct id once.
NumFmtTable compile_numfmts(const std::vector<std::pair<uint32_t, std::string>>& custom,
                            std::vector<uint32_t> cell_format_ids, bool date1904);

}  // namespace kiv::numfmt
