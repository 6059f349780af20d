// The cmark-gfm extensions our Markdown parsers attach: tables, task lists, our maths and
// strikethrough.
//
// cmark-gfm 0.29 keeps its table of special inline characters in one process-wide array, and a
// parse adds its inline extensions' characters to it before its inline pass and clears them after
// it: a parse that ends would clear them under another one still running, which then misses maths
// or strikethrough. So the table is filled once for the whole process ("$", "~") and the
// library's add-and-clear step is replaced by one that leaves it as it is (extensions.cpp): every
// parse then sees the table a lone parse sees, and any number run side by side. Should the
// library's calls not reach the replacement, "$" still stays (our maths extension carries no
// character), and parses of text holding a "~" take turns (strikethrough must carry its "~":
// cmark-gfm looks its delimiters up by it). Every cmark-gfm parser in the process must be set up
// here.
#pragma once

#include <cmark-gfm-extension_api.h>

namespace kiv::markdown {

// Attaches the extensions to a new parser: `math` comes from new_math_extension; strikethrough
// only when `strikethrough` (give text.find('~') != npos: without a "~" it changes nothing).
void attach_extensions(cmark_parser* parser, cmark_syntax_extension* math, bool strikethrough);

// cmark_parser_finish, taking turns with the other parses that attached strikethrough.
cmark_node* finish_parse(cmark_parser* parser, bool strikethrough);

}  // namespace kiv::markdown
