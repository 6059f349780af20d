// Where a document is cut into pieces: at the usual places, and in a flood where cmark-gfm's own
// block pass shows that the piece after the cut can read on as one parse.
#pragma once

#include <string_view>
#include <vector>

#include "formats/markdown/library.h"

namespace kiv::markdown::detail {

// Where a text is cut and what each piece starts inside of.
struct Plan {
    std::vector<std::size_t> starts;
    std::vector<Chain> chains;  // by piece: the blocks open at its start (see context_prefix)
    ListLooseness lists;        // of the lists in those chains
    bool too_long = false;      // a line had to be cut inside (only looked for when asked)
};

// With `refuse_line_cuts`, planning stops at the first line that a piece cannot hold outside
// code, which would have to be cut inside (the cut would show), and sets `too_long`.
Plan plan_pieces(std::string_view text, bool refuse_line_cuts = false);

}  // namespace kiv::markdown::detail
