// One whole-document cmark-gfm parse with the renderer's options and extensions, written
// straight to HTML with none of the renderer's own steps (no pieces, no nesting cap, no link
// rewriting): what tests and benchmarks hold the renderer against.
#pragma once

#include <cmark-gfm.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/markdown/extensions.h"
#include "formats/markdown/math.h"

namespace kiv::markdown {

inline std::string reference_parse(std::string_view text) {
    const int options = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;
    cmark_syntax_extension* math = new_math_extension();
    cmark_parser* parser = cmark_parser_new(options);
    attach_extensions(parser, math, true);
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* root = finish_parse(parser, true);
    cmark_iter* it = cmark_iter_new(root);
    int image_depth = 0;
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(it);
        if (cmark_node_get_type(node) == CMARK_NODE_IMAGE)
            image_depth += ev == CMARK_EVENT_ENTER ? 1 : -1;
        else if (ev == CMARK_EVENT_ENTER && math_kind(node) != MathKind::none)
            finish_math(node, image_depth > 0);
    }
    cmark_iter_free(it);
    char* html = cmark_render_html(root, options, cmark_parser_get_syntax_extensions(parser));
    std::string out = html ? html : "";
    cmark_get_default_mem_allocator()->free(html);
    cmark_node_free(root);
    cmark_parser_free(parser);
    free_math_extension(math);
    return out;
}

}  // namespace kiv::markdown
