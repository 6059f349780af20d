#include "legacy/rtf.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kiv::legacy {
namespace {

constexpr std::size_t k_max_groups = 512;

constexpr std::array<char16_t, 32> k_c1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

enum class Op : std::uint8_t {
    none,
    bin,
    destination,
    par,
    line,
    tab,
    cell,
    row,
    intbl,
    pard,
    plain,
    bold,
    italic,
    underline,
    ulnone,
    uc,
    u,
    emdash,
    endash,
    bullet,
    lquote,
    rquote,
    ldblquote,
    rdblquote,
};

bool is_destination(std::string_view n) {
    static constexpr std::string_view k_names[] = {
        "fonttbl",   "colortbl",     "stylesheet", "info",
        "pict",      "header",       "headerl",    "headerr",
        "headerf",   "footer",       "footerl",    "footerr",
        "footerf",   "footnote",     "annotation", "fldinst",
        "objdata",   "objclass",     "themedata",  "colorschememapping",
        "datastore", "latentstyles", "listtable",  "listoverridetable",
        "rsidtbl",   "xmlnstbl",     "generator",  "filetbl",
        "revtbl",    "pgdsctbl",     "template",   "bkmkstart",
        "bkmkend",   "xe",           "tc",         "txe"};
    for (std::string_view d : k_names)
        if (d == n) return true;
    return false;
}

Op classify(std::string_view n) {
    switch (n.size()) {
        case 1:
            if (n == "b") return Op::bold;
            if (n == "i") return Op::italic;
            if (n == "u") return Op::u;
            break;
        case 2:
            if (n == "ul") return Op::underline;
            if (n == "uc") return Op::uc;
            if (n == "xe" || n == "tc") return Op::destination;
            break;
        case 3:
            if (n == "par") return Op::par;
            if (n == "bin") return Op::bin;
            if (n == "tab") return Op::tab;
            if (n == "row") return Op::row;
            if (n == "txe") return Op::destination;
            break;
        case 4:
            if (n == "pard") return Op::pard;
            if (n == "cell") return Op::cell;
            if (n == "line") return Op::line;
            if (n == "sect" || n == "page") return Op::par;
            break;
        case 5:
            if (n == "intbl") return Op::intbl;
            if (n == "plain") return Op::plain;
            break;
        case 6:
            if (n == "ulnone") return Op::ulnone;
            if (n == "emdash") return Op::emdash;
            if (n == "endash") return Op::endash;
            if (n == "bullet") return Op::bullet;
            if (n == "lquote") return Op::lquote;
            if (n == "rquote") return Op::rquote;
            break;
        case 9:
            if (n == "ldblquote") return Op::ldblquote;
            if (n == "rdblquote") return Op::rdblquote;
            break;
        default:
            break;
    }
    return is_destination(n) ? Op::destination : Op::none;
}

bool is_letter(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Saved {
    std::uint8_t uc;
    RunStyle style;
    bool skip;
};

class RtfReader {
  public:
    RtfReader(std::string_view in, std::uint64_t limit) : in_(in), w_(limit) {}

    Result<std::string> run() {
        const std::size_t n = in_.size();
        std::size_t i = 0;
        while (i < n && !w_.over_limit()) {
            unsigned char c = in_[i];
            switch (c) {
                case '{':
                    if (stack_.size() < k_max_groups)
                        stack_.push_back({uc_, style_, skip_});
                    else
                        ++beyond_;
                    fallback_ = 0;
                    ++i;
                    break;
                case '}':
                    if (beyond_ > 0) {
                        --beyond_;
                    } else if (!stack_.empty()) {
                        uc_ = stack_.back().uc;
                        style_ = stack_.back().style;
                        skip_ = stack_.back().skip;
                        stack_.pop_back();
                    }
                    fallback_ = 0;
                    ++i;
                    break;
                case '\r':
                case '\n':
                    ++i;
                    break;
                case '\\':
                    i = control(i + 1);
                    break;
                default:
                    i = text(i);
                    break;
            }
        }
        return std::move(w_).finish("rtf");
    }

  private:
    // The emission rule for one character.
    void emit(char32_t c) {
        if (skip_) return;
        if (fallback_ > 0) {
            --fallback_;
            return;
        }
        w_.push_char(c, style_);
    }

    // A stretch of plain text from `i`: ASCII bytes go to the writer in one piece.
    std::size_t text(std::size_t i) {
        const std::size_t n = in_.size();
        std::size_t j = i;
        while (j < n) {
            unsigned char c = in_[j];
            if (c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n' || c >= 0x80) break;
            ++j;
        }
        if (j == i) {  // one byte from 0x80 up
            emit(windows_1252_char(static_cast<unsigned char>(in_[i])));
            return i + 1;
        }
        if (skip_) return j;
        std::size_t from = i;
        if (fallback_ > 0) {
            std::size_t drop = std::min<std::size_t>(fallback_, j - i);
            fallback_ = static_cast<std::uint8_t>(fallback_ - drop);
            from += drop;
        }
        w_.push_text(in_.substr(from, j - from), style_);
        return j;
    }

    // After a backslash at i - 1.
    std::size_t control(std::size_t i) {
        const std::size_t n = in_.size();
        if (i >= n) return i;
        unsigned char c = in_[i];
        if (!is_letter(c)) return symbol(i);

        std::size_t start = i;
        while (i < n && i - start < 32 && is_letter(static_cast<unsigned char>(in_[i]))) ++i;
        std::string_view name = in_.substr(start, i - start);
        bool has_param = false;
        std::int64_t param = 0;
        {
            std::size_t j = i;
            bool neg = false;
            if (j < n && in_[j] == '-') {
                neg = true;
                ++j;
            }
            std::size_t digits = 0;
            std::int64_t v = 0;
            while (j < n && digits < 10 && is_digit(static_cast<unsigned char>(in_[j]))) {
                v = v * 10 + (in_[j] - '0');
                ++j;
                ++digits;
            }
            if (digits > 0) {
                has_param = true;
                param = neg ? -v : v;
                i = j;
            }
        }
        if (i < n && in_[i] == ' ') ++i;

        Op op = classify(name);
        if (op == Op::bin) {
            std::uint64_t skip = has_param && param > 0 ? static_cast<std::uint64_t>(param) : 0;
            return skip >= n - i ? n : i + skip;
        }
        if (op != Op::u) pending_high_.reset();
        if (skip_) return i;
        switch (op) {
            case Op::none:
            case Op::bin:
                break;
            case Op::destination:
                skip_ = true;
                break;
            case Op::par:
                w_.end_paragraph(ParaKind::plain);
                break;
            case Op::line:
                w_.push_markup("<br>");
                break;
            case Op::tab:
                emit(U'\t');
                break;
            case Op::cell:
                w_.end_cell();
                break;
            case Op::row:
                w_.end_row();
                break;
            case Op::intbl:
                w_.set_in_cell(true);
                break;
            case Op::pard:
                w_.set_in_cell(false);
                break;
            case Op::plain:
                style_ = RunStyle{};
                break;
            case Op::bold:
                style_.bold = !has_param || param != 0;
                break;
            case Op::italic:
                style_.italic = !has_param || param != 0;
                break;
            case Op::underline:
                style_.underline = !has_param || param != 0;
                break;
            case Op::ulnone:
                style_.underline = false;
                break;
            case Op::uc:
                uc_ = !has_param   ? 1
                      : param < 0  ? 0
                      : param > 16 ? 16
                                   : static_cast<std::uint8_t>(param);
                break;
            case Op::u:
                unicode(has_param ? param : 0);
                break;
            case Op::emdash:
                emit(U'\u2014');
                break;
            case Op::endash:
                emit(U'\u2013');
                break;
            case Op::bullet:
                emit(U'\u2022');
                break;
            case Op::lquote:
                emit(U'\u2018');
                break;
            case Op::rquote:
                emit(U'\u2019');
                break;
            case Op::ldblquote:
                emit(U'\u201C');
                break;
            case Op::rdblquote:
                emit(U'\u201D');
                break;
        }
        return i;
    }

    void unicode(std::int64_t param) {
        fallback_ = uc_;
        auto unit = static_cast<std::uint32_t>(((param % 65536) + 65536) % 65536);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            pending_high_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (pending_high_)
                w_.push_char(0x10000 + ((*pending_high_ - 0xD800) << 10) + (unit - 0xDC00), style_);
        } else {
            w_.push_char(unit, style_);
        }
        pending_high_.reset();
    }

    // A control symbol: the byte at i follows a backslash and is not a letter.
    std::size_t symbol(std::size_t i) {
        const std::size_t n = in_.size();
        unsigned char c = in_[i];
        switch (c) {
            case '\'': {
                if (n - i < 3) return i + 1;
                int hi = hex_value(static_cast<unsigned char>(in_[i + 1]));
                int lo = hex_value(static_cast<unsigned char>(in_[i + 2]));
                if (hi < 0 || lo < 0) return i + 1;
                emit(windows_1252_char(static_cast<unsigned char>(hi * 16 + lo)));
                return i + 3;
            }
            case '*':
                skip_ = true;
                break;
            case '\r':
            case '\n':
                if (!skip_) w_.end_paragraph(ParaKind::plain);
                break;
            case '\\':
            case '{':
            case '}':
                emit(c);
                break;
            case '~':
                emit(U'\u00A0');
                break;
            case '_':
                emit(U'\u2011');
                break;
            default:
                break;
        }
        return i + 1;
    }

    std::string_view in_;
    LegacyHtmlWriter w_;
    RunStyle style_;
    bool skip_ = false;
    std::uint8_t uc_ = 1;
    std::uint8_t fallback_ = 0;
    std::optional<std::uint32_t> pending_high_;
    std::vector<Saved> stack_;
    std::uint64_t beyond_ = 0;
};

}  // namespace

char32_t windows_1252_char(unsigned char b) {
    return b >= 0x80 && b <= 0x9F ? char32_t(k_c1[b - 0x80]) : char32_t(b);
}

Result<std::string> rtf_to_html(std::string_view bytes, std::uint64_t limit) {
    if (bytes.size() < 5 || bytes.substr(0, 5) != "{\\rtf")
        return fail("rtf: not an RTF file (no {\\rtf header)");
    return RtfReader(bytes, limit).run();
}

}  // namespace kiv::legacy
