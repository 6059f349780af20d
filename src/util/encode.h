// The viewer's only writers of JSON strings, script strings, HTML-escaped text and address
// components.
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::util {

// The JSON string literal of `text` (valid UTF-8), quotes included. Escapes the quote, backslash,
// \n \r \t, other controls as \u00xx, "<" as \u003c and U+2028/U+2029, so the JSON may stand
// inside an HTML script element.
std::string json_string(std::string_view text);
// Appends the same literal to `out` (hot paths build whole answers in one buffer).
void append_json_string(std::string& out, std::string_view text);

// json_string without the "<" escape: for scripts evaluated in the web view.
std::string js_string(std::string_view text);

// A path's bytes as a script string the page takes for those exact bytes: valid UTF-8 as
// js_string writes it, and each byte of an ill-formed sequence as the lone surrogate
// \udc80 + (byte - 0x80) (the page's form of a name that is not UTF-8; its requests send such a
// surrogate back as that byte). Plain ASCII escapes, so the script text stays valid UTF-8.
std::string js_path_string(std::string_view bytes);

// For a path or name written into a JSON answer as lossy text: `,"key":"…"` with the bytes
// percent-encoded when they are not valid UTF-8, so that the page can name that file again;
// nothing when they are (answers about such names stay as they were).
void append_exact_member(std::string& out, std::string_view key, std::string_view bytes);

// For a list of paths written into a JSON answer as lossy text: `,"key":[…]` of as many items,
// each the percent-encoded bytes that `exact` gives for its place (pairs of a place and those
// bytes, in order of place), null at the others; nothing when `exact` is empty.
void append_exact_items(std::string& out, std::string_view key, std::size_t count,
                        std::span<const std::pair<std::size_t, std::string>> exact);

// What append_html_escaped rewrites besides & < > (always &amp; &lt; &gt;).
enum class HtmlEscape {
    attribute,  // also " as &quot;: safe both as element text and inside a quoted attribute
    text,       // nothing more: element text only (quotes stay as they are)
    cell_text,  // also a line feed as <br>: element text of a table cell
};

// Appends `text` escaped as `what` says; the viewer's one HTML escaper.
void append_html_escaped(std::string& out, std::string_view text,
                         HtmlEscape what = HtmlEscape::attribute);

// Keeps A-Z a-z 0-9 - . / _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view bytes);
// The same with `kept` as the punctuation left as it is (each grammar allows its own).
std::string percent_encode(std::string_view bytes, std::string_view kept);

// Decodes one query key or value: "%" and two hex digits (either case) give that byte, any other
// "%" stays, "+" gives a space; the bytes are then made valid UTF-8 (lossy_utf8, util/path.h).
// So "%2B" gives "+" and "+" gives " ". Note "%00" gives a NUL byte: paths from here must go
// through to_c_path before any system call.
std::string decode_query_value(std::string_view bytes);
// The same decoding, with the bytes kept exactly as decoded: for values that are paths (a
// file name on Linux is bytes, not always UTF-8). Such a value must be made valid text
// (lossy_utf8) wherever it is written into JSON or shown.
std::string decode_query_bytes(std::string_view bytes);

// "[" json_string(item) "," ... "]".
std::string json_string_array(std::span<const std::string> items);

// Whether `a` and `b` are the same bytes, in a time that depends on their lengths only, never
// on where they first differ: for comparing secrets a client guesses at.
bool secret_equal(std::string_view a, std::string_view b);

// The system's description of `err` alone, for texts a user reads ("No such file or directory").
std::string os_error_words(int err);
// The system's description of `err` followed by " (os error N)".
std::string os_error_text(int err);
// "{context}: {os_error_text(err)}".
std::string io_error_text(std::string_view context, int err);

}  // namespace kiv::util
