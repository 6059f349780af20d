#include "formats/markdown/extensions.h"

#include <cmark-gfm-core-extensions.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "formats/markdown/math.h"

namespace kiv::markdown {

namespace {

using ManageFn = void (*)(cmark_parser*, int);

// Set once our own cmark_manage_extensions_special_characters (below) has been called by
// cmark-gfm itself: its calls then reach ours and the shared table is never cleared.
std::atomic<bool> g_calls_reach_us{false};
// Set when the table holds every character and no parse can clear them.
std::atomic<bool> g_table_fixed{false};

std::mutex& strikethrough_lock() {
    static std::mutex m;
    return m;
}

// Registers the core extensions and fills the shared table with every character our parses use
// ("$" and, through strikethrough, "~"), through a parser that never parses. Then a parse of
// "~" finds out whether cmark-gfm's own calls reach the replacement below.
void set_up_table() {
    static std::once_flag once;
    std::call_once(once, [] {
        cmark_gfm_core_extensions_ensure_registered();
        auto real = reinterpret_cast<ManageFn>(
            dlsym(RTLD_NEXT, "cmark_manage_extensions_special_characters"));
        cmark_syntax_extension* math = new_math_extension();
        cmark_syntax_extension_set_special_inline_chars(
            math, cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                     reinterpret_cast<void*>(std::uintptr_t{'$'})));
        cmark_parser* setter = cmark_parser_new(CMARK_OPT_DEFAULT);
        cmark_parser_attach_syntax_extension(setter, cmark_find_syntax_extension("strikethrough"));
        cmark_parser_attach_syntax_extension(setter, math);
        // The library's own function: the next definition after the program's.
        if (real && real != static_cast<ManageFn>(cmark_manage_extensions_special_characters))
            real(setter, 1);
        cmark_parser_free(setter);
        free_math_extension(math);
        cmark_parser* probe = cmark_parser_new(CMARK_OPT_DEFAULT);
        cmark_parser_attach_syntax_extension(probe, cmark_find_syntax_extension("strikethrough"));
        cmark_parser_feed(probe, "~", 1);
        cmark_node_free(cmark_parser_finish(probe));
        cmark_parser_free(probe);
        g_table_fixed = g_calls_reach_us.load();
    });
}

}  // namespace

void attach_extensions(cmark_parser* parser, cmark_syntax_extension* math, bool strikethrough) {
    set_up_table();
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
        if (name[0] == 's' && !strikethrough) continue;
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_attach_syntax_extension(parser, math);
}

cmark_node* finish_parse(cmark_parser* parser, bool strikethrough) {
    if (!strikethrough || g_table_fixed.load(std::memory_order_relaxed))
        return cmark_parser_finish(parser);
    std::lock_guard<std::mutex> g(strikethrough_lock());
    return cmark_parser_finish(parser);
}

}  // namespace kiv::markdown

// cmark-gfm 0.29 calls this around every inline pass to add its parser's extension characters to
// the process-wide table and to clear them after it, which would clear them under another parse
// still running. The library reaches it through its symbol table, so this definition takes its
// place in the program: the table, filled once by set_up_table with the same characters every
// parse would add, is left as it is, and parses run side by side. Where the library's calls do
// not reach it (g_calls_reach_us stays false), strikethrough parses take turns instead.
extern "C" __attribute__((visibility("default"))) void cmark_manage_extensions_special_characters(
    cmark_parser*, int) {
    kiv::markdown::g_calls_reach_us.store(true);
}
