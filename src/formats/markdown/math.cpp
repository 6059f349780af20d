#include "formats/markdown/math.h"

#include <cstdint>
#include <string>

#include "util/encode.h"

namespace kiv::markdown {

namespace {

// The tags stored in a formula node's user data.
char k_inline_tag;
char k_display_tag;

// Scan state for one parse. A "$" that found no closer up to the end of its block means no later
// "$" of that block finds one either (a closer does not depend on its opener), so the block's
// later openers are refused at once: without this, a paragraph full of lone dollar signs would
// cost quadratic time.
struct ScanState {
    cmark_node* block = nullptr;
    int no_inline_closer_after = -1;
    int no_display_closer_after = -1;
};

// The byte at `pos` of the block being parsed, or -1 past its end.
int at(cmark_inline_parser* ip, int pos) {
    cmark_inline_parser_set_offset(ip, pos);
    if (cmark_inline_parser_is_eof(ip)) return -1;
    return cmark_inline_parser_peek_char(ip);
}

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

cmark_node* make_formula(cmark_inline_parser* ip, int from, int to, bool display) {
    std::string tex;
    tex.reserve(static_cast<std::size_t>(to - from));
    for (int i = from; i < to; ++i) tex.push_back(static_cast<char>(at(ip, i)));
    cmark_node* node =
        cmark_node_new_with_mem(CMARK_NODE_HTML_INLINE, cmark_get_default_mem_allocator());
    cmark_node_set_literal(node, tex.c_str());
    cmark_node_set_user_data(node, display ? &k_display_tag : &k_inline_tag);
    return node;
}

cmark_node* match_math(cmark_syntax_extension* ext, cmark_parser*, cmark_node* parent,
                       unsigned char character, cmark_inline_parser* ip) {
    if (character != '$') return nullptr;
    auto* state = static_cast<ScanState*>(cmark_syntax_extension_get_private(ext));
    if (state->block != parent) *state = ScanState{parent, -1, -1};
    const int start = cmark_inline_parser_get_offset(ip);
    cmark_node* result = nullptr;
    int end = start;

    if (at(ip, start + 1) == '$') {
        // Display: up to the next "$$", not empty.
        if (state->no_display_closer_after < 0) {
            int j = start + 2;
            for (int c; (c = at(ip, j)) >= 0;) {
                if (c == '\\') {
                    j += 2;
                    continue;
                }
                if (c == '$' && at(ip, j + 1) == '$') break;
                ++j;
            }
            if (at(ip, j) < 0) {
                state->no_display_closer_after = start;
            } else if (j > start + 2) {
                result = make_formula(ip, start + 2, j, true);
                end = j + 2;
            }
        }
    } else {
        int first = at(ip, start + 1);
        bool possible = first >= 0 && !is_space(first) && state->no_inline_closer_after < 0;
        if (possible) {
            int j = start + 1;
            for (int c; (c = at(ip, j)) >= 0;) {
                if (c == '\\') {
                    j += 2;
                    continue;
                }
                if (c == '$' && j > start + 1 && !is_space(at(ip, j - 1))) {
                    int next = at(ip, j + 1);
                    if (!(next >= '0' && next <= '9')) break;
                }
                ++j;
            }
            if (at(ip, j) < 0) {
                state->no_inline_closer_after = start;
            } else {
                result = make_formula(ip, start + 1, j, false);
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
