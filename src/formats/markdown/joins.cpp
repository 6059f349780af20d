#include "formats/markdown/joins.h"

#include <algorithm>

namespace kiv::markdown::detail {

// A noncharacter (U+FDD2) that marks the innermost block of context_prefix in the HTML.
constexpr std::string_view k_context_mark = "\xEF\xB7\x92";

// A text that opens `chain` as cmark-gfm will read it, ending in a heading or table head
// holding k_context_mark: each item on a line of its own (with a paragraph when more follows
// in it), its marker where the real one stood and its content as far in; quotes in front of the
// lines inside them.
std::optional<std::string> context_prefix(const Chain& chain) {
    std::string out;
    std::string cont;  // what keeps a line inside the containers opened so far
    for (std::size_t k = 0; k < chain.size(); ++k) {
        const Container& c = chain[k];
        const bool innermost = k + 1 == chain.size();
        switch (c.kind) {
            case Container::quote:
                cont += "> ";
                if (innermost) out += cont + "# " + std::string(k_context_mark) + "\n";
                break;
            case Container::list:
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
                       (innermost ? "# " + std::string(k_context_mark) : "x") + "\n";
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
    std::optional<Chain> opened = pass.open_chain(true);
    if (!opened || *opened != chain) return std::nullopt;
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

// Sets the lists of `chain` in the piece's tree to the looseness one parse gives them: from the
// start (the copy context_prefix opened) or from the end (the blocks still open there).
void set_chain_tightness(cmark_node* root, const Chain& chain, const ListLooseness& lists,
                         bool from_start) {
    cmark_node* node = root;
    for (const Container& c : chain) {
        const cmark_node_type type = c.kind == Container::quote  ? CMARK_NODE_BLOCK_QUOTE
                                     : c.kind == Container::list ? CMARK_NODE_LIST
                                     : c.kind == Container::item ? CMARK_NODE_ITEM
                                                                 : CMARK_NODE_NONE;
        if (type == CMARK_NODE_NONE) return;
        cmark_node* next = nullptr;
        if (from_start) {
            for (cmark_node* child = cmark_node_first_child(node); child && !next;
                 child = cmark_node_next(child))
                if (cmark_node_get_type(child) == type) next = child;
        } else {
            next = cmark_node_last_child(node);
            while (next && cmark_node_get_type(next) == CMARK_NODE_FOOTNOTE_DEFINITION)
                next = cmark_node_previous(next);
            if (next && cmark_node_get_type(next) != type) next = nullptr;
        }
        if (!next) return;
        if (c.kind == Container::list && c.list_id < lists.tight.size())
            cmark_node_set_list_tight(next, lists.tight[c.list_id]);
        node = next;
    }
}

}  // namespace kiv::markdown::detail
