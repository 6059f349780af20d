// Pieces cut inside blocks: the text that opens those blocks again in front of the next piece,
// and the joins of the pieces' HTML so that the blocks run on as in one parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formats/markdown/library.h"

namespace kiv::markdown::detail {

// A noncharacter (U+FDD2) that marks the innermost block of context_prefix in the HTML.
inline constexpr std::string_view k_context_mark = "\xEF\xB7\x92";

// A text that opens `chain` as cmark-gfm will read it, ending in a heading or table head
// holding a mark of its own.
std::optional<std::string> context_prefix(const Chain& chain);

// context_prefix(chain), when parsed alone it opens exactly `chain`; otherwise nothing.
std::optional<std::string> checked_prefix(const Chain& chain);

// Appends the HTML of a piece parsed with context_prefix(chain) in front to `out`, which ends
// with the piece before it (see the definition).
void join_chain(std::string& out, std::string_view part, const Chain& chain);

// A noncharacter (U+FDD4) on a line of its own after a piece that ends inside a paragraph the
// next piece goes on with: the paragraph's last line there ends as in one parse (with its hard
// break, if any), and the mark shows in the HTML where the next piece's text joins it.
inline constexpr std::string_view k_paragraph_end = "\xEF\xB7\x94";

// Where a paragraph crosses a cut (a cut forced between two of its lines, the next piece's chain
// ending in Container::paragraph), marks put into the pieces' trees before they are written.
struct ParagraphMarks {
    bool goes_on = false;      // the piece starts inside the paragraph, which it went on with
    int heading = 0;           // the paragraph turned into a setext heading of this level in it
    bool ends_open = false;    // the piece ends inside a paragraph the next one goes on with
    bool starts_here = false;  // that paragraph starts in this piece (its start is marked)
    bool same = false;         // it is the one the piece started inside
};

// Marks the paragraphs of a piece's tree that cross its cuts: `chain` at its start, `next` (the
// next piece's chain, or null) at its end. `text`: the piece's own text (where a start mark
// would not be told from the piece's own characters, none is put).
ParagraphMarks mark_paragraphs(cmark_node* root, const Chain& chain, const Chain* next,
                               std::string_view text);

// The paragraph open at the end of the HTML joined so far: where its text starts (npos when not
// known) and ends.
struct OpenParagraph {
    std::size_t start = std::string::npos;
    std::size_t end = std::string::npos;
};

// Appends the HTML of a piece whose tree mark_paragraphs marked to `out`, joined to the piece
// before (through join_chain where that ended in containers, and inside the paragraph where it
// ended in one), and takes the piece's marks out again into `open`.
// Each piece's inline spans are read by it alone: a cut inside a paragraph falls where none is
// open (see SpanScan), unless no such place came in time.
void join_piece(std::string& out, std::string_view part, const Chain& chain,
                const ParagraphMarks& marks, OpenParagraph& open);

// Sets the lists of `chain` in a piece's tree to the looseness one parse gives them: from the
// start (the copy context_prefix opened) or from the end (the blocks still open there).
void set_chain_tightness(cmark_node* root, const Chain& chain, const ListLooseness& lists,
                         bool from_start);

}  // namespace kiv::markdown::detail
