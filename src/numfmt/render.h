// Display text of a number under a compiled number format (sections by sign, dates and times in
// the 1900 and 1904 systems, digit placeholders, fractions, scientific notation, literals).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "numfmt/numfmt.h"

namespace kiv::numfmt {

// x written with `format`. x must be finite (callers use General for the rest; a non-finite x
// is written "#NUM!" all the same).
std::string format_number(const NumberFormat& format, double x, bool date1904);
void append_number(std::string& out, const NumberFormat& format, double x, bool date1904);

// The number of a cell of style `style`: General when the style has no usable format or x is
// not finite, else its format.
void append_cell_number(std::string& out, const NumFmtTable& table, double x, uint64_t style);

// Helpers shared with the parser and exposed for tests.
std::string fill_placeholders(std::string_view digits, std::span<const FormatToken> tokens,
                              uint64_t n);
std::string group_thousands(std::string_view text);
void push_padded(std::string& out, uint64_t value, uint64_t width);
void render_literal_token(std::string& out, const FormatToken& token, double v);

}  // namespace kiv::numfmt
