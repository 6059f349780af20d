#include "formats/markdown/math.h"

#include <cmark-gfm/chunk.h>

#include <array>
#include <cstdint>
#include <string>

#include "util/encode.h"

namespace kiv::markdown {

namespace {

// The tags stored in a formula node's user data.
char k_inline_tag;
char k_display_tag;

// The longest backtick run that opens a code span: cmark-gfm reads a longer one as text.
constexpr std::size_t k_max_backticks = 80;

// Scan state for one parse. A "$" that found no closer before a place of its block (a code
// span, or the block's end) means no later "$" before that place finds one either (a closer does
// not depend on its opener), so those openers are refused at once: without this, a paragraph
// full of lone dollar signs would cost quadratic time.
struct ScanState {
    cmark_node* block = nullptr;
    const unsigned char* data = nullptr;
    int no_inline_closer_before = -1;
    int no_display_closer_before = -1;
    // Where the block's last backtick run of each length starts (-1: none), once looked for: a
    // run opens a code span exactly when one of its length starts after it.
    bool runs_found = false;
    std::array<int, k_max_backticks + 1> last_run{};
};

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text of the block being parsed.
struct Block {
    const unsigned char* data;
    int size;
    int at(int pos) const { return pos < size ? data[pos] : -1; }
    int run_end(int pos) const {
        while (pos < size && data[pos] == '`') ++pos;
        return pos;
    }
};

// Whether the backtick run at `pos` opens a code span as cmark-gfm pairs runs: a later run of
// the same length closes it. A run that opens none is text.
bool opens_code(const Block& b, int pos, ScanState& state) {
    const auto n = static_cast<std::size_t>(b.run_end(pos) - pos);
    if (n > k_max_backticks) return false;
    if (!state.runs_found) {
        state.runs_found = true;
        state.last_run.fill(-1);
        for (int i = 0; i < b.size;) {
            if (b.data[i] != '`') {
                ++i;
                continue;
            }
            const int e = b.run_end(i);
            if (static_cast<std::size_t>(e - i) <= k_max_backticks)
                state.last_run[static_cast<std::size_t>(e - i)] = i;
            i = e;
        }
    }
    return state.last_run[n] > pos;
}

// Where the closer of the formula whose text starts at `from` lies, or -1 when it has none;
// `stop` receives the place up to which no "$" finds one then. A code span ends the search:
// cmark-gfm reads it as code, so a formula never holds one, and a "$" inside one neither opens
// nor closes maths.
int find_closer(const Block& b, int from, bool display, ScanState& state, int& stop) {
    int j = from;
    for (int c; (c = b.at(j)) >= 0;) {
        if (c == '\\') {
            j += 2;
            continue;
        }
        if (c == '`') {
            if (opens_code(b, j, state)) break;
            j = b.run_end(j);
            continue;
        }
        if (c == '$') {
            if (display ? b.at(j + 1) == '$'
                        : j > from && !is_space(b.at(j - 1)) &&
                              !(b.at(j + 1) >= '0' && b.at(j + 1) <= '9'))
                return j;
        }
        ++j;
    }
    stop = b.at(j) < 0 ? b.size : j;
    return -1;
}

cmark_node* make_formula(const Block& b, int from, int to, bool display) {
    const std::string tex(reinterpret_cast<const char*>(b.data) + from,
                          static_cast<std::size_t>(to - from));
    cmark_node* node =
        cmark_node_new_with_mem(CMARK_NODE_HTML_INLINE, cmark_get_default_mem_allocator());
    cmark_node_set_literal(node, tex.c_str());
    cmark_node_set_user_data(node, display ? &k_display_tag : &k_inline_tag);
    return node;
}

cmark_node* match_math(cmark_syntax_extension* ext, cmark_parser*, cmark_node* parent,
                       unsigned char character, cmark_inline_parser* ip) {
    if (character != '$') return nullptr;
    const cmark_chunk* chunk = cmark_inline_parser_get_chunk(ip);
    const Block b{chunk->data, chunk->len};
    auto* state = static_cast<ScanState*>(cmark_syntax_extension_get_private(ext));
    if (state->block != parent || state->data != b.data) *state = ScanState{parent, b.data, -1, -1};
    const int start = cmark_inline_parser_get_offset(ip);
    cmark_node* result = nullptr;
    int end = start;

    if (b.at(start + 1) == '$') {
        // Display: up to the next "$$", not empty.
        if (start >= state->no_display_closer_before) {
            const int j = find_closer(b, start + 2, true, *state, state->no_display_closer_before);
            if (j > start + 2) {
                result = make_formula(b, start + 2, j, true);
                end = j + 2;
            }
        }
    } else {
        int first = b.at(start + 1);
        if (first >= 0 && !is_space(first) && start >= state->no_inline_closer_before) {
            const int j = find_closer(b, start + 1, false, *state, state->no_inline_closer_before);
            if (j >= 0) {
                result = make_formula(b, start + 1, j, false);
                end = j + 1;
            }
        }
    }
    cmark_inline_parser_set_offset(ip, result ? end : start);
    return result;
}

void free_state(cmark_mem*, void* data) {
    delete static_cast<ScanState*>(data);
}

}  // namespace

cmark_syntax_extension* new_math_extension() {
    cmark_syntax_extension* ext = cmark_syntax_extension_new("kiv-math");
    cmark_syntax_extension_set_match_inline_func(ext, match_math);
    cmark_syntax_extension_set_private(ext, new ScanState, free_state);
    return ext;
}

void free_math_extension(cmark_syntax_extension* ext) {
    cmark_syntax_extension_free(cmark_get_default_mem_allocator(), ext);
}

MathKind math_kind(cmark_node* node) {
    void* tag = cmark_node_get_user_data(node);
    if (tag == &k_inline_tag) return MathKind::inline_math;
    if (tag == &k_display_tag) return MathKind::display_math;
    return MathKind::none;
}

void finish_math(cmark_node* node, bool in_image) {
    MathKind kind = math_kind(node);
    if (kind == MathKind::none) return;
    const char* tex = cmark_node_get_literal(node);
    const char* fence = kind == MathKind::display_math ? "$$" : "$";
    std::string out;
    if (in_image) {
        // Alt text is written escaped by the writer itself.
        out = std::string(fence) + tex + fence;
    } else {
        out = kind == MathKind::display_math ? R"(<span class="math math-display">)"
                                             : R"(<span class="math math-inline">)";
        util::append_html_escaped(out, tex);
        out += "</span>";
    }
    cmark_node_set_literal(node, out.c_str());
    cmark_node_set_user_data(node, nullptr);
}

}  // namespace kiv::markdown
