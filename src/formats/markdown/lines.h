// Line helpers of the scans around cmark-gfm: lines, indentation, blank lines and the few block
// starts a scan of lines must know.
#pragma once

#include <string>
#include <string_view>

#include "util/path.h"

namespace kiv::markdown::detail {

inline std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Calls f(offset, line) for every line; a line ends after a line feed.
template <class F>
inline void for_each_line(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!f(pos, trim_line_end(text.substr(pos, end - pos)))) return;
        pos = end;
    }
}

inline std::size_t leading_spaces(std::string_view line) {
    std::size_t s = 0;
    while (s < line.size() && line[s] == ' ') ++s;
    return s;
}

inline bool is_blank(std::string_view line) {
    return util::trim_white_space(line).empty();
}

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A bullet or ordered list item marker at the line start, followed by a space or the line end.
inline bool starts_list_item(std::string_view line) {
    std::size_t i = 0;
    if (line[0] == '-' || line[0] == '*' || line[0] == '+') {
        i = 1;
    } else {
        while (i < line.size() && i < 9 && line[i] >= '0' && line[i] <= '9') ++i;
        if (i == 0 || i >= line.size() || (line[i] != '.' && line[i] != ')')) return false;
        ++i;
    }
    return i == line.size() || line[i] == ' ' || line[i] == '\t';
}

// Blank as cmark-gfm sees it: spaces and tabs only.
inline bool is_ascii_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// An HTML block start that only its end text closes (types 1 and 2): a comment, or pre, script
// or style followed by white space, ">" or the line end. `lower` is the line, lower-cased.
inline bool raw_block_start(std::string_view lower) {
    if (lower.starts_with("<!--")) return true;
    for (std::string_view tag : {"<pre", "<script", "<style"}) {
        if (!lower.starts_with(tag)) continue;
        if (lower.size() == tag.size()) return true;
        char next = lower[tag.size()];
        return next == ' ' || next == '\t' || next == '>';
    }
    return false;
}

}  // namespace kiv::markdown::detail
