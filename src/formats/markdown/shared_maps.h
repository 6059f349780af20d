// What the pieces of one document share so that they read as one parse: footnotes numbered and
// gathered across the pieces, and link reference definitions (the first of each label).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/markdown/library.h"

namespace kiv::markdown::detail {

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
    // A note cut across pieces: the HTML written so far of the start of its paragraph
    // `written_in` (see write_note).
    std::string written{};
    cmark_node* written_in = nullptr;
};

struct NoteMap {
    std::map<std::string, Note> notes;          // by normalize_label
    std::vector<std::vector<std::string>> own;  // per piece, the labels it defines first
    std::vector<cmark_node*> taken;  // every definition taken out of a piece, stand-ins too
    std::vector<cmark_node*> kept;   // paragraphs whose text nodes moved into a note
    int numbered = 0;

    NoteMap() = default;
    NoteMap(const NoteMap&) = delete;
    NoteMap& operator=(const NoteMap&) = delete;
    ~NoteMap() {
        for (cmark_node* node : taken) cmark_node_free(node);
        for (cmark_node* node : kept) cmark_node_free(node);
    }
};

// Adds the notes that `piece` (number `index`) defines first in the document.
void collect_notes(std::string_view piece, std::size_t index, NoteMap& map);

// A piece whose repeated note definitions (of a label defined before, in it or in an earlier
// piece) are renamed. cmark-gfm drops such a definition, yet one parse reads the references in
// it where it stands, numbering and listing the notes they name; renamed, each stays in the
// piece's tree to be read so (see number_notes), and is then taken out as the rest.
struct Renamed {
    std::string text;
    std::vector<std::string> labels;
};

std::optional<Renamed> rename_repeated_notes(std::string_view piece, std::size_t index,
                                             const NoteMap& map);

// Whether the tree holds a definition of each note of `labels`, and of each that piece `index`
// defines first.
bool defines_all(cmark_node* root, const std::vector<std::string>& labels, std::size_t index,
                 const NoteMap& map);

// What goes in front of piece `index` for its notes (see the definition): empty, or ending in a
// paragraph of references. `continued`: the label of the note the piece starts inside (opened
// again by its context), or empty.
std::string note_prefix(std::string_view piece, std::size_t index, const NoteMap& map,
                        const std::vector<std::string>& renamed, std::string_view continued = {});

// Numbers the references of a piece's tree for the whole document and takes its definitions
// out. `probe`: note_prefix wrote something, whose paragraph of references starts the tree and
// goes (cmark moves the stand-in definitions before it to the end). `continued`: the note the
// piece starts inside, whose definition here (after the context's mark, and the mark's soft
// break when `in_paragraph`) goes on with the one taken before.
void number_notes(cmark_node* root, bool probe, std::size_t index, NoteMap& map,
                  std::string_view continued = {}, bool in_paragraph = false);

// The definitions of the referenced notes in number order, as one parse writes them at the end.
void render_notes(NoteMap& map, std::string& out);

struct Definition {
    std::string label;  // normalised
    std::string destination;
    std::string title;
};
using ReferenceMap = std::map<std::string, Definition>;  // by normalize_label

// The piece's link reference definitions under their normalised labels; `own` receives the
// labels first defined in this piece.
void collect_definitions(std::string_view piece, ReferenceMap& map, std::set<std::string>& own);

// The definitions that a piece uses and whose first one in the document lies in another piece,
// written in front of it.
std::string definitions_for(std::string_view piece, const ReferenceMap& map,
                            const std::set<std::string>& own);

}  // namespace kiv::markdown::detail
