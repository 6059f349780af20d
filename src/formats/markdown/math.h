// Our maths syntax as a cmark-gfm inline extension. "$$...$$" is display maths and "$...$"
// inline maths; an inline opener must be followed, and its closer preceded, by a character that
// is not white space, and a closer followed by a digit does not close ("$5 and $10" stays text).
// A backslash escapes the next character inside maths ("\$" does not close). Code spans come
// first, their backtick runs paired as cmark-gfm pairs them: a formula never holds one (its
// opener and its closer stay text), and a "$" inside one neither opens nor closes maths (see
// dollars.h). The TeX source is kept raw: no emphasis, escapes or entities are processed inside
// it.
//
// The extension leaves each formula as an inline HTML node holding the raw TeX and tagged with
// math_kind(); finish_math() turns it into its span (or into plain "$...$" text inside an image
// description, which the writer shows as alt text).
#pragma once

#include <cmark-gfm-extension_api.h>

namespace kiv::markdown {

enum class MathKind { none, inline_math, display_math };

// A new extension object; each parser gets its own (it keeps per-parse scan state), freed with
// free_math_extension after the parser and its document are gone. It carries no special
// character: "$" is made special for the whole process by attach_extensions (extensions.h).
cmark_syntax_extension* new_math_extension();
void free_math_extension(cmark_syntax_extension* ext);

MathKind math_kind(cmark_node* node);
// Writes the node's final literal; `in_image` gives the TeX between its dollar signs.
void finish_math(cmark_node* node, bool in_image);

}  // namespace kiv::markdown
