// Every reach into cmark-gfm beyond its public interface stands here: parsers set up as every
// parse of ours is, the block pass whose open blocks judge the cuts (the parser's private tree
// and flags), the reference map it fills, and the footnote fields the pieces number across.
// Written for cmark-gfm 0.29.0.gfm (Debian 12); its private headers come with the package.
#pragma once

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm/node.h>
#include <cmark-gfm/parser.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/markdown/extensions.h"
#include "formats/markdown/math.h"

namespace kiv::markdown::detail {

// Raw HTML is kept (the page shows the fragment in a frame without scripts); footnotes on. Smart
// punctuation and every other option stay off.
constexpr int k_options = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;

// One parser with our fixed options and extensions, and the document it parsed.
class Parsed {
  public:
    explicit Parsed(std::string_view text) {
        const bool strikethrough = text.find('~') != std::string_view::npos;
        math_ = new_math_extension();
        parser_ = cmark_parser_new(k_options);
        attach_extensions(parser_, math_, strikethrough);
        cmark_parser_feed(parser_, text.data(), text.size());
        root_ = finish_parse(parser_, strikethrough);
    }
    ~Parsed() {
        if (root_) cmark_node_free(root_);
        cmark_parser_free(parser_);
        free_math_extension(math_);
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    cmark_node* root() const { return root_; }

    void render_into(std::string& out) {
        char* html =
            cmark_render_html(root_, k_options, cmark_parser_get_syntax_extensions(parser_));
        if (html) {
            out += html;
            cmark_get_default_mem_allocator()->free(html);
        }
    }

  private:
    cmark_syntax_extension* math_ = nullptr;
    cmark_parser* parser_ = nullptr;
    cmark_node* root_ = nullptr;
};

// One open block of the chain a cut falls in, outermost first: a block quote, a list, a list item,
// or innermost a table or a paragraph (a cut forced between two of its lines); or a footnote
// definition, outermost, holding at most that paragraph.
struct Container {
    enum Kind { quote, list, item, table, paragraph, note } kind = quote;
    // item: where its marker stands and how far its content is indented, and its list's kind
    int marker_offset = 0;
    int padding = 0;
    bool ordered = false;
    char delimiter = '.';  // of an ordered item
    char bullet = '-';
    std::size_t list_id = 0;      // list: its entry in ListLooseness
    std::vector<uint8_t> aligns;  // table: one per column ('l', 'c', 'r' or 0)
    std::string label{};          // note: as its definition writes it
    bool mid_line = false;        // paragraph: cut inside a line (not compared)

    bool operator==(const Container& o) const {
        return kind == o.kind && marker_offset == o.marker_offset && padding == o.padding &&
               ordered == o.ordered && delimiter == o.delimiter && bullet == o.bullet &&
               aligns == o.aligns && label == o.label;
    }
};
using Chain = std::vector<Container>;

// Whether lists that run across cuts are tight, as one parse decides it over all their items:
// the block pass frees the items a long list has closed, so what they say is kept here first.
struct ListLooseness {
    std::map<cmark_node*, std::size_t> ids;  // open lists a cut falls in
    std::set<cmark_node*> loose;             // lists a freed item made loose
    std::vector<char> tight;                 // by id, once known
};

inline bool is_table(cmark_node* node) {
    return node->extension && std::string_view(cmark_node_get_type_string(node)) == "table";
}

// As cmark-gfm finds a block's last line blank, walking into the last child of lists and items.
inline bool ends_with_blank_line(cmark_node* node) {
    while (node) {
        if (node->type != CMARK_NODE_LIST && node->type != CMARK_NODE_ITEM)
            return node->flags & CMARK_NODE__LAST_LINE_BLANK;
        if (!node->last_child) return node->flags & CMARK_NODE__LAST_LINE_BLANK;
        node = node->last_child;
    }
    return false;
}

// Whether `item` (of a list) makes its list loose, as cmark-gfm decides when it closes the list.
inline bool item_loosens(cmark_node* item) {
    if ((item->flags & CMARK_NODE__LAST_LINE_BLANK) && item->next) return true;
    for (cmark_node* sub = item->first_child; sub; sub = sub->next)
        if ((item->next || sub->next) && ends_with_blank_line(sub)) return true;
    return false;
}

// Whether the text of a paragraph (its lines as the block pass keeps them) may start with a link
// reference definition, judged by its label alone: a label holds no unescaped "[" and at most
// 1,000 bytes, and a definition needs ":" right after its "]".
inline bool may_open_with_definitions(std::string_view text) {
    if (!text.starts_with('[')) return false;
    std::size_t length = 0;
    for (std::size_t i = 1; i < text.size(); ++i, ++length) {
        const char c = text[i];
        if (c == '[') return false;
        if (c == ']') return i + 1 >= text.size() || text[i + 1] == ':';
        if (c == '\\' && i + 1 < text.size() &&
            std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").find(text[i + 1]) !=
                std::string_view::npos) {
            ++i;
            ++length;
        }
        if (length > 1000) return false;
    }
    return true;
}

// cmark-gfm's block pass alone (no inline pass), fed line by line: what the parser has left open
// after the lines fed so far.
class BlockPass {
  public:
    explicit BlockPass(ListLooseness* lists = nullptr) : lists_(lists) {
        math_ = new_math_extension();
        parser_ = cmark_parser_new(k_options);
        attach_extensions(parser_, math_, true);
    }
    ~BlockPass() {
        settle_lists();
        cmark_parser_free(parser_);
        free_math_extension(math_);
    }
    BlockPass(const BlockPass&) = delete;
    BlockPass& operator=(const BlockPass&) = delete;

    // `lines` must end with a line feed.
    void feed(std::string_view lines) { cmark_parser_feed(parser_, lines.data(), lines.size()); }

    // Whether a line at column 0 that opens no container, fed next, would close every block
    // still open: only containers are open (quotes, lists, items, note definitions), none of
    // which takes such a line in, and no code, HTML block, paragraph or table, at any depth.
    bool only_containers_open() const {
        for (cmark_node* node = parser_->root; node; node = node->last_child) {
            if (!(node->flags & CMARK_NODE__OPEN)) return true;
            switch (node->type) {
                case CMARK_NODE_DOCUMENT:
                case CMARK_NODE_BLOCK_QUOTE:
                case CMARK_NODE_LIST:
                case CMARK_NODE_ITEM:
                case CMARK_NODE_FOOTNOTE_DEFINITION:
                    break;
                default:
                    return false;
            }
        }
        return true;
    }

    // The open blocks, when a text that opens them alone (see context_prefix) leaves the parser
    // where it is now for whatever line comes next: quotes, lists and items that hold a closed
    // block, and at most a table, innermost, that has a body row. Nothing when something else is
    // open (a paragraph, code, an HTML block, a note definition). `prefix`: the chain is that
    // of such a text, whose items and table hold only what it wrote.
    // An open paragraph innermost is returned in `paragraph` when given, unless its link
    // definitions may still change; the chain is then good for a cut before the next line once
    // that line has closed it (see paragraph_closed), or, with the paragraph added, for a cut
    // inside it once the lines after have gone on with it (see paragraph_goes_on).
    std::optional<Chain> open_chain(bool prefix = false, cmark_node** paragraph = nullptr) {
        Chain chain;
        if (paragraph) *paragraph = nullptr;
        cmark_node* node = parser_->root;
        for (;;) {
            cmark_node* child = node->last_child;
            if (!child || !(child->flags & CMARK_NODE__OPEN)) break;
            Container c;
            if (child->type == CMARK_NODE_BLOCK_QUOTE) {
                c.kind = Container::quote;
            } else if (child->type == CMARK_NODE_LIST) {
                c.kind = Container::list;
                if (lists_ && !prefix) c.list_id = list_id(child);
            } else if (child->type == CMARK_NODE_ITEM) {
                if (!child->first_child && !prefix) return std::nullopt;
                c.kind = Container::item;
                c.marker_offset = child->as.list.marker_offset;
                c.padding = child->as.list.padding;
                c.ordered = child->as.list.list_type == CMARK_ORDERED_LIST;
                c.delimiter = child->as.list.delimiter == CMARK_PAREN_DELIM ? ')' : '.';
                c.bullet = static_cast<char>(child->as.list.bullet_char);
            } else if (is_table(child)) {
                c.kind = Container::table;
                cmark_node* row = child->last_child;
                if (!prefix && (!row || cmark_gfm_extensions_get_table_row_is_header(row)))
                    return std::nullopt;
                const uint16_t columns = cmark_gfm_extensions_get_table_columns(child);
                const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(child);
                if (columns == 0 || !aligns) return std::nullopt;
                c.aligns.assign(aligns, aligns + columns);
                chain.push_back(std::move(c));
                return chain;
            } else if (child->type == CMARK_NODE_FOOTNOTE_DEFINITION && chain.empty() &&
                       (child->first_child || prefix)) {
                // Opened again by its label; only a paragraph inside it is followed.
                c.kind = Container::note;
                c.label.assign(reinterpret_cast<const char*>(child->as.literal.data),
                               static_cast<std::size_t>(child->as.literal.len));
                cmark_node* inner = child->last_child;
                chain.push_back(std::move(c));
                if (!inner || !(inner->flags & CMARK_NODE__OPEN)) return chain;
                if (prefix && inner->type == CMARK_NODE_HEADING) return chain;
                if (inner->type == CMARK_NODE_PARAGRAPH && paragraph && !inner->last_child &&
                    !definitions_may_go_on(inner)) {
                    *paragraph = inner;
                    return chain;
                }
                return std::nullopt;
            } else if (prefix && child->type == CMARK_NODE_HEADING) {
                break;  // the mark's heading, which takes no further line
            } else if (child->type == CMARK_NODE_PARAGRAPH && paragraph && !child->last_child &&
                       !definitions_may_go_on(child)) {
                // Not one whose link definitions its later lines may change (cmark-gfm takes
                // them out when it closes, and frees a paragraph of definitions only).
                if (!chain.empty() && chain.back().kind == Container::list) return std::nullopt;
                *paragraph = child;
                return chain;
            } else {
                return std::nullopt;
            }
            // A list holds its open item; an item its closed blocks or a container.
            if (!chain.empty() && chain.back().kind == Container::list && c.kind != Container::item)
                return std::nullopt;
            chain.push_back(std::move(c));
            node = child;
        }
        if (!chain.empty() && chain.back().kind == Container::list) return std::nullopt;
        return chain;
    }

    // Frees every block before the last child of each open block: closed, they no longer change
    // what is open, and a long piece would otherwise keep its whole tree here. What a freed item
    // says about its list's looseness is kept first.
    void forget_closed() {
        for (cmark_node* node = parser_->root; node; node = node->last_child)
            while (node->first_child && node->first_child != node->last_child) {
                cmark_node* gone = node->first_child;
                if (lists_) {
                    if (node->type == CMARK_NODE_LIST && item_loosens(gone))
                        lists_->loose.insert(node);
                    else if (node->type == CMARK_NODE_ITEM && node->parent &&
                             ends_with_blank_line(gone))
                        lists_->loose.insert(node->parent);
                    if (!lists_->ids.empty() || !lists_->loose.empty()) settle_in(gone);
                }
                cmark_node_free(gone);
                settled_ = probed_ = nullptr;
            }
    }

    // Whether `paragraph`, open before the line just fed, was closed by it and stays a paragraph:
    // the line then read as it would after any closed block, so a cut before it stands.
    static bool paragraph_closed(cmark_node* paragraph) {
        return paragraph->type == CMARK_NODE_PARAGRAPH && !(paragraph->flags & CMARK_NODE__OPEN);
    }

    // Whether `paragraph`, open before the line just fed, took that line in: still an open
    // paragraph and the innermost open block.
    bool paragraph_goes_on(cmark_node* paragraph) const {
        if (paragraph->type != CMARK_NODE_PARAGRAPH || !(paragraph->flags & CMARK_NODE__OPEN))
            return false;
        cmark_node* node = parser_->root;
        while (node->last_child && (node->last_child->flags & CMARK_NODE__OPEN))
            node = node->last_child;
        return node == paragraph;
    }

    // Whether a code or HTML block is open at any depth: a cut there would split it.
    bool code_open() const {
        for (cmark_node* node = parser_->root; node; node = node->last_child) {
            if (!(node->flags & CMARK_NODE__OPEN)) return false;
            if (node->type == CMARK_NODE_CODE_BLOCK || node->type == CMARK_NODE_HTML_BLOCK)
                return true;
        }
        return false;
    }

    cmark_parser* parser() const { return parser_; }

  private:
    // Whether the link definitions at the start of an open `paragraph` may still take in lines
    // to come. Where its label leaves it open, the library's own pass over the paragraph's text
    // shows where its definitions end: nothing more can join them once a line after them starts
    // no label and no title. Each look starts where the definitions seen so far end (each ends
    // at a line end) and reads at most 64 KiB, once the paragraph has grown by half that or
    // doubled since the last.
    bool definitions_may_go_on(cmark_node* paragraph) {
        const std::string_view text(reinterpret_cast<const char*>(paragraph->content.ptr),
                                    static_cast<std::size_t>(paragraph->content.size));
        if (!may_open_with_definitions(text) || paragraph == settled_) return false;
        constexpr std::size_t k_probe = 65536;
        if (paragraph != probed_) {
            probed_ = paragraph;
            probed_from_ = 0;
        } else if (text.size() < 2 * probed_size_ && text.size() < probed_size_ + k_probe / 2) {
            return true;
        }
        probed_size_ = text.size();
        std::string_view window = text.substr(probed_from_, k_probe);
        const std::size_t line_end = window.rfind('\n');
        if (line_end == std::string_view::npos) return true;
        window = window.substr(0, line_end + 1);
        BlockPass probe;
        probe.feed(window);
        probe.feed("\n");
        const cmark_node* rest = probe.parser_->root->first_child;
        if (!rest) {
            probed_from_ += window.size();  // definitions only so far
            return true;
        }
        const std::string_view left(reinterpret_cast<const char*>(rest->content.ptr),
                                    static_cast<std::size_t>(rest->content.size));
        if (rest->type != CMARK_NODE_PARAGRAPH || !window.ends_with(left)) return true;
        probed_from_ += window.size() - left.size();
        const std::size_t first_end = left.find('\n');
        if (first_end == std::string_view::npos || first_end + 1 >= left.size() ||
            may_open_with_definitions(left) || left.starts_with('"') || left.starts_with('\'') ||
            left.starts_with('('))
            return true;
        settled_ = paragraph;
        return false;
    }

    std::size_t list_id(cmark_node* list) {
        auto [it, added] = lists_->ids.emplace(list, lists_->tight.size());
        if (added) lists_->tight.push_back(1);
        return it->second;
    }

    // Whether `list` is tight over all its items: the ones still here, as cmark-gfm decides it,
    // and the ones freed before.
    bool tight(cmark_node* list) const {
        if (lists_->loose.contains(list)) return false;
        if (!(list->flags & CMARK_NODE__OPEN)) return list->as.list.tight;
        for (cmark_node* item = list->first_child; item; item = item->next)
            if (item_loosens(item)) return false;
        return true;
    }

    // Records the looseness of the tracked lists inside `gone`, about to be freed.
    void settle_in(cmark_node* gone) {
        cmark_iter* it = cmark_iter_new(gone);
        for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
            cmark_node* node = cmark_iter_get_node(it);
            if (ev != CMARK_EVENT_ENTER || node->type != CMARK_NODE_LIST) continue;
            if (auto id = lists_->ids.find(node); id != lists_->ids.end()) {
                lists_->tight[id->second] = tight(node);
                lists_->ids.erase(id);
            }
            lists_->loose.erase(node);
        }
        cmark_iter_free(it);
    }

    // The lists still tracked are settled as they stand: the line that comes next closes them,
    // or the text ends.
    void settle_lists() {
        if (!lists_) return;
        for (auto [node, id] : lists_->ids) lists_->tight[id] = tight(node);
        lists_->ids.clear();
        lists_->loose.clear();
    }

    ListLooseness* lists_ = nullptr;
    cmark_syntax_extension* math_ = nullptr;
    cmark_parser* parser_ = nullptr;
    cmark_node* settled_ = nullptr;  // see definitions_may_go_on
    cmark_node* probed_ = nullptr;
    std::size_t probed_from_ = 0;
    std::size_t probed_size_ = 0;
};

// Where the text of every note definition that cmark-gfm's block pass finds in `text` starts
// (after its "[^label]:" and the white space after that).
std::set<std::size_t> note_definition_starts(std::string_view text);

// A link reference definition cmark-gfm's block pass takes out of a text, under its own
// normalised label.
struct LinkDefinition {
    std::string label;
    std::string destination;
    std::string title;
};

// Every link reference definition of `text` that the block pass takes out (in quotes and list
// items, labels over several lines), in the order they stand.
std::vector<LinkDefinition> link_definitions(std::string_view text);

// The literal text of a node (a footnote definition's or reference's label).
std::string_view literal_of(cmark_node* node);

// The definition a footnote reference was matched to, or null.
cmark_node* note_of_reference(cmark_node* reference);

// Gives a footnote reference its place among the references to its note and the note's number.
void number_note_reference(cmark_node* reference, int index, int number);

// How many references a footnote definition links back to.
void set_note_references(cmark_node* definition, int count);

// cmark-gfm's full case folding of a label.
std::string case_fold(std::string_view label);

}  // namespace kiv::markdown::detail
