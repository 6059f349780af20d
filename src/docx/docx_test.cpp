/*
 * Tests the Word-to-HTML converter at three levels: the walk of one part through docx_body_to_html
 * with fixed links and known notes, the note helpers that number and list footnotes, endnotes and
 * comments, and whole packages built with make_zip and run through docx_job. The helpers body,
 * walk and para turn short XML snippets into full parts, so most tests are tables of snippet and
 * expected HTML that print the failing input. A final fixture test compares a stored sample
 * package with its stored HTML.
 */
#include "docx/docx.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/encode.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::docx {
namespace {

using zip::testing::make_zip;
using zip::testing::ZipItem;

// The namespace URIs are single letters; the converter matches local names only, so the URIs never
// affect the output.
std::string body(std::string_view inner) {
    return fmt::format(
        "<w:document xmlns:w=\"w\" xmlns:r=\"r\" xmlns:a=\"a\" xmlns:wp=\"wp\" "
        "xmlns:mc=\"mc\"><w:body>{}</w:body></w:document>",
        inner);
}

// The body walk alone, with a picture link, a web link and one of each kind of note known.
Result<std::string> walk(std::string_view inner, NoteRefs* refs_out = nullptr) {
    // The picture address and the web target both hold '&' and '"', so every case that uses them
    // also checks attribute escaping.
    PartLinks links;
    links.images["rPic"] = "/api/zipentry?t=T&p=%2Fd.docx&e=word%2Fmedia%2Fa\"b.png";
    links.hyperlinks["rWeb"] = "https://example.com/?a=1&b=\"2\"";
    NoteMaps lookup;
    // Ids 1, 2 and 3 are known for every kind of note; any other id a case uses (such as 9) stands
    // for a reference with no note behind it.
    for (const char* id : {"1", "2", "3"}) {
        lookup.footnotes[id] = "<p>f</p>";
        lookup.endnotes[id] = "<p>e</p>";
        lookup.comments[id] = CommentNote{"a", "d", "<p>c</p>"};
    }
    NoteRefs refs;
    // collect is null, so notes that appear inside the walked part are not gathered here.
    auto r = docx_body_to_html(body(inner), links, lookup, refs, nullptr);
    // The reference lists are copied out whether or not the walk failed.
    if (refs_out) *refs_out = refs;
    return r;
}

// The pPr element is always written, and it is empty when `ppr` is empty.
std::string para(std::string_view runs, std::string_view ppr = "") {
    return fmt::format("<w:p><w:pPr>{}</w:pPr>{}</w:p>", ppr, runs);
}

// Heading cases show the accepted range: Heading0 and Heading255 both give h6, a leading plus is
// read (Heading+2 is h2), and Heading256, Heading-1, a bare Heading and an over-long number all
// fall back to p. The first two cases show that a self-closing paragraph writes nothing, while an
// empty open-and-close pair writes an "empty" paragraph.
TEST(DocxBody, SmallDocumentsGiveTheirHtml) {
    struct Case {
        std::string xml;
        std::string html;
    } cases[] = {
        {"<w:p/>", ""},
        {"<w:p></w:p>", "<p class=\"empty\"></p>"},
        {"<w:p><w:r><w:t>a &amp; b &lt;c&gt; &#x263A;&nbsp;</w:t></w:r></w:p>",
         "<p>a &amp; b &lt;c&gt; ☺</p>"},
        {"<w:p><w:r><w:t xml:space=\"preserve\"> two  spaces </w:t></w:r></w:p>",
         "<p> two  spaces </p>"},
        // Run formatting; flags reset at the next run start, not at a run end.
        {"<w:p><w:r><w:rPr><w:b/><w:i/><w:u w:val=\"single\"/></w:rPr><w:t>x</w:t></w:r>"
         "<w:r><w:t>y</w:t></w:r></w:p>",
         "<p><strong><em><u>x</u></em></strong>y</p>"},
        {"<w:p><w:r><w:rPr><w:b w:val=\"false\"/><w:i w:val=\"off\"/><w:u w:val=\"none\"/>"
         "</w:rPr><w:t>x</w:t></w:r></w:p>",
         "<p><em>x</em></p>"},
        {"<w:p><w:r><w:rPr><w:b w:val=\"0\"/><w:strike/></w:rPr><w:t>gone</w:t></w:r>"
         "<w:r><w:rPr><w:vertAlign w:val=\"superscript\"/></w:rPr><w:t>2</w:t></w:r>"
         "<w:r><w:rPr><w:vertAlign w:val=\"subscript\"/></w:rPr><w:t>i</w:t></w:r></w:p>",
         "<p><s>gone</s><sup>2</sup><sub>i</sub></p>"},
        {"<w:p><w:r><w:t>a</w:t><w:br/><w:tab/><w:t>b</w:t></w:r></w:p>", "<p>a<br>\tb</p>"},
        // Text outside t elements (field codes, deleted text) is not shown.
        {"<w:p><w:r><w:instrText>PAGE</w:instrText><w:delText>old</w:delText>"
         "<w:t>new</w:t></w:r></w:p>",
         "<p>new</p>"},
        // Headings by style name.
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Title\"/>"), "<h1>T</h1>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"SubTitle\"/>"), "<h2>T</h2>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Heading1\"/>"), "<h1>T</h1>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"heading5\"/>"), "<h5>T</h5>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Heading6\"/>"), "<h6>T</h6>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Heading0\"/>"), "<h6>T</h6>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Heading+2\"/>"), "<h2>T</h2>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Heading255\"/>"), "<h6>T</h6>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Heading\"/>"), "<p>T</p>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Heading-1\"/>"), "<p>T</p>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Heading256\"/>"), "<p>T</p>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"TOCHeading\"/>"), "<p>T</p>"},
        {para("<w:r><w:t>T</w:t></w:r>", "<w:pStyle w:val=\"Heading99999999999999999999\"/>"),
         "<p>T</p>"},
        // List items ignore the heading style and are written even when empty.
        {para("<w:r><w:t>one</w:t></w:r>",
              "<w:pStyle w:val=\"Heading1\"/><w:numPr><w:ilvl w:val=\"0\"/></w:numPr>"),
         "<p class=\"li\">• one</p>"},
        {para("", "<w:numPr/>"), "<p class=\"li\">• </p>"},
        // Tab stops in the paragraph properties are tabs too.
        {para("<w:r><w:t>x</w:t></w:r>", "<w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs>"),
         "<p>\tx</p>"},
        // Tables, with a horizontally merged cell.
        {"<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\" 2 \"/></w:tcPr>" +
             para("<w:r><w:t>wide</w:t></w:r>") + "</w:tc></w:tr><w:tr><w:tc>" +
             para("<w:r><w:t>a</w:t></w:r>") +
             "</w:tc><w:tc><w:tcPr><w:gridSpan w:val=\"x\"/>"
             "<w:vMerge/></w:tcPr><w:p/></w:tc></w:tr></w:tbl>",
         "<table><tr><td colspan=\"2\"><p>wide</p></td></tr><tr><td><p>a</p></td><td></td></tr>"
         "</table>"},
        // Vertical merges: a rowspan on the first cell, the continuing cells dropped; a cell
        // without vMerge ends the run, and a continuation with nothing to continue stays.
        {"<w:tbl>"
         "<w:tr><w:tc><w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr><w:p><w:r><w:t>A</w:t>"
         "</w:r></w:p></w:tc><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/><w:vMerge "
         "w:val=\"restart\"/></w:tcPr><w:p><w:r><w:t>B</w:t></w:r></w:p></w:tc></w:tr>"
         "<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc><w:tc><w:tcPr>"
         "<w:gridSpan w:val=\"2\"/><w:vMerge w:val=\"continue\"/></w:tcPr><w:p/></w:tc></w:tr>"
         "<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc><w:tc><w:tcPr>"
         "<w:gridSpan w:val=\"2\"/></w:tcPr><w:p><w:r><w:t>C</w:t></w:r></w:p></w:tc></w:tr>"
         "<w:tr><w:tc><w:p><w:r><w:t>D</w:t></w:r></w:p></w:tc><w:tc><w:tcPr><w:vMerge/>"
         "</w:tcPr><w:p><w:r><w:t>E</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
         "<table><tr><td rowspan=\"3\"><p>A</p></td><td rowspan=\"2\" colspan=\"2\"><p>B</p>"
         "</td></tr><tr></tr><tr><td colspan=\"2\"><p>C</p></td></tr><tr><td><p>D</p></td>"
         "<td><p>E</p></td></tr></table>"},
        // A merge inside a nested table is its own.
        {"<w:tbl><w:tr><w:tc><w:tbl><w:tr><w:tc><w:tcPr><w:vMerge w:val=\"restart\"/>"
         "</w:tcPr></w:tc></w:tr><w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr></w:tc></w:tr></w:tbl>"
         "</w:tc></w:tr></w:tbl>",
         "<table><tr><td><table><tr><td rowspan=\"2\"></td></tr><tr></tr></table></td></tr>"
         "</table>"},
        // Pictures: linked, with the width from the preceding extent; escaped for the attribute.
        {"<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\" 952500 \" cy=\"1\"/>"
         "<a:blip r:embed=\"rPic\"/></wp:inline></w:drawing></w:r></w:p>",
         "<p><img src=\"/api/zipentry?t=T&amp;p=%2Fd.docx&amp;e=word%2Fmedia%2Fa&quot;b.png\" "
         "width=\"100\" alt=\"\"></p>"},
        {"<w:p><w:r><wp:extent cx=\"zz\"/><v:imagedata r:id=\"rPic\"/></w:r></w:p>",
         "<p><img src=\"/api/zipentry?t=T&amp;p=%2Fd.docx&amp;e=word%2Fmedia%2Fa&quot;b.png\" "
         "alt=\"\"></p>"},
        {"<w:p><w:r><a:blip r:embed=\"rEmf\"/><a:blip/></w:r></w:p>",
         "<p><span class=\"noimg\">[image]</span></p>"},
        // Alternative content: the choice is read, the fallback skipped.
        {"<w:p><w:r><mc:AlternateContent><mc:Choice><a:blip r:embed=\"rPic\"/></mc:Choice>"
         "<mc:Fallback><w:pict><v:imagedata r:id=\"rPic\"/><w:p><w:r><w:t>fb</w:t></w:r></w:p>"
         "</w:pict></mc:Fallback></mc:AlternateContent><mc:Fallback/><w:t>z</w:t></w:r></w:p>",
         "<p><img src=\"/api/zipentry?t=T&amp;p=%2Fd.docx&amp;e=word%2Fmedia%2Fa&quot;b.png\" "
         "alt=\"\">z</p>"},
        // Links: only known web targets become anchors; an anchor is their fragment, or alone
        // a link to a bookmark of the document.
        {"<w:p><w:hyperlink r:id=\"rWeb\"><w:r><w:t>site</w:t></w:r></w:hyperlink>"
         "<w:hyperlink r:id=\"rJs\" w:anchor=\"y\"><w:r><w:t>no</w:t></w:r></w:hyperlink>"
         "<w:hyperlink w:anchor=\"x\"><w:r><w:t>!</w:t></w:r></w:hyperlink></w:p>",
         "<p><a href=\"https://example.com/?a=1&amp;b=&quot;2&quot;\">site</a>no"
         "<a href=\"#x\">!</a></p>"},
        {"<w:p><w:hyperlink r:id=\"rWeb\" w:anchor=\"intro\"><w:r><w:t>part</w:t></w:r>"
         "</w:hyperlink><w:hyperlink w:anchor=\"a b\"><w:r><w:t>b</w:t></w:r></w:hyperlink></w:p>",
         "<p><a href=\"https://example.com/?a=1&amp;b=&quot;2&quot;#intro\">part</a>"
         "<a href=\"#a%20b\">b</a></p>"},
        // Bookmarks: the paragraph that holds (or follows) one takes it as its id.
        {"<w:bookmarkStart w:id=\"0\" w:name=\"_Toc1\"/>" +
             para("<w:r><w:t>Intro</w:t></w:r>", "<w:pStyle w:val=\"Heading1\"/>") +
             "<w:p><w:bookmarkStart w:id=\"1\" w:name=\"a\"/><w:r><w:t>x</w:t></w:r>"
             "<w:bookmarkStart w:id=\"2\" w:name=\"b&quot;\"/><w:bookmarkEnd w:id=\"2\"/></w:p>"
             "<w:p><w:bookmarkStart w:name=\"\"/></w:p>",
         "<h1 id=\"_Toc1\">Intro</h1><p id=\"a\">x<a id=\"b&quot;\"></a></p>"
         "<p class=\"empty\"></p>"},
        // A picture linked to an outside file is shown as missing.
        {"<w:p><w:r><a:blip r:link=\"rOutside\"/></w:r></w:p>",
         "<p><span class=\"noimg\">[image]</span></p>"},
        // Comment ranges across paragraphs are marked in each.
        {"<w:p><w:r><w:t>a</w:t></w:r><w:commentRangeStart w:id=\"1\"/><w:r><w:t>b</w:t></w:r>"
         "</w:p><w:p><w:r><w:t>c</w:t></w:r><w:commentRangeEnd w:id=\"1\"/>"
         "<w:r><w:commentReference w:id=\"1\"/></w:r></w:p><w:p><w:r><w:t>d</w:t></w:r></w:p>",
         "<p>a<mark class=\"cm\">b</mark></p><p><mark class=\"cm\">c</mark>"
         "<sup class=\"cm\"><a href=\"#cm-1\" id=\"cmref-1\">[c1]</a></sup></p><p>d</p>"},
        // Note references: first one anchored, unknown ids write nothing and take no number.
        {"<w:p><w:r><w:footnoteReference w:id=\"9\"/><w:footnoteReference w:id=\"2\"/>"
         "<w:footnoteReference w:id=\"2\"/><w:endnoteReference w:id=\"3\"/>"
         "<w:endnoteReference w:id=\"1\"/></w:r></w:p>",
         "<p><sup class=\"fn\"><a href=\"#fn-1\" id=\"fnref-1\">1</a></sup>"
         "<sup class=\"fn\"><a href=\"#fn-1\">1</a></sup>"
         "<sup class=\"fn\"><a href=\"#en-1\" id=\"enref-1\">i</a></sup>"
         "<sup class=\"fn\"><a href=\"#en-2\" id=\"enref-2\">ii</a></sup></p>"},
        // A text box paragraph inside a run is its own paragraph; the outer text is kept.
        {"<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>out</w:t></w:r>"
         "<w:r><w:txbxContent><w:p><w:r><w:t>in</w:t></w:r></w:p></w:txbxContent></w:r>"
         "<w:r><w:t>er</w:t></w:r></w:p>",
         "<p>in</p><h2>outer</h2>"},
    };
    // ASSERT stops at the first case that fails to convert; EXPECT still reports every output
    // mismatch.
    for (const Case& c : cases) {
        auto r = walk(c.xml);
        ASSERT_TRUE(r.has_value()) << c.xml << ": " << r.error();
        EXPECT_EQ(*r, c.html) << c.xml;
    }
}

// Numbering follows first use: footnote 3 is number 1 and footnote 1 is number 2, and the repeated
// 3 adds nothing. A comment reference with no range around it is still recorded.
TEST(DocxBody, ReferencesAreNumberedInFirstUseOrder) {
    NoteRefs refs;
    // Ids 3, 1 and 2 are all known to walk's lookup, so each of them is interned.
    auto r = walk(
        "<w:p><w:r><w:footnoteReference w:id=\"3\"/><w:footnoteReference w:id=\"1\"/>"
        "<w:footnoteReference w:id=\"3\"/><w:commentReference w:id=\"2\"/></w:r></w:p>",
        &refs);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(refs.footnotes, (std::vector<std::string>{"3", "1"}));
    EXPECT_EQ(refs.comments, (std::vector<std::string>{"2"}));
    EXPECT_TRUE(refs.endnotes.empty());
}

// The three inputs are an unclosed run, an entity without its semicolon, and a closing tag with no
// opening tag.
TEST(DocxBody, BadXmlIsAnError) {
    for (std::string_view xml : {"<w:p><w:r></w:p>", "<w:p>&amp</w:p>", "</w:p>"}) {
        auto r = walk(xml);
        ASSERT_FALSE(r.has_value()) << xml;
        EXPECT_TRUE(r.error().starts_with("docx: bad xml: ")) << r.error();
    }
}

// 200000 unclosed paragraphs go past the tokenizer's depth cap, and the walk reports bad xml
// instead of overflowing the stack.
TEST(DocxBody, DeepNestingFailsWithoutRecursion) {
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<w:p>";
    auto r = walk(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("docx: bad xml: ")) << r.error();
    // Nesting below the tokenizer's cap is walked: every paragraph is written once.
    std::string nested, closing;
    // Each level adds one opening paragraph with its text and one closing tag, so the output is
    // 5000 copies of the 8-byte "<p>x</p>".
    for (int i = 0; i < 5000; ++i) nested += "<w:p><w:r><w:t>x</w:t></w:r>", closing += "</w:p>";
    auto ok = walk(nested + closing);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->size(), 5000u * std::string("<p>x</p>").size());
}

// Each picture without an extent writes roughly 60000 address bytes plus about 20 bytes of tag.
// Sixteen of them come to about 960000 bytes and stay under the 1000000 limit; a seventeenth
// brings the total to about 1020000 and fails.
TEST(DocxBody, OutputIsBoundedAgainstAmplification) {
    // One long picture address used over and over would grow without end.
    PartLinks links;
    links.images["r"] = std::string(60000, 'x');
    // The part is left unclosed on purpose; a cut part is not an error (see
    // CutPartKeepsWhatWasWritten), so only the limit can make this fail.
    std::string part = "<w:p><w:r>";
    for (int i = 0; i < 16; ++i) part += "<a:blip r:embed=\"r\"/>";
    NoteMaps lookup;
    NoteRefs refs;
    // The same refs object is reused across calls; that is harmless here because these parts
    // reference no notes.
    auto r = docx_body_to_html(part, links, lookup, refs, nullptr, 1'000'000);
    ASSERT_TRUE(r.has_value());
    part += "<a:blip r:embed=\"r\"/>";
    r = docx_body_to_html(part, links, lookup, refs, nullptr, 1'000'000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "docx: converted HTML is over the 1000000 byte limit");

    // Outer paragraphs waiting for their nested ones count too.
    std::string nested;
    // Twenty paragraphs are opened and none is closed, so about 1.2 MB of picture tags are held by
    // unfinished paragraphs. The test checks that this pending text counts against the limit as
    // well.
    for (int i = 0; i < 20; ++i) nested += "<w:p><w:r><a:blip r:embed=\"r\"/></w:r>";
    r = docx_body_to_html(nested, links, lookup, refs, nullptr, 1'000'000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "docx: converted HTML is over the 1000000 byte limit");
}

// Input that ends in the middle of a paragraph converts without error; the finished first
// paragraph is kept and the unfinished "cut" is dropped.
TEST(DocxBody, CutPartKeepsWhatWasWritten) {
    NoteMaps lookup;
    NoteRefs refs;
    auto r = docx_body_to_html("<w:body><w:p><w:r><w:t>a</w:t></w:r></w:p><w:p><w:r><w:t>cut",
                               PartLinks{}, lookup, refs, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "<p>a</p>");
}

// The first part checks what gets stored: the separator footnote, id 0 and id -1 are not kept, and
// of the two footnotes with id 1 the later one replaces the earlier.
TEST(DocxNotes, CollectingSkipsSeparatorsAndReferencesInsideNotes) {
    std::string part =
        "<w:footnotes xmlns:w=\"w\">"
        "<w:footnote w:type=\"separator\" w:id=\"5\"><w:p><w:r><w:t>sep</w:t></w:r></w:p>"
        "</w:footnote><w:footnote w:id=\"0\"><w:p/></w:footnote>"
        "<w:footnote w:id=\"-1\"><w:p/></w:footnote>"
        "<w:footnote w:id=\"1\"><w:p><w:r><w:t>one</w:t><w:footnoteReference w:id=\"1\"/>"
        "</w:r></w:p></w:footnote>"
        "<w:footnote w:id=\"1\"><w:p><w:r><w:t>again</w:t></w:r></w:p></w:footnote>"
        "</w:footnotes>";
    // lookup is empty, and collect is reused by both calls, so footnotes and comments build up in
    // the same maps.
    NoteMaps lookup, collect;
    NoteRefs refs;
    ASSERT_TRUE(docx_body_to_html(part, PartLinks{}, lookup, refs, &collect).has_value());
    ASSERT_EQ(collect.footnotes.size(), 1u);
    EXPECT_EQ(collect.footnotes["1"], "<p>again</p>");

    // Comment 7 has an empty paragraph and is still stored, while comment 8 is cut off before its
    // end and is not.
    std::string comments =
        "<w:comments xmlns:w=\"w\"><w:comment w:id=\"0\" w:author=\"A &amp; B\" "
        "w:date=\"2024-05-01T09:30:00Z\"><w:p><w:r><w:t>why</w:t></w:r></w:p></w:comment>"
        "<w:comment w:id=\"7\"><w:p/></w:comment><w:comment w:id=\"8\"><w:p>";
    auto r = docx_body_to_html(comments, PartLinks{}, lookup, refs, &collect);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(collect.comments.size(), 2u);  // the cut one is not stored
    // The author's entity is decoded when the comment is stored; escaping it again is left to
    // note_sections.
    EXPECT_EQ(collect.comments["0"].author, "A & B");
    EXPECT_EQ(collect.comments["0"].html, "<p>why</p>");
}

// The footnote ref "missing" has no note but still gets item 2 with only a back link. The comment
// "gone" writes no item yet keeps its number, so the next comment is cm-3.
TEST(DocxNotes, SectionsListNotesInReferenceOrder) {
    NoteMaps notes;
    notes.footnotes["4"] = "<p>four</p>";
    notes.endnotes["2"] = "<p>e</p>";
    notes.comments["0"] = CommentNote{"A <b>", "2024-05-01T09:30:00Z", "<p>c</p>"};
    notes.comments["1"] = CommentNote{"", "", "<p>d</p>"};
    // NoteRefs is built in member order: footnotes, then endnotes, then comments.
    NoteRefs refs{{"4", "missing"}, {"2"}, {"0", "gone", "1"}};
    // The comment date is shown as "2024-05-01 09:30": the 'T' becomes a space and the seconds and
    // zone are dropped. The author "A <b>" is escaped, an empty author and date still write their
    // empty tags, and endnotes use an ordered list of type "i".
    EXPECT_EQ(note_sections(notes, refs),
              "<section class=\"footnotes\"><hr><ol>"
              "<li id=\"fn-1\"><p>four</p> <a href=\"#fnref-1\" class=\"back\">↩</a></li>"
              "<li id=\"fn-2\"> <a href=\"#fnref-2\" class=\"back\">↩</a></li></ol></section>"
              "<section class=\"footnotes endnotes\"><hr><ol type=\"i\">"
              "<li id=\"en-1\"><p>e</p> <a href=\"#enref-1\" class=\"back\">↩</a></li>"
              "</ol></section>"
              "<section class=\"comments\"><h3>Comments</h3><ol>"
              "<li id=\"cm-1\"><p class=\"cm-meta\"><strong>A &lt;b&gt;</strong> "
              "<span>2024-05-01 09:30</span> <a href=\"#cmref-1\" class=\"back\">↩</a></p>"
              "<p>c</p></li>"
              "<li id=\"cm-3\"><p class=\"cm-meta\"><strong></strong> <span></span> "
              "<a href=\"#cmref-3\" class=\"back\">↩</a></p><p>d</p></li></ol></section>");
    // With no references there are no sections at all, not even empty ones.
    EXPECT_EQ(note_sections(NoteMaps{}, NoteRefs{}), "");
}

// The cases cover the subtractive pairs (4, 9, 40, 90, 400), a mixed value such as 1994 =
// m+cm+xc+iv, and 4000 written as four m's with no upper bound.
TEST(DocxNotes, RomanNumerals) {
    struct {
        std::uint64_t n;
        const char* text;
    } cases[] = {{0, ""},    {1, "i"},   {4, "iv"},   {9, "ix"},         {14, "xiv"},
                 {40, "xl"}, {90, "xc"}, {400, "cd"}, {1994, "mcmxciv"}, {4000, "mmmm"}};
    for (auto c : cases) EXPECT_EQ(roman_numeral(c.n), c.text) << c.n;
}

// Whole packages through the job.
class DocxJob : public ::testing::Test {
  protected:
    // Every call writes to the same d.docx, so each case of DamagedPackages overwrites the
    // previous package.
    std::string write(const std::string& bytes) {
        std::string p = (dir_ / "d.docx").string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // tmp_ is declared before dir_, so it is built first and dir_ can read its path.
    util::TempDir tmp_;
    std::filesystem::path dir_ = tmp_.path();
};

// Replaces each '&' with "&amp;" and moves 5 bytes on so the inserted '&' is not matched again;
// "a&b" becomes "a&amp;b", and the next search starts at index 6. This matches how addresses
// appear inside src attributes.
std::string amp(std::string text) {
    for (std::size_t at = 0; (at = text.find('&', at)) != std::string::npos; at += 5)
        text.replace(at, 1, "&amp;");
    return text;
}

// A root relationship to the main part. Its type ends in officeDocument and its target is
// word/document.xml.
const char* k_root_rels =
    "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";

// The footnotes part is found only through relationship rFn: notes/fn.xml resolves against word/
// to word/notes/fn.xml, and its picture "../media/n.jpeg" resolves from there to
// word/media/n.jpeg. The endnotes and comments parts have no relationship, and the expected output
// shows they are read from word/endnotes.xml and word/comments.xml.
TEST_F(DocxJob, NotesCommentsPicturesAndLinks) {
    std::string doc = body(
        "<w:p><w:r><w:t>See</w:t></w:r><w:r><w:footnoteReference w:id=\"1\"/></w:r>"
        "<w:r><w:endnoteReference w:id=\"1\"/></w:r><w:commentRangeStart w:id=\"0\"/>"
        "<w:r><w:t>this</w:t></w:r><w:commentRangeEnd w:id=\"0\"/>"
        "<w:r><w:commentReference w:id=\"0\"/></w:r></w:p>"
        "<w:p><w:r><w:drawing><wp:extent cx=\"95250\"/><a:blip r:embed=\"rImg\"/>"
        "</w:drawing></w:r><w:hyperlink r:id=\"rLink\"><w:r><w:t>web</w:t></w:r></w:hyperlink>"
        "</w:p>");
    std::string rels =
        "<Relationships>"
        "<Relationship Id=\"rImg\" Type=\"x/image\" Target=\"media/image1.png\"/>"
        "<Relationship Id=\"rLink\" Type=\"x/hyperlink\" Target=\"http://a.example/\" "
        "TargetMode=\"External\"/>"
        "<Relationship Id=\"rFn\" Type=\"x/footnotes\" Target=\"notes/fn.xml\"/>"
        "</Relationships>";
    std::string fn =
        "<w:footnotes xmlns:w=\"w\"><w:footnote w:id=\"1\"><w:p><w:r><w:t>Note</w:t></w:r>"
        "<w:r><w:drawing><a:blip r:embed=\"rNoteImg\"/></w:drawing></w:r></w:p></w:footnote>"
        "</w:footnotes>";
    // The footnote's picture id is resolved through the footnote part's own relationship file, not
    // the document's.
    std::string fn_rels =
        "<Relationships><Relationship Id=\"rNoteImg\" Type=\"x/image\" "
        "Target=\"../media/n.jpeg\"/></Relationships>";
    std::string en =
        "<w:endnotes xmlns:w=\"w\"><w:endnote w:id=\"1\"><w:p><w:r><w:t>End</w:t></w:r></w:p>"
        "</w:endnote></w:endnotes>";
    std::string cm =
        "<w:comments xmlns:w=\"w\"><w:comment w:id=\"0\" w:author=\"Ann\" "
        "w:date=\"2024-05-01T09:30:00Z\"><w:p><w:r><w:t>Hm</w:t></w:r></w:p></w:comment>"
        "</w:comments>";
    std::string path = write(make_zip({{"_rels/.rels", k_root_rels},
                                       {"word/document.xml", doc},
                                       {"word/_rels/document.xml.rels", rels},
                                       {"word/notes/fn.xml", fn},
                                       {"word/notes/_rels/fn.xml.rels", fn_rels},
                                       {"word/endnotes.xml", en},
                                       {"word/comments.xml", cm}}));
    // The expected addresses are built with the same token and path through util::zipentry_url, so
    // the test does not depend on where the temp dir lies.
    auto r = docx_job(path, "TOK");
    ASSERT_TRUE(r.has_value()) << r.error();
    auto link = [&](std::string_view e) { return util::zipentry_url("TOK", path, e); };
    // The picture's extent of 95250 divided by 9525 EMU per pixel gives width 10; the footnote
    // picture has no extent and so gets no width.
    EXPECT_EQ(*r,
              "<p>See<sup class=\"fn\"><a href=\"#fn-1\" id=\"fnref-1\">1</a></sup>"
              "<sup class=\"fn\"><a href=\"#en-1\" id=\"enref-1\">i</a></sup>"
              "<mark class=\"cm\">this</mark>"
              "<sup class=\"cm\"><a href=\"#cm-1\" id=\"cmref-1\">[c1]</a></sup></p>"
              "<p><img src=\"" +
                  amp(link("word/media/image1.png")) +
                  "\" width=\"10\" alt=\"\">"
                  "<a href=\"http://a.example/\">web</a></p>"
                  "<section class=\"footnotes\"><hr><ol><li id=\"fn-1\"><p>Note<img "
                  "src=\"" +
                  amp(link("word/media/n.jpeg")) +
                  "\" alt=\"\"></p> "
                  "<a href=\"#fnref-1\" class=\"back\">↩</a></li></ol></section>"
                  "<section class=\"footnotes endnotes\"><hr><ol type=\"i\"><li id=\"en-1\">"
                  "<p>End</p> <a href=\"#enref-1\" class=\"back\">↩</a></li></ol></section>"
                  "<section class=\"comments\"><h3>Comments</h3><ol><li id=\"cm-1\">"
                  "<p class=\"cm-meta\"><strong>Ann</strong> <span>2024-05-01 09:30</span> "
                  "<a href=\"#cmref-1\" class=\"back\">↩</a></p><p>Hm</p></li></ol></section>");
}

// Each case either fails with an error starting with `error` or converts to exactly `html`. The
// main part holds one text and one reference to footnote 1.
TEST_F(DocxJob, DamagedPackages) {
    std::string doc = body(
        "<w:p><w:r><w:t>x</w:t></w:r><w:r><w:footnoteReference "
        "w:id=\"1\"/></w:r></w:p>");
    struct Case {
        std::string bytes;
        std::string error;  // empty: converts to `html`
        std::string html;
    } cases[] = {
        {"not a zip at all", "docx: ", ""},
        {"", "docx: ", ""},
        {make_zip({{"_rels/.rels", k_root_rels}}), "docx: zip: entry not found: word/document.xml",
         ""},
        {make_zip({{"word/document.xml", "<w:p><w:r>"}}), "", ""},
        {make_zip({{"word/document.xml", "<a></b>"}}), "docx: bad xml: ", ""},
        {make_zip({{"word/document.xml", doc},
                   {"word/_rels/document.xml.rels", "<Relationships><x></y>"}}),
         "rels xml: ", ""},
        // A broken note part is skipped; the body shows without note marks.
        {make_zip({{"word/document.xml", doc},
                   {"word/footnotes.xml",
                    "<w:footnotes><w:x>"
                    "</w:y>"}}),
         "", "<p>x</p>"},
        {make_zip({{"word/document.xml", doc},
                   {"word/document.xml.bak", "x"},
                   {"word/footnotes.xml", "x", 8, 1u << 30}}),
         "", "<p>x</p>"},
        // A main part whose declared size is past the part limit is refused before reading.
        {make_zip({{"word/document.xml", doc, 8, (1ull << 28) + 1}}), "docx: zip: entry ", ""},
        {make_zip({{"word/document.xml", doc, 8, std::nullopt, 1234u}}), "docx: ", ""},
    };
    for (const Case& c : cases) {
        auto r = docx_job(write(c.bytes), "t");
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.html);
        } else {
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error() << " vs " << c.error;
        }
    }
    // A path with no file behind it still fails with the docx prefix instead of throwing.
    auto missing = docx_job((dir_ / "nope.docx").string(), "t");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("docx: ")) << missing.error();
}

// The KIV_SOURCE_DIR environment variable, when set, overrides the compile-time KIV_SOURCE_DIR as
// the root for the fixtures.
TEST(DocxFixture, WordStylePackage) {
    const char* root = std::getenv("KIV_SOURCE_DIR");
    std::string dir = std::string(root ? root : KIV_SOURCE_DIR) + "/tests/fixtures/docx/";
    auto r = docx_job(dir + "sample.docx", "T");
    ASSERT_TRUE(r.has_value()) << r.error();
    std::ifstream in(dir + "sample.html", std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Picture addresses depend on where the checkout lies.
    std::string pkg = amp(util::zipentry_url("T", dir + "sample.docx", ""));
    // `at` is set by the condition before each use, and the search starts again from the beginning
    // because the inserted text has no "{PKG}" in it.
    for (std::size_t at; (at = want.find("{PKG}")) != std::string::npos;) want.replace(at, 5, pkg);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(*r, want);
}

}  // namespace
}  // namespace kiv::docx
