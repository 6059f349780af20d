// PowerPoint 97-2003 decks to HTML: the texts of each slide and its notes out of the record tree
// of the "PowerPoint Document" stream, shown as a flow of paragraphs on 4:3 slides (shape
// positions live in drawing records that are not read). No state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kiv::ppt {

// Whole-file read cap: the record walk is bounded, but the file is held in memory whole.
inline constexpr std::uint64_t k_file_limit = 536870912;
inline constexpr int k_max_depth = 16;
inline constexpr std::uint64_t k_max_records = 2'000'000;
inline constexpr std::uint64_t k_max_text = 8u << 20;

struct PptRecord {
    std::size_t body_start = 0;
    std::uint16_t type = 0;
    std::uint16_t instance = 0;
    bool container = false;
    std::size_t body_end = 0;
};

struct PptText {
    std::uint32_t type = 1;  // 0 title, 6 centred title, 1 when no header said
    std::string text;
};

struct PptDeck {
    std::vector<std::vector<PptText>> slide_list;  // per slide of the slide list
    std::vector<std::vector<PptText>> containers;  // per Slide record, stream order
    std::vector<std::string> notes;                // per notes page
};

Result<std::string> convert_ppt(const std::string& path);
// The same over the bytes of a whole file.
Result<std::string> convert_ppt_bytes(std::string_view file);

std::vector<PptRecord> list_ppt_records(std::string_view stream, std::size_t start,
                                        std::size_t end);
std::string ppt_text_atom(std::uint16_t type, std::string_view body);
bool keep_slide_text(std::string_view text);
std::string escape_html(std::string_view text);
// What the walk gathers from a whole stream.
PptDeck walk_ppt_stream(std::string_view stream);

}  // namespace kiv::ppt
