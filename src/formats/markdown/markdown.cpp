#include "formats/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm/chunk.h>
#include <cmark-gfm/node.h>
#include <cmark-gfm/parser.h>
#include <cmark-gfm/references.h>
#include <cmark-gfm/utf8.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "formats/markdown/extensions.h"
#include "formats/markdown/math.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/path.h"

namespace kiv::markdown {

namespace {

// Raw HTML is kept (the page shows the fragment in a frame without scripts); footnotes on. Smart
// punctuation and every other option stay off.
constexpr int k_options = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Calls f(offset, line) for every line; a line ends after a line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!f(pos, trim_line_end(text.substr(pos, end - pos)))) return;
        pos = end;
    }
}

std::size_t leading_spaces(std::string_view line) {
    std::size_t s = 0;
    while (s < line.size() && line[s] == ' ') ++s;
    return s;
}

bool is_blank(std::string_view line) {
    return util::trim_white_space(line).empty();
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- parse tokens ----------------------------------------------------------------------------

// Bytes at which cmark-gfm's inline pass may start a node of its own (with our extensions).
bool is_inline_special(char c) {
    switch (c) {
        case '[':
        case ']':
        case '!':
        case '*':
        case '_':
        case '~':
        case '$':
        case '<':
        case '&':
        case '\\':
        case '`':
        case '|':
            return true;
        default:
            return false;
    }
}

// Calls f(position, count) for the parse tokens of one line: the line itself, two for every
// container marker in front (block quote, bullet or number), one for every special byte and
// one for every run of other bytes. Positions only grow; each lies before its token.
template <class F>
void line_tokens(std::string_view line, F&& f) {
    f(0, 1);
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i < n && (line[i] == '>' || line[i] == '-' || line[i] == '+' || line[i] == '*')) {
            f(i, 2);
            ++i;
            continue;
        }
        std::size_t d = i;
        while (d < n && d - i < 10 && line[d] >= '0' && line[d] <= '9') ++d;
        if (d > i && d < n && (line[d] == '.' || line[d] == ')')) {
            f(i, 2);
            i = d + 1;
            continue;
        }
        break;
    }
    bool in_run = false;
    for (; i < n; ++i) {
        if (is_inline_special(line[i])) {
            f(i, 1);
            in_run = false;
        } else if (!in_run) {
            f(i, 1);
            in_run = true;
        }
    }
}

// A bullet or ordered list item marker at the line start, followed by a space or the line end.
bool starts_list_item(std::string_view line) {
    std::size_t i = 0;
    if (line[0] == '-' || line[0] == '*' || line[0] == '+') {
        i = 1;
    } else {
        while (i < line.size() && i < 9 && line[i] >= '0' && line[i] <= '9') ++i;
        if (i == 0 || i >= line.size() || (line[i] != '.' && line[i] != ')')) return false;
        ++i;
    }
    return i == line.size() || line[i] == ' ' || line[i] == '\t';
}

// Blank as cmark-gfm sees it: spaces and tabs only.
bool is_ascii_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// An HTML block start that only its end text closes (types 1 and 2): a comment, or pre, script
// or style followed by white space, ">" or the line end. `lower` is the line, lower-cased.
bool raw_block_start(std::string_view lower) {
    if (lower.starts_with("<!--")) return true;
    for (std::string_view tag : {"<pre", "<script", "<style"}) {
        if (!lower.starts_with(tag)) continue;
        if (lower.size() == tag.size()) return true;
        char next = lower[tag.size()];
        return next == ' ' || next == '\t' || next == '>';
    }
    return false;
}

// ---- nesting cap and table padding ----------------------------------------------------------

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}

// The container markers at the start of a line, as cmark-gfm opens them: ">", and "-", "+", "*"
// or 1-9 digits with "." or ")" followed by a space, a tab or the line end, each after at most
// four columns of white space (more makes indented code). A rest of the line that is a thematic
// break ("- - -", "* * *") is no marker, as cmark-gfm tries the break first. Indentation that
// continues list items is not followed, so a depth reached over several lines is not capped;
// one line can only open as many levels as it has markers.
struct Markers {
    std::size_t content = 0;                        // where the text after the markers starts
    std::size_t too_deep = std::string_view::npos;  // the byte of the first marker past the cap
};

Markers scan_markers(std::string_view line) {
    const std::size_t n = line.size();
    // The longest tail made of spaces, tabs and one of "-", "*", "_": from `rule_from`, with
    // `rule_marks` of that character.
    std::size_t rule_from = n;
    std::size_t rule_marks = 0;
    char rule_char = 0;
    for (std::size_t i = n; i-- > 0;) {
        char c = line[i];
        if (is_space_or_tab(c)) {
            rule_from = i;
        } else if ((c == '-' || c == '*' || c == '_') && (rule_char == 0 || rule_char == c)) {
            rule_char = c;
            rule_from = i;
            ++rule_marks;
        } else {
            break;
        }
    }
    Markers out;
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < n && is_space_or_tab(line[i])) ++i;
    while (i < n) {
        const char c = line[i];
        std::size_t mark = i;
        std::size_t next = i + 1;
        if (c == '-' || c == '*' || c == '+') {
            if (next < n && !is_space_or_tab(line[next])) break;
            // In the tail every marker is the rule's character: what is left of it counts.
            if (i >= rule_from && rule_marks >= 3) break;
            if (i >= rule_from) --rule_marks;
        } else if (c >= '0' && c <= '9') {
            std::size_t d = i;
            while (d < n && d - i < 9 && line[d] >= '0' && line[d] <= '9') ++d;
            if (d >= n || (line[d] != '.' && line[d] != ')')) break;
            if (d + 1 < n && !is_space_or_tab(line[d + 1])) break;
            mark = d;
            next = d + 1;
        } else if (c != '>') {
            break;
        }
        if (++depth > k_max_nesting) {
            out.too_deep = mark;
            break;
        }
        std::size_t columns = 0;
        for (i = next; i < n && is_space_or_tab(line[i]); ++i) columns += line[i] == '\t' ? 4 : 1;
        if (columns >= 5) break;
    }
    out.content = i;
    return out;
}

// The cells of a table delimiter row ("| --- | :-: |"), or 0 when `row` is none.
std::size_t delimiter_cells(std::string_view row) {
    row = util::trim_white_space(row);
    if (row.find('|') == std::string_view::npos) return 0;
    if (row.starts_with('|')) row.remove_prefix(1);
    if (row.ends_with('|')) row.remove_suffix(1);
    std::size_t cells = 0;
    for (std::size_t from = 0; from <= row.size();) {
        std::size_t bar = std::min(row.find('|', from), row.size());
        std::string_view cell = util::trim_white_space(row.substr(from, bar - from));
        if (cell.find_first_not_of("-:") != std::string_view::npos ||
            cell.find('-') == std::string_view::npos)
            return 0;
        ++cells;
        from = bar + 1;
    }
    return cells;
}

// The cells a header row holds: its "|"-separated parts, without an empty first and last.
std::size_t header_cells(std::string_view row) {
    row = util::trim_white_space(row);
    if (row.starts_with('|')) row.remove_prefix(1);
    if (row.ends_with('|')) row.remove_suffix(1);
    return static_cast<std::size_t>(std::count(row.begin(), row.end(), '|')) + 1;
}

// cmark-gfm writes every row of a table with as many cells as its header has, so a header of
// thousands of columns over short rows makes millions of empty cells out of a few kilobytes
// (12 KB gave a gigabyte and ten seconds). A document fills in at most 65,536 cells and two
// more for each of its bytes, which tables that real tools write, however sparse their rows,
// stay under; each is ten bytes of HTML ("<td></td>" and a line feed), so that the HTML stays
// within some 20 bytes a byte of the text.
constexpr std::size_t k_max_padded_cells = 0x10000;
constexpr std::size_t k_filled_cell_html = 10;

// What a container marker past k_max_nesting gets in front of it so that it and the rest of its
// line read as text: U+FDD0, a noncharacter, taken out of the HTML again, so that where the
// line is no nesting (code, raw HTML) it comes out as written. A text that holds U+FDD0 itself
// gets a backslash instead.
constexpr std::string_view k_nesting_mark = "\xEF\xB7\x90";
constexpr std::string_view k_nesting_mark_url = "%EF%B7%90";

// The cells cmark-gfm fills in, line by line: a row of a table (after a header row and a
// delimiter row of as many cells) with fewer cells than the header gets empty ones up to it.
// Counting every "|" as a cell boundary never finds more than there are.
struct PaddingCount {
    std::size_t columns = 0;    // of the table being read, 0 outside tables
    std::size_t row_cells = 0;  // of the last line: the cells of its row in the tree, or 0
    std::string_view previous;

    // The cells filled in for `line`, whose container markers end at `content`.
    std::size_t line(std::string_view line, std::size_t content_at) {
        const std::string_view content = line.substr(content_at);
        std::size_t padded = 0;
        row_cells = 0;
        if (util::trim_white_space(content).empty()) {
            columns = 0;
        } else if (columns > 0) {
            row_cells = columns;
            std::size_t cells =
                static_cast<std::size_t>(std::count(content.begin(), content.end(), '|')) + 1;
            if (cells < columns) padded = columns - cells;
        } else if (std::size_t cells = delimiter_cells(content);
                   cells > 0 && previous.find('\\') == std::string_view::npos &&
                   header_cells(previous) == cells) {
            columns = cells;
        }
        previous = content;
        return padded;
    }
};

struct Guarded {
    std::string text;
    bool marked = false;  // k_nesting_mark was put in
};

// `text` made safe to parse whole: a mark before every container marker deeper than
// k_max_nesting, and a blank line before the table row that would pass the padding bounds,
// which ends that table there. Nothing when neither occurs (the text stays as it is). `filled`
// receives the cells that cmark-gfm will fill in.
std::optional<Guarded> guard_text(std::string_view text, std::size_t& filled) {
    std::vector<std::pair<std::size_t, std::string_view>> inserts;
    const bool own_mark = text.find(k_nesting_mark) == std::string_view::npos &&
                          text.find(k_nesting_mark_url) == std::string_view::npos;
    const std::size_t most_cells = k_max_padded_cells + 2 * text.size();
    std::size_t padded = 0;
    PaddingCount padding;
    bool marked = false;
    for_each_line(text, [&](std::size_t offset, std::string_view line) {
        const Markers markers = scan_markers(line);
        padded += padding.line(line, markers.content);
        if (padded > most_cells) {
            inserts.emplace_back(offset, "\n");
            padding.columns = 0;
            padded = most_cells;
        }
        if (markers.too_deep != std::string_view::npos) {
            inserts.emplace_back(offset + markers.too_deep, own_mark ? k_nesting_mark : "\\");
            marked = marked || own_mark;
        }
        return true;
    });
    filled = padded;
    if (inserts.empty()) return std::nullopt;
    Guarded out;
    out.marked = marked;
    out.text.reserve(text.size() + 3 * inserts.size());
    std::size_t from = 0;
    for (auto [at, part] : inserts) {
        out.text.append(text.substr(from, at - from));
        out.text.append(part);
        from = at;
    }
    out.text.append(text.substr(from));
    return out;
}

// `html` without the nesting marks guard_text put in (also where a link address took one).
void drop_nesting_marks(std::string& html) {
    for (std::string_view mark : {k_nesting_mark, k_nesting_mark_url}) {
        std::size_t to = html.find(mark);
        if (to == std::string::npos) continue;
        for (std::size_t from = to; from < html.size();) {
            if (std::string_view(html).substr(from).starts_with(mark)) {
                from += mark.size();
                continue;
            }
            html[to++] = html[from++];
        }
        html.resize(to);
    }
}

// ---- cmark plumbing --------------------------------------------------------------------------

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

// Image targets and raw <img> sources to server addresses; maths to its spans.
void rewrite_tree(cmark_node* root, std::string_view base, const util::LinkMaker& links) {
    cmark_iter* it = cmark_iter_new(root);
    int image_depth = 0;
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(it);
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_IMAGE:
                if (ev == CMARK_EVENT_ENTER) {
                    ++image_depth;
                    const char* url = cmark_node_get_url(node);
                    if (url && links) {
                        if (auto path = resolve_doc_link(base, url))
                            cmark_node_set_url(node, links(*path).c_str());
                    }
                } else {
                    --image_depth;
                }
                break;
            case CMARK_NODE_HTML_INLINE:
            case CMARK_NODE_HTML_BLOCK: {
                if (math_kind(node) != MathKind::none) {
                    finish_math(node, image_depth > 0);
                    break;
                }
                const char* html = cmark_node_get_literal(node);
                if (html && links && has_img_tag(html))
                    cmark_node_set_literal(node, rewrite_img_tags(html, base, links).c_str());
                break;
            }
            default:
                break;
        }
    }
    cmark_iter_free(it);
}

void render_whole(std::string_view text, std::string_view base, const util::LinkMaker& links,
                  std::string& out) {
    Parsed parsed(text);
    rewrite_tree(parsed.root(), base, links);
    parsed.render_into(out);
}

// ---- cuts the parser confirms ------------------------------------------------------------------

// One open block of the chain a cut falls in, outermost first: a block quote, a list, a list item
// or a table (always the innermost).
struct Container {
    enum Kind { quote, list, item, table } kind = quote;
    // item: where its marker stands and how far its content is indented, and its list's kind
    int marker_offset = 0;
    int padding = 0;
    bool ordered = false;
    char delimiter = '.';  // of an ordered item
    char bullet = '-';
    std::size_t list_id = 0;      // list: its entry in ListLooseness
    std::vector<uint8_t> aligns;  // table: one per column ('l', 'c', 'r' or 0)

    bool operator==(const Container& o) const {
        return kind == o.kind && marker_offset == o.marker_offset && padding == o.padding &&
               ordered == o.ordered && delimiter == o.delimiter && bullet == o.bullet &&
               aligns == o.aligns;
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

bool is_table(cmark_node* node) {
    return node->extension && std::string_view(cmark_node_get_type_string(node)) == "table";
}

// As cmark-gfm finds a block's last line blank, walking into the last child of lists and items.
bool ends_with_blank_line(cmark_node* node) {
    while (node) {
        if (node->type != CMARK_NODE_LIST && node->type != CMARK_NODE_ITEM)
            return node->flags & CMARK_NODE__LAST_LINE_BLANK;
        if (!node->last_child) return node->flags & CMARK_NODE__LAST_LINE_BLANK;
        node = node->last_child;
    }
    return false;
}

// Whether `item` (of a list) makes its list loose, as cmark-gfm decides when it closes the list.
bool item_loosens(cmark_node* item) {
    if ((item->flags & CMARK_NODE__LAST_LINE_BLANK) && item->next) return true;
    for (cmark_node* sub = item->first_child; sub; sub = sub->next)
        if ((item->next || sub->next) && ends_with_blank_line(sub)) return true;
    return false;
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
    // An open paragraph innermost is returned in `paragraph` when given (and the chain is then
    // good only once the next line has closed it: see paragraph_closed).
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
            } else if (prefix && child->type == CMARK_NODE_HEADING) {
                break;  // the mark's heading, which takes no further line
            } else if (child->type == CMARK_NODE_PARAGRAPH && paragraph && !child->last_child &&
                       (child->content.size == 0 || child->content.ptr[0] != '[')) {
                // Not one of link definitions only, which cmark-gfm frees when it closes.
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
            }
    }

    // Whether `paragraph`, open before the line just fed, was closed by it and stays a paragraph:
    // the line then read as it would after any closed block, so a cut before it stands.
    static bool paragraph_closed(cmark_node* paragraph) {
        return paragraph->type == CMARK_NODE_PARAGRAPH && !(paragraph->flags & CMARK_NODE__OPEN);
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
};

// Where the text of every note definition that cmark-gfm's block pass finds in `text` starts
// (after its "[^label]:" and the white space after that).
std::set<std::size_t> note_definition_starts(std::string_view text) {
    BlockPass pass;
    pass.feed(text);
    if (!text.ends_with('\n')) pass.feed("\n");
    std::vector<std::pair<int, int>> at;  // line and byte column, from 1
    cmark_iter* it = cmark_iter_new(pass.parser()->root);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(it);
        if (ev == CMARK_EVENT_ENTER && node->type == CMARK_NODE_FOOTNOTE_DEFINITION)
            at.emplace_back(node->start_line, node->start_column);
    }
    cmark_iter_free(it);
    std::sort(at.begin(), at.end());
    std::set<std::size_t> out;
    std::size_t next = 0;
    int line = 1;
    for_each_line(text, [&](std::size_t offset, std::string_view) {
        for (; next < at.size() && at[next].first == line; ++next)
            out.insert(offset + static_cast<std::size_t>(at[next].second - 1));
        ++line;
        return next < at.size();
    });
    return out;
}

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
            for (cmark_node* child = node->first_child; child && !next; child = child->next)
                if (child->type == type) next = child;
        } else {
            next = node->last_child;
            while (next && next->type == CMARK_NODE_FOOTNOTE_DEFINITION) next = next->prev;
            if (next && next->type != type) next = nullptr;
        }
        if (!next) return;
        if (c.kind == Container::list && c.list_id < lists.tight.size())
            cmark_node_set_list_tight(next, lists.tight[c.list_id]);
        node = next;
    }
}

// ---- footnotes shared between pieces ---------------------------------------------------------

// One parse numbers the notes by their first reference, in document order with each definition
// where it stands, and writes the referenced definitions at the end. Pieces do the same between
// them: each piece is parsed with a stand-in definition of every note it names that another
// piece defines, and with a reference to each note it defines first (so that cmark keeps it);
// its references are then numbered for the whole document and its definitions taken out, to be
// written after the last piece.
struct Note {
    std::string label;  // as its first definition writes it
    std::size_t piece = 0;
    int number = 0;  // 0 while unreferenced
    int references = 0;
    cmark_node* definition = nullptr;
};

struct NoteMap {
    std::map<std::string, Note> notes;          // by normalize_label
    std::vector<std::vector<std::string>> own;  // per piece, the labels it defines first
    std::vector<cmark_node*> taken;  // every definition taken out of a piece, stand-ins too
    int numbered = 0;

    NoteMap() = default;
    NoteMap(const NoteMap&) = delete;
    NoteMap& operator=(const NoteMap&) = delete;
    ~NoteMap() {
        for (cmark_node* node : taken) cmark_node_free(node);
    }
};

// The labels of "[^label]" in `text` (followed by ":" when `definitions`).
std::vector<std::string_view> note_labels(std::string_view text, bool definitions) {
    std::vector<std::string_view> labels;
    for (std::size_t i = text.find("[^"); i != std::string_view::npos; i = text.find("[^", i + 2)) {
        std::size_t j = i + 2;
        while (j < text.size() &&
               std::string_view("] \t\r\n", 5).find(text[j]) == std::string_view::npos)
            ++j;
        if (j > i + 2 && j < text.size() && text[j] == ']' &&
            (!definitions || text.substr(j).starts_with("]:")))
            labels.push_back(text.substr(i + 2, j - i - 2));
        i = j - 2;
    }
    return labels;
}

std::string_view literal_of(cmark_node* node) {
    return {reinterpret_cast<const char*>(node->as.literal.data),
            static_cast<std::size_t>(node->as.literal.len)};
}

// Adds the notes that `piece` (number `index`) defines first in the document.
void collect_notes(std::string_view piece, std::size_t index, NoteMap& map) {
    std::vector<std::string_view> labels = note_labels(piece, true);
    map.own.resize(index + 1);
    if (labels.empty()) return;
    std::string text;
    for (std::string_view label : labels) {
        text += "[^";
        text += label;
        text += "] ";
    }
    text += "\n\n";
    text += piece;
    Parsed parsed(text);
    for (cmark_node* node = cmark_node_first_child(parsed.root()); node;
         node = cmark_node_next(node)) {
        if (cmark_node_get_type(node) != CMARK_NODE_FOOTNOTE_DEFINITION) continue;
        std::string key = normalize_label(literal_of(node));
        if (map.notes.contains(key)) continue;
        map.notes.emplace(key, Note{std::string(literal_of(node)), index});
        map.own[index].push_back(std::string(literal_of(node)));
    }
}

// The label that a repeated note definition gets in a piece: U+FDD1, a noncharacter, and a
// number.
constexpr std::string_view k_repeat_mark = "\xEF\xB7\x91";

// A piece whose repeated note definitions (of a label defined before, in it or in an earlier
// piece) are renamed. cmark-gfm drops such a definition, yet one parse reads the references in
// it where it stands, numbering and listing the notes they name; renamed, each stays in the
// piece's tree to be read so (see number_notes), and is then taken out as the rest.
struct Renamed {
    std::string text;
    std::vector<std::string> labels;
};

std::optional<Renamed> rename_repeated_notes(std::string_view piece, std::size_t index,
                                             const NoteMap& map) {
    if (piece.find(k_repeat_mark) != std::string_view::npos) return std::nullopt;
    Renamed out;
    std::set<std::string> seen;
    std::size_t from = 0;
    // Only what the parser reads as a definition: not a line of code or raw HTML that looks so.
    const std::set<std::size_t> real = note_definition_starts(piece);
    for (std::string_view label : note_labels(piece, true)) {
        std::size_t after =
            static_cast<std::size_t>(label.data() - piece.data()) + label.size() + 2;
        while (after < piece.size() && (piece[after] == ' ' || piece[after] == '\t')) ++after;
        if (!real.contains(after)) continue;
        const std::string key = normalize_label(label);
        auto it = map.notes.find(key);
        if (it == map.notes.end()) continue;
        if (it->second.piece == index && seen.insert(key).second) continue;
        const std::size_t at = static_cast<std::size_t>(label.data() - piece.data());
        out.text.append(piece.substr(from, at - from));
        out.labels.push_back(std::string(k_repeat_mark) + std::to_string(out.labels.size()));
        out.text += out.labels.back();
        from = at + label.size();
    }
    if (out.labels.empty()) return std::nullopt;
    out.text.append(piece.substr(from));
    return out;
}

// Whether the tree holds a definition of each note of `labels`, and of each that piece `index`
// defines first: a renamed text that does not was renamed where no definition stands (in code).
bool defines_all(cmark_node* root, const std::vector<std::string>& labels, std::size_t index,
                 const NoteMap& map) {
    std::set<std::string_view> defined;
    for (cmark_node* node = cmark_node_first_child(root); node; node = cmark_node_next(node))
        if (cmark_node_get_type(node) == CMARK_NODE_FOOTNOTE_DEFINITION)
            defined.insert(literal_of(node));
    for (const auto& group : {labels, map.own[index]})
        for (const std::string& label : group)
            if (!defined.contains(label)) return false;
    return true;
}

// What goes in front of piece `index` for its notes: a paragraph referring to each note it
// defines first and to each renamed definition (`renamed`), and a stand-in definition of each
// note it names that another piece defines.
std::string note_prefix(std::string_view piece, std::size_t index, const NoteMap& map,
                        const std::vector<std::string>& renamed) {
    std::string out;
    for (const std::string& label : map.own[index]) out += "[^" + label + "] ";
    for (const std::string& label : renamed) out += "[^" + label + "] ";
    if (!out.empty()) out += "\n\n";
    std::set<std::string> done;
    for (std::string_view label : note_labels(piece, false)) {
        std::string key = normalize_label(label);
        auto it = map.notes.find(key);
        if (it == map.notes.end() || it->second.piece == index || !done.insert(key).second)
            continue;
        out += "[^" + it->second.label + "]: -\n\n";
    }
    return out;
}

// Numbers the references of a piece's tree for the whole document and takes its definitions
// out. `probe`: the tree starts with note_prefix's paragraph of references, which goes.
void number_notes(cmark_node* root, bool probe, std::size_t index, NoteMap& map) {
    cmark_node* child = cmark_node_first_child(root);
    if (probe && child) {
        cmark_node* first = child;
        child = cmark_node_next(child);
        cmark_node_free(first);
    }
    std::vector<cmark_node*> blocks;
    std::vector<cmark_node*> definitions;
    for (; child; child = cmark_node_next(child))
        (cmark_node_get_type(child) == CMARK_NODE_FOOTNOTE_DEFINITION ? definitions : blocks)
            .push_back(child);
    // cmark moved the piece's definitions to its end; they count where they stood, renamed
    // repeats too.
    std::vector<cmark_node*> real;
    for (cmark_node* d : definitions) {
        if (literal_of(d).starts_with(k_repeat_mark)) {
            real.push_back(d);
            continue;
        }
        auto it = map.notes.find(normalize_label(literal_of(d)));
        if (it != map.notes.end() && it->second.piece == index && !it->second.definition) {
            it->second.definition = d;
            real.push_back(d);
        }
    }
    std::stable_sort(real.begin(), real.end(),
                     [](cmark_node* a, cmark_node* b) { return a->start_line < b->start_line; });
    auto walk = [&](cmark_node* node) {
        cmark_iter* it = cmark_iter_new(node);
        for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
            cmark_node* ref = cmark_iter_get_node(it);
            if (ev != CMARK_EVENT_EXIT ||
                cmark_node_get_type(ref) != CMARK_NODE_FOOTNOTE_REFERENCE ||
                !ref->parent_footnote_def)
                continue;
            auto note = map.notes.find(normalize_label(literal_of(ref->parent_footnote_def)));
            if (note == map.notes.end()) continue;
            if (note->second.number == 0) note->second.number = ++map.numbered;
            ref->footnote.ref_ix = ++note->second.references;
            cmark_chunk_set_cstr(cmark_node_mem(ref), &ref->as.literal,
                                 std::to_string(note->second.number).c_str());
        }
        cmark_iter_free(it);
    };
    std::size_t r = 0;
    for (cmark_node* block : blocks) {
        while (r < real.size() && real[r]->start_line < block->start_line) walk(real[r++]);
        walk(block);
    }
    while (r < real.size()) walk(real[r++]);
    for (cmark_node* d : definitions) {
        cmark_node_unlink(d);
        map.taken.push_back(d);
    }
}

// The definitions of the referenced notes in number order, as one parse writes them at the end.
void render_notes(NoteMap& map, std::string& out) {
    std::vector<Note*> used;
    for (auto& [key, note] : map.notes)
        if (note.number > 0 && note.definition) used.push_back(&note);
    if (used.empty()) return;
    std::sort(used.begin(), used.end(), [](Note* a, Note* b) { return a->number < b->number; });
    Parsed writer("");
    cmark_node* document = writer.root();
    for (Note* note : used) {
        note->definition->footnote.def_count = note->references;
        cmark_node_append_child(document, note->definition);
    }
    writer.render_into(out);
    for (Note* note : used) cmark_node_unlink(note->definition);
}

// ---- link reference definitions shared between pieces ----------------------------------------

struct Definition {
    std::string label;  // normalised
    std::string destination;
    std::string title;
};
using ReferenceMap = std::map<std::string, Definition>;  // by normalize_label

// Writes `text` so that cmark reads it back unchanged as a destination or title: every ASCII
// punctuation character backslash-escaped, then "&" as an entity (cmark decodes entities and
// backslash escapes in both).
void append_literal(std::string& out, std::string_view text) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::ispunct(u)) {
            if (c == '&') {
                out += "\\&amp;";
                continue;
            }
            out.push_back('\\');
        }
        out.push_back(c);
    }
}

void append_definition(std::string& out, const Definition& d) {
    out += '[';
    out += d.label;
    out += "]: <";
    append_literal(out, d.destination);
    out += '>';
    if (!d.title.empty()) {
        out += " \"";
        append_literal(out, d.title);
        out += '"';
    }
    out += '\n';
}

// The piece's link reference definitions, every one that cmark-gfm's block pass takes out (in
// quotes and list items, labels over several lines) under its own normalised label, which is
// normalize_label's. `own` receives the labels first defined in this piece.
void collect_definitions(std::string_view piece, ReferenceMap& map, std::set<std::string>& own) {
    if (piece.find("]:") == std::string_view::npos) return;  // no definition without one
    BlockPass pass;
    pass.feed(piece);
    // Blank lines end every paragraph still open, which hands its definitions over.
    pass.feed("\n\n");
    std::vector<const cmark_reference*> found;
    for (cmark_map_entry* e = pass.parser()->refmap->refs; e; e = e->next)
        found.push_back(reinterpret_cast<const cmark_reference*>(e));
    std::sort(found.begin(), found.end(), [](const cmark_reference* a, const cmark_reference* b) {
        return a->entry.age < b->entry.age;
    });
    auto text_of = [](const cmark_chunk& c) {
        return std::string(reinterpret_cast<const char*>(c.data), static_cast<std::size_t>(c.len));
    };
    for (const cmark_reference* ref : found) {
        std::string key(reinterpret_cast<const char*>(ref->entry.label));
        if (map.contains(key)) continue;
        map.emplace(key, Definition{key, text_of(ref->url), text_of(ref->title)});
        own.insert(std::move(key));
    }
}

// The definitions that a piece uses and whose first one in the document lies in another piece,
// written in front of it: a reference resolves to the first definition of its label in the
// document, as in one parse, also where the piece defines the label again.
std::string definitions_for(std::string_view piece, const ReferenceMap& map,
                            const std::set<std::string>& own) {
    std::string out;
    if (map.empty()) return out;
    std::set<std::string> done;
    // Every bracketed text is a possible label. A label holds no unescaped "[", so the scan
    // from one "[" stops at the next and every byte is looked at once.
    for (std::size_t i = piece.find('['); i < piece.size(); i = piece.find('[', i + 1)) {
        std::size_t j = i + 1;
        while (j < piece.size() && piece[j] != ']' && piece[j] != '[' && j - i <= 1000) {
            if (piece[j] == '\\') ++j;
            ++j;
        }
        if (j >= piece.size() || piece[j] != ']') {
            if (j < piece.size() && piece[j] == '[') i = j - 1;
            continue;
        }
        std::string_view label = piece.substr(i + 1, j - i - 1);
        std::string key = normalize_label(label);
        std::string written;
        if (label.find('\n') != std::string_view::npos && !map.contains(key)) {
            // A label over lines in a quote: its later lines without the quote markers (a
            // paragraph's later lines open no list item, whatever they look like).
            std::string joined;
            for_each_line(label, [&](std::size_t at, std::string_view line) {
                if (at > 0)
                    line.remove_prefix(std::min(line.find_first_not_of(" \t>"), line.size()));
                joined += line;
                joined += '\n';
                return true;
            });
            key = normalize_label(joined);
            label = {};
            written = std::move(joined);
        }
        if (own.contains(key) || done.contains(key)) continue;
        auto it = map.find(key);
        if (it == map.end()) continue;
        done.insert(key);
        // Under the label as the piece writes it, on one line: the folded one may pass the
        // parser's 999 bytes.
        if (!label.empty()) written = label;
        for (char& c : written)
            if (c == '\n' || c == '\r') c = ' ';
        Definition d = it->second;
        d.label = std::move(written);
        append_definition(out, d);
    }
    if (!out.empty()) out += '\n';
    return out;
}

// cmark-gfm 0.29 cuts a multi-byte character in half when it gives back the text of a "[^"
// reference that spans lines and resolves to nothing; the page needs valid UTF-8.
std::string valid_output(std::string html) {
    if (util::is_valid_utf8(html)) return html;
    return util::lossy_utf8(html);
}

}  // namespace

// ---- public ----------------------------------------------------------------------------------

std::string normalize_label(std::string_view label) {
    // As cmark-gfm matches labels: its own full case folding, then runs of its white space
    // (space, tab, line feed, form feed, carriage return) as one space, none at either end.
    cmark_strbuf folded;
    cmark_strbuf_init(cmark_get_default_mem_allocator(), &folded, 0);
    cmark_utf8proc_case_fold(&folded, reinterpret_cast<const std::uint8_t*>(label.data()),
                             static_cast<bufsize_t>(label.size()));
    std::string out;
    out.reserve(static_cast<std::size_t>(folded.size));
    bool pending_space = false;
    for (bufsize_t i = 0; i < folded.size; ++i) {
        const char c = static_cast<char>(folded.ptr[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    cmark_strbuf_free(&folded);
    return out;
}

std::string base_folder(std::string_view doc_path) {
    auto slash = doc_path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(doc_path.substr(0, slash));
}

std::size_t piece_token_limit(std::size_t bytes) {
    return std::clamp<std::size_t>(bytes / 16, 32768, k_max_piece_tokens);
}

namespace {

// What a paragraph leaves as loose text nodes: cmark-gfm writes an opener that nothing closes
// ("[" without "]", "*" opening no emphasis, "<" no tag, "&" no entity), a "](" whose link
// never ends and a bracketed text that is no link as text nodes of their own, each with the
// text after it, some 400 bytes of tree for a few bytes of input. Ordinary documents close
// what they open; floods diluted with letters ("[abcd" repeated) do not. A code or maths span
// between words ("`abcd" repeated) costs as much and counts too (each "`" or "$" run half),
// except one span per table cell or list item line: such cells and items often hold one (a
// reference of names), and cost as much themselves.
struct LooseCount {
    std::size_t brackets = 0;  // "[" not yet closed
    std::size_t parens = 0;    // "(" after "]" not yet closed
    std::size_t angles = 0;
    std::size_t amps = 0;
    std::size_t emphasis[3] = {};  // "*", "_", "~" runs that opened
    std::size_t loose = 0;         // closed in the paragraph but still loose
    std::size_t spans = 0;         // "`" and "$" runs past one span a cell or list item
    bool table = false;            // past a table's delimiter row
    std::size_t total = 0;         // of the paragraphs ended

    void end_paragraph() {
        total += brackets + parens + angles + amps + emphasis[0] + emphasis[1] + emphasis[2] +
                 loose + spans / 2;
        *this = LooseCount{.total = total};
    }

    // `line` after its container markers, which end at `content`.
    void line(std::string_view whole, std::size_t content) {
        const std::string_view line = whole.substr(content);
        if (!table && delimiter_cells(line) > 0) table = true;
        const bool item =
            whole.substr(0, content).find_first_not_of("> \t") != std::string_view::npos;
        std::size_t runs = 0;  // "`" and "$"
        std::size_t cells = 1;
        const std::size_t n = line.size();
        auto space = [&](std::size_t i) { return i >= n || line[i] == ' ' || line[i] == '\t'; };
        std::size_t last_open = std::string_view::npos;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = line[i];
            switch (c) {
                case '\\':
                    ++i;
                    break;
                case '[':
                    ++brackets;
                    last_open = i;
                    break;
                case ']':
                    if (brackets == 0) break;
                    --brackets;
                    if (i + 1 < n && line[i + 1] == '(') {
                        ++parens;
                        ++i;
                    } else if (i + 1 < n && (line[i + 1] == '[' || line[i + 1] == ':')) {
                    } else {
                        // Plain text in brackets, or a shortcut reference; a note ("[^1]") and
                        // a task box or a one-character citation ("[x]", "[1]") are not counted.
                        std::string_view inner;
                        if (last_open != std::string_view::npos)
                            inner = line.substr(last_open + 1, i - last_open - 1);
                        if (!inner.starts_with('^') && inner.size() > 1) ++loose;
                    }
                    last_open = std::string_view::npos;
                    break;
                case '<':
                    ++angles;
                    break;
                case '&':
                    ++amps;
                    break;
                case ')':
                case '>':
                case ';': {
                    std::size_t& open = c == ')' ? parens : c == '>' ? angles : amps;
                    if (open > 0) --open;
                    break;
                }
                case '`':
                case '$':
                    while (i + 1 < n && line[i + 1] == c) ++i;
                    ++runs;
                    break;
                case '|':
                    ++cells;
                    break;
                case '*':
                case '_':
                case '~': {
                    const std::size_t from = i;
                    while (i + 1 < n && line[i + 1] == c) ++i;
                    std::size_t& open = emphasis[c == '*' ? 0 : c == '_' ? 1 : 2];
                    const bool closes = from > 0 && !space(from - 1);
                    if (closes && open > 0)
                        --open;
                    else if (!space(i + 1))
                        ++open;
                    break;
                }
                default:
                    break;
            }
        }
        const std::size_t free = table ? cells : item ? 1 : 0;
        spans += runs - std::min(runs, 2 * free);
    }
};

// The parse tokens a table cell counts for beside its text: cmark-gfm writes every row with as
// many cells as its header, each some 250 bytes of tree (filled in or not). Counted as 8 tokens
// of text (half their tree), a piece still holds few enough, and a wide table's head, parsed
// again in front of each piece of it, is parsed half as often.
constexpr std::size_t k_cell_tokens = 8;

// cut_pieces with its two thresholds apart: a piece ends at the usual places once it has
// `piece_bytes` bytes or `safe_from` tokens (0: never by size), and at any line once it has
// `token_limit` tokens. `counted` (when given) receives the tokens of the whole text, code and
// comments left out as for the limit, and `loose` its loose tokens. With `confirm`, cmark-gfm's
// own block pass over each piece judges its cuts, where the line scan may read the text
// otherwise: a cut at a usual place stands only where the parser has left only containers open,
// and no cut falls inside a code or HTML block it has open.
std::vector<std::size_t> cut_pieces_at(std::string_view text, std::size_t token_limit,
                                       std::size_t safe_from, std::size_t piece_bytes,
                                       std::size_t* counted = nullptr, LooseCount* loose = nullptr,
                                       bool confirm = false, std::vector<Chain>* chains = nullptr,
                                       ListLooseness* lists = nullptr) {
    std::vector<std::size_t> starts{0};
    if (chains) chains->assign(1, Chain());
    std::optional<BlockPass> pass;
    if (confirm) pass.emplace(lists);
    std::size_t fed = 0;
    // One parse's view up to `offset`, a line start, from the last cut it confirmed: the cuts
    // forced between leave it going, as they are no places where one parse starts afresh.
    // A place whose innermost block is a paragraph: good once the line after it closed that.
    struct Pending {
        std::size_t offset = 0;
        std::size_t tokens = 0;
        Chain chain;
        cmark_node* paragraph = nullptr;
    };
    std::optional<Pending> pending;
    std::size_t fallback = 0;
    std::size_t fallback_tokens = 0;
    Chain fallback_chain;
    auto parsed_to = [&](std::size_t offset) -> BlockPass& {
        if (offset > fed) {
            pass->feed(text.substr(fed, offset - fed));
            if (pending && BlockPass::paragraph_closed(pending->paragraph) &&
                pending->offset > starts.back()) {
                fallback = pending->offset;
                fallback_tokens = pending->tokens;
                fallback_chain = std::move(pending->chain);
            }
            pending.reset();
            pass->forget_closed();
        }
        fed = offset;
        return *pass;
    };
    char fence_char = 0;
    std::size_t fence_len = 0;
    std::string_view closer;
    bool prev_blank = false;
    // The token count of the current piece. An open fence or raw block counts nothing only when
    // cmark-gfm is sure to see it too (`trusted`): opened at the line start, not inside a
    // possible HTML block (which a blank line ends, taking the fence or comment with it), with a
    // valid opener. Any other is only followed to its end, its lines counted.
    const bool bounded = token_limit != static_cast<std::size_t>(-1);
    std::size_t tokens = 0;
    bool trusted = false;
    bool maybe_html = false;
    // Where a forced cut does least harm: the latest line since half the limit where the parser
    // has only containers and tables open that a prefix can open again (`fallback_chain`), so
    // that the piece after it reads on as one parse; without the parser's judgement, a line that
    // starts a block or a list item at the line start.
    PaddingCount padding;
    auto cut_at = [&](std::size_t offset, Chain chain = {}) {
        if (offset > starts.back()) {
            starts.push_back(offset);
            if (chains) chains->push_back(std::move(chain));
        }
        tokens = 0;
        fallback = 0;
    };
    for_each_line(text, [&](std::size_t offset, std::string_view line) {
        std::size_t s = leading_spaces(line);
        const bool open_region = !closer.empty() || fence_len > 0;
        if (bounded && !(open_region && trusted)) {
            // Inside code the parser keeps one literal, whatever its tokens: never cut there.
            const bool in_code = pass && parsed_to(offset).code_open();
            std::optional<Chain> here;
            cmark_node* paragraph = nullptr;
            if (!in_code && pass && tokens >= token_limit / 2 && offset > starts.back()) {
                here = pass->open_chain(false, &paragraph);
                if (here && paragraph) {
                    pending = Pending{offset, tokens, std::move(*here), paragraph};
                    here.reset();
                }
            }
            if (in_code) {
            } else if (here && tokens >= token_limit && checked_prefix(*here)) {
                cut_at(offset, std::move(*here));
            } else if (tokens >= token_limit) {
                // No place to cut found in time: cut at the fallback, or here; a piece cut here
                // starts afresh.
                if (fallback > starts.back() && (!pass || checked_prefix(fallback_chain))) {
                    std::size_t carry = tokens - fallback_tokens;
                    cut_at(fallback, std::move(fallback_chain));
                    tokens = carry;
                } else {
                    cut_at(offset);
                    fence_len = 0;
                    closer = {};
                    prev_blank = false;
                    maybe_html = false;
                }
            } else if (pass
                           ? here.has_value()
                           : !open_region && s == 0 && !line.empty() && tokens >= token_limit / 2 &&
                                 (prev_blank || starts_list_item(line))) {
                fallback = offset;
                fallback_tokens = tokens;
                if (here) fallback_chain = std::move(*here);
            }
            std::size_t own = 0;
            line_tokens(line, [&](std::size_t, std::size_t count) { own += count; });
            // The cells cmark-gfm fills into a short row cost tree as bytes of text do, with no
            // byte of their own to count them; at most half the limit a row, which is then never
            // cut inside for them. The cells a row writes count as its own tokens.
            const std::size_t filled = padding.line(line, scan_markers(line).content);
            const std::size_t fill = std::min(k_cell_tokens * filled, token_limit / 2);
            if (counted) *counted += own + fill;
            if (loose) {
                if (is_ascii_blank(line))
                    loose->end_paragraph();
                else
                    loose->line(line, scan_markers(line).content);
            }
            if (in_code || tokens + own <= token_limit || own <= token_limit / 2) {
                // A piece may pass the limit by half of it, up to the next line start.
                tokens += own;
            } else {
                // A line longer than that is cut inside, before a special byte or a run.
                std::size_t t = tokens;
                std::size_t from = 0;
                line_tokens(line, [&](std::size_t pos, std::size_t count) {
                    t += count;
                    if (t >= token_limit && pos > from) {
                        cut_at(offset + pos);
                        from = pos;
                        t = count;
                    }
                });
                tokens = t;
            }
            tokens += fill;
        }
        if (bounded && is_ascii_blank(line)) maybe_html = false;

        if (!closer.empty()) {
            if (ascii_lower(line).find(closer) != std::string::npos) closer = {};
            prev_blank = false;
            return true;
        }
        const bool in_fence = fence_len > 0;
        bool check = true;
        if (s >= 4) {
            if (in_fence) return true;
            check = false;
        } else if (s == line.size()) {
            if (in_fence) return true;
            check = false;
        }
        if (check) {
            char c = line[s];
            std::size_t n = 0;
            while (s + n < line.size() && line[s + n] == c) ++n;
            if ((c == '`' || c == '~') && n >= 3) {
                if (in_fence) {
                    if (c == fence_char && n >= fence_len && is_blank(line.substr(s + n)))
                        fence_len = 0;
                } else {
                    fence_char = c;
                    fence_len = n;
                    trusted = s == 0 && !maybe_html &&
                              (c == '~' || line.find('`', n) == std::string_view::npos);
                }
                prev_blank = false;
                return true;
            }
            if (in_fence) return true;
            if (c == '<') {
                std::string lower = ascii_lower(line.substr(s));
                std::string_view found;
                if (lower.starts_with("<!--"))
                    found = "-->";
                else if (lower.starts_with("<pre"))
                    found = "</pre>";
                else if (lower.starts_with("<script"))
                    found = "</script>";
                else if (lower.starts_with("<style"))
                    found = "</style>";
                else if (lower.starts_with("<textarea"))
                    found = "</textarea>";
                else if (lower.starts_with("<?"))
                    found = "?>";
                else if (lower.starts_with("<![cdata["))
                    found = "]]>";
                else if (lower.size() > 2 && lower[1] == '!' && is_ascii_alpha(lower[2]))
                    found = ">";
                if (!found.empty() && lower.find(found) == std::string::npos) {
                    closer = found;
                    trusted = s == 0 && !maybe_html && raw_block_start(lower);
                }
                if (closer.empty()) maybe_html = true;
            }
            const bool room =
                offset > starts.back() && ((piece_bytes && offset - starts.back() >= piece_bytes) ||
                                           (bounded && tokens >= safe_from));
            if (s == 0 && (is_ascii_alpha(line[0]) || line[0] == '#') && prev_blank && room &&
                (!pass || parsed_to(offset).only_containers_open())) {
                // This line's tokens belong to the piece it starts.
                std::size_t mine = 0;
                if (bounded) line_tokens(line, [&](std::size_t, std::size_t k) { mine += k; });
                cut_at(offset);
                tokens = mine;
                if (pass) {
                    pending.reset();
                    pass.emplace(lists);
                    fed = offset;
                }
            }
        }
        prev_blank = is_blank(line);
        return true;
    });
    // The lists still open take their looseness from the lines after the last place looked at.
    if (pass && fed < text.size()) {
        pass->feed(text.substr(fed));
        if (!text.ends_with('\n')) pass->feed("\n");
    }
    return starts;
}

// The piece starts of a text that is no flood: before a line that starts with a letter or "#"
// after a blank line, once the piece has k_piece_bytes, and only where cmark-gfm's own block
// pass, run over the piece up to there, has left no code, HTML block or other leaf open at any
// depth. Such a line then closes every block before it in one whole parse too, so the pieces
// parse as the whole text does; where the parser disagrees the piece runs on to the next place.
std::vector<std::size_t> confirmed_pieces(std::string_view text) {
    std::vector<std::size_t> starts{0};
    std::optional<BlockPass> pass;
    pass.emplace();
    std::size_t fed = 0;
    bool prev_blank = false;
    for_each_line(text, [&](std::size_t offset, std::string_view line) {
        if (prev_blank && offset - starts.back() >= k_piece_bytes && !line.empty() &&
            (is_ascii_alpha(line[0]) || line[0] == '#')) {
            pass->feed(text.substr(fed, offset - fed));
            fed = offset;
            if (pass->only_containers_open()) {
                starts.push_back(offset);
                pass.emplace();
            }
        }
        prev_blank = is_ascii_blank(line);
        return true;
    });
    return starts;
}

// Where a text is cut and what each piece starts inside of.
struct Plan {
    std::vector<std::size_t> starts;
    std::vector<Chain> chains;  // by piece: the blocks open at its start (see context_prefix)
    ListLooseness lists;        // of the lists in those chains
};

Plan plan_pieces(std::string_view text) {
    Plan plan;
    std::size_t tokens = 0;
    LooseCount loose;
    const std::size_t limit = piece_token_limit(text.size());
    const std::vector<std::size_t> scanned =
        cut_pieces_at(text, limit, limit / 2, k_piece_bytes, &tokens, &loose);
    loose.end_paragraph();
    // Ordinary documents stay under one token per two bytes (prose about one in ten, tables of
    // short cells and lists with markup on every item one in three); the floods that cmark-gfm
    // spends ~200 bytes a token on reach one per byte. A flood diluted with letters stays under
    // that density but leaves its openers loose, at some 400 bytes of tree each; real documents
    // leave one in 60 bytes or fewer (API references full of code spans), a flood past one in
    // 24 bytes would take over ~20 bytes per input byte. Below these bounds, or under
    // k_max_piece_tokens (~60 MB of tree), the document renders as one parse.
    // A flood is cut by its tokens, each cut judged by the parser too.
    if (tokens > k_max_piece_tokens &&
        (tokens * 2 > text.size() || loose.total * 24 > text.size())) {
        if (scanned.size() == 1) {
            plan.starts = scanned;
        } else {
            plan.starts = cut_pieces_at(text, limit, limit / 2, k_piece_bytes, nullptr, nullptr,
                                        true, &plan.chains, &plan.lists);
        }
    } else {
        // Not a flood: pieces at the usual places, each then written exactly as one parse
        // writes it, footnotes numbered and gathered as one parse does (see NoteMap).
        plan.starts = confirmed_pieces(text);
    }
    plan.chains.resize(plan.starts.size());
    return plan;
}

}  // namespace

std::vector<std::size_t> cut_pieces(std::string_view text, std::size_t token_limit) {
    return cut_pieces_at(text, token_limit, token_limit / 2, k_piece_bytes);
}

std::vector<std::size_t> render_pieces(std::string_view text) {
    return plan_pieces(text).starts;
}

std::optional<std::string> resolve_doc_link(std::string_view base, std::string_view target) {
    target = util::trim_white_space(target);
    if (target.empty() || target.starts_with("#") || target.starts_with("//")) return std::nullopt;
    std::size_t first_sep = target.find_first_of("/?#");
    if (target.substr(0, first_sep).find(':') != std::string_view::npos) return std::nullopt;
    target = target.substr(0, target.find_first_of("?#"));

    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 &&
            hex(target[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2])));
            i += 2;
        } else {
            bytes.push_back(target[i]);
        }
    }
    std::string decoded = util::lossy_utf8(bytes);
    if (decoded.starts_with("/")) return std::nullopt;

    auto split = [](std::string_view p) {
        std::vector<std::string_view> parts;
        std::size_t pos = 0;
        while (pos <= p.size()) {
            std::size_t slash = p.find('/', pos);
            if (slash == std::string_view::npos) slash = p.size();
            if (slash > pos) parts.push_back(p.substr(pos, slash - pos));
            pos = slash + 1;
        }
        return parts;
    };
    std::vector<std::string_view> base_parts;
    for (auto part : split(base))
        if (part != ".") base_parts.push_back(part);
    std::vector<std::string_view> parts = base_parts;
    for (auto part : split(decoded)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.size() < base_parts.size() ||
        !std::equal(base_parts.begin(), base_parts.end(), parts.begin()))
        return std::nullopt;
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    if (out.empty()) out = "/";
    return out;
}

bool has_img_tag(std::string_view text) {
    // ASCII case-insensitive search for "<img" without copying.
    for (std::size_t i = text.find('<'); i != std::string_view::npos && i + 4 <= text.size();
         i = text.find('<', i + 1)) {
        if ((text[i + 1] | 0x20) == 'i' && (text[i + 2] | 0x20) == 'm' &&
            (text[i + 3] | 0x20) == 'g')
            return true;
    }
    return false;
}

std::string rewrite_img_tags(std::string_view text, std::string_view base,
                             const util::LinkMaker& links) {
    const std::string lower = ascii_lower(text);
    std::string out;
    out.reserve(text.size() + 64);
    auto is_ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    };
    std::size_t q = 0;
    for (;;) {
        std::size_t s = lower.find("<img", q);
        if (s == std::string::npos) {
            out.append(text.substr(q));
            return out;
        }
        std::size_t e = lower.find('>', s);
        if (e == std::string::npos) e = text.size();
        out.append(text.substr(q, s - q));
        // The value of the first real src attribute: [vs, ve).
        std::optional<std::pair<std::size_t, std::size_t>> value;
        for (std::size_t p = lower.find("src", s); p != std::string::npos && p + 3 <= e;
             p = lower.find("src", p + 1)) {
            if (!is_ws(lower[p - 1])) continue;
            std::size_t k = p + 3;
            while (k < e && is_ws(lower[k])) ++k;
            if (k >= e || lower[k] > '=') continue;
            if (lower[k] != '=') break;
            ++k;
            while (k < e && is_ws(lower[k])) ++k;
            if (k >= e) break;
            if (text[k] == '"' || text[k] == '\'') {
                char quote = text[k];
                std::size_t vs = k + 1;
                std::size_t ve = text.find(quote, vs);
                if (ve == std::string_view::npos || ve > e) ve = e;
                value.emplace(vs, ve);
            } else {
                std::size_t ve = k;
                while (ve < e && !is_ws(text[ve])) ++ve;
                value.emplace(k, ve);
            }
            break;
        }
        std::optional<std::string> path;
        if (value)
            path = resolve_doc_link(base, text.substr(value->first, value->second - value->first));
        if (path) {
            std::string address = links(*path);
            std::string escaped;
            for (char c : address) {
                if (c == '&')
                    escaped += "&amp;";
                else if (c == '"')
                    escaped += "&quot;";
                else
                    escaped.push_back(c);
            }
            out.append(text.substr(s, value->first - s));
            out += escaped;
            out.append(text.substr(value->second, e - value->second));
        } else {
            out.append(text.substr(s, e - s));
        }
        q = e;
    }
}

std::string render_markdown_text(std::string_view source, std::string_view doc_path,
                                 const util::LinkMaker& links) {
    std::string repaired;
    std::string_view text = source;
    if (!util::is_valid_utf8(source)) {
        repaired = util::lossy_utf8(source);
        text = repaired;
    }
    // CommonMark replaces NUL by U+FFFD anyway; doing it here first matters because cmark-gfm
    // measures a footnote label before its own replacement and then cuts a U+FFFD in half.
    if (text.find('\0') != std::string_view::npos) {
        std::string clean;
        clean.reserve(text.size() + 64);
        for (char c : text) {
            if (c == '\0')
                clean += "\xEF\xBF\xBD";
            else
                clean.push_back(c);
        }
        repaired = std::move(clean);
        text = repaired;
    }
    // One parse drops a byte order mark at the start of the text; so do we, before anything is
    // put in front of a piece.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    bool marked = false;
    std::size_t filled = 0;
    if (auto guarded = guard_text(text, filled)) {
        repaired = std::move(guarded->text);
        marked = guarded->marked;
        text = repaired;
    }
    const std::string base = base_folder(doc_path);
    std::string out;
    // Reserved once, with room for the filled-in cells and as much again for the rows' own cell
    // tags: grown by doubling, the HTML of a table-heavy text would take twice its size while
    // copied. Room never written takes no memory.
    out.reserve(text.size() + text.size() / 2 + 2 * filled * k_filled_cell_html);

    Plan plan = plan_pieces(text);
    const std::vector<std::size_t>& starts = plan.starts;
    if (starts.size() == 1) {
        render_whole(text, base, links, out);
        if (marked) drop_nesting_marks(out);
        return valid_output(std::move(out));
    }
    auto piece_at = [&](std::size_t i) {
        std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        return text.substr(starts[i], end - starts[i]);
    };
    ReferenceMap map;
    std::vector<std::set<std::string>> own(starts.size());
    NoteMap notes;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        collect_definitions(piece_at(i), map, own[i]);
        collect_notes(piece_at(i), i, notes);
    }
    std::string buffer;
    std::string part;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::string_view piece = piece_at(i);
        std::string defs = definitions_for(piece, map, own[i]);
        // A piece that starts inside quotes, list items or a table gets a text in front that
        // opens them again (the cut was made only where one could), and its HTML then runs on
        // from where the piece before left them.
        const Chain& chain = plan.chains[i];
        const std::string context = chain.empty() ? std::string() : *context_prefix(chain);
        const Chain* next_chain = i + 1 < starts.size() ? &plan.chains[i + 1] : nullptr;
        std::optional<Renamed> renamed =
            notes.notes.empty() ? std::nullopt : rename_repeated_notes(piece, i, notes);
        part.clear();
        for (;;) {
            const std::string_view body = renamed ? std::string_view(renamed->text) : piece;
            const std::vector<std::string> extra =
                renamed ? renamed->labels : std::vector<std::string>();
            const std::string note_front =
                notes.notes.empty() ? std::string() : note_prefix(body, i, notes, extra);
            buffer.assign(note_front);
            buffer.append(defs);
            buffer.append(context);
            buffer.append(body);
            Parsed parsed(buffer);
            if (renamed && !defines_all(parsed.root(), extra, i, notes)) {
                renamed.reset();
                continue;
            }
            rewrite_tree(parsed.root(), base, links);
            if (!notes.notes.empty())
                number_notes(parsed.root(), !notes.own[i].empty() || !extra.empty(), i, notes);
            if (!chain.empty()) set_chain_tightness(parsed.root(), chain, plan.lists, true);
            if (next_chain && !next_chain->empty())
                set_chain_tightness(parsed.root(), *next_chain, plan.lists, false);
            parsed.render_into(part);
            break;
        }
        if (chain.empty())
            out += part;
        else
            join_chain(out, part, chain);
    }
    render_notes(notes, out);
    if (marked) drop_nesting_marks(out);
    return valid_output(std::move(out));
}

Result<std::string> render_markdown(const std::string& path, const util::LinkMaker& links) {
    auto file = util::open_regular(path);
    if (!file) return fail("markdown: read: " + file.error());
    int fd = file->release();
    std::string bytes;
    if (file->status().st_size > 0) bytes.reserve(static_cast<std::size_t>(file->status().st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return fail(util::io_error_text("markdown: read", err));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return render_markdown_text(bytes, path, links);
}

}  // namespace kiv::markdown
