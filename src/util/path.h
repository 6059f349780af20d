// Path and text helpers shared by every module. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kiv::util {

// The error text for a path that holds a NUL byte.
inline constexpr std::string_view k_nul_path_text = "file name contained an unexpected NUL byte";

// A copy of `path` whose c_str() may be handed to the system, or k_nul_path_text when the path
// holds a NUL byte (c_str() would silently cut it and name another file). Use before every
// system call on a path.
Result<std::string> to_c_path(std::string_view path);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD, as browsers
// and the Unicode "substitution of maximal subparts" practice do. Valid input comes back as is.
std::string lossy_utf8(std::string_view bytes);
// `path` as it is when it starts with "/", else joined to the current folder (of any length);
// unchanged when the current folder cannot be read.
std::string absolute_path(std::string path);
// Appends lossy_utf8(bytes) to `out`.
void append_lossy_utf8(std::string& out, std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The length (1-4) of the well-formed UTF-8 sequence that starts `bytes`, or 0 when it starts
// with an ill-formed one (or is empty).
std::size_t valid_sequence_length(std::string_view bytes);
// Reads `fd` to its end; nothing on a read error or when it holds more than `limit` bytes.
// The descriptor stays open.
std::optional<std::string> read_fd_bounded(int fd, std::size_t limit);
// Appends the UTF-8 form of one code point (at most U+10FFFF; callers map anything else first).
void append_utf8(std::string& out, char32_t cp);

// `text` without leading and trailing Unicode White_Space (U+0009-000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never trimmed.
std::string_view trim_white_space(std::string_view text);
// The byte length of the White_Space character that starts `text`, or 0.
std::size_t white_space_length(std::string_view text);

// The lower-case (ASCII only) extension of the path's last component; empty for the root, a
// name ending in "..", a name without "." or whose only "." is its first byte (".profile"),
// and an extension that is not valid UTF-8. "a/B.TAR.GZ" gives "gz", "name." gives "". The one
// extension rule of the whole program.
std::string lower_extension(std::string_view path);

// Paths compared as components: repeated and trailing "/" do not count, "." counts only as the
// first component ("./a" differs from "a"), nothing else is normalised ("a/../b" differs from
// "b"). compare_paths orders component by component, bytes within a component.
bool paths_equal(std::string_view a, std::string_view b);
int compare_paths(std::string_view a, std::string_view b);

// FNV-1a 64 over the bytes, shifted right by 16, as exactly 12 lower-case hex digits: the form in
// which the usage log records paths. path_hash("abc") == "e71fa2190541".
std::string path_hash(std::string_view bytes);

}  // namespace kiv::util
