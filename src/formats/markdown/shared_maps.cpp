// What the pieces of one document share so that they read as one parse: the footnotes (numbered
// and gathered across pieces) and the link reference definitions (the first of each label).
#include "formats/markdown/shared_maps.h"

#include <algorithm>
#include <cctype>

#include "formats/markdown/joins.h"
#include "formats/markdown/library.h"
#include "formats/markdown/lines.h"
#include "formats/markdown/markdown.h"

namespace kiv::markdown::detail {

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

std::optional<Renamed> rename_repeated_notes(std::string_view piece, std::size_t index,
                                             const NoteMap& map) {
    if (piece.find(k_repeat_mark) != std::string_view::npos) return std::nullopt;
    Renamed out;
    std::set<std::string> seen;
    std::size_t from = 0;
    // Only what the parser reads as a definition: not a line of code or raw HTML that looks so.
    std::optional<std::set<std::size_t>> real;
    for (std::string_view label : note_labels(piece, true)) {
        const std::string key = normalize_label(label);
        auto it = map.notes.find(key);
        if (it == map.notes.end()) continue;
        std::size_t after =
            static_cast<std::size_t>(label.data() - piece.data()) + label.size() + 2;
        while (after < piece.size() && (piece[after] == ' ' || piece[after] == '\t')) ++after;
        if (!real) real = note_definition_starts(piece);
        if (!real->contains(after)) continue;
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

// What goes in front of piece `index` for its notes: a stand-in definition of each note it
// names that another piece defines, then a paragraph referring to each note it defines first
// and to each renamed definition (`renamed`). The paragraph comes last, and is written even
// when it refers to nothing, because it closes the stand-ins: a note definition goes on with
// every indented or blank line after it, and would take the piece's opening code block in.
std::string note_prefix(std::string_view piece, std::size_t index, const NoteMap& map,
                        const std::vector<std::string>& renamed, std::string_view continued) {
    std::string out;
    std::set<std::string> done;
    if (!continued.empty()) done.insert(normalize_label(continued));
    for (std::string_view label : note_labels(piece, false)) {
        std::string key = normalize_label(label);
        auto it = map.notes.find(key);
        if (it == map.notes.end() || it->second.piece == index || !done.insert(key).second)
            continue;
        out += "[^" + it->second.label + "]: -\n\n";
    }
    std::string refs;
    for (const std::string& label : map.own[index]) refs += "[^" + label + "] ";
    for (const std::string& label : renamed) refs += "[^" + label + "] ";
    if (!continued.empty()) refs += "[^" + std::string(continued) + "] ";
    if (refs.empty() && !out.empty()) refs = "x";
    if (!refs.empty()) out += refs + "\n\n";
    return out;
}

// Numbers the references of a piece's tree for the whole document and takes its definitions
// out. `probe`: the tree starts with note_prefix's paragraph of references, which goes.
namespace {

bool is_text(cmark_node* node, std::string_view text) {
    return node && cmark_node_get_type(node) == CMARK_NODE_TEXT && literal_of(node) == text;
}

// Moves what `from` holds after the context's copy of the note into `into`, the note's
// definition taken from the piece before: a paragraph the cut fell in is joined to the one that
// ends `into` (the end mark of the piece before goes, the break before it stays). The emptied
// paragraph goes to `keep`: the text of the nodes moved out of it still lies in its buffer.
void continue_note(cmark_node* into, cmark_node* from, bool in_paragraph,
                   std::vector<cmark_node*>& keep) {
    cmark_node* first = cmark_node_first_child(from);
    if (in_paragraph) {
        cmark_node* last = cmark_node_last_child(into);
        cmark_node* end = last ? cmark_node_last_child(last) : nullptr;
        cmark_node* mark = first ? cmark_node_first_child(first) : nullptr;
        if (first && last && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH &&
            cmark_node_get_type(last) == CMARK_NODE_PARAGRAPH && is_text(end, k_paragraph_end) &&
            is_text(mark, k_context_mark) && cmark_node_next(mark) &&
            cmark_node_get_type(cmark_node_next(mark)) == CMARK_NODE_SOFTBREAK) {
            cmark_node_free(end);
            cmark_node_free(cmark_node_next(mark));
            cmark_node_free(mark);
            while (cmark_node* inline_node = cmark_node_first_child(first))
                cmark_node_append_child(last, inline_node);
            cmark_node_unlink(first);
            keep.push_back(first);
        }
    } else if (first && cmark_node_get_type(first) == CMARK_NODE_HEADING &&
               is_text(cmark_node_first_child(first), k_context_mark)) {
        cmark_node_free(first);
    }
    while (cmark_node* block = cmark_node_first_child(from)) cmark_node_append_child(into, block);
}

std::string html_of(cmark_node* node) {
    char* html = cmark_render_html(node, k_options, nullptr);
    std::string out = html ? html : "";
    cmark_get_default_mem_allocator()->free(html);
    return out;
}

// Puts the HTML written so far of the paragraph `note.written_in` back in front of it.
void put_back_written(Note& note) {
    if (!note.written_in || note.written.empty()) return;
    cmark_node* node =
        cmark_node_new_with_mem(CMARK_NODE_HTML_INLINE, cmark_node_mem(note.written_in));
    cmark_node_set_literal(node, note.written.c_str());
    cmark_node_prepend_child(note.written_in, node);
    std::string().swap(note.written);
}

// Writes what a note cut across pieces holds as HTML, except what the next piece may still go
// on with (the end mark of its last paragraph): its earlier blocks become raw HTML blocks,
// written where they stand so that the writer sees them as in one parse, and the inline nodes
// of its last paragraph are written in a paragraph of their own, its tags taken off, after what
// was written of it before (put back in front of it when it is written at last). A note that a
// flood fills then keeps no tree beyond a piece's.
void write_note(Note& note, std::vector<cmark_node*>& keep) {
    cmark_node* last = cmark_node_last_child(note.definition);
    for (cmark_node* block = cmark_node_first_child(note.definition); block && block != last;) {
        cmark_node* next = cmark_node_next(block);
        if (cmark_node_get_type(block) != CMARK_NODE_HTML_BLOCK) {
            if (block == note.written_in) put_back_written(note);
            cmark_node* written =
                cmark_node_new_with_mem(CMARK_NODE_HTML_BLOCK, cmark_node_mem(block));
            cmark_node_set_literal(written, html_of(block).c_str());
            cmark_node_insert_before(block, written);
            cmark_node_free(block);
        }
        block = next;
    }
    if (!last || cmark_node_get_type(last) != CMARK_NODE_PARAGRAPH) return;
    if (note.written_in != last) {
        put_back_written(note);
        note.written_in = last;
    }
    cmark_node* from = cmark_node_first_child(last);
    cmark_node* stop = cmark_node_last_child(last);
    if (!is_text(stop, k_paragraph_end)) stop = nullptr;
    if (!from || from == stop) return;
    // The writer looks at a paragraph's parent.
    cmark_node* document = cmark_node_new_with_mem(CMARK_NODE_DOCUMENT, cmark_node_mem(last));
    cmark_node* holder = cmark_node_new_with_mem(CMARK_NODE_PARAGRAPH, cmark_node_mem(last));
    cmark_node_append_child(document, holder);
    while (from && from != stop) {
        cmark_node* next = cmark_node_next(from);
        cmark_node_append_child(holder, from);
        from = next;
    }
    const std::string written = html_of(document);
    cmark_node_free(document);
    std::string_view html = written;
    if (html.starts_with("<p>")) html.remove_prefix(3);
    if (html.ends_with("</p>\n")) html.remove_suffix(5);
    note.written += html;
    // The paragraphs whose buffers held the text of the nodes now written are no longer read,
    // but for the last, which holds the end mark's.
    if (keep.size() > 1) {
        for (std::size_t k = 0; k + 1 < keep.size(); ++k) cmark_node_free(keep[k]);
        keep.erase(keep.begin(), keep.end() - 1);
    }
}

}  // namespace

void number_notes(cmark_node* root, bool probe, std::size_t index, NoteMap& map,
                  std::string_view continued, bool in_paragraph) {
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
    cmark_node* continuation = nullptr;
    for (cmark_node* d : definitions) {
        if (!continued.empty() && !continuation && literal_of(d) == continued) {
            continuation = d;
            real.push_back(d);
            continue;
        }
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
    std::stable_sort(real.begin(), real.end(), [](cmark_node* a, cmark_node* b) {
        return cmark_node_get_start_line(a) < cmark_node_get_start_line(b);
    });
    auto walk = [&](cmark_node* node) {
        cmark_iter* it = cmark_iter_new(node);
        for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
            cmark_node* ref = cmark_iter_get_node(it);
            if (ev != CMARK_EVENT_EXIT ||
                cmark_node_get_type(ref) != CMARK_NODE_FOOTNOTE_REFERENCE ||
                !note_of_reference(ref))
                continue;
            auto note = map.notes.find(normalize_label(literal_of(note_of_reference(ref))));
            if (note == map.notes.end()) continue;
            if (note->second.number == 0) note->second.number = ++map.numbered;
            number_note_reference(ref, ++note->second.references, note->second.number);
        }
        cmark_iter_free(it);
    };
    std::size_t r = 0;
    for (cmark_node* block : blocks) {
        while (r < real.size() &&
               cmark_node_get_start_line(real[r]) < cmark_node_get_start_line(block))
            walk(real[r++]);
        walk(block);
    }
    while (r < real.size()) walk(real[r++]);
    if (continuation) {
        auto note = map.notes.find(normalize_label(continued));
        if (note != map.notes.end() && note->second.definition) {
            continue_note(note->second.definition, continuation, in_paragraph, map.kept);
            write_note(note->second, map.kept);
        }
    }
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
    for (Note* note : used) put_back_written(*note);
    Parsed writer("");
    cmark_node* document = writer.root();
    for (Note* note : used) {
        set_note_references(note->definition, note->references);
        cmark_node_append_child(document, note->definition);
    }
    writer.render_into(out);
    for (Note* note : used) cmark_node_unlink(note->definition);
}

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
    for (LinkDefinition& found : link_definitions(piece)) {
        if (map.contains(found.label)) continue;
        map.emplace(found.label,
                    Definition{found.label, std::move(found.destination), std::move(found.title)});
        own.insert(std::move(found.label));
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

}  // namespace kiv::markdown::detail
