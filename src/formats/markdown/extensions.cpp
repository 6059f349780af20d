#include "formats/markdown/extensions.h"

#include <cmark-gfm-core-extensions.h>

#include <cstdint>
#include <mutex>

#include "formats/markdown/math.h"

namespace kiv::markdown {

namespace {

// Registers the core extensions and adds "$" to the special inline characters through a parser
// that never parses; no later parse clears it, as no parser gets an extension carrying it.
void add_math_character() {
    static std::once_flag once;
    std::call_once(once, [] {
        cmark_gfm_core_extensions_ensure_registered();
        cmark_syntax_extension* math = new_math_extension();
        cmark_syntax_extension_set_special_inline_chars(
            math, cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                     reinterpret_cast<void*>(std::uintptr_t{'$'})));
        cmark_parser* setter = cmark_parser_new(CMARK_OPT_DEFAULT);
        cmark_parser_attach_syntax_extension(setter, math);
        cmark_manage_extensions_special_characters(setter, 1);
        cmark_parser_free(setter);
        free_math_extension(math);
    });
}

std::mutex& strikethrough_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

void attach_extensions(cmark_parser* parser, cmark_syntax_extension* math, bool strikethrough) {
    add_math_character();
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
        if (name[0] == 's' && !strikethrough) continue;
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_attach_syntax_extension(parser, math);
}

cmark_node* finish_parse(cmark_parser* parser, bool strikethrough) {
    if (!strikethrough) return cmark_parser_finish(parser);
    std::lock_guard<std::mutex> g(strikethrough_lock());
    return cmark_parser_finish(parser);
}

}  // namespace kiv::markdown
