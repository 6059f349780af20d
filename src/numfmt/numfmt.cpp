#include "numfmt/numfmt.h"

#include <algorithm>
#include <unordered_map>

#include "numfmt/render.h"

namespace kiv::numfmt {

bool is_date_token(TokenKind k) {
    return k >= TokenKind::Year && k <= TokenKind::EraYear;
}

std::optional<std::string_view> builtin_code(uint32_t id) {
    switch (id) {
        case 0:
            return "General";
        case 1:
            return "0";
        case 2:
            return "0.00";
        case 3:
            return "#,##0";
        case 4:
            return "#,##0.00";
        case 5:
            return "$#,##0_);($#,##0)";
        case 6:
            return "$#,##0_);[Red]($#,##0)";
        case 7:
            return "$#,##0.00_);($#,##0.00)";
        case 8:
            return "$#,##0.00_);[Red]($#,##0.00)";
        case 9:
            return "0%";
        case 10:
            return "0.00%";
        case 11:
            return "0.00E+00";
        case 12:
            return "# ?/?";
        case 13:
            return "# ?\?/?\?";  // escaped: "??/" is a trigraph
        case 14:
            return "yyyy-mm-dd";
        case 15:
            return "d-mmm-yy";
        case 16:
            return "d-mmm";
        case 17:
            return "mmm-yy";
        case 18:
            return "h:mm AM/PM";
        case 19:
            return "h:mm:ss AM/PM";
        case 20:
            return "h:mm";
        case 21:
            return "h:mm:ss";
        case 22:
            return "yyyy-mm-dd h:mm";
        case 37:
            return "#,##0 ;(#,##0)";
        case 38:
            return "#,##0 ;[Red](#,##0)";
        case 39:
            return "#,##0.00;(#,##0.00)";
        case 40:
            return "#,##0.00;[Red](#,##0.00)";
        case 45:
            return "mm:ss";
        case 46:
            return "[h]:mm:ss";
        case 47:
            return "mm:ss.0";
        case 48:
            return "##0.0E+0";
        case 49:
            return "@";
        default:
            break;
    }
    if ((id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return "yyyy-mm-dd";
    return std::nullopt;
}

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Length of the UTF-8 character starting at s[i] (1 for a stray byte), cut at the end of s.
size_t char_len(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    size_t k = 1;
    while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
    return k;
}

bool matches_ci(std::string_view s, size_t i, std::string_view word) {
    if (s.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if (lower(s[i + k]) != word[k]) return false;
    return true;
}

FormatToken tok(TokenKind k, uint64_t n = 0) {
    FormatToken t;
    t.kind = k;
    t.n = n;
    return t;
}

FormatToken literal(std::string_view text) {
    FormatToken t;
    t.kind = TokenKind::Literal;
    t.text = text;
    return t;
}

std::vector<std::string> split_sections(std::string_view code) {
    std::vector<std::string> out(1);
    bool quote = false, bracket = false, escape = false;
    for (char c : code) {
        if (escape) {
            escape = false;
        } else if (quote) {
            if (c == '"') quote = false;
        } else if (bracket) {
            if (c == ']') bracket = false;
        } else if (c == ';') {
            out.emplace_back();
            continue;
        } else if (c == '"') {
            quote = true;
        } else if (c == '[') {
            bracket = true;
        } else if (c == '\\') {
            escape = true;
        }
        out.back().push_back(c);
    }
    return out;
}

// A locale of the form [+]hex whose low 16 bits are 0x411 (Japanese).
bool is_japanese_lcid(std::string_view loc) {
    if (!loc.empty() && loc[0] == '+') loc.remove_prefix(1);
    if (loc.empty()) return false;
    uint64_t v = 0;
    for (char c : loc) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFu) return false;
    }
    return (v & 0xFFFF) == 0x411;
}

struct Flags {
    bool japanese = false;
    bool gannen = false;
};

void bracket_tag(std::string_view inner, std::vector<FormatToken>& out, Flags& flags) {
    if (inner.empty()) return;
    char first = lower(inner[0]);
    if ((first == 'h' || first == 'm' || first == 's') &&
        std::all_of(inner.begin(), inner.end(), [&](char c) { return lower(c) == first; })) {
        FormatToken t = tok(TokenKind::Elapsed, inner.size());
        t.ch = first;
        out.push_back(std::move(t));
        return;
    }
    if (inner[0] != '$') return;  // colours, conditions and the rest draw nothing
    std::string_view rest = inner.substr(1);
    size_t dash = rest.find('-');
    std::string_view symbol = rest.substr(0, dash);
    if (!symbol.empty()) out.push_back(literal(symbol));
    if (dash == std::string_view::npos) return;
    std::string_view loc_raw = rest.substr(dash + 1);
    loc_raw = loc_raw.substr(0, loc_raw.find(','));
    std::string loc(loc_raw);
    for (char& c : loc) c = lower(c);
    if (loc.starts_with("ja") || is_japanese_lcid(loc)) flags.japanese = true;
    if (loc.find("x-gannen") != std::string::npos) flags.gannen = true;
}

std::vector<FormatToken> tokenize(std::string_view s, Flags& flags) {
    std::vector<FormatToken> out;
    size_t i = 0;
    auto date_run = [&](char letter) {
        size_t j = i;
        while (j < s.size() && lower(s[j]) == letter) ++j;
        uint64_t n = j - i;
        FormatToken t;
        switch (letter) {
            case 'y':
                t = tok(TokenKind::Year, n);
                break;
            case 'm':
                t = tok(TokenKind::Month, n);
                break;
            case 'd':
                t = tok(TokenKind::Day, n);
                break;
            case 'h':
                t = tok(TokenKind::Hour, n);
                break;
            case 's':
                t = tok(TokenKind::Second, n);
                break;
            case 'g':
                t = tok(TokenKind::Era, n);
                break;
            default:
                t = tok(TokenKind::EraYear, n);
                t.flag = flags.gannen;
                break;
        }
        out.push_back(std::move(t));
        i = j;
    };
    while (i < s.size()) {
        char c = s[i];
        char lc = lower(c);
        switch (lc) {
            case '"': {
                size_t j = s.find('"', i + 1);
                size_t end = j == std::string_view::npos ? s.size() : j;
                out.push_back(literal(s.substr(i + 1, end - i - 1)));
                i = j == std::string_view::npos ? s.size() : j + 1;
                break;
            }
            case '#':
            case '0':
            case '?': {
                FormatToken t = tok(TokenKind::Digit);
                t.ch = c;
                out.push_back(std::move(t));
                ++i;
                break;
            }
            case '.':
                out.push_back(tok(TokenKind::DecimalPoint));
                ++i;
                break;
            case ',':
                out.push_back(tok(TokenKind::Comma));
                ++i;
                break;
            case '%':
                out.push_back(tok(TokenKind::Percent));
                ++i;
                break;
            case '@':
                out.push_back(tok(TokenKind::Text));
                ++i;
                break;
            case '*':
            case '_':
                if (lc == '_') out.push_back(literal(" "));
                ++i;
                if (i < s.size()) i += char_len(s, i);
                break;
            case '\\':
                ++i;
                if (i < s.size()) {
                    size_t n = char_len(s, i);
                    out.push_back(literal(s.substr(i, n)));
                    i += n;
                }
                break;
            case 'b':
                ++i;
                break;
            case 'a':
                if (matches_ci(s, i, "am/pm")) {
                    FormatToken t = tok(TokenKind::AmPm);
                    t.flag = true;
                    out.push_back(std::move(t));
                    i += 5;
                } else if (matches_ci(s, i, "a/p")) {
                    out.push_back(tok(TokenKind::AmPm));
                    i += 3;
                } else {
                    out.push_back(literal(s.substr(i, 1)));
                    ++i;
                }
                break;
            case 'g':
                if (matches_ci(s, i, "general")) {
                    out.push_back(tok(TokenKind::General));
                    i += 7;
                } else {
                    date_run('g');
                }
                break;
            case 'e':
                if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-') && !out.empty() &&
                    out.back().kind == TokenKind::Digit) {
                    FormatToken t = tok(TokenKind::Exponent);
                    t.flag = s[i + 1] == '+';
                    out.push_back(std::move(t));
                    i += 2;
                } else {
                    date_run('e');
                }
                break;
            case 'y':
            case 'm':
            case 'd':
            case 'h':
            case 's':
                date_run(lc);
                break;
            case '[': {
                size_t j = s.find(']', i + 1);
                size_t end = j == std::string_view::npos ? s.size() : j;
                bracket_tag(s.substr(i + 1, end - i - 1), out, flags);
                i = j == std::string_view::npos ? s.size() : j + 1;
                break;
            }
            default: {
                size_t n = char_len(s, i);
                out.push_back(literal(s.substr(i, n)));
                i += n;
                break;
            }
        }
    }
    return out;
}

bool is_space(const FormatToken& t) {
    return t.kind == TokenKind::Literal && t.text == " ";
}
bool is_digit(const FormatToken& t) {
    return t.kind == TokenKind::Digit;
}
bool is_one_digit_literal(const FormatToken& t) {
    return t.kind == TokenKind::Literal && t.text.size() == 1 && t.text[0] >= '0' &&
           t.text[0] <= '9';
}

std::string render_span(const std::vector<FormatToken>& t, size_t from, size_t to) {
    std::string out;
    for (size_t k = from; k < to; ++k) render_literal_token(out, t[k], 0);
    return out;
}

// The fraction rules: the first "/" literal with a digit placeholder before it and a usable
// denominator after it makes the section a fraction.
std::optional<FractionSection> find_fraction(const std::vector<FormatToken>& t) {
    for (size_t idx = 0; idx < t.size(); ++idx) {
        if (t[idx].kind != TokenKind::Literal || t[idx].text != "/") continue;
        size_t b = idx;
        while (b > 0 && is_space(t[b - 1])) --b;
        if (b == 0 || !is_digit(t[b - 1])) continue;
        size_t num_last = b - 1;
        size_t f = idx + 1;
        while (f < t.size() && is_space(t[f])) ++f;
        if (f >= t.size()) continue;
        Denominator den;
        size_t den_last;
        if (is_digit(t[f])) {
            size_t e = f;
            while (e < t.size() && is_digit(t[e])) ++e;
            den = {Denominator::Digits, e - f};
            den_last = e - 1;
        } else if (is_one_digit_literal(t[f])) {
            size_t e = f;
            uint64_t value = 0;
            size_t count = 0;
            while (e < t.size() &&
                   (is_one_digit_literal(t[e]) || (is_digit(t[e]) && t[e].ch == '0'))) {
                char d = t[e].kind == TokenKind::Literal ? t[e].text[0] : '0';
                if (count < 10) value = value * 10 + static_cast<uint64_t>(d - '0');
                ++count;
                ++e;
            }
            if (value == 0 || count >= 10) continue;
            den = {Denominator::Fixed, value};
            den_last = e - 1;
        } else {
            continue;
        }
        FractionSection fs;
        fs.denominator = den;
        size_t num_first = num_last;
        while (num_first > 0 && is_digit(t[num_first - 1])) --num_first;
        fs.numerator.assign(t.begin() + static_cast<ptrdiff_t>(num_first),
                            t.begin() + static_cast<ptrdiff_t>(num_last + 1));
        size_t w = num_first;
        while (w > 0 && t[w - 1].kind == TokenKind::Literal) --w;
        size_t prefix_end = num_first;
        if (w < num_first && w > 0 && (is_digit(t[w - 1]) || t[w - 1].kind == TokenKind::Comma)) {
            size_t whole_last = w - 1;
            size_t whole_first = whole_last;
            while (whole_first > 0 &&
                   (is_digit(t[whole_first - 1]) || t[whole_first - 1].kind == TokenKind::Comma))
                --whole_first;
            std::vector<FormatToken> whole;
            for (size_t k = whole_first; k <= whole_last; ++k) {
                if (is_digit(t[k]))
                    whole.push_back(t[k]);
                else
                    fs.whole_grouping = true;
            }
            fs.whole = std::move(whole);
            fs.separator = render_span(t, w, num_first);
            prefix_end = whole_first;
        }
        fs.prefix.assign(t.begin(), t.begin() + static_cast<ptrdiff_t>(prefix_end));
        fs.slash = render_span(t, num_last + 1, f);
        fs.suffix.assign(t.begin() + static_cast<ptrdiff_t>(den_last + 1), t.end());
        return fs;
    }
    return std::nullopt;
}

NumberSection build_number(const std::vector<FormatToken>& t) {
    NumberSection ns;
    size_t first = t.size(), last = 0;
    for (size_t k = 0; k < t.size(); ++k) {
        if (t[k].kind == TokenKind::Percent) ++ns.percent;
        if (is_digit(t[k])) {
            if (first == t.size()) first = k;
            last = k;
        }
    }
    // A point written right before the first placeholder (".00") opens the fraction; left in
    // the prefix it would make the placeholders an integer part and show 0.5 as ".01".
    if (first > 0 && t[first - 1].kind == TokenKind::DecimalPoint) --first;
    ns.prefix.assign(t.begin(), t.begin() + static_cast<ptrdiff_t>(first));
    size_t mant_end = last + 1;
    for (size_t k = first; k <= last; ++k) {
        if (t[k].kind == TokenKind::Exponent) {
            ns.exponent = t[k].flag;
            mant_end = k;
            for (size_t j = k + 1; j <= last; ++j)
                if (is_digit(t[j])) ++ns.exponent_digits;
            break;
        }
    }
    size_t int_end = mant_end;
    for (size_t k = first; k < mant_end; ++k) {
        if (t[k].kind == TokenKind::DecimalPoint) {
            int_end = k;
            ns.decimal_point = true;
            break;
        }
    }
    for (size_t k = first; k < int_end; ++k) {
        if (t[k].kind == TokenKind::Comma) {
            ns.grouping = true;
            continue;
        }
        if (is_digit(t[k])) ++ns.integer_digits;
        ns.integer.push_back(t[k]);
    }
    for (size_t k = int_end + 1; k < mant_end; ++k)
        if (is_digit(t[k])) ns.fraction.push_back(t[k].ch);
    for (size_t k = last + 1; k < t.size() && t[k].kind == TokenKind::Comma; ++k)
        ++ns.scaling_commas;
    for (size_t k = last + 1; k < t.size(); ++k)
        if (t[k].kind != TokenKind::Comma) ns.suffix.push_back(t[k]);
    return ns;
}

FormatSection compile_section(std::string_view text) {
    Flags flags;
    std::vector<FormatToken> t = tokenize(text, flags);

    bool has_era =
        std::any_of(t.begin(), t.end(), [](auto& x) { return x.kind == TokenKind::Era; });
    if (!flags.japanese && !has_era) {
        for (auto& x : t) {
            if (x.kind == TokenKind::EraYear) {
                x.kind = TokenKind::Year;
                x.n = 4;
                x.flag = false;
            }
        }
    }

    // Month or minute: "m"/"mm" next to hours or seconds means minutes.
    std::vector<size_t> dates;
    for (size_t k = 0; k < t.size(); ++k)
        if (is_date_token(t[k].kind)) dates.push_back(k);
    auto is_hour = [](const FormatToken& x) {
        return x.kind == TokenKind::Hour || (x.kind == TokenKind::Elapsed && x.ch == 'h');
    };
    auto is_second = [](const FormatToken& x) {
        return x.kind == TokenKind::Second || (x.kind == TokenKind::Elapsed && x.ch == 's');
    };
    for (size_t j = 0; j < dates.size(); ++j) {
        FormatToken& x = t[dates[j]];
        if (x.kind != TokenKind::Month || x.n > 2) continue;
        bool before = j > 0 && is_hour(t[dates[j - 1]]);
        bool after = j + 1 < dates.size() && is_second(t[dates[j + 1]]);
        if (before || after) x.kind = TokenKind::Minute;
    }

    bool is_date = false, has_ampm = false;
    for (auto& x : t) {
        if (is_date_token(x.kind) && x.kind != TokenKind::Era) is_date = true;
        if (x.kind == TokenKind::AmPm) has_ampm = true;
    }
    if (is_date) {
        DateSection ds;
        for (size_t k = 1; k < t.size(); ++k) {
            if (t[k].kind != TokenKind::DecimalPoint || !is_second(t[k - 1])) continue;
            uint32_t zeros = 0;
            for (size_t j = k + 1; j < t.size() && is_digit(t[j]) && t[j].ch == '0'; ++j) ++zeros;
            ds.fraction_digits = std::min<uint32_t>(zeros, 3);
        }
        ds.has_ampm = has_ampm;
        ds.tokens = std::move(t);
        return ds;
    }
    if (auto fs = find_fraction(t)) return std::move(*fs);
    if (std::any_of(t.begin(), t.end(), is_digit)) return build_number(t);
    return LiteralSection{std::move(t)};
}

}  // namespace

NumberFormat parse_numfmt(std::string_view code) {
    NumberFormat nf;
    for (const auto& s : split_sections(code)) nf.sections.push_back(compile_section(s));
    return nf;
}

NumFmtTable compile_numfmts(const std::vector<std::pair<uint32_t, std::string>>& custom,
                            std::vector<uint32_t> cell_format_ids, bool date1904) {
    NumFmtTable table;
    table.date1904 = date1904;
    std::unordered_map<uint32_t, std::optional<uint32_t>> resolved;
    table.cell_formats.reserve(cell_format_ids.size());
    for (uint32_t id : cell_format_ids) {
        auto it = resolved.find(id);
        if (it == resolved.end()) {
            std::optional<std::string_view> code;
            for (const auto& [cid, ccode] : custom) {
                if (cid == id) {
                    code = ccode;
                    break;
                }
            }
            if (!code) code = builtin_code(id);
            std::optional<uint32_t> entry;
            if (code) {
                entry = static_cast<uint32_t>(table.formats.size());
                table.formats.push_back(parse_numfmt(*code));
            }
            it = resolved.emplace(id, entry).first;
        }
        table.cell_formats.push_back(it->second);
    }
    return table;
}

}  // namespace kiv::numfmt
