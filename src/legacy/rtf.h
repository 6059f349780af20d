// RTF to HTML: paragraphs, line breaks, tabs, bold, italic, underline, Unicode escapes and simple
// tables (intbl, cell, row). Destinations whose text is not shown (font and colour tables,
// pictures, notes, field instructions, anything behind \*) are skipped. Bytes from 0x80 up are
// read in the code page of the font in force (\fcharset, \cpg in the font table), else of the
// document (\ansicpg), else Windows-1252; the double-byte pages pair a lead and a trail byte.
//
// One pass over the bytes; group nesting is kept on an explicit stack of at most 512 levels
// (deeper groups are only counted), so any input is read in linear time and bounded memory.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "legacy/writer.h"
#include "util/result.h"

namespace kiv::legacy {

// Errors: "rtf: not an RTF file (no {\rtf header)", "rtf: output exceeds the ... byte limit".
Result<std::string> rtf_to_html(std::string_view bytes, std::uint64_t limit = k_output_limit);

// The character Windows-1252 gives for one byte (C1 controls at its five undefined positions).
char32_t windows_1252_char(unsigned char b);

}  // namespace kiv::legacy
