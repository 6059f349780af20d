#include "numfmt/decimal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kiv::numfmt {

void FixedText32::append(std::string_view text) {
    size_t n = std::min(text.size(), buf_.size() - len_);
    std::memcpy(buf_.data() + len_, text.data(), n);
    len_ += n;
}

void FixedText32::append_char(char32_t c) {
    char tmp[4];
    size_t n;
    if (c < 0x80) {
        tmp[0] = static_cast<char>(c);
        n = 1;
    } else if (c < 0x800) {
        tmp[0] = static_cast<char>(0xC0 | (c >> 6));
        tmp[1] = static_cast<char>(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        tmp[0] = static_cast<char>(0xE0 | (c >> 12));
        tmp[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        tmp[2] = static_cast<char>(0x80 | (c & 0x3F));
        n = 3;
    } else {
        tmp[0] = static_cast<char>(0xF0 | ((c >> 18) & 0x07));
        tmp[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        tmp[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        tmp[3] = static_cast<char>(0x80 | (c & 0x3F));
        n = 4;
    }
    append({tmp, n});
}

DigitList parse_exp_digits(std::string_view text) {
    DigitList out;
    size_t e = text.find('e');
    std::string_view mant = text.substr(0, e);
    for (char c : mant) {
        if (c >= '0' && c <= '9' && out.count < out.digits.size())
            out.digits[out.count++] = static_cast<uint8_t>(c - '0');
    }
    if (e != std::string_view::npos) {
        std::string_view ex = text.substr(e + 1);
        bool neg = false;
        if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
            neg = ex[0] == '-';
            ex.remove_prefix(1);
        }
        // Read the magnitude unsigned so that "-2147483648" still fits.
        uint32_t mag = 0;
        auto [ptr, ec] = std::from_chars(ex.data(), ex.data() + ex.size(), mag);
        if (ec == std::errc() && ptr == ex.data() + ex.size() && !ex.empty()) {
            if (neg && mag <= 2147483648u)
                out.point = static_cast<int32_t>(-static_cast<int64_t>(mag));
            else if (!neg && mag <= 2147483647u)
                out.point = static_cast<int32_t>(mag);
        }
    }
    return out;
}

DigitList decimal_digits(double x) {
    if (x == 0 || !std::isfinite(x)) return {};
    x = std::fabs(x);
    DigitList d;
    if (x < 1e15 && x == std::trunc(x)) {
        // Integers of up to 15 digits are their own shortest form; skip the float printer.
        fmt::format_int s(static_cast<uint64_t>(x));
        for (size_t i = 0; i < s.size(); ++i) d.digits[i] = static_cast<uint8_t>(s.data()[i] - '0');
        d.count = static_cast<uint32_t>(s.size());
        d.point = static_cast<int32_t>(s.size());
    } else if (x < 1e-307) {
        // Subnormals carry fewer bits, so their shortest form can be much shorter than 15
        // digits (5e-324): take it first, as written, and cut to 15 digits only when longer.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
        FixedText32 text;
        text.append({buf, static_cast<size_t>(r.ptr - buf)});
        d = parse_exp_digits(text.view());
        if (d.count > 15) {
            r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
            text = FixedText32();
            text.append({buf, static_cast<size_t>(r.ptr - buf)});
            d = parse_exp_digits(text.view());
        }
        d.point += 1;
    } else {
        // For normal numbers the correctly rounded 15-digit form (ties to even) equals the shortest
        // round-trip form padded with zeros whenever that one has 15 digits or fewer: the shortest
        // form lies within half an ulp of x, far inside half a 15-digit step. So one conversion
        // gives "shortest, or 15 digits when the shortest is longer".
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
        FixedText32 text;
        text.append({buf, static_cast<size_t>(r.ptr - buf)});
        d = parse_exp_digits(text.view());
        // The exponent of a finite double is within +-324, so this cannot overflow.
        d.point += 1;
    }
    while (d.count > 0 && d.digits[d.count - 1] == 0) --d.count;
    return d;
}

namespace {

// Rounds the digit list in place to k = point + decimals digits, half up.
void round_digits(DigitList& d, int64_t k) {
    if (k < 0 || d.count <= k) return;
    auto ku = static_cast<uint32_t>(k);
    if (d.digits[ku] >= 5) {
        uint32_t j = ku;
        while (j > 0 && d.digits[j - 1] == 9) --j;
        if (j == 0) {
            d.digits[0] = 1;
            d.count = 1;
            d.point += 1;
        } else {
            d.digits[j - 1] += 1;
            d.count = j;
        }
    } else {
        d.count = ku;
    }
}

FixedDigits fixed_from_digits(DigitList d, uint32_t decimals) {
    FixedDigits out;
    int64_t k = static_cast<int64_t>(d.point) + decimals;
    if (k < 0) {
        out.integer.push_back('0');
        out.fraction.assign(decimals, '0');
        return out;
    }
    round_digits(d, k);
    auto digit_at = [&](int64_t i) -> char {
        return i >= 0 && i < d.count ? static_cast<char>('0' + d.digits[static_cast<size_t>(i)])
                                     : '0';
    };
    for (int64_t i = 0; i < d.point; ++i) {
        char c = digit_at(i);
        if (out.integer.empty() && c == '0') continue;
        out.integer.push_back(c);
    }
    if (out.integer.empty()) out.integer.push_back('0');
    out.fraction.resize(decimals);
    for (uint32_t i = 0; i < decimals; ++i)
        out.fraction[i] = digit_at(static_cast<int64_t>(d.point) + i);
    return out;
}

}  // namespace

FixedDigits round_fixed(double x, uint32_t decimals) {
    return fixed_from_digits(decimal_digits(x), decimals);
}

void append_general(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "#NUM!";
        return;
    }
    double mag = std::fabs(x);
    if (mag < 9e15 && x == std::trunc(x)) {
        // Bounded above, so the conversion is exact and defined; -0 becomes 0.
        out += fmt::format_int(static_cast<int64_t>(x)).str();
        return;
    }
    const bool neg = std::signbit(x);
    DigitList d = decimal_digits(mag);
    if (mag >= 1e-9 && mag < 1e15) {
        int64_t decimals = std::clamp<int64_t>(15 - static_cast<int64_t>(d.point), 0, 15);
        FixedDigits f = fixed_from_digits(d, static_cast<uint32_t>(decimals));
        while (!f.fraction.empty() && f.fraction.back() == '0') f.fraction.pop_back();
        if (f.integer == "0" && f.fraction.empty()) {
            out += '0';
            return;
        }
        if (neg) out += '-';
        out += f.integer;
        if (!f.fraction.empty()) {
            out += '.';
            out += f.fraction;
        }
        return;
    }
    if (d.count > 6) round_digits(d, 6);
    while (d.count > 1 && d.digits[d.count - 1] == 0) --d.count;
    if (neg) out += '-';
    out += static_cast<char>('0' + (d.count ? d.digits[0] : 0));
    if (d.count > 1) {
        out += '.';
        for (uint32_t i = 1; i < d.count; ++i) out += static_cast<char>('0' + d.digits[i]);
    }
    int32_t e = d.point - 1;
    out += e < 0 ? "E-" : "E+";
    uint32_t ae =
        e < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(e)) : static_cast<uint32_t>(e);
    if (ae < 10) out += '0';
    out += fmt::format_int(ae).c_str();
}

std::string format_general(double x) {
    std::string out;
    append_general(out, x);
    return out;
}

}  // namespace kiv::numfmt
