/*
 * Turns a double into display text under a compiled NumberFormat. append_number picks the section
 * by sign and zero, then hands the value to one of four renderers: dates and times through a
 * serial-day calendar with the 1900 or 1904 base, placeholder numbers with percent, scaling commas
 * and exponents, fractions from a fixed denominator or continued-fraction convergents, and literal
 * sections. Shared helpers fill digit placeholders, group thousands and pad fields.
 * append_cell_number first maps a cell's style through a NumFmtTable, and anything it cannot
 * resolve, or any non-finite value, falls back to General.
 */
#include "numfmt/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "numfmt/decimal.h"

namespace kiv::numfmt {

namespace {

// Full month names; the three-letter and one-letter month forms are prefixes of these.
constexpr const char* k_months[12] = {"January",   "February", "March",    "April",
                                      "May",       "June",     "July",     "August",
                                      "September", "October",  "November", "December"};
// Indexed with Sunday at 0, which matches the weekday that render_date computes.
constexpr const char* k_weekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};

// An era's first day and its three display forms, which the Era token chooses by n: 1 the initial,
// 2 the short name, anything larger the full name.
struct Era {
    int64_t year, month, day;  // first day
    const char* initial;
    const char* short_name;
    const char* full_name;
};
// Newest first; Meiji takes every earlier date.
constexpr Era k_eras[5] = {
    {2019, 5, 1, "R", "\xe4\xbb\xa4", "\xe4\xbb\xa4\xe5\x92\x8c"},
    {1989, 1, 8, "H", "\xe5\xb9\xb3", "\xe5\xb9\xb3\xe6\x88\x90"},
    {1926, 12, 25, "S", "\xe6\x98\xad", "\xe6\x98\xad\xe5\x92\x8c"},
    {1912, 7, 30, "T", "\xe5\xa4\xa7", "\xe5\xa4\xa7\xe6\xad\xa3"},
    {1868, 1, 1, "M", "\xe6\x98\x8e", "\xe6\x98\x8e\xe6\xb2\xbb"},
};

// Every power of ten up to 1e22 is exactly representable as a double, so the table gives exact
// divisors; larger or negative exponents go through std::pow.
double pow10_exact(int32_t e) {
    static constexpr double table[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    return e >= 0 && e <= 22 ? table[e] : std::pow(10.0, e);
}

// a / 10^e, kept finite for subnormal inputs whose 10^e would underflow.
double scale_down(double a, int32_t e) {
    // Example: a = 5e-320 with e = -320 would need 10^320, which overflows; pre-multiplying gives
    // a = 5e-30 and e = -30, so the result is 5.
    if (e < -290) {
        a *= 1e290;
        e += 290;
    }
    return e >= 0 ? a / pow10_exact(e) : a * pow10_exact(-e);
}

// Saturating conversions: a double outside the target range clamps instead of being undefined.
int64_t sat_i64(double v) {
    // NaN maps to 0; the bound literals round to plus or minus 2^63, so any double at or past them
    // clamps.
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

uint64_t sat_u64(double v) {
    // NaN, zero and negatives all give 0, so a tick count can never wrap.
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    // Overflow can only go in the direction of b's sign, so that is the bound returned.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

struct Civil {
    int64_t year;
    int64_t month;
    int64_t day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's algorithm), computed
// in 128 bits so that every 64-bit day count works.
Civil civil_from_days(int64_t days) {
    // Shifting by 719468 days makes the count start on 0000-03-01, so each computed year begins in
    // March and any leap day falls at its end; era is the 400-year cycle of 146097 days, floored
    // for negative counts.
    __int128 z = static_cast<__int128>(days) + 719468;
    __int128 era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<int64_t>(z - era * 146097);
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    __int128 y = static_cast<__int128>(yoe) + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February end the March-based year, so they belong to the following civil year.
    if (m <= 2) y += 1;
    return {static_cast<int64_t>(y), m, d};
}

void push_zero_padded(std::string& out, uint64_t value, uint32_t width) {
    // Pads with leading zeros up to width but never truncates: 1234 at width 2 stays "1234".
    fmt::format_int s(value);
    for (size_t k = s.size(); k < width; ++k) out += '0';
    out.append(s.data(), s.size());
}

size_t utf8_chars(std::string_view s) {
    // Counts code points by skipping continuation bytes (10xxxxxx), so padding widths count
    // characters rather than bytes.
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

void render_date(std::string& out, const DateSection& ds, double v, bool date1904) {
    // A negative serial has no date or time, so it prints as General.
    if (v < 0) {
        append_general(out, v);
        return;
    }
    const uint32_t f = ds.fraction_digits;
    // Ticks count the day in units of 10^-f seconds, so rounding happens at the shown precision:
    // with f = 2, half a day is 4320000 ticks.
    const uint64_t scale = f == 0 ? 1 : f == 1 ? 10 : f == 2 ? 100 : 1000;
    const uint64_t per_day = 86400 * scale;
    const double fl = std::floor(v);
    int64_t day = sat_i64(fl);
    uint64_t ticks = sat_u64(std::round((v - fl) * 86400.0 * static_cast<double>(scale)));
    // Rounding can reach a full day, e.g. 23:59:59.7 with f = 0, which rolls over to 00:00:00 of
    // the next day instead of showing 24:00:00.
    if (ticks >= per_day) {
        ticks -= per_day;
        day = sat_add(day, 1);
    }

    Civil date;
    int64_t d1970;
    if (date1904) {
        // Serial 0 of the 1904 system is 1904-01-01, which lies 24107 days before 1970-01-01.
        d1970 = sat_add(day, -24107);
        date = civil_from_days(d1970);
    } else if (day == 60) {
        // The 1900 system keeps a 29 February 1900 that never was.
        d1970 = -25509;
        date = {1900, 2, 29};
    } else {
        // Serial 61 is 1900-03-01 (day -25508); serials below 60 step one day further because of
        // the phantom leap day, so serial 1 is 1900-01-01 (day -25567).
        d1970 = sat_add(sat_add(day, -25569), day < 60 ? 1 : 0);
        date = civil_from_days(d1970);
    }
    // 1970-01-01 was a Thursday, 4 with Sunday as 0; adding 11 lifts a negative remainder into
    // range, so day -1 gives (-1 + 11) % 7 = 3, a Wednesday.
    const int64_t weekday = (d1970 % 7 + 11) % 7;

    const uint64_t seconds = ticks / scale;
    const uint64_t sub = ticks % scale;
    const uint64_t hour = seconds / 3600;
    const uint64_t minute = (seconds / 60) % 60;
    const uint64_t second = seconds % 60;
    // Elapsed time is whole days times 86400 plus the seconds, worked out in 128 bits and clamped,
    // so huge serials saturate instead of wrapping.
    unsigned __int128 el = static_cast<unsigned __int128>(day > 0 ? day : 0) * 86400 + seconds;
    const uint64_t elapsed = el > std::numeric_limits<uint64_t>::max()
                                 ? std::numeric_limits<uint64_t>::max()
                                 : static_cast<uint64_t>(el);

    // Returns the first era, newest first, whose start is on or before the date; dates before
    // every start fall to the last entry.
    auto era_of = [&]() -> const Era& {
        for (const Era& e : k_eras) {
            if (std::tie(date.year, date.month, date.day) >= std::tie(e.year, e.month, e.day))
                return e;
        }
        return k_eras[4];
    };

    const auto& t = ds.tokens;
    for (size_t k = 0; k < t.size(); ++k) {
        const FormatToken& x = t[k];
        switch (x.kind) {
            case TokenKind::Literal:
                out += x.text;
                break;
            case TokenKind::Digit:
                out += x.ch;
                break;
            case TokenKind::DecimalPoint: {
                // Fraction-of-second digits print only right after a seconds field. Because sub
                // already holds all f digits, every '0' placeholder that follows is skipped: 7.25
                // s under "ss.00" prints "07.25".
                bool after_seconds =
                    k > 0 && (t[k - 1].kind == TokenKind::Second ||
                              (t[k - 1].kind == TokenKind::Elapsed && t[k - 1].ch == 's'));
                out += '.';
                if (f > 0 && after_seconds) {
                    push_zero_padded(out, sub, f);
                    while (k + 1 < t.size() && t[k + 1].kind == TokenKind::Digit &&
                           t[k + 1].ch == '0')
                        ++k;
                }
                break;
            }
            case TokenKind::Comma:
                out += ',';
                break;
            case TokenKind::Percent:
                out += '%';
                break;
            case TokenKind::Exponent:
            case TokenKind::Text:
            case TokenKind::General:
                break;
            case TokenKind::Year:
                // n of 1 or 2 prints the last two digits, with the +100 keeping negative years
                // non-negative; longer forms pad to four digits between 0 and 9999 and print the
                // full signed year outside that range.
                if (x.n <= 2) {
                    push_zero_padded(out, static_cast<uint64_t>((date.year % 100 + 100) % 100), 2);
                } else if (date.year >= 0 && date.year <= 9999) {
                    push_zero_padded(out, static_cast<uint64_t>(date.year), 4);
                } else {
                    out += fmt::format_int(date.year).c_str();
                }
                break;
            case TokenKind::Month: {
                // n of 3 takes the first three letters, 5 the initial, and 4 or any other larger n
                // the full name.
                const char* name = k_months[date.month - 1];
                if (x.n <= 2)
                    push_padded(out, static_cast<uint64_t>(date.month), x.n);
                else if (x.n == 3)
                    out.append(name, 3);
                else if (x.n == 5)
                    out += name[0];
                else
                    out += name;
                break;
            }
            case TokenKind::Minute:
                push_padded(out, minute, x.n);
                break;
            case TokenKind::Day:
                if (x.n <= 2)
                    push_padded(out, static_cast<uint64_t>(date.day), x.n);
                else if (x.n == 3)
                    out.append(k_weekdays[weekday], 3);
                else
                    out += k_weekdays[weekday];
                break;
            case TokenKind::Hour:
                // With AM/PM present, hours 0 and 12 both show as 12, and 13 to 23 show as 1 to
                // 11.
                push_padded(out, ds.has_ampm ? (hour % 12 == 0 ? 12 : hour % 12) : hour, x.n);
                break;
            case TokenKind::Second:
                push_padded(out, second, x.n);
                break;
            case TokenKind::AmPm:
                if (x.flag)
                    out += hour < 12 ? "AM" : "PM";
                else
                    out += hour < 12 ? 'A' : 'P';
                break;
            case TokenKind::Elapsed:
                // Elapsed fields are not reduced to a day: [h] for 1.5 days shows 36.
                push_padded(out,
                            x.ch == 'h'   ? elapsed / 3600
                            : x.ch == 'm' ? elapsed / 60
                                          : elapsed,
                            x.n);
                break;
            case TokenKind::Era: {
                const Era& e = era_of();
                out += x.n == 1 ? e.initial : x.n == 2 ? e.short_name : e.full_name;
                break;
            }
            case TokenKind::EraYear: {
                const Era& e = era_of();
                // Counted so that the era's own first calendar year is year 1; dates before the
                // oldest era's start year clamp to 0.
                int64_t y = date.year - e.year + 1;
                if (y < 0) y = 0;
                if (x.n == 1 && x.flag && y == 1)
                    out += "\xe5\x85\x83";  // U+5143, the first year of an era
                else
                    push_padded(out, static_cast<uint64_t>(y), x.n);
                break;
            }
        }
    }
}

void render_number_section(std::string& out, const NumberSection& ns, double v, bool sign_allowed) {
    // The sign is stripped here and added back below only when allowed and when the shown value is
    // not zero.
    double a = std::fabs(v);
    // Each '%' multiplies by 100 and each scaling comma divides by 1000: 0.125 under "0.0%" gives
    // 12.5, and 1234567 under "#,##0," gives 1234.567, which rounds and groups to "1,235".
    for (uint32_t k = 0; k < ns.percent && std::isfinite(a); ++k) a *= 100;
    for (uint32_t k = 0; k < ns.scaling_commas && a != 0; ++k) a /= 1000;
    if (!std::isfinite(a)) {
        out += "#NUM!";  // many "%" can push a finite number past the largest double
        return;
    }
    const auto decimals = static_cast<uint32_t>(ns.fraction.size());
    FixedDigits fd;
    std::string exp_text;
    if (!ns.exponent) {
        fd = round_fixed(a, decimals);
    } else {
        // The integer placeholder count sets the exponent step, giving engineering notation for
        // "##0.0E+0"; the clamp keeps the step between 1 and 1000.
        const int32_t step = static_cast<int32_t>(
            std::max<uint32_t>(std::min<uint32_t>(ns.integer_digits, 1000), 1));
        // log10 of a finite positive double lies within +-324, so the conversion is defined.
        int32_t e = a == 0 ? 0 : static_cast<int32_t>(std::floor(std::log10(a)));
        // Rounds e down to a multiple of step: e = 4 with step 3 gives 3, while e = -4 truncates
        // to q = -1, is corrected to -2, and gives e = -6.
        if (ns.integer_digits > 1) {
            int32_t q = e / step;
            if (e % step != 0 && e < 0) --q;
            e = step * q;
        }
        double m = scale_down(a, e);
        // With one integer placeholder, rounding can carry into a second digit: 9.999 under
        // "0.00E+00" rounds to 10.00, so e becomes 1 and the mantissa 1.00, giving "1.00E+01".
        if (ns.integer_digits <= 1 && round_fixed(m, decimals).integer.size() > 1) {
            ++e;
            m = scale_down(a, e);
        }
        fd = round_fixed(m, decimals);
        exp_text.push_back('E');
        // Negative exponents always show their minus; positive ones show a plus only when the code
        // had "E+".
        if (e < 0)
            exp_text += '-';
        else if (*ns.exponent)
            exp_text += '+';
        uint32_t ae =
            e < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(e)) : static_cast<uint32_t>(e);
        push_zero_padded(exp_text, ae, std::max<uint32_t>(ns.exponent_digits, 1));
    }

    std::string& frac = fd.fraction;
    // Trailing zero digits are trimmed from the right by their placeholders: '?' turns into a
    // space, '#' drops the digit, and '0' stops the trimming. So 1.5 under "#.##" gives "1.5" and
    // 2 gives "2.".
    for (size_t len = frac.size(); len > 0 && frac[len - 1] == '0'; --len) {
        char ph = ns.fraction[len - 1];
        if (ph == '?')
            frac[len - 1] = ' ';
        else if (ph == '#')
            frac.erase(len - 1, 1);
        else
            break;
    }
    // A lone zero integer becomes empty, so '#' placeholders show nothing while '0' placeholders
    // still supply the zero: 0.5 gives ".50" under ".00" and "0.50" under "0.00".
    if (fd.integer == "0") fd.integer.clear();
    std::string int_text = fill_placeholders(fd.integer, ns.integer, ns.integer_digits);
    if (ns.grouping) int_text = group_thousands(int_text);
    // zero is true when everything shown is zero, so -0.001 under "0.00" prints "0.00" without a
    // minus.
    bool zero = fd.integer.empty() && frac.find_first_not_of("0 ") == std::string::npos;

    if (v < 0 && sign_allowed && !zero) out += '-';
    for (const auto& t : ns.prefix) render_literal_token(out, t, v);
    out += int_text;
    if (ns.decimal_point) {
        out += '.';
        out += frac;
    }
    out += exp_text;
    for (const auto& t : ns.suffix) render_literal_token(out, t, v);
}

std::string integer_text(double x) {
    return round_fixed(x, 0).integer;
}

void render_fraction(std::string& out, const FractionSection& fs, double v, bool sign_allowed) {
    const double a = std::fabs(v);
    const bool has_whole = fs.whole.has_value();
    uint64_t d, w;
    double num, den;
    // A fixed denominator rounds the value onto it: 2.3 under "# ?/8" gives 18 eighths, which is
    // later split into 2 and 2/8; d is the denominator's digit count and w the numerator's token
    // count.
    if (fs.denominator.kind == Denominator::Fixed) {
        const uint64_t D = fs.denominator.value;
        d = fmt::format_int(D).size();
        w = fs.numerator.size();
        num = std::round(a * static_cast<double>(D));
        den = static_cast<double>(D);
    } else {
        const uint64_t n = fs.denominator.value;
        // d is the number of denominator digits, capped at 7; with a whole part the numerator's
        // placeholders can widen it, and the numerator is then padded to that same width.
        d = has_whole ? std::min<uint64_t>(std::max<uint64_t>(n, fs.numerator.size()), 7)
                      : std::min<uint64_t>(n, 7);
        w = has_whole ? d : 0;
        // Values at or above 9e15 skip the convergent search and show as a whole number over 1.
        if (a >= 9e15) {
            num = std::round(a);
            den = 1;
        } else {
            // Continued-fraction convergents of a, the newest whose denominator fits d digits.
            const double limit = pow10_exact(static_cast<int32_t>(d)) - 1;
            double p0 = 0, p1 = 1, q0 = 1, q1 = 0, t = a, p = 0, q = 0;
            bool exact = false, shifted = false;
            for (int step = 1;; ++step) {
                const double c = std::floor(t);
                p = p0 + p1 * c;
                q = q0 + q1 * c;
                const double r = t - c;
                shifted = false;
                // A remainder below 5e-8 counts as exact, so the current convergent equals a and
                // the loop stops without shifting.
                if (r < 5e-8) {
                    exact = true;
                    break;
                }
                if (step == 64) break;
                p0 = p1;
                q0 = q1;
                p1 = p;
                q1 = q;
                shifted = true;
                t = 1 / r;
                // Stops once a convergent's denominator reaches the limit; the shift happens
                // first, so (p0, q0) still holds the convergent before it.
                if (!(q < limit)) break;
            }
            // Candidates newest first; after a shift (p1, q1) is (p, q) itself.
            std::pair<double, double> cand[3] = {
                {p, q}, shifted ? std::pair{p0, q0} : std::pair{p1, q1}, {p0, q0}};
            // Example: 0.3 under "?/?" gives convergents 0/1, 1/3 and then 3/10, which counts as
            // exact; 3/10 exceeds the limit 9, so 1/3 is shown. Only an exact stop also offers the
            // convergent from two steps back.
            const int ncand = exact ? 3 : 2;
            double cn = 0, cd = 0;
            for (int k = 0; k < ncand; ++k) {
                if (cand[k].second <= limit) {
                    cn = cand[k].first;
                    cd = cand[k].second;
                    break;
                }
            }
            // cd stays 0 when no candidate fits, and the value then rounds to a whole number over
            // 1.
            if (cd < 1) {
                num = std::round(a);
                den = 1;
            } else {
                num = cn;
                den = cd;
            }
        }
    }
    if (!std::isfinite(num)) {
        append_general(out,
                       v);  // a fixed denominator can push a huge value past the largest double
        return;
    }
    double whole = 0;
    if (has_whole) {
        // Splits off the whole part: 18/8 becomes 2 and 2/8.
        whole = std::floor(num / den);
        num -= den * whole;
    }
    // The minus appears only when something nonzero is shown.
    if (v < 0 && sign_allowed && (whole > 0 || num > 0)) out += '-';
    for (const auto& t : fs.prefix) render_literal_token(out, t, v);
    std::string den_text = integer_text(den);
    auto pad_after = [&](std::string& s) {
        for (size_t k = s.size(); k < d; ++k) s += ' ';
    };
    std::string num_text = fill_placeholders(integer_text(num), fs.numerator, fs.numerator.size());
    if (!has_whole) {
        out += num_text;
        out += fs.slash;
        pad_after(den_text);
        out += den_text;
    } else {
        // A zero whole part followed by a fraction gets empty digits, so 0.5 under "# ?/?" gives "
        // 1/2" rather than "0 1/2", though '0' placeholders can still supply a zero.
        std::string whole_text = whole == 0 && num != 0 ? std::string() : integer_text(whole);
        whole_text = fill_placeholders(whole_text, *fs.whole, fs.whole->size());
        if (fs.whole_grouping) whole_text = group_thousands(whole_text);
        out += whole_text;
        if (num != 0) {
            out += fs.separator;
            for (size_t k = num_text.size(); k < w; ++k) out += ' ';
            out += num_text;
            out += fs.slash;
            pad_after(den_text);
            out += den_text;
        } else {
            // With no fractional remainder, spaces as wide as the fraction keep columns aligned: 2
            // under "# ?/8" gives "2" followed by 1 + 1 + 1 + 1 = 4 spaces.
            out.append(w + d + utf8_chars(fs.separator) + utf8_chars(fs.slash), ' ');
        }
    }
    for (const auto& t : fs.suffix) render_literal_token(out, t, v);
}

void render_literal_section(std::string& out, const LiteralSection& ls, double x, double v,
                            bool sign_allowed, bool only_section) {
    // An empty section renders General only when it is the whole format, as for the code ""; the
    // empty negative section of "0;" shows nothing. x keeps its sign for the General case.
    if (ls.tokens.empty()) {
        if (only_section) append_general(out, x);
        return;
    }
    bool has_general = false;
    for (const auto& t : ls.tokens) has_general |= t.kind == TokenKind::General;
    // A minus is needed only where General draws the value, because render_literal_token prints
    // the magnitude.
    if (v < 0 && sign_allowed && has_general) out += '-';
    for (const auto& t : ls.tokens) render_literal_token(out, t, v);
}

}  // namespace

// Width 2 or more zero-pads to two digits, width 1 does not pad, and values of 100 or more print
// in full: 7 gives "07" or "7", and 123 gives "123".
void push_padded(std::string& out, uint64_t value, uint64_t width) {
    if (value >= 100) {
        out += fmt::format_int(value).c_str();
    } else if (width >= 2 || value >= 10) {
        out += static_cast<char>('0' + value / 10);
        out += static_cast<char>('0' + value % 10);
    } else {
        out += static_cast<char>('0' + value);
    }
}

// Renders tokens that sit outside the placeholder area. Text and General draw |v| because the
// caller owns the sign, and every date or digit token draws nothing here.
void render_literal_token(std::string& out, const FormatToken& token, double v) {
    switch (token.kind) {
        case TokenKind::Literal:
            out += token.text;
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
        case TokenKind::Text:
        case TokenKind::General:
            append_general(out, std::fabs(v));
            break;
        default:
            break;
    }
}

std::string fill_placeholders(std::string_view digits, std::span<const FormatToken> tokens,
                              uint64_t n) {
    // The common case, placeholders only: pads for the unfilled leftmost ones, then the digits.
    if (n == tokens.size() && n > 0 &&
        std::all_of(tokens.begin(), tokens.end(),
                    [](const FormatToken& t) { return t.kind == TokenKind::Digit; })) {
        std::string out;
        // Example: digits "5" with "0 0 0" gives "005" and with "# # 0" gives "5"; digits longer
        // than n are kept whole, with no padding.
        for (size_t k = 0; digits.size() + k < n; ++k) {
            if (tokens[k].ch == '0')
                out += '0';
            else if (tokens[k].ch == '?')
                out += ' ';
        }
        out += digits;
        return out;
    }
    // Built right to left with every piece reversed, then reversed once as a whole.
    std::string out;
    auto put = [&](std::string_view piece) { out.append(piece.rbegin(), piece.rend()); };
    // Walking right to left, each placeholder takes one digit from the end, except the n-th
    // counted one, which takes every digit left: 123456789 under "000-00-0000" gives
    // "123-45-6789". With no digits left, '0' draws a zero and '?' a space; Comma and other kinds
    // draw nothing.
    uint64_t counted = 0;
    for (size_t k = tokens.size(); k-- > 0;) {
        const FormatToken& t = tokens[k];
        switch (t.kind) {
            case TokenKind::Literal:
                put(t.text);
                break;
            case TokenKind::Percent:
                out += '%';
                break;
            case TokenKind::Digit:
                ++counted;
                if (digits.empty()) {
                    if (t.ch == '0')
                        out += '0';
                    else if (t.ch == '?')
                        out += ' ';
                } else if (counted == n) {
                    put(digits);
                    digits = {};
                } else {
                    out += digits.back();
                    digits.remove_suffix(1);
                }
                break;
            default:
                break;
        }
    }
    // Without any digit placeholder (".00") the integer digits would vanish; they go in front.
    put(digits);
    std::reverse(out.begin(), out.end());
    return out;
}

std::string group_thousands(std::string_view text) {
    // Commas go only into the first run of ASCII digits, counted from its right end: "$1234567"
    // becomes "$1,234,567", and any text before or after the run is kept.
    size_t b = 0;
    while (b < text.size() && !(text[b] >= '0' && text[b] <= '9')) ++b;
    size_t e = b;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
    std::string out(text.substr(0, b));
    size_t len = e - b;
    for (size_t k = 0; k < len; ++k) {
        if (k > 0 && (len - k) % 3 == 0) out += ',';
        out += text[b + k];
    }
    out += text.substr(e);
    return out;
}

void append_number(std::string& out, const NumberFormat& format, double x, bool date1904) {
    // NaN, infinities and a format without sections all print as General.
    if (!std::isfinite(x) || format.sections.empty()) {
        append_general(out, x);
        return;
    }
    // Negatives use the second section, with the value made positive and no sign of their own;
    // zero uses the third section when there are three or more; everything else, including zero
    // with two sections, uses the first.
    const size_t k = format.sections.size();
    size_t idx = 0;
    double v = x;
    bool sign_allowed = true;
    if (x < 0 && k >= 2) {
        idx = 1;
        v = -x;
        sign_allowed = false;
    } else if (x == 0 && k >= 3) {
        idx = 2;
        sign_allowed = false;
    }
    const FormatSection& s = format.sections[idx];
    if (auto* ds = std::get_if<DateSection>(&s))
        render_date(out, *ds, v, date1904);
    else if (auto* ns = std::get_if<NumberSection>(&s))
        render_number_section(out, *ns, v, sign_allowed);
    else if (auto* fs = std::get_if<FractionSection>(&s))
        render_fraction(out, *fs, v, sign_allowed);
    else
        render_literal_section(out, std::get<LiteralSection>(s), x, v, sign_allowed, k == 1);
}

std::string format_number(const NumberFormat& format, double x, bool date1904) {
    std::string out;
    append_number(out, format, x, date1904);
    return out;
}

void append_cell_number(std::string& out, const NumFmtTable& table, double x, uint64_t style) {
    // A style past the table, a style without a format index, an index past the formats, or a
    // non-finite value all render as General.
    if (style >= table.cell_formats.size() || !table.cell_formats[style] ||
        *table.cell_formats[style] >= table.formats.size() || !std::isfinite(x)) {
        append_general(out, x);
        return;
    }
    append_number(out, table.formats[*table.cell_formats[style]], x, table.date1904);
}

}  // namespace kiv::numfmt
