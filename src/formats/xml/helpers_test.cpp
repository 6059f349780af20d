/*
 * Tests the XML helpers with case tables: reference names that resolve or are rejected, HTML
 * escaping, attribute lookup and normalisation on tags read through the Tokenizer, whether
 * xml_attr_view points into the tag or into scratch, and Windows-1252 decoding. attr_of turns one
 * literal tag into its first event, so each table row is just a tag string, a name and the
 * expected value.
 */
#include "formats/xml/helpers.h"

#include <gtest/gtest.h>

namespace kiv::xml {
namespace {

TEST(ResolveXmlEntity, Table) {
    struct Case {
        std::string_view name;
        std::string_view text;
    };
    // Each rejected name must give an empty string; "#0" expects a single NUL, so its text is
    // built with an explicit length, since a plain literal would stop at the NUL.
    const Case cases[] = {
        {"lt", "<"},
        {"gt", ">"},
        {"amp", "&"},
        {"apos", "'"},
        {"quot", "\""},
        {"#65", "A"},
        {"#x41", "A"},
        {"#x+41", "A"},
        {"#+65", "A"},
        {"#0000065", "A"},
        {"#xe9", "\xC3\xA9"},
        {"#x20AC", "\xE2\x82\xAC"},
        {"#x10FFFF", "\xF4\x8F\xBF\xBF"},
        {"#0", std::string_view("\0", 1)},
        // Not recognised: empty text.
        {"nbsp", ""},
        {"copy", ""},
        {"LT", ""},
        {"", ""},
        {"#", ""},
        {"#x", ""},
        {"#-1", ""},
        {"#++65", ""},
        {"#X41", ""},
        {"#xD800", ""},
        {"#xDFFF", ""},
        {"#x110000", ""},
        {"#4294967296", ""},
        {"#x100000041", ""},
        {"#6a", ""},
        {"#x4g", ""},
    };
    // Streaming the name into the failure message shows which row failed.
    for (const Case& c : cases) EXPECT_EQ(resolve_xml_entity(c.name), c.text) << c.name;
}

TEST(EscapeHtmlText, EscapesAmpersandAndAnglesOnly) {
    // Only ampersand and angle brackets change; both quote kinds pass through.
    EXPECT_EQ(escape_html_text("a<b & \"c\" 'd' >"), "a&lt;b &amp; \"c\" 'd' &gt;");
    // Text that already looks like a reference is escaped again, so "&lt;" becomes "&amp;lt;".
    EXPECT_EQ(escape_html_text("&lt;"), "&amp;lt;");
    EXPECT_EQ(escape_html_text(""), "");
}

std::optional<std::string> attr_of(std::string_view tag, std::string_view name) {
    Tokenizer tok(tag);
    auto ev = tok.next();
    // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
    // void, and this one returns a value.
    EXPECT_TRUE(ev.has_value()) << tag;
    if (!ev) return std::nullopt;
    return xml_attr(*ev, name);
}

TEST(XmlAttr, LookupAndNormalisation) {
    struct Case {
        std::string_view tag;
        std::string_view name;
        std::optional<std::string_view> value;
    };
    // Rows cover prefixed names, missing attributes, malformed ones, line-break and tab
    // normalisation, references, the raw fallback and single-quoted values holding double quotes.
    const Case cases[] = {
        // The first attribute whose local name matches wins, whatever its prefix.
        {"<r r:id=\"rId1\" r:embed=\"rId2\" id=\"3\"/>", "id", "rId1"},
        {"<w:p w:val=\"x\"/>", "val", "x"},
        {"<c r=\"A1\" s=\"2\">", "s", "2"},
        {"<c r=\"A1\">", "t", std::nullopt},
        {"<c>", "r", std::nullopt},
        // Malformed attributes are skipped.
        {"<c id id=\"2\"/>", "id", "2"},
        // Line breaks and tabs become spaces, CR LF one space; references are resolved.
        {"<c v=\"a\nb\"/>", "v", "a b"},
        {"<c v=\"a\r\nb\rc\td\"/>", "v", "a b c d"},
        {"<c v=\"&lt;&#65;&#x42;&quot;&apos;&amp;lt;\"/>", "v", "<AB\"'&lt;"},
        {"<c v=\"a&#10;b\"/>", "v", "a\nb"},
        // An unknown entity or a lone "&" gives the raw value unchanged.
        {"<c v=\"a&nbsp;b\nc\"/>", "v", "a&nbsp;b\nc"},
        {"<c v=\"AT&T\"/>", "v", "AT&T"},
        {"<c v='single \"quoted\"'/>", "v", "single \"quoted\""},
    };
    for (const Case& c : cases) EXPECT_EQ(attr_of(c.tag, c.name), c.value) << c.tag;
}

TEST(XmlAttr, ViewPointsIntoTheTagWhenNothingChanges) {
    // "r" needs no normalisation while "v" holds a reference, so the two lookups take the two
    // different return paths.
    std::string_view doc = "<c r=\"A1\" v=\"a&amp;b\"/>";
    Tokenizer tok(doc);
    auto ev = tok.next();
    ASSERT_TRUE(ev.has_value());
    std::string scratch;
    auto r = xml_attr_view(*ev, "r", scratch);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "A1");
    // The data pointer lying inside doc shows the value was not copied.
    EXPECT_TRUE(r->data() >= doc.data() && r->data() < doc.data() + doc.size());
    auto v = xml_attr_view(*ev, "v", scratch);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "a&b");
    // normalize_attr_value rebuilds scratch from its start, so the view begins exactly at
    // scratch's data; scratch is reused from the first lookup, which left it untouched.
    EXPECT_EQ(v->data(), scratch.data());
}

TEST(DecodeWindows1252, Table) {
    // The literal is split because a hex escape takes every following hex digit, so "\x93A" would
    // be read as one escape.
    EXPECT_EQ(decode_windows_1252("\x93"
                                  "A\x94"),
              "\xE2\x80\x9C"
              "A\xE2\x80\x9D");
    // 0x81 has no character of its own in the table and maps to U+0081, whose UTF-8 is 0xC2
    // followed by the byte.
    EXPECT_EQ(decode_windows_1252("\x81"), "\xC2\x81");
    EXPECT_EQ(decode_windows_1252("\x80\x9F"), "\xE2\x82\xAC\xC5\xB8");
    EXPECT_EQ(decode_windows_1252("\xA0\xE9\xFF"), "\xC2\xA0\xC3\xA9\xC3\xBF");
    // The explicit lengths keep the NUL inside both strings; it passes through like any ASCII
    // byte.
    EXPECT_EQ(decode_windows_1252(std::string_view("a\0b", 3)), std::string_view("a\0b", 3));
    // The other positions that map to themselves come out the same way: 0xC2 followed by the byte.
    for (unsigned char b : {0x8D, 0x8F, 0x90, 0x9D}) {
        std::string one(1, static_cast<char>(b));
        std::string want = {static_cast<char>(0xC2), static_cast<char>(b)};
        EXPECT_EQ(decode_windows_1252(one), want) << int(b);
    }
}

}  // namespace
}  // namespace kiv::xml
