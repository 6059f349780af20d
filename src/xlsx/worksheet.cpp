#include "xlsx/worksheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "formats/xml/helpers.h"
#include "util/path.h"
#include "xlsx/workbook.h"

namespace kiv::xlsx {

using sheet::CellExtra;
using sheet::CellValue;

namespace {

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_word(char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '.';
}

std::uint64_t saturating_inc(std::uint64_t v) {
    return v == UINT64_MAX ? v : v + 1;
}

enum class CellType : std::uint8_t { number, shared, boolean, text, raw };

struct Master {
    std::string formula;
    std::uint64_t row;
    std::uint64_t column;
};

// One parse: the header being collected, the current row and cell, the shared-formula masters.
class SheetParser {
  public:
    SheetParser(xml::Tokenizer& reader, RowSink& sink, bool fast_cells)
        : reader_(reader), sink_(sink), fast_(fast_cells) {}

    Result<void> run() {
        for (;;) {
            if (fast_ && header_sent_ && !in_value_ && !in_formula_ && !fast_cells()) return {};
            auto ev = reader_.next();
            if (!ev) return fail(fmt::format("xlsx: sheet xml: {}", ev.error()));
            switch (ev->kind) {
                case xml::Kind::eof:
                    if (!header_sent_) send_header(false);
                    return {};
                case xml::Kind::start:
                case xml::Kind::empty:
                    if (!on_start(*ev, ev->kind == xml::Kind::empty)) return {};
                    break;
                case xml::Kind::end:
                    if (!on_end(xml::local_name(ev->name))) return {};
                    break;
                case xml::Kind::text:
                    append_text(ev->body);
                    break;
                case xml::Kind::ref:
                    append_text(xml::resolve_xml_entity(ev->name));
                    break;
                case xml::Kind::cdata:
                    if (in_value_) append_capped(value_, ev->body);
                    break;
                default:
                    break;
            }
        }
    }

  private:
    std::optional<std::string_view> attr(const xml::Event& ev, std::string_view name) {
        return xml::xml_attr_view(ev, name, scratch_);
    }

    void append_text(std::string_view text) {
        if (in_value_) {
            append_capped(value_, text);
        } else if (in_formula_) {
            append_capped(formula_, text);
        }
    }

    // Appends what fits under the cell text cap, cut between UTF-8 characters.
    static void append_capped(std::string& buf, std::string_view text) {
        if (buf.size() + text.size() <= k_max_cell_text) {
            buf += text;
            return;
        }
        std::size_t room = k_max_cell_text - std::min(buf.size(), k_max_cell_text);
        while (room > 0 && room < text.size() &&
               (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80)
            --room;
        buf += text.substr(0, room);
    }

    // False when the parse is to end (successfully).
    bool on_start(const xml::Event& ev, bool empty) {
        std::string_view name = xml::local_name(ev.name);
        if (name == "c") {
            start_cell(ev);
            if (empty) next_column_ = column_ == UINT64_MAX ? column_ : column_ + 1;
        } else if (name == "v" || name == "t") {
            // An inline string's value is its <is> text; a <v> beside it is ignored.
            if (!empty && !(name == "v" && inline_string_)) in_value_ = true;
        } else if (name == "f") {
            formula_.clear();
            array_ = attr(ev, "t") == std::optional<std::string_view>("array");
            if (attr(ev, "t") == std::optional<std::string_view>("shared")) {
                group_ = std::string(attr(ev, "si").value_or(""));
            } else {
                group_.reset();
            }
            has_formula_ = true;
            if (!empty) in_formula_ = true;
        } else if (name == "row") {
            if (row_retry_ > 0) --row_retry_;
            auto r = attr(ev, "r");
            std::optional<std::uint64_t> n = r ? parse_unsigned(*r) : std::nullopt;
            begin_row(n);
            if (empty && header_sent_) return sink_.row(row_, cells_, extras_);
        } else if (name == "col") {
            read_col(ev);
        } else if (name == "sheetFormatPr") {
            if (auto v = attr(ev, "defaultColWidth")) {
                if (auto w = float_attr(*v); w && !std::isnan(*w)) default_width_ = *w;
            }
        } else if (name == "dimension") {
            std::string_view ref = attr(ev, "ref").value_or("");
            std::size_t colon = ref.rfind(':');
            if (colon != std::string_view::npos) ref = ref.substr(colon + 1);
            row_cap_ = parse_unsigned(strip_column_letters(ref)).value_or(0);
        } else if (name == "sheetView") {
            ++sheet_views_;
        } else if (name == "pane") {
            if (sheet_views_ == 1) read_pane(ev);
        } else if (name == "sheetData") {
            data_depth_ = reader_.depth();
            if (!header_sent_ && !send_header(true)) return false;
            if (empty) return false;  // no rows at all
        }
        return true;
    }

    bool on_end(std::string_view name) {
        if (name == "v" || name == "t") {
            in_value_ = false;
        } else if (name == "f") {
            in_formula_ = false;
        } else if (name == "c") {
            if (header_sent_) end_cell();
        } else if (name == "row") {
            if (header_sent_) {
                if (unsorted_) order_cells();
                bool go_on = sink_.row(row_, cells_, extras_);
                cells_.clear();
                extras_.clear();
                return go_on;
            }
        } else if (name == "sheetData") {
            return false;
        }
        return true;
    }

    // A new row: its number from r (1-based) when that is usable, else the one after the last.
    void begin_row(std::optional<std::uint64_t> r) {
        row_ = r && *r >= 1 ? *r - 1 : next_row_;
        next_row_ = saturating_inc(row_);
        cells_.clear();
        unsorted_ = false;
        extras_.clear();
        next_column_ = 0;
        row_text_ = 0;
    }

    void reset_cell() {
        type_ = CellType::number;
        inline_string_ = false;
        style_ = 0;
        has_formula_ = false;
        array_ = false;
        group_.reset();
        value_.clear();
        formula_.clear();
        column_ = next_column_;
    }

    // One cell attribute (local name r, s or t), its value already normalized.
    [[gnu::always_inline]] void cell_attr(char name, std::string_view v) {
        if (name == 'r') {
            // Most references are one to three letters and a row number.
            std::uint64_t c = 0;
            std::size_t k = 0;
            for (; k < v.size() && k < 3 && is_letter(v[k]); ++k)
                c = c * 26 + static_cast<std::uint64_t>((v[k] | 0x20) - 'a' + 1);
            if (k > 0 && (k == v.size() || !is_letter(v[k]))) {
                column_ = c - 1;
                return;
            }
            if (auto n = column_index(v)) column_ = *n;
        } else if (name == 's') {
            if (!v.empty() && v.size() <= 9 &&
                std::all_of(v.begin(), v.end(), [](char c) { return is_digit(c); })) {
                std::uint32_t n = 0;
                for (char c : v) n = n * 10 + static_cast<std::uint32_t>(c - '0');
                style_ = n;
                return;
            }
            auto n = parse_unsigned(v);
            style_ = n && *n <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(*n) : 0;
        } else if (v == "s") {
            type_ = CellType::shared;
        } else if (v == "b") {
            type_ = CellType::boolean;
        } else if (v == "str" || v == "inlineStr") {
            type_ = CellType::text;
            inline_string_ = v == "inlineStr";
        } else if (v == "d" || v == "e") {
            type_ = CellType::raw;
        }
    }

    void start_cell(const xml::Event& ev) {
        reset_cell();
        // One walk over the attributes (cells are most of a sheet); the first well-formed
        // attribute of each name counts, as with xml_attr.
        bool seen_r = false, seen_s = false, seen_t = false;
        for (const xml::Attribute& a : xml::Attributes(ev)) {
            if (a.malformed) continue;
            std::string_view name = xml::local_name(a.name);
            bool* seen = name == "r"   ? &seen_r
                         : name == "s" ? &seen_s
                         : name == "t" ? &seen_t
                                       : nullptr;
            if (!seen || *seen) continue;
            *seen = true;
            cell_attr(name[0], xml::normalize_attr_value(a.raw_value, scratch_));
        }
        next_column_ = saturating_inc(column_);
    }

    // Cells of the common shape, <c r="B2" s="1" t="s"><v>12</v></c> or <c r="B2" s="1"/>, whole
    // rows of them, and the white space between them, read straight from the tokenizer's
    // buffered bytes: the same state changes and sink calls as their events would make, without
    // the events. Anything else is left to the events. Only called between cells (no value or
    // formula open, header sent). False when the sink asked to stop.
    bool fast_cells() {
        // The tokenizer would refuse to open <row>, <c> and <v> this deep; let it say so.
        if (reader_.depth() + 3 > xml::Tokenizer::k_max_depth) return true;
        const bool between_rows = reader_.depth() == data_depth_;
        for (;;) {
            std::string_view b = reader_.buffered();
            std::size_t i = 0;
            // Text outside a value or formula is ignored.
            while (i < b.size() && is_xml_space(b[i])) ++i;
            std::size_t n = 0;
            bool go_on = true;
            if (!between_rows) {
                n = fast_cell(b.substr(i));
            } else if (row_retry_ == 0) {
                n = fast_row(b.substr(i), go_on);
            }
            if (i + n > 0) reader_.skip(i + n);
            if (!go_on) return false;
            if (n == 0) return true;
        }
    }

    static bool is_xml_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

    // One whole row at the start of `b`: <row> with plain attributes, then only cells of the
    // common shape and white space, then </row>; its cells are handed to the sink as the end tag
    // would. 0 (nothing changed) when `b` does not start with such a row; then the events read
    // it, and after a row of another shape the next rows are left to them too for a while.
    // `go_on` is false when the sink asked to stop.
    std::size_t fast_row(std::string_view b, bool& go_on) {
        // Attribute names; values may hold anything but what needs normalizing or ends them.
        static constexpr auto k_name = [] {
            std::array<bool, 256> t{};
            for (int c = 0; c < 256; ++c)
                t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == ':' || c == '_' || c == '-' || c == '.';
            return t;
        }();
        static constexpr auto k_value = [] {
            std::array<bool, 256> t{};
            for (int c = 0; c < 256; ++c) t[c] = c >= 0x20 && c != '"' && c != '&' && c != '<';
            return t;
        }();
        const char* const start = b.data();
        const char* p = start;
        const char* const e = p + b.size();
        if (e - p < 6 || std::memcmp(p, "<row", 4) != 0) return 0;
        p += 4;
        // Bytes this close to the end of the buffer may be a row cut by the chunk boundary: not
        // a reason to leave the next rows to the events.
        auto odd = [&](const char* at) -> std::size_t {
            if (e - at > 64) row_retry_ = 16;
            return 0;
        };
        std::optional<std::string_view> r;
        while (p < e && *p == ' ') {
            ++p;
            const char* name = p;
            while (p < e && k_name[static_cast<unsigned char>(*p)]) ++p;
            if (e - p < 2) return 0;
            if (p == name || p[0] != '=' || p[1] != '"') return odd(p);
            std::string_view n(name, static_cast<std::size_t>(p - name));
            p += 2;
            const char* v = p;
            while (p < e && k_value[static_cast<unsigned char>(*p)]) ++p;
            if (p == e) return 0;
            if (*p != '"') return odd(p);
            if (!r && xml::local_name(n) == "r")
                r = std::string_view(v, static_cast<std::size_t>(p - v));
            ++p;
        }
        if (p == e) return 0;
        bool empty = false;
        if (*p == '/') {
            if (e - p < 2) return 0;
            if (p[1] != '>') return odd(p);
            p += 2;
            empty = true;
        } else if (*p == '>') {
            ++p;
        } else {
            return odd(p);
        }
        // What the row's start event would do.
        const std::uint64_t next_row = next_row_;
        std::optional<std::uint64_t> index;
        if (r && !r->empty() && r->size() <= 9 &&
            std::all_of(r->begin(), r->end(), [](char c) { return is_digit(c); })) {
            index = 0;
            for (char c : *r) *index = *index * 10 + static_cast<std::uint64_t>(c - '0');
        } else if (r) {
            index = parse_unsigned(*r);
        }
        begin_row(index);
        if (!empty) {
            for (;;) {
                while (p < e && is_xml_space(*p)) ++p;
                if (e - p >= 6 && std::memcmp(p, "</row>", 6) == 0) {
                    p += 6;
                    break;
                }
                std::size_t n = fast_cell(std::string_view(p, static_cast<std::size_t>(e - p)));
                if (n == 0) {
                    // The events read the row from its start tag again.
                    next_row_ = next_row;
                    return odd(p);
                }
                p += n;
            }
            if (unsorted_) order_cells();
        }
        go_on = sink_.row(row_, cells_, extras_);
        cells_.clear();
        extras_.clear();
        return static_cast<std::size_t>(p - start);
    }

    // The bytes of one cell of the common shape at the start of `b`, now taken into the row;
    // 0 (nothing changed) when `b` does not start with a whole one. The shape: attributes named
    // exactly r, s or t, each at most once, written ` name="value"` with a value of ASCII
    // letters, digits and "$" (so it needs no normalizing); then "/>", or ">" and a <v> whose
    // text holds no reference, CR or markup, closed by "</v></c>" with nothing between.
    std::size_t fast_cell(std::string_view b) {
        static constexpr auto k_plain = [] {
            std::array<bool, 256> t{};
            for (int c = 0; c < 256; ++c)
                t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '$';
            return t;
        }();
        const char* const start = b.data();
        const char* p = start;
        const char* const e = p + b.size();
        if (e - p < 4 || p[0] != '<' || p[1] != 'c') return 0;
        p += 2;
        std::string_view vals[3];
        bool seen[3] = {false, false, false};
        char order[3];
        int count = 0;
        while (p < e && *p == ' ') {
            if (e - p < 5 || p[2] != '=' || p[3] != '"') return 0;
            int k = p[1] == 'r' ? 0 : p[1] == 's' ? 1 : p[1] == 't' ? 2 : -1;
            if (k < 0 || seen[k]) return 0;
            seen[k] = true;
            order[count++] = p[1];
            p += 4;
            const char* v = p;
            while (p < e && k_plain[static_cast<unsigned char>(*p)]) ++p;
            if (p == e || *p != '"') return 0;
            vals[k] = std::string_view(v, p - v);
            ++p;
        }
        if (p == e) return 0;
        bool empty = false;
        std::string_view text;
        if (*p == '/') {
            if (e - p < 2 || p[1] != '>') return 0;
            p += 2;
            empty = true;
        } else if (*p == '>') {
            ++p;
            if (e - p < 3 || p[0] != '<' || p[1] != 'v' || p[2] != '>') return 0;
            p += 3;
            const char* v = p;
            while (p < e && *p != '<') {
                if (*p == '&' || *p == '\r') return 0;
                ++p;
            }
            if (e - p < 8 || std::memcmp(p, "</v></c>", 8) != 0) return 0;
            text = std::string_view(v, p - v);
            p += 8;
        } else {
            return 0;
        }
        reset_cell();
        for (int j = 0; j < count; ++j) {
            char name = order[j];
            cell_attr(name, vals[name == 'r' ? 0 : name == 's' ? 1 : 2]);
        }
        next_column_ = saturating_inc(column_);
        if (!empty && !fast_value(text)) {
            // An inline string's value is its <is> text; a <v> beside it is ignored.
            if (!inline_string_) append_capped(value_, text);
            end_cell();
        }
        return static_cast<std::size_t>(p - start);
    }

    // end_cell for a cell without formula whose value text is `text`, when the value is a
    // plain number or a shared-string index (most cells), without copying the text; false
    // (nothing changed) for anything else.
    bool fast_value(std::string_view text) {
        if (column_ >= sheet::k_max_columns || text.empty() || text.size() > 17) return false;
        if (type_ == CellType::shared) {
            if (text.size() > 9) return false;
            std::uint32_t n = 0;
            for (char c : text) {
                if (!is_digit(c)) return false;
                n = n * 10 + static_cast<std::uint32_t>(c - '0');
            }
            place_value(sheet::Shared{n});
            return true;
        }
        if (type_ != CellType::number) return false;
        // As parse_cell_number's exact decimals: an optional "-", 1-15 digits, at most one ".".
        std::size_t i = text[0] == '-' ? 1 : 0;
        std::int64_t m = 0;
        int digits = 0, scale = -1;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (is_digit(c)) {
                m = m * 10 + (c - '0');
                ++digits;
                if (scale >= 0) ++scale;
            } else if (c == '.' && scale < 0) {
                scale = 0;
            } else if (c == 'E' || c == 'e') {
                break;
            } else {
                return false;
            }
        }
        if (digits < 1 || digits > 15) return false;
        if (i == text.size()) {
            place_value(sheet::Decimal{text[0] == '-' ? -m : m, style_,
                                       static_cast<std::uint8_t>(scale < 0 ? 0 : scale)});
            return true;
        }
        // An exponent ("1.5E-3"): parse_cell_number reads it as a binary64. With at most 15
        // digits and a power of ten up to 22 both factors are exact, so one multiplication or
        // division rounds as a full conversion does.
        ++i;
        const bool minus = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        if (i == text.size() || text.size() - i > 2) return false;
        int e = 0;
        for (; i < text.size(); ++i) {
            if (!is_digit(text[i])) return false;
            e = e * 10 + (text[i] - '0');
        }
        e = (minus ? -e : e) - (scale < 0 ? 0 : scale);
        if (e < -22 || e > 22) return false;
        static constexpr double k_pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        double v = static_cast<double>(m);
        v = e < 0 ? v / k_pow10[-e] : v * k_pow10[e];
        place_value(sheet::Number{text[0] == '-' ? -v : v, style_});
        return true;
    }

    template <class V>
    void place_value(V value) {
        if (!cells_.empty() && cells_.back().column >= column_) unsorted_ = true;
        cells_.emplace_back(column_, std::move(value));
    }

    void end_cell() {
        in_value_ = false;
        in_formula_ = false;
        if (column_ >= sheet::k_max_columns) return;  // dropped with its formula
        CellValue value;
        switch (type_) {
            case CellType::number:
                if (auto n = parse_cell_number(value_, style_)) {
                    value = std::move(*n);
                } else {
                    value = sheet::Text{value_};
                }
                break;
            case CellType::shared: {
                auto n = parse_unsigned(value_);
                // parse_unsigned accepts "+"; a shared index is a plain number, but the
                // difference does not matter for display.
                if (n && *n <= 0xFFFFFFFFu) value = sheet::Shared{static_cast<std::uint32_t>(*n)};
                break;
            }
            case CellType::boolean:
                value = sheet::Bool{util::trim_white_space(value_) == "1"};
                break;
            case CellType::text:
                value = sheet::Text{unescape_xstring(value_)};
                break;
            case CellType::raw:
                value = sheet::Text{value_};
                break;
        }
        if (auto* t = std::get_if<sheet::Text>(&value)) {
            if (row_text_ + t->text.size() > k_max_row_text) t->text.clear();
            row_text_ += t->text.size();
        }
        // A cell without a value (a formatted blank) adds nothing to the row, so a sheet's
        // extent ends at its last value.
        if (!is_blank(value)) {
            if (!cells_.empty() && cells_.back().column >= column_) unsorted_ = true;
            cells_.push_back(sheet::PlacedCell{column_, std::move(value)});
        }
        if (!has_formula_) return;
        std::optional<std::string> text = formula_text();
        if (!text) return;
        if (row_text_ + text->size() > k_max_row_text) return;
        row_text_ += text->size();
        extras_.push_back(
            CellExtra{column_, array_ ? fmt::format("{{={}}}", *text) : fmt::format("={}", *text)});
    }

    static bool is_blank(const CellValue& v) {
        if (std::holds_alternative<sheet::Empty>(v)) return true;
        const auto* t = std::get_if<sheet::Text>(&v);
        return t && t->text.empty();
    }

    // Cells whose r went back: by column, the last one of a column replacing earlier ones.
    void order_cells() {
        std::stable_sort(cells_.begin(), cells_.end(),
                         [](const auto& a, const auto& b) { return a.column < b.column; });
        std::size_t out = 0;
        for (std::size_t i = 0; i < cells_.size(); ++i) {
            if (out > 0 && cells_[out - 1].column == cells_[i].column)
                cells_[out - 1] = std::move(cells_[i]);
            else if (out != i)
                cells_[out++] = std::move(cells_[i]);
            else
                ++out;
        }
        cells_.resize(out);
        unsorted_ = false;
    }

    std::optional<std::string> formula_text() {
        if (!group_) {
            if (formula_.empty()) return std::nullopt;
            return formula_;
        }
        if (!formula_.empty()) {
            auto it = masters_.find(*group_);
            const std::size_t old = it != masters_.end() ? it->second.formula.size() : 0;
            if (master_text_ - old + formula_.size() <= k_max_master_text) {
                if (it != masters_.end()) {
                    master_text_ = master_text_ - old + formula_.size();
                    it->second = Master{formula_, row_, column_};
                } else if (masters_.size() < k_max_shared_formulas) {
                    master_text_ += formula_.size();
                    masters_.emplace(*group_, Master{formula_, row_, column_});
                }
            }
            return formula_;
        }
        auto it = masters_.find(*group_);
        if (it == masters_.end()) return std::nullopt;
        const Master& m = it->second;
        return rebase_formula(m.formula, static_cast<std::int64_t>(row_ - m.row),
                              static_cast<std::int64_t>(column_ - m.column));
    }

    void read_col(const xml::Event& ev) {
        auto w = attr(ev, "width");
        std::optional<double> width = w ? float_attr(*w) : std::nullopt;
        auto lo_a = attr(ev, "min");
        std::optional<std::uint64_t> lo = lo_a ? parse_unsigned(*lo_a) : std::nullopt;
        auto hi_a = attr(ev, "max");
        std::optional<std::uint64_t> hi = hi_a ? parse_unsigned(*hi_a) : std::nullopt;
        if (!width || std::isnan(*width) || !lo || !hi || *lo < 1 || *lo > *hi) return;
        std::uint64_t max = std::min<std::uint64_t>(*hi, sheet::k_max_columns);
        if (*lo > max) return;
        std::uint32_t px = width_pixels(*width);
        if (widths_.size() < max) widths_.resize(max, 0);
        for (std::uint64_t c = *lo - 1; c < max; ++c) widths_[c] = px;
    }

    void read_pane(const xml::Event& ev) {
        auto state = attr(ev, "state");
        if (!state || (*state != "frozen" && *state != "frozenSplit")) {
            frozen_rows_ = frozen_columns_ = 0;
            return;
        }
        auto split = [&](std::string_view name) -> std::uint64_t {
            auto v = attr(ev, name);
            std::optional<double> d = v ? float_attr(*v) : std::nullopt;
            if (!d || std::isnan(*d)) return 0;
            return static_cast<std::uint64_t>(std::clamp(*d, 0.0, double(k_max_frozen)));
        };
        frozen_columns_ = split("xSplit");
        frozen_rows_ = split("ySplit");
    }

    bool send_header(bool at_sheet_data) {
        header_sent_ = true;
        sheet::SheetHeader h;
        h.frozen_rows = frozen_rows_;
        h.frozen_columns = frozen_columns_;
        if (at_sheet_data) {
            if (!widths_.empty()) {
                h.default_width = width_pixels(default_width_.value_or(9.14));
            } else if (default_width_) {
                h.default_width = width_pixels(*default_width_);
            }
        }
        h.widths = std::move(widths_);
        return sink_.header(std::move(h), row_cap_);
    }

    xml::Tokenizer& reader_;
    RowSink& sink_;
    bool fast_;
    std::size_t data_depth_ = SIZE_MAX;  // the tokenizer's depth between rows
    unsigned row_retry_ = 0;             // rows to leave to the events before trying a fast row
    std::string scratch_;

    std::vector<std::uint32_t> widths_;
    std::uint64_t frozen_rows_ = 0, frozen_columns_ = 0;
    std::optional<double> default_width_;
    std::uint64_t row_cap_ = 0;
    bool header_sent_ = false;
    std::uint64_t sheet_views_ = 0;

    std::uint64_t row_ = 0, next_row_ = 0;
    std::vector<sheet::PlacedCell> cells_;  // in document order; unsorted_ when a column went back
    bool unsorted_ = false;
    std::vector<CellExtra> extras_;
    std::size_t row_text_ = 0;  // text bytes of the current row's cells and extras

    std::uint64_t column_ = 0, next_column_ = 0;
    CellType type_ = CellType::number;
    std::uint32_t style_ = 0;
    std::string value_, formula_;
    bool in_value_ = false, in_formula_ = false, has_formula_ = false, array_ = false;
    bool inline_string_ = false;
    std::optional<std::string> group_;
    std::unordered_map<std::string, Master> masters_;
    std::size_t master_text_ = 0;
};

// A whole-column ("F:G", "$A:C") or whole-row ("6:7", "$1:$3") range at the start of `f`,
// moved by the offsets: its text and how many bytes of `f` it took. A side that leaves the sheet
// makes the range "#REF!".
struct ShiftedRange {
    std::string text;
    std::size_t length;
};
std::optional<ShiftedRange> shift_line_range(std::string_view f, std::int64_t row_offset,
                                             std::int64_t column_offset) {
    struct Side {
        bool absolute = false;
        std::uint64_t value = 0;
    };
    // Reads one side: letters (columns) or digits (rows), with an optional "$".
    auto side = [&](std::size_t& j, bool columns) -> std::optional<Side> {
        Side s;
        if (j < f.size() && f[j] == '$') {
            s.absolute = true;
            ++j;
        }
        std::size_t at = j;
        if (columns) {
            while (j < f.size() && is_letter(f[j]) && j - at < 4) ++j;
            if (j - at < 1 || j - at > 3) return std::nullopt;
            s.value = *column_index(f.substr(at, j - at));
            if (s.value >= sheet::k_max_columns) return std::nullopt;
        } else {
            while (j < f.size() && is_digit(f[j]) && j - at < 8) ++j;
            if (j - at < 1 || j - at > 7) return std::nullopt;
            for (std::size_t k = at; k < j; ++k) s.value = s.value * 10 + std::uint64_t(f[k] - '0');
            if (s.value < 1 || s.value > sheet::k_max_rows) return std::nullopt;
        }
        return s;
    };
    std::size_t j = 0;
    const bool columns =
        !f.empty() && (is_letter(f[0]) || (f[0] == '$' && f.size() > 1 && is_letter(f[1])));
    auto lo = side(j, columns);
    if (!lo || j >= f.size() || f[j] != ':') return std::nullopt;
    ++j;
    auto hi = side(j, columns);
    if (!hi) return std::nullopt;
    if (j < f.size()) {
        char n = f[j];
        if (is_word(n) || n == '!' || n == '(' || n == '$' || n == ':') return std::nullopt;
    }
    const std::int64_t offset = columns ? column_offset : row_offset;
    const std::int64_t min = columns ? 0 : 1;
    const std::int64_t max =
        columns ? std::int64_t(sheet::k_max_columns) - 1 : std::int64_t(sheet::k_max_rows);
    std::string text;
    for (const Side* s : {&*lo, &*hi}) {
        std::int64_t v = std::int64_t(s->value) + (s->absolute ? 0 : offset);
        if (v < min || v > max) return ShiftedRange{"#REF!", j};
        if (!text.empty()) text += ':';
        if (s->absolute) text += '$';
        text += columns ? column_letters(std::uint64_t(v)) : fmt::format("{}", v);
    }
    return ShiftedRange{std::move(text), j};
}

}  // namespace

Result<void> parse_sheet_xml(xml::Tokenizer& reader, RowSink& sink, bool fast_cells) {
    SheetParser parser(reader, sink, fast_cells);
    return parser.run();
}

bool XlsxRowSink::header(sheet::SheetHeader header, std::uint64_t row_cap) {
    sheet::publish_sheet_header(*store_, std::move(header), row_cap);
    return true;
}

bool XlsxRowSink::row(std::uint64_t index, std::vector<sheet::PlacedCell>& cells,
                      std::vector<CellExtra>& extras) {
    // A row with nothing in it is written only when a later row needs it as a gap, so rows of
    // formatted blanks at the end of a sheet do not count.
    if (cells.empty() && extras.empty()) return written_ < sheet::k_max_rows;
    if (index > written_) {
        std::uint64_t to = std::min(index, sheet::k_max_rows);
        for (; written_ < to; ++written_) sheet::encode_row(batch_, {}, {});
    }
    if (written_ >= sheet::k_max_rows) return false;
    sheet::encode_placed_row(batch_, cells, extras);
    ++written_;
    const std::size_t every = written_ < 1024 ? 64 : 1024;
    if (batch_.rows() >= every) {
        sheet::flush_rows(*store_, batch_);
        if (store_.use_count() == 1) return false;
    }
    return true;
}

std::optional<CellValue> parse_cell_number(std::string_view text, std::uint32_t style) {
    text = util::trim_white_space(text);
    std::string_view rest = text;
    bool negative = !rest.empty() && rest[0] == '-';
    if (negative) rest.remove_prefix(1);
    std::size_t dot = rest.find('.');
    std::string_view whole = rest.substr(0, dot);
    std::string_view frac =
        dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    std::size_t digits = whole.size() + frac.size();
    auto all_digits = [](std::string_view s) {
        for (char c : s)
            if (!is_digit(c)) return false;
        return true;
    };
    if (digits >= 1 && digits <= 15 && all_digits(whole) && all_digits(frac)) {
        std::int64_t m = 0;
        for (char c : whole) m = m * 10 + (c - '0');
        for (char c : frac) m = m * 10 + (c - '0');
        return sheet::Decimal{negative ? -m : m, style, static_cast<std::uint8_t>(frac.size())};
    }
    auto v = float_attr(text);
    if (!v) return std::nullopt;
    return sheet::Number{*v, style};
}

std::optional<double> float_attr(std::string_view value) {
    value = util::trim_white_space(value);
    if (value.size() >= 2 && value[0] == '+' && value[1] != '-' && value[1] != '+')
        value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
    if (p != value.data() + value.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large gives infinity, too small zero, as the usual decimal syntax would.
        bool neg = value[0] == '-';
        std::size_t e = value.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < value.size() && value[e + 1] == '-';
        return tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
    }
    if (ec != std::errc()) return std::nullopt;
    return d;
}

std::uint32_t width_pixels(double characters) {
    double px = std::round(7 * characters + 5);
    if (!(px >= k_min_width_px)) return k_min_width_px;
    if (px > k_max_width_px) return k_max_width_px;
    return static_cast<std::uint32_t>(px);
}

std::string column_letters(std::uint64_t index) {
    std::string out;
    std::uint64_t n = index == UINT64_MAX ? index : index + 1;
    if (index == UINT64_MAX) {
        // n would overflow; one step by hand.
        out += static_cast<char>('A' + index % 26);
        n = index / 26;
    }
    while (n > 0) {
        out += static_cast<char>('A' + (n - 1) % 26);
        n = (n - 1) / 26;
    }
    return std::string(out.rbegin(), out.rend());
}

std::optional<std::uint64_t> column_index(std::string_view text) {
    if (text.empty() || !is_letter(text[0])) return std::nullopt;
    std::uint64_t n = 0;
    std::size_t letters = 0;
    for (char c : text) {
        if (!is_letter(c)) break;
        std::uint64_t d = static_cast<std::uint64_t>((c | 0x20) - 'a' + 1);
        // Thirteen letters cannot overflow; only longer runs need the test.
        if (++letters > 13 && n > (UINT64_MAX - d) / 26) return std::nullopt;
        n = n * 26 + d;
    }
    return n - 1;
}

std::string_view strip_column_letters(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (is_letter(text[i]) || text[i] == '$')) ++i;
    return text.substr(i);
}

std::string rebase_formula(std::string_view f, std::int64_t row_offset,
                           std::int64_t column_offset) {
    // Any offset this large moves every relative reference off the sheet; clamping keeps the
    // sums below from overflowing.
    constexpr std::int64_t k_far = std::int64_t(1) << 40;
    row_offset = std::clamp(row_offset, -k_far, k_far);
    column_offset = std::clamp(column_offset, -k_far, k_far);
    std::string out;
    out.reserve(f.size() + 8);
    std::size_t i = 0;
    while (i < f.size()) {
        char c = f[i];
        if (c == '"' || c == '\'') {
            std::size_t close = f.find(c, i + 1);
            std::size_t end = close == std::string_view::npos ? f.size() : close + 1;
            out.append(f.substr(i, end - i));
            i = end;
            continue;
        }
        if (i > 0 && is_word(f[i - 1])) {
            out += c;
            ++i;
            continue;
        }
        if (auto range = shift_line_range(f.substr(i), row_offset, column_offset)) {
            out += range->text;
            i += range->length;
            continue;
        }
        if (!is_letter(c) && c != '$') {
            out += c;
            ++i;
            continue;
        }
        // Try a cell reference: [$]letters(1-3)[$]digits(1-7), not followed by a name character.
        std::size_t j = i;
        bool abs_col = false, abs_row = false;
        if (f[j] == '$') {
            abs_col = true;
            ++j;
        }
        std::size_t letters_at = j;
        while (j < f.size() && is_letter(f[j]) && j - letters_at < 4) ++j;
        std::size_t letters = j - letters_at;
        bool ok = letters >= 1 && letters <= 3;
        if (ok && j < f.size() && f[j] == '$') {
            abs_row = true;
            ++j;
        }
        std::size_t digits_at = j;
        while (ok && j < f.size() && is_digit(f[j]) && j - digits_at < 8) ++j;
        std::size_t digits = j - digits_at;
        ok = ok && digits >= 1 && digits <= 7;
        if (ok && j < f.size()) {
            char n = f[j];
            if (is_letter(n) || is_digit(n) || n == '!' || n == '(' || n == '_') ok = false;
        }
        if (ok) {
            std::uint64_t col = *column_index(f.substr(letters_at, letters));
            std::uint64_t row = 0;
            for (std::size_t k = digits_at; k < digits_at + digits; ++k)
                row = row * 10 + (f[k] - '0');
            std::int64_t new_col = static_cast<std::int64_t>(col) + (abs_col ? 0 : column_offset);
            std::int64_t new_row = static_cast<std::int64_t>(row) + (abs_row ? 0 : row_offset);
            if (new_col >= 0 && new_col < static_cast<std::int64_t>(sheet::k_max_columns) &&
                new_row >= 1 && new_row <= static_cast<std::int64_t>(sheet::k_max_rows)) {
                if (abs_col) out += '$';
                out += column_letters(static_cast<std::uint64_t>(new_col));
                if (abs_row) out += '$';
                out += fmt::format("{}", new_row);
            } else {
                out += "#REF!";
            }
            i = j;
            continue;
        }
        // Not a reference: the character and the name run after it, unchanged.
        out += c;
        ++i;
        while (i < f.size() && is_word(f[i])) out += f[i++];
    }
    return out;
}

}  // namespace kiv::xlsx
