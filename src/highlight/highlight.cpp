// The line tokenizer. One pass over each line's bytes with prefix comparisons; the only
// allocation is the output text.
#include "highlight/highlight.h"

#include <algorithm>

#include "util/encode.h"

namespace kiv::highlight {
namespace {

using SV = std::string_view;

// Bytes that may continue a word once it has started; only ASCII counts, so any byte of a
// multi-byte UTF-8 character ends a word.
bool is_ident(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
}
// Used only by the number rule, which also allows '_' and '.'; a sign is not included, so "1.5e-3"
// splits at '-'.
bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
// '@' and '#' may start a word but are not in is_ident, so they count only in first position; that
// lets "#include" and "@interface" match keywords whole.
bool is_word_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c == '@' ||
           c == '#';
}
// Blanks skipped between a word and a following '(' or '!' when deciding whether the word is a
// call.
bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// An empty set never matches, so a language with no multiline_quotes never keeps a string open
// past its line.
bool has_byte(SV set, char c) {
    return set.find(c) != SV::npos;
}

// Writes to `out` only when it is not null, so one tokenizer serves both highlighting and the
// state-only scan used for checkpoints.
struct Sink {
    // Null for the state-only scan; then every write method below does nothing.
    std::string* out;
    void span(char cls, SV text) const {
        if (out) push_span(*out, cls, text);
    }
    void escaped(SV text) const {
        if (out) util::append_html_escaped(*out, text);
    }
    void plain(SV text) const {
        if (out) out->append(text);
    }
};

// Scans a block comment body from p. Returns the end of the scanned part; sets `depth` to 0 when
// the comment closed.
size_t scan_block(const HighlightLanguage& lang, const BlockComment& pair, SV l, size_t p,
                  unsigned& depth) {
    // Starts after the opener, with the caller's depth (at least 1). Openers are counted only for
    // languages with nested_comments; otherwise the first closer ends the comment. Example for
    // Haskell " a {- b -} c": depth 1, then 2 at "{-", then 1 at "-}", and the line ends with
    // depth 1.
    size_t j = p;
    while (j < l.size()) {
        SV rest = l.substr(j);
        if (lang.nested_comments && rest.starts_with(pair.open)) {
            // Depth saturates at 255 so it fits the one-byte state field.
            if (depth < 255) ++depth;
            j += pair.open.size();
        } else if (rest.starts_with(pair.close)) {
            --depth;
            j += pair.close.size();
            if (depth == 0) break;
        } else {
            ++j;
        }
    }
    // Equals l.size() when the comment is still open at the end of the line.
    return j;
}

// Scans a string body from p. Returns the end of the scanned part; `closed` tells whether the
// closing quote (or quotes) lay inside the line.
size_t scan_string(SV l, size_t p, char q, bool triple, bool& closed) {
    size_t n = l.size();
    size_t j = p;
    closed = false;
    // A triple string closes only on three equal quote bytes in a row; a backslash skips the next
    // byte except in backtick strings.
    if (triple) {
        while (j < n) {
            if (l[j] == '\\' && q != '`') {
                // May step one past the end when the backslash is the last byte; the std::min at
                // the return clamps it.
                j += 2;
                continue;
            }
            if (l[j] == q && j + 2 < n && l[j + 1] == q && l[j + 2] == q) {
                j += 3;
                closed = true;
                break;
            }
            ++j;
        }
    } else if (q == '`') {
        size_t at = l.find('`', p);
        if (at != SV::npos) {
            j = at + 1;
            closed = true;
        } else {
            j = n;
        }
    } else {
        while (j < n) {
            if (l[j] == '\\') {
                j += 2;
                continue;
            }
            if (l[j] == q) {
                ++j;
                closed = true;
                break;
            }
            ++j;
        }
    }
    return std::min(j, n);
}

// Sequence length from the lead byte; ASCII and stray continuation bytes give 1, and any lead from
// 0xF0 up gives 4.
size_t utf8_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

void push_span(std::string& out, char cls, SV text) {
    // No tags for an empty text, so a token of zero width leaves no trace in the output.
    if (text.empty()) return;
    out.append("<span class=\"");
    out.push_back(cls);
    out.append("\">");
    util::append_html_escaped(out, text);
    out.append("</span>");
}

bool is_char_literal(SV b) {
    if (b.size() < 2) return false;
    // A backslash after the quote is taken as an escape and accepted without finding the close.
    if (b[1] == '\\') return true;
    size_t close = 0;
    // The close must sit at index 2 to 5, so the body is one to four bytes; "'static" finds none
    // and is rejected.
    for (size_t k = 2; k <= 5 && k < b.size(); ++k) {
        if (b[k] == '\'') {
            close = k;
            break;
        }
    }
    if (close == 0) return false;
    SV inner = b.substr(1, close - 1);
    // Exactly one well-formed character.
    unsigned char c = inner[0];
    size_t len;
    unsigned cp, min;
    if (c < 0x80) {
        len = 1;
        cp = c;
        min = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else
        return false;
    // Exactly one character: "'ab'" has a two-byte body but 'a' needs one, so it fails here.
    if (inner.size() != len) return false;
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = inner[k];
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects code points above the Unicode range and UTF-16 surrogates.
    return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

HighlightState highlight_line(const HighlightLanguage& lang, HighlightState st, SV l,
                              std::string* out) {
    const Sink sink{out};
    const size_t n = l.size();
    size_t p = 0;
    for (;;) {
        if (st.mode == 1) {
            // A state from outside (a stored checkpoint) may name a pair the language lacks.
            if (st.a >= lang.block_comments.size()) {
                st = {};
                continue;
            }
            // A stored depth of 0 is treated as 1, so mode 1 always means an open comment.
            unsigned depth = std::max<unsigned>(st.b, 1);
            size_t j = scan_block(lang, lang.block_comments[st.a], l, p, depth);
            sink.span('c', l.substr(p, j - p));
            p = j;
            // Still open: the rest of the line was comment, and the depth is carried to the next
            // line.
            if (depth != 0) return {1, st.a, std::uint8_t(depth)};
            st = {};
            continue;
        }
        if (st.mode == 2) {
            char q = char(st.a);
            bool triple = st.b == 1;
            bool closed;
            size_t j = scan_string(l, p, q, triple, closed);
            sink.span('s', l.substr(p, j - p));
            p = j;
            if (closed) {
                st = {};
                continue;
            }
            // A triple string always carries; a single-quote-byte string carries only when its
            // quote is in multiline_quotes. In Go, "`open" returns {2,'`',0}, while "\"open"
            // returns the normal state, so the string ends with its line.
            if (triple) return {2, st.a, 1};
            if (has_byte(lang.multiline_quotes, q)) return {2, st.a, 0};
            return {};
        }
        // Normal mode: the first rule that applies at p.
        if (p >= n) return {};
        SV rest = l.substr(p);
        unsigned char c = l[p];
        bool handled = false;
        // Block openers are tried before line comments, so Lua's "--[[" wins over "--".
        for (size_t i = 0; i < lang.block_comments.size(); ++i) {
            if (rest.starts_with(lang.block_comments[i].open)) {
                sink.span('c', lang.block_comments[i].open);
                p += lang.block_comments[i].open.size();
                // The opener is its own span; the next loop pass scans the body in mode 1 on the
                // same line.
                st = {1, std::uint8_t(i), 1};
                handled = true;
                break;
            }
        }
        if (handled) continue;
        // Tried before the word rule, so a Shell "#" opens a comment even directly after a word,
        // as in "a#b".
        for (SV prefix : lang.line_comments) {
            if (rest.starts_with(prefix)) {
                sink.span('c', rest);
                return {};
            }
        }
        // Tried before single quotes, so '"""' does not read as an empty string followed by a new
        // one.
        if (lang.triple_quotes && (c == '"' || c == '\'') && p + 2 < n && l[p + 1] == char(c) &&
            l[p + 2] == char(c)) {
            sink.span('s', rest.substr(0, 3));
            p += 3;
            st = {2, c, 1};
            continue;
        }
        if (has_byte(lang.quotes, char(c)) || has_byte(lang.multiline_quotes, char(c))) {
            // In Rust a quote that does not start a character literal begins a lifetime or label:
            // the quote and the word bytes after it, as in "'static".
            if (lang.lifetime_rules && c == '\'' && !is_char_literal(rest)) {
                size_t j = 1;
                while (j < rest.size() && is_ident(rest[j])) ++j;
                sink.span('t', rest.substr(0, j));
                p += j;
                continue;
            }
            sink.span('s', rest.substr(0, 1));
            p += 1;
            st = {2, c, 0};
            continue;
        }
        // A digit or word start glued to an identifier byte is not a new token and falls through
        // to the plain-character step.
        bool after_ident = p > 0 && is_ident(l[p - 1]);
        if (!after_ident && is_digit(c)) {
            size_t j = 1;
            while (j < rest.size() && (is_alnum(rest[j]) || rest[j] == '_' || rest[j] == '.')) ++j;
            sink.span('n', rest.substr(0, j));
            p += j;
            continue;
        }
        if (!after_ident && is_word_start(c)) {
            size_t j = 1;
            while (j < rest.size() && is_ident(rest[j])) ++j;
            SV word = rest.substr(0, j);
            char cls = 0;
            // Keywords are checked first, so listed names never become calls or types.
            if (std::find(lang.keywords.begin(), lang.keywords.end(), word) !=
                lang.keywords.end()) {
                cls = 'k';
            } else if (lang.markup) {
                if ((p >= 1 && l[p - 1] == '<') || (p >= 2 && l[p - 2] == '<' && l[p - 1] == '/'))
                    cls = 'k';
            } else {
                size_t k = j;
                while (k < rest.size() && is_blank(rest[k])) ++k;
                // "foo (1)" counts as a call because blanks are skipped; in Rust "println!" does
                // too.
                if (k < rest.size() && (rest[k] == '(' || (lang.lifetime_rules && rest[k] == '!')))
                    cls = 'f';
                else if (word.size() >= 2 && c >= 'A' && c <= 'Z')
                    cls = 't';
            }
            if (cls)
                sink.span(cls, word);
            else
                sink.plain(word);
            p += j;
            continue;
        }
        // The whole character; only continuation bytes are taken along, so a damaged sequence
        // never swallows a quote or a comment marker.
        size_t len = 1;
        while (len < utf8_length(c) && len < rest.size() && (rest[len] & 0xC0) == 0x80) ++len;
        // Escaped, since this byte may be '<', '&' or '>'.
        sink.escaped(rest.substr(0, len));
        p += len;
    }
}

HighlightedLines highlight_lines(const HighlightLanguage& lang, HighlightState state,
                                 std::span<const std::string> lines) {
    HighlightedLines result;
    result.html.reserve(lines.size());
    for (const std::string& line : lines) {
        std::string out;
        // Reserves room for the span markup, half again the line's size.
        out.reserve(line.size() + line.size() / 2);
        // The state threads from line to line; the final state lets a later call resume where this
        // one stopped.
        state = highlight_line(lang, state, line, &out);
        result.html.push_back(std::move(out));
    }
    result.state = state;
    return result;
}

HighlightState scan_highlight_state(const HighlightLanguage& lang, HighlightState state,
                                    std::span<const std::string> lines) {
    // Same tokenizer with a null sink, so the state matches what highlight_lines returns for the
    // same lines.
    for (const std::string& line : lines) state = highlight_line(lang, state, line, nullptr);
    return state;
}

}  // namespace kiv::highlight
