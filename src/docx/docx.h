// Word documents (WordprocessingML packages) to one HTML fragment for the document view:
// paragraphs, headings, bulleted list items, formatted runs, line breaks and tabs, links, tables,
// inline pictures linked to their package entries, footnotes, endnotes and comments gathered in
// sections at the end. Layout is dropped.
//
// Elements and attributes are recognised by local name only. Every part is walked once by the
// pull tokenizer without recursion; every function returns a value or a "docx: ..." text and
// nothing here keeps state between calls, so conversions may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/link.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::docx {

// The converted HTML of one part (and of the whole document) stays below this; a document that
// would grow past it (for example one long picture address referenced a million times) fails.
inline constexpr std::size_t k_html_limit = 256u << 20;

// Relationship Id -> address of the local server, for the pictures of one part.
using ImageLinks = std::unordered_map<std::string, std::string>;

// What a part's relationships give the walk: picture addresses and external link targets
// (only http, https and mailto; anything else is not linked).
struct PartLinks {
    ImageLinks images;
    std::unordered_map<std::string, std::string> hyperlinks;
};

struct CommentNote {
    std::string author;
    std::string date;
    std::string html;
};

struct NoteMaps {
    std::unordered_map<std::string, std::string> footnotes;
    std::unordered_map<std::string, std::string> endnotes;
    std::unordered_map<std::string, CommentNote> comments;
};

// Ids in the order of their first reference; an id's 1-based position is its number.
struct NoteRefs {
    std::vector<std::string> footnotes;
    std::vector<std::string> endnotes;
    std::vector<std::string> comments;
};

enum class NoteKind : std::uint8_t { footnote, endnote, comment };

// The run formatting the converter writes. Bold, italic and underline are the core; strike and
// vertical alignment are kept too because they change meaning (deleted wording, exponents).
struct RunStyle {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    bool superscript = false;
    bool subscript = false;
    bool operator==(const RunStyle&) const = default;
};

// Appends `text` HTML-escaped and wrapped, innermost first, in <s>, <u>, <em>, <strong>, then
// <sup> or <sub>.
void wrap_run(std::string& target, std::string_view text, const RunStyle& style);

// The job body: converts the document at `path`, its pictures addressed through /api/zipentry
// with `token`.
Result<std::string> docx_job(const std::string& path, const std::string& token);

// The same over an open package, pictures addressed by `link` (an entry name to an address).
Result<std::string> docx_to_html(const zip::Archive& package, const util::LinkMaker& link);

// Links of the part named `part_path`, from its relationship part. A missing relationship part
// means no links; a malformed one is its "rels xml: ..." error.
Result<PartLinks> read_part_links(const zip::Archive& archive, std::string_view part_path,
                                  const util::LinkMaker& link);

// One walk over a part. `lookup` decides which note references are written, `refs` numbers
// them; when `collect` is given, the footnotes, endnotes and comments of the part go into it
// (also those gathered before an error). The part's HTML stays within `limit` bytes.
Result<std::string> docx_body_to_html(std::string_view part, const PartLinks& links,
                                      const NoteMaps& lookup, NoteRefs& refs, NoteMaps* collect,
                                      std::size_t limit = k_html_limit);

// (number, is_new): the 1-based position of `id`, appended when absent.
std::pair<std::size_t, bool> intern_note_id(std::vector<std::string>& list, std::string_view id);

void note_reference_html(std::string& para, std::string_view cls, std::string_view prefix,
                         std::size_t number, bool is_first, std::string_view text);

// Lower-case roman numeral; 0 gives "", there is no upper bound (4000 is "mmmm").
std::string roman_numeral(std::uint64_t n);

// The footnote, endnote and comment sections that follow the body, in that order.
std::string note_sections(const NoteMaps& notes, const NoteRefs& refs);

}  // namespace kiv::docx
