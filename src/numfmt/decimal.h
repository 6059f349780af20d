// Decimal view of binary numbers: every number the grid shows is first cut to 15 significant
// decimal digits, and all later rounding is half up on those digits, never on the binary value
// (so 2.675 with two decimals is 2.68, and 0.1 + 0.2 shows as 0.3).
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::numfmt {

// A 32-byte text sink on the stack. Appending keeps what fits and silently drops the rest; it is
// only used for a number in exponent notation, which needs at most 24 bytes.
class FixedText32 {
  public:
    void append(std::string_view text);
    void append_char(char32_t c);  // UTF-8 encoded first
    std::string_view view() const { return {buf_.data(), len_}; }
    size_t size() const { return len_; }

  private:
    std::array<char, 32> buf_{};
    size_t len_ = 0;
};

// Significant decimal digits d1 d2 ... (values 0-9, most significant first, no trailing zeros)
// and the point position p: the number is 0.d1d2d3... x 10^p. Zero is no digits with p = 0.
struct DigitList {
    std::array<uint8_t, 24> digits{};
    uint32_t count = 0;
    int32_t point = 0;
};

// Digits and exponent of a text in exponent notation ("1.5e20", "1e-10", "2.5e+0"): every ASCII
// digit before the first "e" (the point skipped), and the signed exponent after it (0 when it is
// missing or does not fit 32 bits). At most 24 digits are kept.
DigitList parse_exp_digits(std::string_view text);

// The digits of x >= 0: its shortest round-trip form, cut to 15 significant digits (correctly
// rounded from the binary value) when that form is longer. Infinities and NaN give no digits.
DigitList decimal_digits(double x);

// x >= 0 rounded half up to `decimals` places on its decimal digits.
struct FixedDigits {
    std::string integer;   // no leading zeros, "0" when there are none
    std::string fraction;  // exactly `decimals` characters
};
FixedDigits round_fixed(double x, uint32_t decimals);

// The General display of x: integers below 9e15 in full, 15 significant digits in fixed notation
// from 1e-9 up to 1e15, else six significant digits in scientific notation ("1.5E+20");
// infinities and NaN give "#NUM!", -0 gives "0".
std::string format_general(double x);
void append_general(std::string& out, double x);

}  // namespace kiv::numfmt
