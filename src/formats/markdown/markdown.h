// Markdown to an HTML fragment for the page's document frame.
//
// cmark-gfm parses (tables, footnotes, strikethrough, task lists, and our own maths extension)
// and writes the HTML; around it we rewrite image targets and the src of raw <img> tags that
// name files in or below the document's folder into addresses of the local server. A document
// over k_piece_bytes is parsed piece by piece, cut only where no block runs on, sharing link
// reference definitions and footnotes between the pieces, so that the HTML is what one parse
// writes. A delimiter flood, whose parse tree would take 45-200 bytes per input byte, is also
// cut where its pieces' tokens run over a bound.
// Nesting deeper than k_max_nesting reads as text, and tables end once 65,536 missing cells
// and two a byte of the text have been filled in, which no real document reaches.
//
// Forms the page relies on: span.math.math-inline and span.math.math-display holding the TeX
// source as escaped text; pre > code.language-<info> for fenced code (mermaid included); task
// items as li starting with a disabled checkbox; footnote references as sup > a href="#fn-<name>"
// with the definition's id "fn-<name>"; headings without ids; tables with thead and tbody.
//
// Every function is pure and safe from any thread; two renders may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/link.h"
#include "util/result.h"

namespace kiv::markdown {

// A document is cut into pieces (see render_pieces) at the usual places once a piece has this
// many bytes.
inline constexpr std::size_t k_piece_bytes = 131072;
// The most parse tokens a piece may hold (see cut_pieces); a text with no more is never cut.
inline constexpr std::size_t k_max_piece_tokens = 262144;
// Block quotes and list items nest at most this deep on one line; a deeper marker and the rest
// of its line read as text (what a backslash before the marker gives). Real documents stay far
// below; ten million nested quotes would otherwise cost gigabytes of tree and HTML.
inline constexpr std::size_t k_max_nesting = 100;

// Reads the file and renders it. Errors: "markdown: read: {os error text}"; "markdown: too slow
// to render: ..." for a shape of tables the library would take minutes over
// (detail::too_slow_for_tables), answered before any parse; "markdown: too large to render: ..."
// for a text that bounded memory cannot render without a cut that shows (a line longer than a
// piece that holds "|" or no place to cut it; see render_pieces). With a `version` (a
// VersionStamp), the bytes read must be that version's: a file that is another one, or that
// changes while it is read, gives util::k_changed_text before any render, so the HTML is that
// version's however long it takes to render.
Result<std::string> render_markdown(const std::string& path, const util::LinkMaker& links,
                                    std::string_view version = {});

// Renders `source` (any bytes: invalid UTF-8 becomes U+FFFD) as the document at `doc_path`,
// whose folder is the base of local image targets.
std::string render_markdown_text(std::string_view source, std::string_view doc_path,
                                 const util::LinkMaker& links);

// Where a text is cut: the byte offsets at which pieces start (the first is always 0).
// Without a limit, before a line starting with a letter or "#" after a blank line, once a piece
// has k_piece_bytes.
//
// With a `token_limit`, no piece holds more than about that many parse tokens (each byte that
// can start an inline node, each run of other bytes, each container marker and each line, and
// 8 for each cell cmark-gfm fills into a row shorter than its header; bytes of a code fence or an
// HTML comment or pre, script or style block opened at the line start count nothing). cmark-gfm
// keeps every node of a piece until it is written, at up to ~230 bytes per token, so this is what
// bounds the memory of delimiter-heavy input such as a long run of "[". A piece is cut at the usual
// places once it holds half the limit; only a stretch with no such place is cut at a line start
// (inside a list or table, too), and a line longer than the limit inside the line. (render_pieces
// judges a flood's cuts by cmark-gfm's block pass instead; see there.)
std::vector<std::size_t> cut_pieces(std::string_view text,
                                    std::size_t token_limit = static_cast<std::size_t>(-1));

// The piece starts render_markdown_text uses for `text` (valid UTF-8, nesting capped). A text
// that is no flood is cut at cut_pieces' places without a limit, but only where cmark-gfm's own
// block pass over the piece before has left no code, HTML block or other leaf open; its HTML is
// exactly what one cmark-gfm parse writes. A flood has more
// than k_max_piece_tokens parse tokens (code and comments not counted), and either more than
// one per two bytes or more than one per 24 bytes that cmark-gfm leaves as loose text (an
// opener its paragraph never closes, brackets that make no link, a code or maths span between
// words), or one block (no blank line in it) of more than piece_token_limit tokens; it is cut
// under piece_token_limit, by preference where cmark-gfm's block pass has only quotes, list
// items, a footnote definition and at most a table open that a text in front of the next piece
// can open again (that piece then reads on as one parse: rows stay rows, a list stays one list,
// loose or tight as one parse makes it, a note's text stays in the note); else between two lines
// of the paragraph open there, which the next piece, behind the same containers, goes on with
// (one paragraph, or one setext heading, its line break as the line before the cut ends), where
// no inline span is open if such a place comes in time (see SpanScan); a line longer than a
// piece, between two of its letters where no span is open; else where cut_pieces would cut.
std::vector<std::size_t> render_pieces(std::string_view text);

// The token limit a source of `bytes` is rendered under: bytes / 16 (about 15 bytes of parse
// tree per source byte), never below 32,768 nor above 262,144 tokens (about 7 and 60 MB): the
// HTML of a flood that fills in table cells takes some 20 bytes a byte beside the piece's tree.
std::size_t piece_token_limit(std::size_t bytes);

// An absolute path for an image target relative to `base` that stays in or below `base`, or
// nothing (empty, fragment, scheme, "//", absolute, or escaping the folder). Percent escapes give
// their bytes, which need not be UTF-8.
std::optional<std::string> resolve_doc_link(std::string_view base, std::string_view target);

// `text` with the first src value of every <img> tag resolved through resolve_doc_link and
// replaced by the LinkMaker's address (with "&" and '"' written as entities); everything else
// stays byte for byte.
std::string rewrite_img_tags(std::string_view text, std::string_view base,
                             const util::LinkMaker& links);
bool has_img_tag(std::string_view text);

// A reference label's words (split at Unicode white space) joined by one space, lower-cased.
std::string normalize_label(std::string_view label);

// The lexical parent of a document path; "/" when it has none.
std::string base_folder(std::string_view doc_path);

}  // namespace kiv::markdown
