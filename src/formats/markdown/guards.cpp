// The guards that keep one parse of any text bounded: nesting past k_max_nesting reads as text,
// and a table stops filling in cells past a bound (see markdown.h).
#include "formats/markdown/guards.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/markdown/lines.h"
#include "util/encode.h"

namespace kiv::markdown::detail {

// ---- nesting cap and table padding ----------------------------------------------------------

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

Markers scan_markers(std::string_view line) {
    const std::size_t n = line.size();
    // The longest tail made of spaces, tabs and one of "-", "*", "_": from `rule_from`, with
    // `rule_marks` of that character.
    std::size_t rule_from = n;
    std::size_t rule_marks = 0;
    char rule_char = 0;
    for (std::size_t i = n; i-- > 0;) {
        char c = line[i];
        if (is_space_or_tab(c)) {
            rule_from = i;
        } else if ((c == '-' || c == '*' || c == '_') && (rule_char == 0 || rule_char == c)) {
            rule_char = c;
            rule_from = i;
            ++rule_marks;
        } else {
            break;
        }
    }
    Markers out;
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < n && is_space_or_tab(line[i])) ++i;
    while (i < n) {
        const char c = line[i];
        std::size_t mark = i;
        std::size_t next = i + 1;
        if (c == '-' || c == '*' || c == '+') {
            if (next < n && !is_space_or_tab(line[next])) break;
            // In the tail every marker is the rule's character: what is left of it counts.
            if (i >= rule_from && rule_marks >= 3) break;
            if (i >= rule_from) --rule_marks;
        } else if (c >= '0' && c <= '9') {
            std::size_t d = i;
            while (d < n && d - i < 9 && line[d] >= '0' && line[d] <= '9') ++d;
            if (d >= n || (line[d] != '.' && line[d] != ')')) break;
            if (d + 1 < n && !is_space_or_tab(line[d + 1])) break;
            mark = d;
            next = d + 1;
        } else if (c != '>') {
            break;
        }
        if (++depth > k_max_nesting) {
            out.too_deep = mark;
            break;
        }
        std::size_t columns = 0;
        for (i = next; i < n && is_space_or_tab(line[i]); ++i) columns += line[i] == '\t' ? 4 : 1;
        if (columns >= 5) break;
    }
    out.content = i;
    return out;
}

// The cells of a table delimiter row ("| --- | :-: |"), or 0 when `row` is none.
std::size_t delimiter_cells(std::string_view row) {
    row = util::trim_white_space(row);
    if (row.find('|') == std::string_view::npos) return 0;
    if (row.starts_with('|')) row.remove_prefix(1);
    if (row.ends_with('|')) row.remove_suffix(1);
    std::size_t cells = 0;
    for (std::size_t from = 0; from <= row.size();) {
        std::size_t bar = std::min(row.find('|', from), row.size());
        std::string_view cell = util::trim_white_space(row.substr(from, bar - from));
        if (cell.find_first_not_of("-:") != std::string_view::npos ||
            cell.find('-') == std::string_view::npos)
            return 0;
        ++cells;
        from = bar + 1;
    }
    return cells;
}

// The cells a header row holds: its "|"-separated parts, without an empty first and last.
std::size_t header_cells(std::string_view row) {
    row = util::trim_white_space(row);
    if (row.starts_with('|')) row.remove_prefix(1);
    if (row.ends_with('|')) row.remove_suffix(1);
    return static_cast<std::size_t>(std::count(row.begin(), row.end(), '|')) + 1;
}

// cmark-gfm writes every row of a table with as many cells as its header has, so a header of
// thousands of columns over short rows makes millions of empty cells out of a few kilobytes
// (12 KB gave a gigabyte and ten seconds). A document fills in at most 65,536 cells and two
// more for each of its bytes, which tables that real tools write, however sparse their rows,
// stay under; each is ten bytes of HTML ("<td></td>" and a line feed), so that the HTML stays
// within some 20 bytes a byte of the text.
constexpr std::size_t k_max_padded_cells = 0x10000;

// What a container marker past k_max_nesting gets in front of it so that it and the rest of its
// line read as text: U+FDD0, a noncharacter, taken out of the HTML again, so that where the
// line is no nesting (code, raw HTML) it comes out as written. A text that holds U+FDD0 itself
// gets a backslash instead.
constexpr std::string_view k_nesting_mark = "\xEF\xB7\x90";
constexpr std::string_view k_nesting_mark_url = "%EF%B7%90";

// `text` made safe to parse whole: a mark before every container marker deeper than
// k_max_nesting, and a blank line before the table row that would pass the padding bounds,
// which ends that table there. Nothing when neither occurs (the text stays as it is). `filled`
// receives the cells that cmark-gfm will fill in.
std::optional<Guarded> guard_text(std::string_view text, std::size_t& filled) {
    std::vector<std::pair<std::size_t, std::string_view>> inserts;
    const bool own_mark = text.find(k_nesting_mark) == std::string_view::npos &&
                          text.find(k_nesting_mark_url) == std::string_view::npos;
    const std::size_t most_cells = k_max_padded_cells + 2 * text.size();
    std::size_t padded = 0;
    PaddingCount padding;
    bool marked = false;
    for_each_line(text, [&](std::size_t offset, std::string_view line) {
        const Markers markers = scan_markers(line);
        padded += padding.line(line, markers.content);
        if (padded > most_cells) {
            inserts.emplace_back(offset, "\n");
            padding.columns = 0;
            padded = most_cells;
        }
        if (markers.too_deep != std::string_view::npos) {
            inserts.emplace_back(offset + markers.too_deep, own_mark ? k_nesting_mark : "\\");
            marked = marked || own_mark;
        }
        return true;
    });
    filled = padded;
    if (inserts.empty()) return std::nullopt;
    Guarded out;
    out.marked = marked;
    out.text.reserve(text.size() + 3 * inserts.size());
    std::size_t from = 0;
    for (auto [at, part] : inserts) {
        out.text.append(text.substr(from, at - from));
        out.text.append(part);
        from = at;
    }
    out.text.append(text.substr(from));
    return out;
}

// `html` without the nesting marks guard_text put in (also where a link address took one).
void drop_nesting_marks(std::string& html) {
    for (std::string_view mark : {k_nesting_mark, k_nesting_mark_url}) {
        std::size_t to = html.find(mark);
        if (to == std::string::npos) continue;
        for (std::size_t from = to; from < html.size();) {
            if (std::string_view(html).substr(from).starts_with(mark)) {
                from += mark.size();
                continue;
            }
            html[to++] = html[from++];
        }
        html.resize(to);
    }
}

// ---- shapes the table extension is slow on ---------------------------------------------------

// cmark-gfm's table extension keeps a row's cells in a list that it walks to the end for each
// cell it adds, and writes each cell after walking its row to find the cell's column: a row of n
// cells costs some n * n steps to read and, in a table of n columns, as much again to write
// (50,000 cells: minutes). 2^31 steps take it about five seconds; a table of 300 columns and
// 10,000 rows (8 MB) stays under that.
constexpr std::uint64_t k_most_cell_steps = std::uint64_t(1) << 31;
// A line that reads as a delimiter row under a paragraph makes the extension read the whole
// paragraph again as a possible header row; when the counts of cells differ the line joins the
// paragraph and the next such line reads it all again. Its time grows faster than the square of
// the paragraph (10 KB of such lines: a second); this many bytes read again take it under one.
constexpr std::uint64_t k_most_reread_bytes = std::uint64_t(1) << 23;

namespace {

// The cells of a line that scan_table_start takes for a delimiter row: delimiter_cells, and a
// single marker with a colon and no "|" (a line of dashes alone underlines a setext heading).
std::size_t marker_cells(std::string_view content) {
    if (std::size_t cells = delimiter_cells(content); cells > 0) return cells;
    const std::string_view t = util::trim_white_space(content);
    if (t.find(':') == std::string_view::npos || t.find('-') == std::string_view::npos) return 0;
    std::size_t i = t.starts_with(':') ? 1 : 0;
    while (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == ':') ++i;
    return i == t.size() ? 1 : 0;
}

// The cells the extension finds in a row: its parts between "|"s that no backslash escapes,
// without an empty first and last.
std::size_t row_cells(std::string_view row) {
    row = util::trim_white_space(row);
    if (row.starts_with('|')) row.remove_prefix(1);
    if (row.ends_with('|') && !row.ends_with("\\|")) row.remove_suffix(1);
    std::size_t cells = 1;
    for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i] == '|' && (i == 0 || row[i - 1] != '\\')) ++cells;
    return cells;
}

// The run of "`" or "~" a fence line starts with, when it is three or more long.
std::size_t fence_run(std::string_view content, char& mark) {
    mark = content.empty() ? 0 : content[0];
    if (mark != '`' && mark != '~') return 0;
    std::size_t run = content.find_first_not_of(mark);
    if (run == std::string_view::npos) run = content.size();
    return run >= 3 ? run : 0;
}

}  // namespace

std::optional<std::string> too_slow_for_tables(std::string_view text) {
    std::uint64_t steps = 0;
    std::uint64_t reread = 0;
    std::size_t columns = 0;    // of the table being read, 0 outside tables
    std::size_t paragraph = 0;  // bytes of the non-blank lines since a blank one, outside tables
    std::string_view previous;
    std::size_t line_no = 0;
    std::size_t widest_line = 0, widest = 0;    // the row of the most cells
    std::size_t first_marker = 0, markers = 0;  // delimiter rows that started no table
    std::size_t fence = 0;                      // the opening run of the code fence we are in
    char fence_mark = 0;
    for_each_line(text, [&](std::size_t, std::string_view line) {
        ++line_no;
        const std::string_view content = line.substr(scan_markers(line).content);
        // The lines of a fenced code block are never table rows: the library does not look for
        // cells there, so a fenced example of any width costs it nothing.
        char mark = 0;
        const std::size_t run = fence_run(content, mark);
        if (fence > 0) {
            if (mark == fence_mark && run >= fence &&
                util::trim_white_space(content.substr(run)).empty())
                fence = 0;
            return true;
        }
        if (run > 0 && columns == 0 &&
            (mark == '~' || content.substr(run).find('`') == std::string_view::npos)) {
            fence = run;
            fence_mark = mark;
            paragraph = 0;
            previous = {};
            return true;
        }
        if (util::trim_white_space(content).empty()) {
            columns = 0;
            paragraph = 0;
            previous = {};
            return true;
        }
        const std::uint64_t cells = row_cells(content);
        if (cells > widest) {
            widest = cells;
            widest_line = line_no;
        }
        if (columns > 0) {
            steps += cells * cells + std::uint64_t(columns) * columns;
        } else if (const std::uint64_t marker = paragraph > 0 ? marker_cells(content) : 0;
                   marker > 0) {
            const std::uint64_t header = row_cells(previous);
            steps += marker * marker + header * header;
            reread += paragraph;
            if (header == marker && previous.find('\\') == std::string_view::npos) {
                columns = marker;
                paragraph = 0;
            } else {
                if (markers++ == 0) first_marker = line_no;
                paragraph += line.size() + 1;
            }
        } else {
            paragraph += line.size() + 1;
        }
        previous = content;
        return true;
    });
    if (steps > k_most_cell_steps)
        return fmt::format(
            "markdown: too slow to render: line {} is a table row of {} cells (the Markdown "
            "library's time grows with the square of a row's cells)",
            widest_line, widest);
    if (reread > k_most_reread_bytes)
        return fmt::format(
            "markdown: too slow to render: {} lines from line {} read as table delimiter rows "
            "under one paragraph (the Markdown library reads the whole paragraph again for each)",
            markers, first_marker);
    return std::nullopt;
}

}  // namespace kiv::markdown::detail
