/*
 * Runs cmark-gfm's block pass over a text and reads its internal parser and node structures
 * directly: where note definitions start, the link reference definitions in their recorded order,
 * and node literals. It also writes footnote numbering fields and case-folds labels with cmark's
 * own folding. Each reading function runs its own BlockPass, so they share no state.
 */
#include "formats/markdown/library.h"

#include <cmark-gfm/chunk.h>
#include <cmark-gfm/references.h>
#include <cmark-gfm/utf8.h>

#include <algorithm>

#include "formats/markdown/lines.h"

namespace kiv::markdown::detail {

// Where the text of every note definition that cmark-gfm's block pass finds in `text` starts
// (after its "[^label]:" and the white space after that).
std::set<std::size_t> note_definition_starts(std::string_view text) {
    BlockPass pass;
    pass.feed(text);
    // A text without a final line feed gets one, so its last line is fed as a complete line.
    if (!text.ends_with('\n')) pass.feed("\n");
    std::vector<std::pair<int, int>> at;  // line and byte column, from 1
    cmark_iter* it = cmark_iter_new(pass.parser()->root);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(it);
        if (ev == CMARK_EVENT_ENTER && node->type == CMARK_NODE_FOOTNOTE_DEFINITION)
            at.emplace_back(node->start_line, node->start_column);
    }
    cmark_iter_free(it);
    // The line walk below only moves forward, matching entries whose line equals the current one,
    // so the positions must be in ascending line order.
    std::sort(at.begin(), at.end());
    std::set<std::size_t> out;
    std::size_t next = 0;
    int line = 1;
    for_each_line(text, [&](std::size_t offset, std::string_view) {
        for (; next < at.size() && at[next].first == line; ++next)
            out.insert(offset + static_cast<std::size_t>(at[next].second - 1));
        ++line;
        // Returning false stops the walk once every position is placed.
        return next < at.size();
    });
    return out;
}

std::vector<LinkDefinition> link_definitions(std::string_view text) {
    BlockPass pass;
    pass.feed(text);
    // Blank lines end every paragraph still open, which hands its definitions over.
    pass.feed("\n\n");
    std::vector<const cmark_reference*> found;
    for (cmark_map_entry* e = pass.parser()->refmap->refs; e; e = e->next)
        found.push_back(reinterpret_cast<const cmark_reference*>(e));
    // The map's list is ordered by its own insertion, not by age; sorting by age gives the order
    // the block pass recorded the definitions in.
    std::sort(found.begin(), found.end(), [](const cmark_reference* a, const cmark_reference* b) {
        return a->entry.age < b->entry.age;
    });
    auto text_of = [](const cmark_chunk& c) {
        return std::string(reinterpret_cast<const char*>(c.data), static_cast<std::size_t>(c.len));
    };
    std::vector<LinkDefinition> out;
    out.reserve(found.size());
    for (const cmark_reference* ref : found)
        out.push_back({std::string(reinterpret_cast<const char*>(ref->entry.label)),
                       text_of(ref->url), text_of(ref->title)});
    return out;
}

std::string_view literal_of(cmark_node* node) {
    return {reinterpret_cast<const char*>(node->as.literal.data),
            static_cast<std::size_t>(node->as.literal.len)};
}

cmark_node* note_of_reference(cmark_node* reference) {
    return reference->parent_footnote_def;
}

void number_note_reference(cmark_node* reference, int index, int number) {
    reference->footnote.ref_ix = index;
    // The reference's literal becomes the decimal number, e.g. 3 gives "3", allocated from the
    // node's own memory.
    cmark_chunk_set_cstr(cmark_node_mem(reference), &reference->as.literal,
                         std::to_string(number).c_str());
}

void set_note_references(cmark_node* definition, int count) {
    definition->footnote.def_count = count;
}

std::string case_fold(std::string_view label) {
    cmark_strbuf folded;
    cmark_strbuf_init(cmark_get_default_mem_allocator(), &folded, 0);
    cmark_utf8proc_case_fold(&folded, reinterpret_cast<const std::uint8_t*>(label.data()),
                             static_cast<bufsize_t>(label.size()));
    std::string out(reinterpret_cast<const char*>(folded.ptr),
                    static_cast<std::size_t>(folded.size));
    // The folded bytes are copied out before the buffer is freed.
    cmark_strbuf_free(&folded);
    return out;
}

}  // namespace kiv::markdown::detail
