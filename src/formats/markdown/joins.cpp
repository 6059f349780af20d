#include "formats/markdown/joins.h"

#include <algorithm>

namespace kiv::markdown::detail {

// A text that opens `chain` as cmark-gfm will read it, ending in a heading, a table head or a
// paragraph holding k_context_mark: each item on a line of its own (with a paragraph when more
// follows in it), its marker where the real one stood and its content as far in; quotes in front
// of the lines inside them.
std::optional<std::string> context_prefix(const Chain& chain) {
    std::string out;
    std::string cont;  // what keeps a line inside the containers opened so far
    const bool paragraph = !chain.empty() && chain.back().kind == Container::paragraph;
    // The innermost block's first line: a paragraph's mark, or a heading that takes no more.
    const std::string first =
        paragraph ? std::string(k_context_mark) : "# " + std::string(k_context_mark);
    for (std::size_t k = 0; k < chain.size(); ++k) {
        const Container& c = chain[k];
        const bool innermost = k + 1 == chain.size() - (paragraph ? 1 : 0);
        switch (c.kind) {
            case Container::paragraph:
                if (k == 0) out += first + "\n";
                break;
            case Container::quote:
                cont += "> ";
                if (innermost) out += cont + first + "\n";
                break;
            case Container::list:
                break;
            case Container::note:
                if (c.label.find_first_of("[]\n") != std::string::npos) return std::nullopt;
                out += "[^" + c.label + "]: " + first + "\n";
                cont = "    ";
                break;
            case Container::item: {
                std::string marker(1, c.bullet);
                if (c.ordered) {
                    const int digits = std::clamp(c.padding - 2, 1, 9);
                    marker = std::string(static_cast<std::size_t>(digits - 1), '0') + "1" +
                             std::string(1, c.delimiter);
                }
                const int spaces = c.padding - static_cast<int>(marker.size());
                if (spaces < 1 || spaces > 4 || c.marker_offset < 0 || c.marker_offset > 3)
                    return std::nullopt;
                out += cont + std::string(static_cast<std::size_t>(c.marker_offset), ' ') + marker +
                       std::string(static_cast<std::size_t>(spaces), ' ') +
                       (innermost ? first : "x") + "\n";
                cont += std::string(static_cast<std::size_t>(c.marker_offset + c.padding), ' ');
                break;
            }
            case Container::table: {
                out += cont + "|";
                for (std::size_t i = 0; i < c.aligns.size(); ++i)
                    out += std::string(k_context_mark) + "|";
                out += "\n" + cont + "|";
                for (uint8_t a : c.aligns)
                    out += a == 'l' ? ":-|" : a == 'r' ? "-:|" : a == 'c' ? ":-:|" : "-|";
                out += "\n";
                break;
            }
        }
    }
    return out;
}

// Whether context_prefix(chain), parsed alone, opens exactly `chain`.
std::optional<std::string> checked_prefix(const Chain& chain) {
    std::optional<std::string> prefix = context_prefix(chain);
    if (!prefix || chain.empty()) return prefix;
    BlockPass pass;
    pass.feed(*prefix);
    cmark_node* paragraph = nullptr;
    std::optional<Chain> opened = pass.open_chain(true, &paragraph);
    if (!opened) return std::nullopt;
    if (paragraph) opened->push_back(Container{.kind = Container::paragraph, .aligns = {}});
    if (*opened != chain) return std::nullopt;
    return prefix;
}

// The HTML of the blocks that close `chain` at the end of a piece: a table with its body, the
// items, lists and quotes around it.
std::string chain_close(const Chain& chain) {
    std::string out;
    for (std::size_t k = chain.size(); k-- > 0;) {
        const Container& c = chain[k];
        switch (c.kind) {
            case Container::quote:
                out += "</blockquote>\n";
                break;
            case Container::list:
                out += chain[k + 1].ordered ? "</ol>\n" : "</ul>\n";
                break;
            case Container::item:
                out += "</li>\n";
                break;
            case Container::table:
                out += "</tbody>\n</table>\n";
                break;
            case Container::paragraph:
            case Container::note:
                break;
        }
    }
    return out;
}

// Appends the HTML of a piece parsed with context_prefix(chain) in front to `out`, which ends
// with the piece before it, whose blocks of `chain` were closed at its end: those ends go, and
// the piece's own copy of the chain up to its mark, so that the blocks run on as in one parse.
void join_chain(std::string& out, std::string_view part, const Chain& chain) {
    const bool table = chain.back().kind == Container::table;
    const std::size_t mark = part.find(k_context_mark);
    const std::string_view end = table ? "</thead>\n" : "</h1>\n";
    const std::size_t open_end = mark == std::string_view::npos ? mark : part.find(end, mark);
    std::string close = chain_close(chain);
    if (open_end == std::string_view::npos || !out.ends_with(close)) {
        out += part;  // not what the parser was shown to do; kept whole rather than lost
        return;
    }
    std::string_view rest = part.substr(open_end + end.size());
    if (table) close = close.substr(std::string_view("</tbody>\n").size());
    out.resize(out.size() - close.size());
    if (table && rest.starts_with("<tbody>\n")) {
        out.resize(out.size() - std::string_view("</tbody>\n").size());
        rest.remove_prefix(std::string_view("<tbody>\n").size());
    }
    // The writer puts a line feed before a block unless one is there; after the mark there was.
    if (!out.empty() && out.back() != '\n' && !rest.empty() && !rest.starts_with("</li>"))
        out += '\n';
    out += rest;
}

// Another noncharacter, put into a piece's tree where a paragraph open at its end starts
// (U+FDD3), to be found in its HTML; its end is k_paragraph_end's line.
constexpr std::string_view k_paragraph_start = "\xEF\xB7\x93";

namespace {

cmark_node_type node_type(const Container& c) {
    return c.kind == Container::quote  ? CMARK_NODE_BLOCK_QUOTE
           : c.kind == Container::list ? CMARK_NODE_LIST
           : c.kind == Container::item ? CMARK_NODE_ITEM
                                       : CMARK_NODE_NONE;
}

// The first or last block of `node` other than a note definition (which cmark-gfm moves to the
// document's end).
cmark_node* first_block(cmark_node* node) {
    cmark_node* child = cmark_node_first_child(node);
    while (child && cmark_node_get_type(child) == CMARK_NODE_FOOTNOTE_DEFINITION)
        child = cmark_node_next(child);
    return child;
}

cmark_node* last_block(cmark_node* node) {
    cmark_node* child = cmark_node_last_child(node);
    while (child && cmark_node_get_type(child) == CMARK_NODE_FOOTNOTE_DEFINITION)
        child = cmark_node_previous(child);
    return child;
}

// The block of `type` in `node` that a chain's container stands for: the first one, in the copy
// context_prefix opened at a piece's start, or the last block, still open at its end.
cmark_node* chain_step(cmark_node* node, cmark_node_type type, bool from_start) {
    if (from_start) {
        for (cmark_node* child = cmark_node_first_child(node); child;
             child = cmark_node_next(child))
            if (cmark_node_get_type(child) == type) return child;
        return nullptr;
    }
    cmark_node* last = last_block(node);
    return last && cmark_node_get_type(last) == type ? last : nullptr;
}

// The paragraph (or what it became) innermost in `chain` in a piece's tree: the first block of
// the copy of the containers context_prefix opened, or the last block of those still open at the
// end.
cmark_node* chain_paragraph(cmark_node* root, const Chain& chain, bool from_start) {
    cmark_node* node = root;
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
        node = chain_step(node, node_type(chain[k]), from_start);
        if (!node) return nullptr;
    }
    return from_start ? first_block(node) : last_block(node);
}

cmark_node* new_text(cmark_node* beside, std::string_view text) {
    cmark_node* node = cmark_node_new_with_mem(CMARK_NODE_TEXT, cmark_node_mem(beside));
    cmark_node_set_literal(node, std::string(text).c_str());
    return node;
}

}  // namespace

ParagraphMarks mark_paragraphs(cmark_node* root, const Chain& chain, const Chain* next,
                               std::string_view text) {
    const bool mark_start = text.find(k_paragraph_start) == std::string_view::npos;
    ParagraphMarks marks;
    cmark_node* placeholder = nullptr;
    if (!chain.empty() && chain.back().kind == Container::paragraph) {
        cmark_node* first = chain_paragraph(root, chain, true);
        const cmark_node_type type = first ? cmark_node_get_type(first) : CMARK_NODE_NONE;
        cmark_node* mark = first ? cmark_node_first_child(first) : nullptr;
        if ((type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING) && mark &&
            cmark_node_get_type(mark) == CMARK_NODE_TEXT &&
            std::string_view(cmark_node_get_literal(mark)) == k_context_mark &&
            cmark_node_next(mark) &&
            cmark_node_get_type(cmark_node_next(mark)) == CMARK_NODE_SOFTBREAK) {
            placeholder = first;
            marks.goes_on = true;
            if (type == CMARK_NODE_HEADING) marks.heading = cmark_node_get_heading_level(first);
        }
    }
    if (next && !next->empty() && next->back().kind == Container::paragraph) {
        cmark_node* last = chain_paragraph(root, *next, false);
        if (last && cmark_node_get_type(last) == CMARK_NODE_PARAGRAPH) {
            marks.ends_open = true;
            if (last != placeholder && mark_start) {
                cmark_node_prepend_child(last, new_text(last, k_paragraph_start));
                marks.starts_here = true;
            }
            marks.same = last == placeholder;
        }
    }
    return marks;
}

void join_piece(std::string& out, std::string_view part, const Chain& chain,
                const ParagraphMarks& marks, OpenParagraph& open) {
    if (chain.empty()) {
        out += part;
    } else if (chain.back().kind != Container::paragraph) {
        join_chain(out, part, chain);
    } else {
        const std::size_t mark = part.find(k_context_mark);
        if (!marks.goes_on || mark == std::string_view::npos || open.end > out.size()) {
            out += part;  // not what the parser was shown to do; kept whole rather than lost
        } else {
            // A paragraph that became a setext heading in this piece was one in those before.
            if (marks.heading > 0 && open.start <= open.end) {
                const std::string tag = "<h" + std::to_string(marks.heading) + ">";
                std::size_t grown = 0;
                if (open.start >= 3 && out.compare(open.start - 3, 3, "<p>") == 0) {
                    out.replace(open.start - 3, 3, tag);
                    grown = tag.size() - 3;
                } else {
                    // A tight item's paragraph has no tag; the heading starts on a line.
                    const std::string line =
                        (open.start > 0 && out[open.start - 1] != '\n' ? "\n" : "") + tag;
                    out.insert(open.start, line);
                    grown = line.size();
                }
                open.end += grown;
            }
            // What the piece before wrote after the paragraph's text goes (its end and those of
            // the containers), and what this one wrote before it (the containers' copy, the
            // mark and the soft break after it): the break the piece before wrote, soft or hard,
            // is the one between the paragraph's lines.
            out.resize(open.end);
            std::string_view rest = part.substr(mark + k_context_mark.size());
            if (rest.starts_with('\n')) rest.remove_prefix(1);
            out += rest;
        }
    }
    const std::size_t end = part.find(k_paragraph_end) == std::string_view::npos
                                ? std::string::npos
                                : out.rfind(k_paragraph_end);
    if (end != std::string::npos) out.erase(end, k_paragraph_end.size());
    if (!marks.ends_open || end == std::string::npos) {
        open = {};
        return;
    }
    open.end = end;
    if (marks.starts_here) {
        const std::size_t start = out.rfind(k_paragraph_start, end);
        if (start != std::string::npos) {
            out.erase(start, k_paragraph_start.size());
            open.end -= k_paragraph_start.size();
        }
        open.start = start;
    } else if (!marks.same) {
        open.start = std::string::npos;
    }
}

// Sets the lists of `chain` in the piece's tree to the looseness one parse gives them: from the
// start (the copy context_prefix opened) or from the end (the blocks still open there).
void set_chain_tightness(cmark_node* root, const Chain& chain, const ListLooseness& lists,
                         bool from_start) {
    cmark_node* node = root;
    for (const Container& c : chain) {
        const cmark_node_type type = node_type(c);
        if (type == CMARK_NODE_NONE) return;
        cmark_node* next = chain_step(node, type, from_start);
        if (!next) return;
        if (c.kind == Container::list && c.list_id < lists.tight.size())
            cmark_node_set_list_tight(next, lists.tight[c.list_id]);
        node = next;
    }
}

}  // namespace kiv::markdown::detail
