// Pieces cut inside blocks: the text that opens those blocks again in front of the next piece,
// and the joins of the pieces' HTML so that the blocks run on as in one parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formats/markdown/library.h"

namespace kiv::markdown::detail {

// A text that opens `chain` as cmark-gfm will read it, ending in a heading or table head
// holding a mark of its own.
std::optional<std::string> context_prefix(const Chain& chain);

// context_prefix(chain), when parsed alone it opens exactly `chain`; otherwise nothing.
std::optional<std::string> checked_prefix(const Chain& chain);

// Appends the HTML of a piece parsed with context_prefix(chain) in front to `out`, which ends
// with the piece before it (see the definition).
void join_chain(std::string& out, std::string_view part, const Chain& chain);

// Sets the lists of `chain` in a piece's tree to the looseness one parse gives them: from the
// start (the copy context_prefix opened) or from the end (the blocks still open there).
void set_chain_tightness(cmark_node* root, const Chain& chain, const ListLooseness& lists,
                         bool from_start);

}  // namespace kiv::markdown::detail
