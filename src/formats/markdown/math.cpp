/*
 * Adds a cmark-gfm inline extension that turns runs of "$" into formula nodes. At each "$",
 * match_math asks a DollarScan for a reading. On a formula it makes an HTML inline node that holds
 * the raw TeX and is marked through its user data by the address of one of two tag bytes. After
 * parsing, finish_math rewrites each marked node into a math span, or into fenced TeX inside image
 * alt text, and clears the mark. The scan state lives as the extension's private data, which
 * new_math_extension creates and free_state deletes.
 */
#include "formats/markdown/math.h"

#include <cmark-gfm/chunk.h>

#include <string>
#include <string_view>

#include "formats/markdown/dollars.h"
#include "util/encode.h"

namespace kiv::markdown {

namespace {

// The tags stored in a formula node's user data.
char k_inline_tag;
// Only the addresses of these bytes matter: math_kind compares user data against them, and their
// values are never read.
char k_display_tag;

// Scan state for one parse: the reading of the "$" signs of the block being parsed.
struct ScanState {
    // Together with data, this identifies the block text whose "$" signs the dollars reading
    // belongs to.
    cmark_node* block = nullptr;
    const unsigned char* data = nullptr;
    detail::DollarScan dollars;
};

cmark_node* make_formula(std::string_view tex, bool display) {
    const std::string literal(tex);
    cmark_node* node =
        cmark_node_new_with_mem(CMARK_NODE_HTML_INLINE, cmark_get_default_mem_allocator());
    cmark_node_set_literal(node, literal.c_str());
    // The tag marks the node as a formula, so math_kind and finish_math can tell it from ordinary
    // inline HTML.
    cmark_node_set_user_data(node, display ? &k_display_tag : &k_inline_tag);
    return node;
}

cmark_node* match_math(cmark_syntax_extension* ext, cmark_parser*, cmark_node* parent,
                       unsigned char character, cmark_inline_parser* ip) {
    if (character != '$') return nullptr;
    const cmark_chunk* chunk = cmark_inline_parser_get_chunk(ip);
    const std::string_view text(reinterpret_cast<const char*>(chunk->data),
                                static_cast<std::size_t>(chunk->len));
    auto* state = static_cast<ScanState*>(cmark_syntax_extension_get_private(ext));
    // A new parent block or chunk buffer starts a fresh reading, so one block's "$" pairing is
    // never used for another's text.
    if (state->block != parent || state->data != chunk->data) {
        state->block = parent;
        state->data = chunk->data;
        state->dollars = detail::DollarScan();
    }
    const int start = cmark_inline_parser_get_offset(ip);
    const detail::DollarScan::Read read =
        state->dollars.at(text, true, static_cast<std::size_t>(start));
    if (read.kind != detail::DollarScan::Kind::formula) {
        // Text: the pass takes this "$" as text and asks again at the next special byte.
        cmark_inline_parser_set_offset(ip, start);
        return nullptr;
    }
    // Moving the offset to read.end resumes the pass after the closing sign, so the TeX is not
    // read again as inline text.
    cmark_inline_parser_set_offset(ip, static_cast<int>(read.end));
    return make_formula(text.substr(read.tex_from, read.tex_to - read.tex_from), read.display);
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
    // With the tag cleared, math_kind returns none, so a second finish_math call on this node
    // returns at once.
    cmark_node_set_user_data(node, nullptr);
}

}  // namespace kiv::markdown
