/*
 * Loads one sheet of an OpenDocument spreadsheet from a zip package into a sheet::SheetStore.
 * load_ods_archive refuses packages whose manifest mentions encryption. It then streams
 * content.xml in 1 MiB chunks through an xml::Tokenizer into read_ods_tokens, which tracks table
 * depth, column widths, rows and cells. Cell text and formulas go through ods_push_cell into the
 * row of an OdsGrid. ods_end_row then encodes the row and its repeats into a batch, and note_row
 * moves full batches into the grid state. Frozen panes come from settings.xml through
 * read_settings. Cell and text-byte limits stop repeat attributes from expanding a small file into
 * a huge sheet.
 */
#include "ods/ods.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "formats/xml/helpers.h"
#include "numfmt/numfmt.h"
#include "ooxml/package.h"

namespace kiv::ods {

namespace {

constexpr std::uint64_t k_max_rows = sheet::k_max_rows;
constexpr std::uint64_t k_max_columns = sheet::k_max_columns;

// Clamps to UINT64_MAX instead of wrapping, so repeat counts and totals cannot wrap to a small
// number and slip under a limit. Example: (UINT64_MAX - 1) + 5 gives UINT64_MAX.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// Checks b against UINT64_MAX / a before multiplying. A zero factor gives 0 without dividing by
// zero.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// Strips only the four XML whitespace characters.
std::string_view trim_ascii(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A whole trimmed text as an unsigned decimal number with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    // from_chars accepts neither whitespace nor "+", so both are removed first. The digit check
    // then rejects "-", "++" and empty text. A value above UINT64_MAX fails with an out-of-range
    // error, and "12px" fails because the parse stops short of the end. Example: " +42 " gives 42.
    s = trim_ascii(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string cells_limit_text() {
    return fmt::format(
        "ods: sheet expands to more than {} cells through repeated rows; refusing to load it",
        k_cell_limit);
}
std::string text_limit_text() {
    return fmt::format(
        "ods: sheet expands to more than {} bytes of cell text through repeats; refusing to load "
        "it",
        k_text_limit);
}

// A reference part such as "Sheet2.$C$4" or "'My.Sheet'.A1" in A1 notation.
void append_ref_part(std::string& out, std::string_view part) {
    // Finds the last dot outside single quotes: "'My.Sheet'.A1" splits after the quote and becomes
    // "'My.Sheet'!A1". A leading dot means no sheet name, so ".A1" gives "A1". "$" signs are kept:
    // "Sheet2.$C$4" gives "Sheet2!$C$4". Text with no dot is copied unchanged.
    std::size_t dot = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '\'') {
            quoted = !quoted;
        } else if (part[i] == '.' && !quoted) {
            dot = i;
            quoted = false;
        }
    }
    if (dot == std::string_view::npos) {
        out += part;
    } else if (dot == 0) {
        out += part.substr(1);
    } else {
        out += part.substr(0, dot);
        out += '!';
        out += part.substr(dot + 1);
    }
}

// Counts of frozen rows and columns; 0 means none.
struct Settings {
    std::uint64_t frozen_rows = 0;
    std::uint64_t frozen_columns = 0;
};

// Frozen panes of the sheet named `name`; a damaged settings part keeps what was read.
Settings read_settings(std::string_view bytes, std::string_view name) {
    // Values of config items found under the entry named for the sheet. An item read again under
    // the same name replaces the earlier value.
    std::unordered_map<std::string, std::uint64_t> items;
    // Names of the open config-item-map-entry elements, innermost last. An entry without a name
    // pushes nullopt, so it still pairs with its end tag but never matches.
    std::vector<std::optional<std::string>> stack;
    // Entries opened past a depth of 64 are only counted here. Their end tags decrement this count
    // instead of popping an entry that is still open below them.
    std::uint64_t overflow = 0;
    std::optional<std::string> item;
    std::string collected;
    std::string scratch;
    xml::Tokenizer tok(bytes);
    for (;;) {
        auto ev = tok.next();
        // A tokenizer error ends the walk like end of file, so the values found before it are
        // kept.
        if (!ev || ev->kind == xml::Kind::eof) break;
        const std::string_view local = xml::local_name(ev->name);
        if (ev->kind == xml::Kind::start) {
            if (local == "config-item-map-entry") {
                if (stack.size() < 64) {
                    auto n = xml::xml_attr_view(*ev, "name", scratch);
                    stack.emplace_back(n ? std::optional<std::string>(std::string(*n))
                                         : std::nullopt);
                } else {
                    ++overflow;
                }
            } else if (local == "config-item") {
                item = xml::xml_attr(*ev, "name");
                collected.clear();
            }
        } else if (ev->kind == xml::Kind::end) {
            if (local == "config-item-map-entry") {
                if (overflow > 0)
                    --overflow;
                else if (!stack.empty())
                    stack.pop_back();
            } else if (local == "config-item") {
                // An item counts only when its innermost enclosing entry has the sheet's name and
                // its whole text parses as an unsigned number. The value is capped at
                // k_max_frozen.
                if (item && !stack.empty() && stack.back() && *stack.back() == name) {
                    if (auto v = parse_unsigned(collected))
                        items[*item] = std::min<std::uint64_t>(*v, k_max_frozen);
                }
                item.reset();
                collected.clear();
            }
        } else if (item && (ev->kind == xml::Kind::text || ev->kind == xml::Kind::cdata)) {
            // Settings values are short numbers; a runaway text is not one.
            if (collected.size() < 4096) collected += ev->body.substr(0, 4096);
        }
    }
    auto get = [&](const char* key) -> std::uint64_t {
        auto it = items.find(key);
        return it == items.end() ? 0 : it->second;
    };
    Settings s;
    // Only split mode 2 is taken as a frozen pane. Any other mode leaves the count at 0.
    if (get("VerticalSplitMode") == 2) s.frozen_rows = get("VerticalSplitPosition");
    if (get("HorizontalSplitMode") == 2) s.frozen_columns = get("HorizontalSplitPosition");
    return s;
}

}  // namespace

// Picks the attribute that holds the cell's typed value by its value-type: date-value, time-value
// or string-value. A boolean becomes "TRUE" only for "true"; any other present text gives "FALSE".
// Every other type reads "value". A cell without value-type, or without the chosen attribute,
// gives nullopt, and the caller then uses paragraph text or an empty string.
std::optional<std::string> ods_cell_value(const xml::Event& tag) {
    auto type = xml::xml_attr(tag, "value-type");
    if (!type) return std::nullopt;
    if (*type == "date") return xml::xml_attr(tag, "date-value");
    if (*type == "time") return xml::xml_attr(tag, "time-value");
    if (*type == "string") return xml::xml_attr(tag, "string-value");
    if (*type == "boolean") {
        auto b = xml::xml_attr(tag, "boolean-value");
        if (!b) return std::nullopt;
        return std::string(*b == "true" ? "TRUE" : "FALSE");
    }
    return xml::xml_attr(tag, "value");
}

// A repeat count that is absent, unparsable or zero counts as 1. A larger count is capped at
// `maximum`, so a huge number-rows-repeated becomes at most k_max_rows.
std::uint64_t ods_count_attr(const xml::Event& tag, std::string_view name, std::uint64_t maximum) {
    std::string scratch;
    auto raw = xml::xml_attr_view(tag, name, scratch);
    if (!raw) return 1;
    auto v = parse_unsigned(*raw);
    if (!v || *v == 0) return 1;
    return std::min(*v, maximum);
}

// Splits the text at the first ASCII letter into a number and a unit. The factors use 96 px per
// inch: cm is 96/2.54, and pt is 96/72. Example: "2.54cm" gives 96 px. The result is rounded and
// clamped to 8..1200, so "0cm" gives 8.
std::optional<std::uint32_t> ods_length_px(std::string_view text) {
    text = trim_ascii(text);
    std::size_t letter = 0;
    while (letter < text.size() && !std::isalpha(static_cast<unsigned char>(text[letter])))
        ++letter;
    // The number runs right up to the unit ("2.5 cm" is no length); a leading "+" is allowed.
    std::string_view number = text.substr(0, letter);
    // from_chars rejects a leading "+", so one is dropped, but not when another sign follows.
    // "+-1" and "++1" therefore still fail. A lone "+" stays and fails to parse.
    if (number.size() >= 2 && number[0] == '+' && number[1] != '+' && number[1] != '-')
        number.remove_prefix(1);
    const std::string_view unit = text.substr(letter);
    double per = 0;
    if (unit == "cm")
        per = 37.79527559055118;
    else if (unit == "mm")
        per = 3.7795275590551185;
    else if (unit == "in")
        per = 96;
    else if (unit == "pt")
        per = 1.3333333333333333;
    else if (unit == "pc")
        per = 16;
    else if (unit == "px")
        per = 1;
    else
        return std::nullopt;
    // A unit with no number, such as "cm", is rejected.
    if (number.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    const double px = v * per;
    // A product that overflows, such as "1e308in", is rejected instead of being clamped.
    if (!std::isfinite(px)) return std::nullopt;
    return static_cast<std::uint32_t>(std::clamp(std::round(px), 8.0, 1200.0));
}

// Drops a letters-only namespace prefix before ":=", then the leading "=". Argument separators ";"
// become ",". Bracketed references go through append_ref_part part by part. Double-quoted strings
// are copied untouched, so ";" or "[" inside them stay as they are. Example:
// "of:=SUM([.A1:.B2];1)" gives "=SUM(A1:B2,1)".
std::string openformula_to_a1(std::string_view text) {
    if (std::size_t colon = text.find(':');
        colon != std::string_view::npos && colon + 1 < text.size() && text[colon + 1] == '=') {
        bool letters = true;
        for (std::size_t i = 0; i < colon; ++i) {
            const char c = text[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) letters = false;
        }
        if (letters) text.remove_prefix(colon + 1);
    }
    std::string out = "=";
    if (!text.empty() && text.front() == '=') text.remove_prefix(1);
    out.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            std::size_t close = text.find('"', i + 1);
            // An unclosed quote copies the rest of the formula unchanged.
            std::size_t stop = close == std::string_view::npos ? text.size() : close + 1;
            out += text.substr(i, stop - i);
            i = stop;
        } else if (c == ';') {
            out += ',';
            ++i;
        } else if (c == '[') {
            std::size_t close = text.find(']', i + 1);
            // An unclosed bracket takes the rest of the formula as the reference.
            std::size_t stop = close == std::string_view::npos ? text.size() : close;
            std::string_view ref = text.substr(i + 1, stop - i - 1);
            bool first = true;
            for (;;) {
                // Each colon-separated end of a range is converted on its own:
                // "Sheet1.A1:Sheet1.B2" gives "Sheet1!A1:Sheet1!B2".
                std::size_t sep = ref.find(':');
                if (!first) out += ':';
                first = false;
                append_ref_part(out, ref.substr(0, sep));
                if (sep == std::string_view::npos) break;
                ref.remove_prefix(sep + 1);
            }
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

namespace {

// A batch is moved into the state once it holds this many rows or bytes.
constexpr std::size_t k_batch_rows = 4096;

// Counts one more stored row. The batch is handed to the state once it reaches k_batch_rows rows
// or k_chunk_bytes bytes.
void note_row(OdsGrid& g) {
    ++g.stored_rows;
    if (g.batch.rows() >= k_batch_rows || g.batch.bytes.size() >= sheet::k_chunk_bytes)
        sheet::append_rows(g.state, g.batch);
}

}  // namespace

// Hands over whatever is still in the batch. It runs once after the last row so that a part-filled
// batch is kept.
void ods_flush_rows(OdsGrid& g) {
    sheet::append_rows(g.state, g.batch);
}

// A row with no stored cell only adds its repeat count to pending_rows, so blank rows at the end
// of a sheet are never written. The next non-empty row writes them first. Example: a row of 2
// cells repeated 3 times adds 6 to cells and twice its text to the text total.
Result<void> ods_end_row(OdsGrid& g) {
    // Blank cells pending at the end of a row are dropped.
    g.pending_cells = 0;
    std::vector<sheet::CellValue> row = std::move(g.row);
    std::vector<sheet::CellExtra> extras = std::move(g.row_extras);
    const std::uint64_t row_text = g.row_text;
    // The vectors were moved from, so they are cleared to make sure the next row starts empty.
    g.row.clear();
    g.row_extras.clear();
    g.row_text = 0;
    if (row.empty()) {
        g.pending_rows = sat_add(g.pending_rows, g.row_repeat);
        return {};
    }
    const std::uint64_t p = sat_add(g.stored_rows, g.pending_rows);
    // A row at or past the last allowed row is dropped without an error.
    if (p >= k_max_rows) return {};
    // Caps the copies so the sheet never passes k_max_rows. Example: p = k_max_rows - 2 with a
    // repeat of 5 gives 2 copies.
    const std::uint64_t copies = std::min(k_max_rows - p, g.row_repeat);
    g.cells = sat_add(g.cells, sat_mul(row.size(), copies));
    if (g.cells > k_cell_limit) return fail(cells_limit_text());
    // The first copy's text was counted as its cells were pushed.
    g.text = sat_add(g.text, sat_mul(row_text, copies - 1));
    if (g.text > k_text_limit) return fail(text_limit_text());
    // Blank rows that come before this one are written as empty rows, which keeps the row
    // positions right.
    for (; g.pending_rows > 0; --g.pending_rows) {
        sheet::encode_row(g.batch, {});
        note_row(g);
    }
    // The row is encoded once; its copies repeat the bytes.
    const std::size_t begin = g.batch.bytes.size();
    sheet::encode_row(g.batch, row, extras);
    if (copies == 1) {
        note_row(g);
        return {};
    }
    // Copies this row's bytes before note_row can hand the batch to the state.
    const std::string encoded = g.batch.bytes.substr(begin);
    note_row(g);
    for (std::uint64_t k = 1; k < copies; ++k) {
        // Each copy gets its own offset entry at the start of its duplicated bytes.
        g.batch.offsets.push_back(g.batch.bytes.size());
        g.batch.bytes += encoded;
        note_row(g);
    }
    return {};
}

// An empty cell without a formula only adds to pending_cells, so a run of blanks costs nothing
// unless a later non-empty cell follows. A cell at or past the last column is dropped. Text and
// formula bytes count once per copy, in row_text (used by ods_end_row for repeated rows) and in
// the text total. Example: text "ab" with formula "=A1", repeated 3 times, adds 15 bytes.
Result<void> ods_push_cell(OdsGrid& g, std::string text, std::optional<std::string> formula,
                           std::uint64_t repeat) {
    // Cut before it is copied into every repeated cell.
    sheet::cut_cell_text(text);
    if (text.empty() && !formula) {
        g.pending_cells = sat_add(g.pending_cells, repeat);
        return {};
    }
    const std::uint64_t c = sat_add(g.row.size(), g.pending_cells);
    if (c >= k_max_columns) return {};
    const std::uint64_t copies = std::min(k_max_columns - c, repeat);
    const std::uint64_t each = sat_add(text.size(), formula ? formula->size() : 0);
    const std::uint64_t bytes = sat_mul(each, copies);
    g.row_text = sat_add(g.row_text, bytes);
    g.text = sat_add(g.text, bytes);
    if (g.text > k_text_limit) return fail(text_limit_text());
    // Fills the skipped blank columns with default-constructed values up to column c.
    g.row.resize(c);
    g.pending_cells = 0;
    for (std::uint64_t k = 0; k < copies; ++k) {
        const std::uint64_t column = c + k;
        if (formula)
            g.row_extras.push_back({column, k + 1 == copies ? std::move(*formula) : *formula});
        // A formula cell with no text is stored as Empty, and its formula goes in row_extras.
        if (text.empty())
            g.row.emplace_back(sheet::Empty{});
        else if (k + 1 == copies)
            g.row.emplace_back(sheet::Text{std::move(text)});
        else
            g.row.emplace_back(sheet::Text{text});
    }
    return {};
}

namespace {

// content.xml read 1 MiB at a time, so that a large one never sits in memory whole.
class EntryChunks : public xml::ChunkSource {
  public:
    explicit EntryChunks(zip::EntryReader reader) : reader_(std::move(reader)), buf_(1u << 20) {}
    // buf_ is reused, so each returned view is valid only until the next call. Read errors pass
    // through as failures.
    Result<std::string_view> next_chunk() override {
        auto n = reader_.read(std::span<char>(buf_.data(), buf_.size()));
        if (!n) return fail(n.error());
        return std::string_view(buf_.data(), *n);
    }

  private:
    zip::EntryReader reader_;
    std::vector<char> buf_;
};

Result<std::unique_ptr<sheet::SheetStore>> read_ods_tokens(xml::Tokenizer& tok, std::uint64_t sheet,
                                                           std::string_view settings);

}  // namespace

// The same parse as the streamed path, run over a content.xml already in memory.
Result<std::unique_ptr<sheet::SheetStore>> read_ods_sheet(std::string_view content,
                                                          std::uint64_t sheet,
                                                          std::string_view settings) {
    xml::Tokenizer tok(content);
    return read_ods_tokens(tok, sheet, settings);
}

namespace {

Result<std::unique_ptr<sheet::SheetStore>> read_ods_tokens(xml::Tokenizer& tok, std::uint64_t sheet,
                                                           std::string_view settings) {
    // Names of every top-level table, in order. Only the table at index `sheet` keeps its rows;
    // the other tables only add their names.
    std::vector<std::string> names;
    // Nesting depth of table elements. Rows and cells are read only at depth 1, so tables nested
    // inside are skipped.
    std::uint64_t depth = 0;
    bool selected = false;
    std::uint64_t column_count = 0;
    std::vector<std::uint32_t> widths;
    // Column widths in pixels, keyed by the name of a column style declared outside any table.
    std::unordered_map<std::string, std::uint32_t> column_styles;
    // Name of the table-column style that is open, to which a following column-width belongs.
    std::optional<std::string> column_style;
    OdsGrid grid;
    bool in_cell = false;
    std::uint64_t cell_repeat = 1;
    std::optional<std::string> cell_value;
    std::optional<std::string> cell_formula;
    // Number of paragraphs in the current cell. When it is above 0, their text replaces the cell's
    // typed value.
    std::uint64_t paragraphs = 0;
    std::uint64_t para_depth = 0;
    std::uint64_t annotation_depth = 0;
    std::string buffer;
    std::string scratch;

    // Resets the per-cell state from the cell tag. It serves both opening and self-closing cell
    // tags.
    auto start_cell = [&](const xml::Event& ev) {
        cell_repeat = ods_count_attr(ev, "number-columns-repeated", k_max_columns);
        buffer.clear();
        cell_value = ods_cell_value(ev);
        cell_formula.reset();
        if (auto f = xml::xml_attr_view(ev, "formula", scratch))
            cell_formula = openformula_to_a1(*f);
    };

    for (;;) {
        auto ev = tok.next();
        if (!ev) return fail(fmt::format("{}: {}", "ods: bad content.xml", ev.error()));
        if (ev->kind == xml::Kind::eof) break;
        const bool is_start = ev->kind == xml::Kind::start;
        if (is_start || ev->kind == xml::Kind::empty) {
            const std::string_view local = xml::local_name(ev->name);
            if (local == "table") {
                if (depth == 0) {
                    auto n = xml::xml_attr(*ev, "name");
                    names.push_back(n.value_or(std::string()));
                    // The table just opened has index names.size() - 1. selected holds only while
                    // inside the requested table.
                    selected = names.size() - 1 == sheet;
                }
                // A self-closing table adds a name but no depth, since no end tag will follow.
                if (is_start) ++depth;
            } else if (local == "style") {
                if (depth == 0) {
                    auto family = xml::xml_attr_view(*ev, "family", scratch);
                    // Any style other than a table-column style clears the name, so its properties
                    // are not credited to a column style.
                    if (is_start && family && *family == "table-column")
                        column_style = xml::xml_attr(*ev, "name");
                    else
                        column_style.reset();
                }
            } else if (local == "table-column-properties") {
                if (auto w = xml::xml_attr_view(*ev, "column-width", scratch)) {
                    auto px = ods_length_px(*w);
                    if (px && column_style && column_styles.size() < k_max_column_styles)
                        column_styles[*column_style] = *px;
                }
            } else if (selected && depth == 1 && local == "table-column") {
                const std::uint64_t n =
                    ods_count_attr(*ev, "number-columns-repeated", k_max_columns);
                // Columns past k_max_columns are not tracked. widths grows with 0 (no width) only
                // when the style has a known width.
                const std::uint64_t count = std::min(column_count + n, k_max_columns);
                if (auto style = xml::xml_attr(*ev, "style-name")) {
                    auto it = column_styles.find(*style);
                    if (it != column_styles.end() && it->second > 0) {
                        if (widths.size() < count) widths.resize(count, 0);
                        std::fill(widths.begin() + column_count, widths.begin() + count,
                                  it->second);
                    }
                }
                column_count = count;
            } else if (selected && depth == 1 && local == "table-row") {
                // The repeat count is saved before the row's cells arrive. A self-closing row has
                // no cells, so it ends at once and becomes pending blank rows.
                grid.row_repeat = ods_count_attr(*ev, "number-rows-repeated", k_max_rows);
                if (!is_start) {
                    if (auto r = ods_end_row(grid); !r) return fail(r.error());
                }
            } else if (selected && depth == 1 &&
                       (local == "table-cell" || local == "covered-table-cell")) {
                start_cell(*ev);
                if (is_start) {
                    in_cell = true;
                    paragraphs = 0;
                    para_depth = 0;
                    annotation_depth = 0;
                } else {
                    auto r = ods_push_cell(grid, cell_value.value_or(std::string()),
                                           std::move(cell_formula), cell_repeat);
                    if (!r) return fail(r.error());
                }
            } else if (in_cell && annotation_depth == 0 && (local == "p" || local == "h")) {
                // Paragraphs in one cell are joined by newlines.
                if (paragraphs > 0) buffer += '\n';
                ++paragraphs;
                if (is_start) ++para_depth;
            } else if (para_depth > 0 && annotation_depth == 0 && local == "s") {
                // A few bytes of markup make a thousand spaces: the text budget holds here too.
                const std::uint64_t n = ods_count_attr(*ev, "c", 1000);
                if (sat_add(sat_add(grid.text, buffer.size()), n) > k_text_limit)
                    return fail(text_limit_text());
                buffer.append(n, ' ');
            } else if (para_depth > 0 && annotation_depth == 0 && local == "tab") {
                buffer += '\t';
            } else if (para_depth > 0 && annotation_depth == 0 && local == "line-break") {
                buffer += '\n';
            } else if (in_cell && is_start && local == "annotation") {
                // Annotation content is kept out of the cell text, including any paragraphs inside
                // it.
                ++annotation_depth;
            }
        } else if (ev->kind == xml::Kind::end) {
            const std::string_view local = xml::local_name(ev->name);
            if (local == "p" || local == "h") {
                if (para_depth > 0) --para_depth;
            } else if (local == "table") {
                // Leaving a nested table keeps the selection; leaving the top-level table ends it.
                selected = selected && depth > 1;
                if (depth > 0) --depth;
            } else if (local == "style") {
                column_style.reset();
            } else if (local == "table-row") {
                if (selected && depth == 1) {
                    if (auto r = ods_end_row(grid); !r) return fail(r.error());
                }
            } else if (local == "annotation") {
                if (annotation_depth > 0) --annotation_depth;
            } else if (local == "table-cell" || local == "covered-table-cell") {
                if (in_cell) {
                    // The cell text is the paragraph text if there is any, otherwise the typed
                    // value.
                    std::string text =
                        paragraphs > 0 ? std::move(buffer) : cell_value.value_or(std::string());
                    buffer.clear();
                    auto r =
                        ods_push_cell(grid, std::move(text), std::move(cell_formula), cell_repeat);
                    if (!r) return fail(r.error());
                    in_cell = false;
                    para_depth = 0;
                    annotation_depth = 0;
                }
            }
        } else if (para_depth > 0 && annotation_depth == 0) {
            if (ev->kind == xml::Kind::text || ev->kind == xml::Kind::cdata)
                buffer += ev->body;
            else if (ev->kind == xml::Kind::ref)
                xml::append_xml_entity(buffer, ev->name);
        }
    }
    // Fails only when content.xml has no table element at all.
    if (names.empty()) return fail("ods: workbook has no sheets");

    sheet::SheetHeader header;
    header.widths = std::move(widths);
    // Settings are read only when the requested index exists; otherwise the panes stay unfrozen.
    if (sheet < names.size()) {
        Settings s = read_settings(settings, names[sheet]);
        header.frozen_rows = s.frozen_rows;
        header.frozen_columns = s.frozen_columns;
    }
    // ODS cells carry no number format codes here, so the format table is compiled from empty
    // lists.
    auto formats = numfmt::compile_numfmts({}, {}, false);
    // The last batch must reach grid.state before that state moves into the store.
    ods_flush_rows(grid);
    auto store = std::make_unique<sheet::SheetStore>(std::move(names), sheet::StringPool(),
                                                     std::move(formats));
    {
        // The state is installed while holding the store's mutex.
        std::lock_guard lock(store->mu);
        store->state = std::move(grid.state);
    }
    sheet::finish_sheet(*store, std::nullopt);
    sheet::publish_sheet_header(*store, std::move(header), 0);
    return store;
}

}  // namespace

// Opens the file as a zip package and loads it like any other archive.
Result<std::shared_ptr<sheet::SheetStore>> load_ods_workbook(const std::string& path,
                                                             std::uint64_t sheet) {
    auto archive = ooxml::open_ooxml_zip(path, "ods");
    if (!archive) return fail(archive.error());
    return load_ods_archive(*archive, sheet);
}

Result<std::shared_ptr<sheet::SheetStore>> load_ods_archive(const zip::Archive& package,
                                                            std::uint64_t sheet) {
    const zip::Archive* archive = &package;
    // A manifest that is missing or unreadable does not stop loading.
    if (auto manifest =
            ooxml::read_zip_entry(*archive, "META-INF/manifest.xml", k_manifest_limit)) {
        // The marker is ASCII, so invalid UTF-8 around it cannot hide or fake it.
        if (manifest->find("encryption-data") != std::string::npos)
            return fail("ods: file is password-protected");
    }
    std::optional<std::size_t> content = archive->find("content.xml");
    if (!content) return fail("ods: zip: entry not found: content.xml");
    // settings.xml is optional. Without it the text is empty and no panes are frozen.
    auto settings = ooxml::read_zip_entry(*archive, "settings.xml", k_settings_limit);
    const std::string_view settings_text =
        settings ? std::string_view(*settings) : std::string_view();
    // content.xml streams through the tokenizer: only the sheet's cells are kept.
    auto read_sheet = [&](std::uint64_t which) -> Result<std::unique_ptr<sheet::SheetStore>> {
        auto reader = archive->open_entry(*content, k_content_limit);
        if (!reader) return fail(fmt::format("ods: {}", reader.error()));
        EntryChunks chunks(std::move(*reader));
        xml::Tokenizer tok(chunks);
        return read_ods_tokens(tok, which, settings_text);
    };
    auto store = read_sheet(sheet);
    if (!store) return fail(store.error());
    // names lists every table even when the requested index was past the end, so the count is
    // known after the first pass.
    const std::uint64_t count = (*store)->names.size();
    if (sheet >= count) {
        // A requested index past the last sheet is read again as the last sheet. count is at least
        // 1 here, because read_ods_tokens fails when there are no tables.
        store = read_sheet(count - 1);
        if (!store) return fail(store.error());
    }
    return std::shared_ptr<sheet::SheetStore>(std::move(*store));
}

}  // namespace kiv::ods
