// Line tokenizer for source and configuration files: turns each line into HTML where comments,
// strings, numbers, keywords, calls and capitalised names sit in one-letter spans (c s n k f t).
// It carries a three-byte state between lines, so a caller can resume anywhere in a file from a
// saved state. Everything here is a pure function over constant tables; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::highlight {

struct BlockComment {
    std::string_view open;
    std::string_view close;
};

// One static language description.
struct HighlightLanguage {
    std::string_view name;  // for tests and diagnostics only
    std::span<const std::string_view> line_comments;
    std::span<const BlockComment> block_comments;  // at most one pair in practice
    std::string_view quotes;            // strings that end with their line when left open
    std::string_view multiline_quotes;  // strings that may span lines
    std::span<const std::string_view> keywords;
    bool nested_comments = false;
    bool triple_quotes = false;
    bool lifetime_rules = false;  // Rust: 'a lifetimes, name! calls
    bool markup = false;          // tag names after "<" or "</" are keywords
};

// The tokenizer state between lines, three bytes in this order.
//   mode 0: normal (a, b ignored)
//   mode 1: inside block comment pair a at nesting depth b (1..255)
//   mode 2: inside a string with quote byte a; b is 1 for a triple-quoted string
struct HighlightState {
    std::uint8_t mode = 0;
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    bool operator==(const HighlightState&) const = default;
};

// The language of a path by its lower-cased extension, else by its lower-cased file name;
// nullptr when neither is in the table.
const HighlightLanguage* language_for_path(std::string_view path);

// All 17 languages, in table order (tests walk them).
std::span<const HighlightLanguage> all_languages();

struct HighlightedLines {
    std::vector<std::string> html;  // one per input line
    HighlightState state;           // the state after the last line
};

// Highlights `lines` (texts without line ends) starting from `state`.
HighlightedLines highlight_lines(const HighlightLanguage& lang, HighlightState state,
                                 std::span<const std::string> lines);
// The same tokenizer without output: only the state after the last line.
HighlightState scan_highlight_state(const HighlightLanguage& lang, HighlightState state,
                                    std::span<const std::string> lines);
// One line, for callers that hold their lines elsewhere. `out` may be null (scan only).
HighlightState highlight_line(const HighlightLanguage& lang, HighlightState state,
                              std::string_view line, std::string* out);

// Appends <span class="X">escaped text</span>; nothing for an empty text.
void push_span(std::string& out, char cls, std::string_view text);
// True when `bytes` (starting at a single quote, up to the line's end) start a character literal.
bool is_char_literal(std::string_view bytes);

}  // namespace kiv::highlight
