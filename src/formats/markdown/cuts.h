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
};

Plan plan_pieces(std::string_view text);

}  // namespace kiv::markdown::detail
