/*
 * Resolves XML references, normalises and looks up attribute values, escapes text for HTML and
 * decodes Windows-1252 bytes to UTF-8. append_xml_entity does the reference work that
 * resolve_xml_entity and normalize_attr_value build on. xml_attr_view walks a tag's attributes and
 * normalises the first match, and xml_attr copies that result into an owned string. No state is
 * kept between calls; output goes only into strings the caller passes.
 */
#include "formats/xml/helpers.h"

#include <cstdint>
#include <cstring>

#include "util/encode.h"
#include "util/path.h"

namespace kiv::xml {
namespace {

using util::append_utf8;

}  // namespace

bool append_xml_entity(std::string& out, std::string_view name) {
    // The five predefined names match case-sensitively, so "LT" falls through here and is then
    // rejected for not starting with "#".
    if (name == "lt") return out += '<', true;
    if (name == "gt") return out += '>', true;
    if (name == "amp") return out += '&', true;
    if (name == "apos") return out += '\'', true;
    if (name == "quot") return out += '"', true;
    if (name.empty() || name[0] != '#') return false;
    std::string_view digits = name.substr(1);
    unsigned base = 10;
    // Only a lower-case "x" selects base 16; with "#X41" the base stays 10 and the "X" later fails
    // as a digit.
    if (!digits.empty() && digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    // A single "+" is skipped; a second one fails as a digit, so "#++65" is rejected.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        value = value * base + d;
        // Checking after every digit keeps value within 32 bits before the next multiply, so it
        // cannot overflow 64 bits however many digits follow. Leading zeros leave it at 0
        // ("#0000065" still gives "A"), while "#4294967296" fails on its last digit.
        if (value > 0xFFFFFFFFu) return false;
    }
    // Surrogates and anything past U+10FFFF are not scalar values; U+0000 passes.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    append_utf8(out, static_cast<std::uint32_t>(value));
    return true;
}

std::string resolve_xml_entity(std::string_view name) {
    std::string out;
    // The result of the call is ignored because an unrecognised name leaves out empty, which is
    // the "" this function returns.
    append_xml_entity(out, name);
    return out;
}

void append_html_text(std::string& out, std::string_view text) {
    util::append_html_escaped(out, text, util::HtmlEscape::text);
}

std::string escape_html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    append_html_text(out, text);
    return out;
}

std::string_view normalize_attr_value(std::string_view raw, std::string& scratch) {
    // Only these four bytes change a value, so without them the raw view comes back with no copy.
    std::size_t first = raw.find_first_of("&\t\n\r");
    if (first == std::string_view::npos) return raw;
    // assign rather than append, so one scratch string can be reused across calls.
    scratch.assign(raw.substr(0, first));
    for (std::size_t i = first; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '&') {
            std::size_t semi = raw.find(';', i + 1);
            // Any failure returns raw whole and drops the partly built scratch, so a value is
            // either fully normalised or untouched; "AT&T" has no ";" and comes back as it is.
            if (semi == std::string_view::npos) return raw;
            if (!append_xml_entity(scratch, raw.substr(i + 1, semi - i - 1))) return raw;
            // The loop's ++i then steps past the ";".
            i = semi;
        } else if (c == '\r') {
            scratch += ' ';
            // CR LF yields one space: "a\r\nb" gives "a b", while a lone CR also gives a space.
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else if (c == '\t' || c == '\n') {
            scratch += ' ';
        } else {
            scratch += c;
        }
    }
    return scratch;
}

std::optional<std::string_view> xml_attr_view(const Event& tag, std::string_view name,
                                              std::string& scratch) {
    for (const Attribute& a : Attributes(tag)) {
        // Matching on the local name ignores prefixes, and malformed attributes are passed over,
        // so "<c id id=\"2\"/>" yields "2".
        if (a.malformed || local_name(a.name) != name) continue;
        return normalize_attr_value(a.raw_value, scratch);
    }
    return std::nullopt;
}

std::optional<std::string> xml_attr(const Event& tag, std::string_view name) {
    std::string scratch;
    auto v = xml_attr_view(tag, name, scratch);
    if (!v) return std::nullopt;
    // The copy is needed because the view may point into the local scratch, which ends with this
    // call.
    return std::string(*v);
}

std::string decode_windows_1252(std::string_view bytes) {
    // k_c1 holds the code point for each byte from 0x80 to 0x9F, indexed by the byte minus 0x80.
    static constexpr std::uint16_t k_c1[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    std::string out;
    // Each non-ASCII byte grows to two or three UTF-8 bytes; the extra quarter only sizes the
    // first allocation.
    out.reserve(bytes.size() + bytes.size() / 4);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        // ASCII is copied as is; bytes from 0xA0 up are their own code point, as in Latin-1.
        if (b < 0x80)
            out += ch;
        else
            append_utf8(out, b < 0xA0 ? k_c1[b - 0x80] : b);
    }
    return out;
}

}  // namespace kiv::xml
