// The guards that keep one parse of any text bounded (nesting and filled-in table cells), and the
// line readings of container markers and table rows they share with the cut.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "formats/markdown/markdown.h"
#include "util/path.h"

namespace kiv::markdown::detail {

// The container markers at the start of a line, as cmark-gfm opens them: ">", and "-", "+", "*"
// or 1-9 digits with "." or ")" followed by a space, a tab or the line end, each after at most
// four columns of white space (more makes indented code). A rest of the line that is a thematic
// break ("- - -", "* * *") is no marker, as cmark-gfm tries the break first. Indentation that
// continues list items is not followed, so a depth reached over several lines is not capped;
// one line can only open as many levels as it has markers.
struct Markers {
    std::size_t content = 0;                        // where the text after the markers starts
    std::size_t too_deep = std::string_view::npos;  // the byte of the first marker past the cap
};

Markers scan_markers(std::string_view line);

// The cells of a table delimiter row ("| --- | :-: |"), or 0 when `row` is none.
std::size_t delimiter_cells(std::string_view row);

// The cells a header row holds: its "|"-separated parts, without an empty first and last.
std::size_t header_cells(std::string_view row);

// The HTML of one filled-in cell ("<td></td>" and a line feed).
constexpr std::size_t k_filled_cell_html = 10;

// The cells cmark-gfm fills in, line by line: a row of a table (after a header row and a
// delimiter row of as many cells) with fewer cells than the header gets empty ones up to it.
// Counting every "|" as a cell boundary never finds more than there are.
struct PaddingCount {
    std::size_t columns = 0;    // of the table being read, 0 outside tables
    std::size_t row_cells = 0;  // of the last line: the cells of its row in the tree, or 0
    std::string_view previous;

    // The cells filled in for `line`, whose container markers end at `content`.
    std::size_t line(std::string_view line, std::size_t content_at) {
        const std::string_view content = line.substr(content_at);
        std::size_t padded = 0;
        row_cells = 0;
        if (util::trim_white_space(content).empty()) {
            columns = 0;
        } else if (columns > 0) {
            row_cells = columns;
            std::size_t cells =
                static_cast<std::size_t>(std::count(content.begin(), content.end(), '|')) + 1;
            if (cells < columns) padded = columns - cells;
        } else if (std::size_t cells = delimiter_cells(content);
                   cells > 0 && previous.find('\\') == std::string_view::npos &&
                   header_cells(previous) == cells) {
            columns = cells;
        }
        previous = content;
        return padded;
    }
};

// A text made safe to parse whole (see guard_text).
struct Guarded {
    std::string text;
    bool marked = false;  // k_nesting_mark was put in
};

// `text` made safe to parse whole: a mark before every container marker deeper than
// k_max_nesting, and a blank line before the table row that would pass the padding bounds,
// which ends that table there. Nothing when neither occurs (the text stays as it is). `filled`
// receives the cells that cmark-gfm will fill in.
std::optional<Guarded> guard_text(std::string_view text, std::size_t& filled);

// `html` without the nesting marks guard_text put in (also where a link address took one).
void drop_nesting_marks(std::string& html);

// Why cmark-gfm's table extension would take more than a few seconds over `text` (a
// "markdown: ..." text naming the line), or nothing. Its time grows with the square of a row's
// cells and, for each line under a paragraph that reads as a delimiter row without starting a
// table, with the whole paragraph read again; real documents stay far below the bounds.
std::optional<std::string> too_slow_for_tables(std::string_view text);

}  // namespace kiv::markdown::detail
