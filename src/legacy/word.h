// Word 97-2003 binary documents: the characters of the document, read through the piece table,
// and their HTML. Character and paragraph formatting is not read; the one paragraph property
// looked at is the table-row-end flag, so that cell and row marks fall where Word put them.
// Fields show their results only. Every offset and length from the file is checked against the
// stream it points into, with sums that cannot wrap. The text is decoded in blocks and handed to
// the HTML step as it comes, so a document is never held as text and HTML at once. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/writer.h"
#include "util/result.h"

namespace kiv::legacy {

// A document's text as a whole, for the HTML step alone (tests and the fuzz target).
struct WordText {
    std::string text;  // UTF-8; the control characters of the document kept as they are
    // Byte offsets (ascending) of the 0x07 marks in `text` that end a table row, when the
    // paragraph properties could be read; without them the after-cell rule decides.
    std::optional<std::vector<std::uint64_t>> row_ends;
};

// The HTML of a document's text: paragraphs and simple tables in plain style; field codes are
// dropped and their results kept. Fails only past the output limit.
Result<std::string> word_text_to_html(const WordText& text, std::uint64_t limit = k_output_limit);

// The Word path of the legacy dispatcher over a whole compound file: FIB checks, text, HTML.
Result<std::string> convert_word(std::string_view file, std::uint64_t limit = k_output_limit);

}  // namespace kiv::legacy
