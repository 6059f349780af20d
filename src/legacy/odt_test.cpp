/*
 * Tests the conversion of an ODT content.xml to HTML. Each body fragment is wrapped in a whole
 * document with a fixed set of automatic styles, converted, and the HTML is compared with the
 * expected text. A table of cases covers the mapping of elements, styles, notes, frames, lists and
 * tables; separate tests cover the cap and byte limit on spaces and the error for mismatched XML.
 */
#include "legacy/odt.h"

#include <gtest/gtest.h>

namespace kiv::legacy {
namespace {

// The error text, or `other` when the conversion succeeded.
template <class T>
std::string error_or(const Result<T>& r, std::string other) {
    // Called with "" as `other`, so a conversion that wrongly succeeds compares as an empty string
    // against the expected error message.
    return r ? other : r.error();
}

// The cases' spans refer to these names. As the expectations show, "W7" with weight "+700" still
// counts as bold, "N" does not clear the bold of a paragraph styled "B", and an unknown name such
// as "?" changes nothing.
const std::string k_styles =
    "<office:automatic-styles>"
    "<style:style style:name=\"B\"><style:text-properties fo:font-weight=\"bold\"/></style:style>"
    "<style:style style:name=\"W7\"><style:text-properties fo:font-weight=\"+700\"/></style:style>"
    "<style:style style:name=\"I\"><style:text-properties fo:font-style=\"oblique\"/></style:style>"
    "<style:style style:name=\"U\"><style:text-properties "
    "style:text-underline-style=\"solid\"/></style:style>"
    "<style:style style:name=\"N\"><style:text-properties fo:font-weight=\"normal\" "
    "style:text-underline-style=\"none\"/></style:style>"
    "</office:automatic-styles>";

std::string doc(std::string_view body) {
    // The body sits between newlines inside office:text; case one also puts a space between
    // paragraphs, and neither shows in the output.
    return "<?xml version=\"1.0\"?><office:document-content xmlns:office=\"o\">" + k_styles +
           "<office:body><office:text>\n" + std::string(body) +
           "\n</office:text></office:body></office:document-content>";
}

std::string html(std::string_view body) {
    auto r = odt_content_to_html(doc(body));
    // EXPECT rather than ASSERT, so a failed conversion prints its error while the test goes on;
    // value_or("") then yields an empty string that fails the comparison.
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
}

TEST(Odt, Walk) {
    // The heading expectations show that level 9 gives h6, " 2 " is read as 2, and 0, "x" or no
    // level give h1. text:s with c="0" still yields one space, the same as a bare text:s.
    struct Case {
        std::string body;
        std::string html;
    } cases[] = {
        {"<text:p>a &amp; b&#x20AC;&nbsp;</text:p> <text:p/>",
         "<p>a &amp; b\u20ac</p><p class=\"empty\"></p>"},
        {"<text:h text:outline-level=\"9\">A</text:h><text:h text:outline-level=\" 2 \">B</text:h>"
         "<text:h text:outline-level=\"0\">C</text:h><text:h text:outline-level=\"x\">D</text:h>"
         "<text:h>E</text:h>",
         "<h6>A</h6><h2>B</h2><h1>C</h1><h1>D</h1><h1>E</h1>"},
        {"<text:p>x<text:s text:c=\"3\"/>y<text:s/>z<text:s text:c=\"0\"/>.</text:p>",
         "<p>x   y z .</p>"},
        {"<text:p>a<text:tab/>b<text:line-break/>c</text:p>", "<p>a\tb<br>c</p>"},
        {"<text:p text:style-name=\"B\">b<text:span text:style-name=\"I\">bi</text:span>"
         "<text:span text:style-name=\"N\">still</text:span><text:span text:style-name=\"?\">"
         "same</text:span></text:p>",
         "<p><strong>b</strong><strong><em>bi</em></strong><strong>stillsame</strong></p>"},
        {"<text:p><text:span text:style-name=\"W7\">w</text:span><text:span text:style-name=\"U\">"
         "u</text:span></text:p>",
         "<p><strong>w</strong><u>u</u></p>"},
        {"<text:p>before<text:note><text:note-citation>1</text:note-citation><text:note-body>"
         "<text:p>note</text:p></text:note-body></text:note>after</text:p>"
         "<office:annotation><text:p>comment</text:p></office:annotation>"
         "<text:p>x<draw:frame><draw:image/><svg:title>t</svg:title><svg:desc>d</svg:desc>"
         "</draw:frame></text:p>",
         "<p>beforeafter</p><p>x<span class=\"noimg\">[image]</span></p>"},
        {"<text:tracked-changes><text:changed-region><text:p>gone</text:p></text:changed-region>"
         "</text:tracked-changes><text:p>kept</text:p>",
         "<p>kept</p>"},
        {"<text:list><text:list-item><text:p>one</text:p></text:list-item><text:list-item>"
         "<text:p/></text:list-item></text:list><text:p>out</text:p>",
         "<p class=\"li\">\u2022 one</p><p class=\"li\">\u2022 </p><p>out</p>"},
        // A text box anchored in a paragraph splits it in three.
        {"<text:p>a<draw:frame><draw:text-box><text:p>box</text:p></draw:text-box></draw:frame>b"
         "</text:p>",
         "<p>a</p><p>box</p><p>b</p>"},
        {"<text:p>before</text:p><table:table><table:table-row><table:table-cell "
         "office:value-type=\"string\">"
         "<text:p>1</text:p><text:p>2</text:p></table:table-cell><table:covered-table-cell/>"
         "<table:table-cell/></table:table-row><table:table-row><table:table-cell><table:table>"
         "<table:table-row><table:table-cell><text:p>inner</text:p></table:table-cell>"
         "</table:table-row></table:table></table:table-cell></table:table-row></table:table>"
         "<text:p>after</text:p>",
         "<p>before</p><table><tr><td><p>1</p><p>2</p></td><td></td><td></td></tr>"
         "<tr><td><p>inner</p></td></tr></table><p>after</p>"},
        {"<text:p><![CDATA[<c>]]>\xff\xfe"
         "x</text:p>",
         "<p>&lt;c&gt;\ufffd\ufffdx</p>"},
    };
    // The body is streamed into the failure message to show which case failed.
    for (const Case& c : cases) EXPECT_EQ(html(c.body), c.html) << c.body;
}

TEST(Odt, SpacesAreCappedAndCounted) {
    // A count of 2500 yields 1000 spaces, so a single text:s is capped at 1000.
    EXPECT_EQ(html("<text:p><text:s text:c=\"2500\"/></text:p>"),
              "<p>" + std::string(1000, ' ') + "</p>");
    // A small hostile content.xml that repeats the largest run of spaces.
    std::string many;
    // 100 runs of 1000 spaces make 100000 bytes, twice the 50000 limit passed below, so the
    // conversion must fail.
    for (int i = 0; i < 100; ++i) many += "<text:s text:c=\"1000\"/>";
    auto r = odt_content_to_html(doc("<text:p>" + many + "</text:p>"), 50000);
    EXPECT_EQ(error_or(r, ""), "odt: output exceeds the 50000 byte limit");
}

TEST(Odt, BadXml) {
    auto r = odt_content_to_html(doc("<text:p>a</text:span>"));
    ASSERT_FALSE(r);
    // Only the prefix is checked, so anything the parser adds after "mismatched end tag" does not
    // matter.
    EXPECT_TRUE(r.error().starts_with("odt: bad content.xml: mismatched end tag")) << r.error();
}

}  // namespace
}  // namespace kiv::legacy
