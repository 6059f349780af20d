/*
 * Turns bytes into the quoted and escaped forms the viewer writes out (JSON and script string
 * literals, percent-encoded address parts, HTML-escaped text) and decodes query parts back into
 * bytes. The three string-literal writers share one scanner, append_escaped, which checks each
 * byte against a table built at compile time and copies unflagged stretches whole; they differ
 * only in the table and in whose buffer they fill. js_path_string reuses js_string for the valid
 * stretches of bytes that are not UTF-8 and escapes each other byte alone. The exact-member
 * writers add percent-encoded copies of the bytes beside lossy text in an answer.
 */
#include "util/encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/path.h"

namespace kiv::util {
namespace {

constexpr char k_hex_lower[] = "0123456789abcdef";
constexpr char k_hex_upper[] = "0123456789ABCDEF";

void append_u_escape(std::string& out, unsigned cp) {
    char buf[6] = {'\\',
                   'u',
                   k_hex_lower[(cp >> 12) & 15],
                   k_hex_lower[(cp >> 8) & 15],
                   k_hex_lower[(cp >> 4) & 15],
                   k_hex_lower[cp & 15]};
    out.append(buf, 6);
}

// Bytes that need attention: controls, quote, backslash, '<' (when escaped) and 0xE2, the lead
// byte of U+2028/U+2029. Everything else is copied in runs.
struct EscapeTable {
    bool special[256] = {};
    // The table is built at compile time; `lt` decides only whether '<' is flagged, which is the
    // whole difference between the JSON and the script table.
    constexpr explicit EscapeTable(bool lt) {
        for (int c = 0; c < 0x20; ++c) special[c] = true;
        special[static_cast<unsigned char>('"')] = true;
        special[static_cast<unsigned char>('\\')] = true;
        special[0xE2] = true;
        if (lt) special[static_cast<unsigned char>('<')] = true;
    }
};
constexpr EscapeTable k_json_table(true);
constexpr EscapeTable k_js_table(false);

// `run` marks the first byte not yet copied: a plain byte only advances p, while a flagged one
// first flushes [run, p), then writes its escape, so a long plain stretch costs one append. Bytes
// at or above 0x80 other than E2 are not in either table and so are copied as they are.
void append_escaped(std::string& out, std::string_view text, const EscapeTable& table) {
    out.push_back('"');
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!table.special[c]) {
            ++p;
            continue;
        }
        // An E2 that does not start E2 80 A8 or E2 80 A9 (the euro sign's E2 82 AC, or one cut
        // short by the end) stays in the pending run and is copied unchanged.
        if (c == 0xE2) {
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
            if (end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
                (static_cast<unsigned char>(p[2]) == 0xA8 ||
                 static_cast<unsigned char>(p[2]) == 0xA9)) {
                out.append(run, p);
                append_u_escape(out, static_cast<unsigned char>(p[2]) == 0xA8 ? 0x2028 : 0x2029);
                p += 3;
                run = p;
            } else {
                ++p;
            }
            continue;
        }
        out.append(run, p);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                append_u_escape(out, c);
                break;
        }
        ++p;
        run = p;
    }
    // Copies the plain tail after the last escape, or the whole text when nothing needed one.
    out.append(run, end);
    out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    append_escaped(out, text, k_json_table);
}

std::string json_string(std::string_view text) {
    std::string out;
    // The reservation covers the two quotes and unescaped text; each escape grows the string
    // beyond it.
    out.reserve(text.size() + 2);
    append_escaped(out, text, k_json_table);
    return out;
}

std::string js_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_escaped(out, text, k_js_table);
    return out;
}

std::string js_path_string(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return js_string(bytes);
    // Valid stretches go through js_string (quotes stripped); every other byte is escaped alone.
    std::string out = "\"";
    std::size_t run = 0, i = 0;
    // Writes bytes [run, to) through js_string so that they are escaped as in the all-valid case,
    // and drops the first and last byte of its result, the quotes it adds.
    auto flush = [&](std::size_t to) {
        if (to == run) return;
        std::string part = js_string(bytes.substr(run, to - run));
        out.append(part, 1, part.size() - 2);
    };
    while (i < bytes.size()) {
        std::size_t n = valid_sequence_length(bytes.substr(i));
        if (n != 0) {
            i += n;
            continue;
        }
        flush(i);
        append_u_escape(out, 0xDC00 + static_cast<unsigned char>(bytes[i]));
        run = ++i;
    }
    // Flushes the last valid stretch; when the text ends in an escaped byte, run equals i and
    // nothing is written.
    flush(i);
    out.push_back('"');
    return out;
}

void append_exact_member(std::string& out, std::string_view key, std::string_view bytes) {
    // Valid names add nothing, so answers about ordinary names keep their shape; key x and the
    // bytes /d/latin1-\xe9t\xe9.txt give ,"x":"/d/latin1-%E9t%E9.txt".
    if (is_valid_utf8(bytes)) return;
    out += ",\"";
    out += key;
    out += "\":\"";
    out += percent_encode(bytes);
    out += '"';
}

void append_exact_items(std::string& out, std::string_view key, std::size_t count,
                        std::span<const std::pair<std::size_t, std::string>> exact) {
    if (exact.empty()) return;
    out += ",\"";
    out += key;
    out += "\":[";
    // Every place 0..count-1 is visited once, and `exact` is consumed in step with it, so its
    // pairs must be sorted by place: count 3 with one pair at place 1 gives [null,"…",null]. Each
    // matched string is written as a JSON string literal.
    std::size_t next = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        if (next < exact.size() && exact[next].first == i)
            append_json_string(out, exact[next++].second);
        else
            out += "null";
    }
    out += ']';
}

std::string percent_encode(std::string_view bytes) {
    // Every name of a listing that is not UTF-8 comes through here: the kept set is a table.
    static constexpr std::array<bool, 256> keep = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c)
            t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
        return t;
    }();
    std::string out;
    // Each input byte becomes at most three output bytes, so the buffer is sized for that, written
    // directly, and then cut to the count the lambda returns.
    out.resize_and_overwrite(bytes.size() * 3, [&](char* p, std::size_t) {
        char* at = p;
        for (char ch : bytes) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (keep[c]) {
                *at++ = ch;
            } else {
                *at++ = '%';
                *at++ = k_hex_upper[c >> 4];
                *at++ = k_hex_upper[c & 15];
            }
        }
        return std::size_t(at - p);
    });
    return out;
}

std::string percent_encode(std::string_view bytes, std::string_view kept) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Letters and digits always stay; a byte listed in `kept` stays only when it is below
        // 0x80, so `kept` cannot keep a byte above ASCII. No table here, since `kept` differs per
        // call.
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    (c < 0x80 && kept.find(ch) != std::string_view::npos);
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(k_hex_upper[c >> 4]);
            out.push_back(k_hex_upper[c & 15]);
        }
    }
    return out;
}

void append_html_escaped(std::string& out, std::string_view text, HtmlEscape what) {
    // `from` marks the first byte not yet copied; each replaced byte flushes text[from, i) before
    // its entity. A quote outside attribute mode, or a line feed outside cell_text, hits continue
    // and is copied later with the rest of its run.
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view rep;
        switch (text[i]) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                if (what != HtmlEscape::attribute) continue;
                rep = "&quot;";
                break;
            case '\n':
                if (what != HtmlEscape::cell_text) continue;
                rep = "<br>";
                break;
            default:
                continue;
        }
        out.append(text, from, i - from);
        out += rep;
        from = i + 1;
    }
    // Copies what follows the last replacement, or all of text when nothing was replaced.
    out.append(text, from);
}

std::string json_string_array(std::span<const std::string> items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        append_json_string(out, items[i]);
    }
    out.push_back(']');
    return out;
}

std::string os_error_words(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    return strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", os_error_words(err), err);
}

std::string io_error_text(std::string_view context, int err) {
    return fmt::format("{}: {}", context, os_error_text(err));
}

namespace {
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string decode_query_value(std::string_view bytes) {
    std::string raw = decode_query_bytes(bytes);
    // Decoded bytes that are already valid are returned as they are; otherwise lossy_utf8 replaces
    // the ill-formed bytes, so "a%FF" ends as a followed by EF BF BD.
    if (is_valid_utf8(raw)) return raw;
    return lossy_utf8(raw);
}

std::string decode_query_bytes(std::string_view bytes) {
    std::string raw;
    raw.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        // A '%' is decoded only when two more bytes follow and both are hex: "%FF" gives the byte
        // 0xFF, while "%zz" and a trailing "%4" stay literal. i += 2 plus the loop's increment
        // skips both digits. '+' turns into a space only when it appears literally, so "%2B" gives
        // '+'.
        if (c == '%' && bytes.size() - i >= 3) {
            int hi = hex_value(static_cast<unsigned char>(bytes[i + 1]));
            int lo = hex_value(static_cast<unsigned char>(bytes[i + 2]));
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(c == '+' ? ' ' : c);
    }
    return raw;
}

bool secret_equal(std::string_view a, std::string_view b) {
    // Every byte is looked at and the differences gathered without a branch; the length is no
    // secret (the token's is fixed).
    const std::size_t n = std::max(a.size(), b.size());
    // A length difference makes diff nonzero from the start, and past the end of the shorter side
    // 0 is read in its place, so "a\0" against "a" still compares unequal although the padded
    // bytes match.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= unsigned(x ^ y);
    }
    // Read through a volatile so that the loop is not turned into an early exit.
    volatile unsigned result = diff;
    return result == 0;
}

}  // namespace kiv::util
