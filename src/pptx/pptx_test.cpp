/*
 * Tests the slide parser and renderer and the whole-deck converter by comparing exact HTML. Small
 * string builders assemble slide, presentation and relationship XML. render() parses one shape
 * tree and renders each shape with an image resolver that answers only for "rOk". The Decks
 * fixture writes each package as a new zip in a temporary directory and converts it, turning any
 * failure into an "ERROR " string so every check is a text search. The expected strings pin the
 * rules: fonts in cqw, frames in percent of the slide, and caps on slides, levels and spans.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pptx/deck.h"
#include "pptx/shapes.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::pptx {
namespace {

using zip::testing::make_zip;
using zip::testing::ZipItem;

// Binds the p, a and r prefixes and inserts the tree verbatim, so callers can pass unbalanced or
// truncated markup on purpose.
std::string slide_xml(std::string_view tree) {
    return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\" xmlns:r=\"r\"><p:cSld><p:spTree>" +
           std::string(tree) + "</p:spTree></p:cSld></p:sld>";
}

std::string sp(std::string_view inner) {
    return "<p:sp>" + std::string(inner) + "</p:sp>";
}
// Values are EMU; on the default 9,144,000 x 6,858,000 slide, 4572000 wide and 3429000 high each
// come out as 50%.
std::string xfrm(int x, int y, int cx, int cy) {
    return fmt::format(
        "<p:spPr><a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm></p:spPr>",
        x, y, cx, cy);
}
std::string body(std::string_view paras) {
    return "<p:txBody><a:bodyPr/>" + std::string(paras) + "</p:txBody>";
}
// The default run properties carry no size, so the renderer's default size for the shape kind
// applies; an empty ppr gives no paragraph properties at all.
std::string para(std::string_view text, std::string_view ppr = "",
                 std::string_view rpr = "<a:rPr/>") {
    return fmt::format("<a:p>{}<a:r>{}<a:t>{}</a:t></a:r></a:p>", ppr, rpr, text);
}

// Every shape of the tree rendered on a default 9,144,000 x 6,858,000 slide.
std::string render(std::string_view tree) {
    auto shapes = parse_pptx_slide(slide_xml(tree));
    EXPECT_TRUE(shapes) << shapes.error();
    if (!shapes) return {};
    std::string out;
    // The one known address holds '&' and double quotes, so expected output can check that src
    // escapes them to &amp; and &quot;; any other id yields nullopt and renders as a "noimg" box.
    SlideRenderContext ctx{.image_link = [](std::string_view id) -> std::optional<std::string> {
        if (id == "rOk") return std::string("/img?a=1&b=\"2\"");
        return std::nullopt;
    }};
    // Shapes are appended with no separator, so the expected strings are simple concatenations in
    // document order.
    for (const auto& s : *shapes) render_slide_shape(out, s, ctx);
    return out;
}

// Group scale is ext over chExt: 2000/1000 = 2, so a child at 100 becomes 1000 + (100 - 0) * 2 =
// 1200, with size 50 * 2 = 100.
TEST(SlideShapes, GroupTransformsFoldInnermostFirst) {
    std::string group =
        "<p:grpSp><p:grpSpPr><a:xfrm><a:off x=\"1000\" y=\"1000\"/><a:ext cx=\"2000\" cy=\"2000\"/>"
        "<a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"1000\" cy=\"1000\"/></a:xfrm></p:grpSpPr>" +
        sp(xfrm(100, 100, 50, 50)) + "</p:grpSp>";
    auto shapes = parse_pptx_slide(slide_xml(group));
    ASSERT_TRUE(shapes);
    ASSERT_EQ(shapes->size(), 1u);
    EXPECT_EQ(*(*shapes)[0].frame, (ShapeFrame{1200, 1200, 100, 100}));

    // The same group inside an outer one that moves by 10 and scales by 2.
    std::string nested =
        "<p:grpSp><p:grpSpPr><a:xfrm><a:off x=\"10\" y=\"10\"/><a:ext cx=\"2\" cy=\"2\"/>"
        "<a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"1\" cy=\"1\"/></a:xfrm></p:grpSpPr>" +
        group + "</p:grpSp>" + sp(xfrm(5, 5, 1, 1));
    shapes = parse_pptx_slide(slide_xml(nested));
    ASSERT_TRUE(shapes);
    ASSERT_EQ(shapes->size(), 2u);
    // The outer group moves by 10 and scales by 2/1, giving 10 + 1200 * 2 = 2410 and 100 * 2 =
    // 200; the inner group is applied first.
    EXPECT_EQ(*(*shapes)[0].frame, (ShapeFrame{2410, 2410, 200, 200}));
    EXPECT_EQ(*(*shapes)[1].frame, (ShapeFrame{5, 5, 1, 1})) << "groups are popped when closed";

    // A chExt of 0 does not scale.
    auto g = fold_group_transforms(
        {100, 100, 50, 50}, {GroupTransform{.off_x = 7, .off_y = 7, .ext_cx = 9, .ext_cy = 9}});
    EXPECT_EQ(g, (ShapeFrame{107, 107, 50, 50}));
}

// Sizes follow from the 720-point width of the default slide (9,144,000 EMU at 12,700 per point):
// 18 pt gives 18 / 720 * 100 = 2.500cqw, while 20, 24, 28 and 44 pt give 2.778, 3.333, 3.889 and
// 6.111. Each indent level adds 3.0cqw of left margin. Body placeholder levels 0 to 3 step down
// from 28 to 18 pt; subTitle stays 24 pt at any level.
TEST(SlideShapes, RenderTable) {
    struct Case {
        const char* what;
        // Run sizes are hundredths of a point, so sz="2400" is 24 pt (3.333cqw); 50 and 500000
        // fall outside the accepted range and the default 18 pt is used.
        std::string tree;
        // Crop offsets are thousandths of a percent: t=20000 and b=30000 keep 50% of the height,
        // so the image is drawn at 100 / 0.5 = 200% tall and shifted up by 20 / 0.5 = 40%. A left
        // and right crop of 25% each gives width 200% and left -50%. A crop of 60% plus 40% keeps
        // nothing and is ignored, so a plain img is written.
        std::string expected;
    } cases[] = {
        {"body placeholder without type: bullets and level sizes",
         sp("<p:nvSpPr><p:nvPr><p:ph idx=\"1\"/></p:nvPr></p:nvSpPr>" +
            body(para("A") + para("B", "<a:pPr lvl=\"1\"/>") + para("C", "<a:pPr lvl=\"2\"/>") +
                 para("D", "<a:pPr lvl=\"3\"/>"))),
         "<div class=\"flow t\"><p><span style=\"font-size:3.889cqw\">\u2022 </span><span "
         "style=\"font-size:3.889cqw\">A</span></p><p style=\"margin-left:3.0cqw;\"><span "
         "style=\"font-size:3.333cqw\">\u2022 </span><span "
         "style=\"font-size:3.333cqw\">B</span></p><p "
         "style=\"margin-left:6.0cqw;\"><span style=\"font-size:2.778cqw\">\u2022 </span><span "
         "style=\"font-size:2.778cqw\">C</span></p><p style=\"margin-left:9.0cqw;\"><span "
         "style=\"font-size:2.500cqw\">\u2022 </span><span "
         "style=\"font-size:2.500cqw\">D</span></p></div>"},
        {"subTitle: no bullet, 24 points at any level",
         sp("<p:nvSpPr><p:nvPr><p:ph type=\"subTitle\"/></p:nvPr></p:nvSpPr>" +
            body(para("S", "<a:pPr lvl=\"2\"/>"))),
         "<div class=\"flow t\"><p style=\"margin-left:6.0cqw;\"><span "
         "style=\"font-size:3.333cqw\">S</span></p></div>"},
        {"title: centred, 44 points, bold and italic nest",
         sp("<p:nvSpPr><p:nvPr><p:ph type=\"ctrTitle\"/></p:nvPr></p:nvSpPr>" +
            body(para("T", "<a:pPr algn=\"ctr\"/>", "<a:rPr b=\"1\" i=\"true\"/>"))),
         "<div class=\"flow ctr title\"><p style=\"text-align:center;\"><span "
         "style=\"font-size:6.111cqw\"><b><i>T</i></b></span></p></div>"},
        {"buNone in a body placeholder; buChar in a plain box; spaces only",
         sp("<p:nvSpPr><p:nvPr><p:ph/></p:nvPr></p:nvSpPr>" +
            body(para("N", "<a:pPr><a:buNone/></a:pPr>"))) +
             sp(body(para("Y", "<a:pPr><a:buChar char=\"-\"/></a:pPr>") +
                     para("  ", "<a:pPr><a:buChar/></a:pPr>"))),
         "<div class=\"flow t\"><p><span style=\"font-size:3.889cqw\">N</span></p></div><div "
         "class=\"flow t\"><p><span "
         "style=\"font-size:2.500cqw\">\u2022 </span><span "
         "style=\"font-size:2.500cqw\">Y</span></p><p><span "
         "style=\"font-size:2.500cqw\">  </span></p></div>"},
        {"run sizes: 2400 kept, 50 and 500000 ignored",
         sp(body(para("a", "", "<a:rPr sz=\"2400\"/>") + para("b", "", "<a:rPr sz=\"50\"/>") +
                 para("c", "", "<a:rPr sz=\" 500000\"/>"))),
         "<div class=\"flow t\"><p><span style=\"font-size:3.333cqw\">a</span></p><p><span "
         "style=\"font-size:2.500cqw\">b</span></p><p><span "
         "style=\"font-size:2.500cqw\">c</span></p></div>"},
        {"levels: 9 gives 8, 300 and junk give 0; alignment",
         sp(body(para("a", "<a:pPr lvl=\"9\" algn=\"just\"/>") +
                 para("b", "<a:pPr lvl=\"300\" algn=\"r\"/>") + para("c", "<a:pPr lvl=\"x\"/>"))),
         "<div class=\"flow t\"><p style=\"margin-left:24.0cqw;text-align:justify;\"><span "
         "style=\"font-size:2.500cqw\">a</span></p><p style=\"text-align:right;\"><span "
         "style=\"font-size:2.500cqw\">b</span></p><p><span "
         "style=\"font-size:2.500cqw\">c</span></p></div>"},
        {"table: merged cells dropped, spans written and capped",
         "<p:graphicFrame><a:graphic><a:graphicData uri=\"http://x/drawingml/2006/table\"><a:tbl>"
         "<a:tr><a:tc gridSpan=\"2\"><a:txBody>" +
             para("A") + "</a:txBody></a:tc><a:tc hMerge=\"1\"><a:txBody>" + para("hidden") +
             "</a:txBody></a:tc><a:tc gridSpan=\"0\"/></a:tr>"
             "<a:tr><a:tc vMerge=\"1\"><a:txBody>" +
             para("hidden") + "</a:txBody></a:tc><a:tc rowSpan=\"5000\"><a:txBody>" + para("B") +
             "</a:txBody></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>",
         "<div class=\"flow t\"><table><tr><td colspan=\"2\"><p><span "
         "style=\"font-size:2.500cqw\">A</span></p></td>"
         "<td></td></tr><tr><td rowspan=\"1000\"><p><span "
         "style=\"font-size:2.500cqw\">B</span></p></td></tr></table></div>"},
        {"Fallback is skipped, the Choice is read",
         "<mc:AlternateContent><mc:Choice>" + sp(body(para("choice"))) +
             "</mc:Choice><mc:Fallback>" + sp(body(para("fallback"))) +
             "</mc:Fallback></mc:AlternateContent>",
         "<div class=\"flow t\"><p><span style=\"font-size:2.500cqw\">choice</span></p></div>"},
        {"positions clamp; references resolve and are escaped again",
         sp(xfrm(-100000000, 0, 914400000, 6858000) + body(para("&amp;&lt;&#233;\"x\"<a:br/>y"))),
         "<div class=\"box t\" "
         "style=\"left:-1000.000%;top:0.000%;width:1000.000%;height:100.000%\"><p><span "
         "style=\"font-size:2.500cqw\">&amp;&lt;\u00e9\"x\"</span><span "
         "style=\"font-size:2.500cqw\">\ny</span></p></div>"},
        {"chart object; picture with and without a link",
         "<p:graphicFrame>" + xfrm(0, 0, 9144000, 6858000) +
             "<a:graphic><a:graphicData "
             "uri=\"http://x/drawingml/2006/chart\"/></a:graphic></p:graphicFrame>"
             "<p:pic><p:blipFill><a:blip r:embed=\"rOk\"/></p:blipFill></p:pic>"
             "<p:pic><p:blipFill><a:blip r:embed=\"rEmf\"/></p:blipFill></p:pic>",
         "<div class=\"box obj\" "
         "style=\"left:0.000%;top:0.000%;width:100.000%;height:100.000%\">[chart]</div>"
         "<img class=\"box\" src=\"/img?a=1&amp;b=&quot;2&quot;\" alt=\"\"><div class=\"box "
         "noimg\">[image]</div>"},
        {"a poster cropped top and bottom fills its frame through a clipping box",
         "<p:pic><p:blipFill><a:blip r:embed=\"rOk\"/><a:srcRect t=\"20000\" b=\"30000\"/>"
         "</p:blipFill>" +
             xfrm(0, 0, 4572000, 3429000) + "</p:pic>",
         "<div class=\"box crop\" style=\"left:0.000%;top:0.000%;width:50.000%;height:50.000%;"
         "padding:0;overflow:hidden\"><img src=\"/img?a=1&amp;b=&quot;2&quot;\" alt=\"\" "
         "style=\"position:absolute;left:0.000%;top:-40.000%;width:100.000%;height:200.000%;"
         "max-width:none;max-height:none;border-radius:0\"></div>"},
        {"left and right crop in the strict percent form; a crop that keeps nothing is ignored",
         "<p:pic><p:blipFill><a:blip r:embed=\"rOk\"/><a:srcRect l=\"25%\" r=\"25%\"/>"
         "</p:blipFill>" +
             xfrm(0, 0, 9144000, 6858000) +
             "</p:pic>"
             "<p:pic><p:blipFill><a:blip r:embed=\"rOk\"/><a:srcRect l=\"60000\" r=\"40000\"/>"
             "</p:blipFill>" +
             xfrm(0, 0, 9144000, 6858000) + "</p:pic>",
         "<div class=\"box crop\" style=\"left:0.000%;top:0.000%;width:100.000%;height:100.000%;"
         "padding:0;overflow:hidden\"><img src=\"/img?a=1&amp;b=&quot;2&quot;\" alt=\"\" "
         "style=\"position:absolute;left:-50.000%;top:0.000%;width:200.000%;height:100.000%;"
         "max-width:none;max-height:none;border-radius:0\"></div>"
         "<img class=\"box\" style=\"left:0.000%;top:0.000%;width:100.000%;height:100.000%\" "
         "src=\"/img?a=1&amp;b=&quot;2&quot;\" alt=\"\">"},
        {"anchor from bodyPr",
         sp(xfrm(0, 0, 0, 0) + "<p:txBody><a:bodyPr anchor=\"b\"/>" + para("z") + "</p:txBody>"),
         "<div class=\"box b\" "
         "style=\"left:0.000%;top:0.000%;width:0.000%;height:0.000%\"><p><span "
         "style=\"font-size:2.500cqw\">z</span></p></div>"},
    };
    // The case name is streamed into the failure message, and EXPECT lets every case run even
    // after one fails.
    for (const auto& c : cases) EXPECT_EQ(render(c.tree), c.expected) << c.what;
}

// " 1.5e3 " reads as 1500, so surrounding spaces and exponents are accepted. "inf" makes the whole
// ext unreadable, so cy="1" is dropped as well and the size stays 0 x 0.
TEST(SlideShapes, AttributeReadersAndErrors) {
    auto shapes =
        parse_pptx_slide(slide_xml(sp("<p:spPr><a:xfrm><a:off x=\" 1.5e3 \" y=\"-2\"/>"
                                      "<a:ext cx=\"inf\" cy=\"1\"/></a:xfrm></p:spPr>")));
    ASSERT_TRUE(shapes);
    EXPECT_EQ(*(*shapes)[0].frame, (ShapeFrame{1500, -2, 0, 0}))
        << "an unreadable ext sets nothing";
    // "obj" is handled as a body placeholder; other kinds are returned as they are.
    EXPECT_EQ(placeholder_kind("obj"), "body");
    EXPECT_EQ(placeholder_kind("sldNum"), "sldNum");

    auto bad = parse_pptx_slide("<p:sld><p:sp></p:sld>");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("pptx: bad slide xml: ")) << bad.error();
    // A shape still open at the end of a cut part is dropped.
    std::string whole = slide_xml(sp(body(para("a"))));
    // Cutting before "</a:t>" leaves the shape open, and the parse still succeeds with no shapes
    // instead of failing.
    auto cut = parse_pptx_slide(whole.substr(0, whole.find("</a:t>")));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->empty());
}

// 9000 nested groups must parse and leave the one inner shape, which a recursive walk of that
// depth could not do within a normal stack.
TEST(SlideShapes, DeepGroupNestingIsWalkedWithoutRecursion) {
    std::string tree;
    for (int i = 0; i < 9000; ++i) tree += "<p:grpSp>";
    tree += sp(xfrm(1, 2, 3, 4));
    for (int i = 0; i < 9000; ++i) tree += "</p:grpSp>";
    auto shapes = parse_pptx_slide(slide_xml(tree));
    ASSERT_TRUE(shapes) << shapes.error();
    EXPECT_EQ(shapes->size(), 1u);
    // Past the tokenizer's nesting cap the part is refused, not walked.
    std::string deeper(20000 * 9, ' ');
    deeper.clear();
    // 20000 open tags exceed the tokenizer's nesting cap, so the part is refused.
    for (int i = 0; i < 20000; ++i) deeper += "<a:grpSp>";
    EXPECT_FALSE(parse_pptx_slide(deeper));
}

TEST(SlideShapes, PartsWithTooManyTagsAreRefused) {
    std::string many = "<p:sld><p:txBody>";
    // Each "<a:p/>" is 6 characters, and 64 more covers the wrapper tags; the loop writes
    // k_max_items + 1 elements, one more than allowed.
    many.reserve(k_max_items * 6 + 64);
    for (std::size_t i = 0; i <= k_max_items; ++i) many += "<a:p/>";
    many += "</p:txBody></p:sld>";
    auto r = parse_pptx_slide(many);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "pptx: slide has more than 4000000 elements");
}

// ---- Decks -------------------------------------------------------------------------------

class Decks : public ::testing::Test {
  protected:
    // The counter gives each call its own file, so a test can write several decks without
    // overwriting one.
    std::string write(const std::vector<ZipItem>& items) {
        std::string path = tmp_.path("deck_" + std::to_string(counter_++) + ".pptx");
        std::ofstream(path, std::ios::binary) << make_zip(items);
        return path;
    }
    // Every picture address becomes "/z?e=" plus the entry name, which lets tests search for the
    // exact src.
    static std::string convert(const std::string& path) {
        auto r = convert_pptx(path, [](std::string_view e) { return "/z?e=" + std::string(e); });
        return r ? *r : "ERROR " + r.error();
    }
    static std::string presentation(std::string_view inner) {
        return "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\">" + std::string(inner) +
               "</p:presentation>";
    }
    static std::string rels(std::string_view inner) {
        return "<Relationships>" + std::string(inner) + "</Relationships>";
    }
    static std::string rel(std::string_view id, std::string_view type, std::string_view target) {
        return fmt::format("<Relationship Id=\"{}\" Type=\"http://x/{}\" Target=\"{}\"/>", id, type,
                           target);
    }
    // The search restarts one character after each hit, so overlapping matches are counted too.
    static std::size_t count(std::string_view hay, std::string_view needle) {
        std::size_t n = 0;
        for (auto at = hay.find(needle); at != std::string_view::npos;
             at = hay.find(needle, at + 1))
            ++n;
        return n;
    }
    util::TempDir tmp_;
    int counter_ = 0;
};

TEST_F(Decks, DeckCssIsTheSharedStyleElement) {
    // The exact length pins the whole stylesheet, so any edit to DECK_CSS must update this number.
    EXPECT_EQ(DECK_CSS.size(), 1451u);
    EXPECT_TRUE(DECK_CSS.starts_with("<style>.deck{display:flex;"));
    EXPECT_TRUE(DECK_CSS.ends_with(".deck .err{color:#b00}</style>"));
}

TEST_F(Decks, SlideSizeAndOrderFromThePresentation) {
    std::string slide = slide_xml(sp(body(para("hello"))));
    struct Case {
        std::string pres;
        std::string ratio;
    } cases[] = {
        {presentation(""), "aspect-ratio:9144000/6858000"},
        {presentation("<p:sldSz cx=\"0\" cy=\"5\"/>"), "aspect-ratio:9144000/6858000"},
        {presentation("<p:sldSz cx=\"12192000\" cy=\"6858000\"/>"),
         "aspect-ratio:12192000/6858000"},
        {presentation("<p:sldSz cx=\"1.5e7\" cy=\"100.9\"/>"), "aspect-ratio:15000000/100"},
    };
    for (const auto& c : cases) {
        std::string html =
            convert(write({{"ppt/presentation.xml", c.pres}, {"ppt/slides/slide1.xml", slide}}));
        EXPECT_NE(html.find(c.ratio), std::string::npos) << html;
        EXPECT_NE(html.find("hello"), std::string::npos);
    }

    // Slide ids in presentation order; the plain numeric id is not a relationship id; a
    // slide listed twice is converted twice; an id without a relationship is skipped.
    std::string pres = presentation(
        "<p:sldIdLst><p:sldId id=\"rB\" r:id=\"rB\"/><p:sldId id=\"256\" r:id=\"rA\"/>"
        "<p:sldId r:id=\"rB\"/><p:sldId r:id=\"rGone\"/></p:sldIdLst>");
    std::string html = convert(write({
        {"ppt/presentation.xml", pres},
        {"ppt/_rels/presentation.xml.rels",
         rels(rel("rA", "slide", "slides/slide1.xml") + rel("rB", "slide", "slides/slide2.xml"))},
        {"ppt/slides/slide1.xml", slide_xml(sp(body(para("Xone"))))},
        {"ppt/slides/slide2.xml", slide_xml(sp(body(para("Xtwo"))))},
    }));
    EXPECT_EQ(count(html, "Slide 1 of 3"), 1u) << html;
    // Order checks: slide2 text first, then slide1, then slide2 again from the repeated id.
    auto two = html.find("Xtwo"), one = html.find("Xone"), two_again = html.find("Xtwo", two + 1);
    ASSERT_NE(two_again, std::string::npos) << html;
    EXPECT_LT(two, one);
    EXPECT_LT(one, two_again);
}

TEST_F(Decks, EntryNamesAreTheFallbackSlideList) {
    // Without a relationships part, rNone resolves to nothing, so the converter lists ppt/slides
    // entries instead.
    std::vector<ZipItem> items = {
        {"ppt/presentation.xml",
         presentation("<p:sldIdLst><p:sldId r:id=\"rNone\"/></p:sldIdLst>")},
        {"ppt/slides/slide10.xml", slide_xml(sp(body(para("Xten"))))},
        {"ppt/slides/slide2.xml", slide_xml(sp(body(para("Xtwo"))))},
        {"ppt/slides/slide1.xml", slide_xml(sp(body(para("Xone"))))},
        {"ppt/slides/slideA.xml", slide_xml(sp(body(para("nope"))))},
        {"ppt/slides/slide.xml", slide_xml(sp(body(para("nope"))))},
        {"ppt/slides/slide99999999999.xml", slide_xml(sp(body(para("nope"))))},
    };
    // Entries sort by number (1, 2, 10), not by name, which would put 10 before 2. slideA, a bare
    // "slide" and the 11-digit number are all left out.
    std::string html = convert(write(items));
    EXPECT_EQ(html.find("nope"), std::string::npos);
    auto one = html.find("Xone"), two = html.find("Xtwo"), ten = html.find("Xten");
    ASSERT_NE(ten, std::string::npos) << html;
    EXPECT_LT(one, two);
    EXPECT_LT(two, ten);
    EXPECT_NE(html.find("Slide 3 of 3"), std::string::npos);
}

TEST_F(Decks, PackageErrors) {
    // A deck without slides is valid: an empty deck.
    EXPECT_EQ(convert(write({{"ppt/presentation.xml", presentation("")}})),
              std::string(DECK_CSS) + "<div class=\"deck\"></div>");
    EXPECT_TRUE(convert(write({{"ppt/presentation.xml", "<p:presentation><a></p:presentation>"},
                               {"ppt/slides/slide1.xml", slide_xml("")}}))
                    .starts_with("ERROR pptx: presentation.xml: "));
    // A package without ppt/presentation.xml fails with the zip lookup error.
    EXPECT_TRUE(
        convert(write({{"other.xml", "x"}})).starts_with("ERROR pptx: zip: entry not found"))
        << convert(write({{"other.xml", "x"}}));
    std::string junk = tmp_.path("junk.pptx");
    // A file too short to be a zip and a path that does not exist both fail with the "pptx: "
    // prefix.
    std::ofstream(junk) << "short";
    EXPECT_TRUE(convert(junk).starts_with("ERROR pptx: ")) << convert(junk);
    EXPECT_TRUE(convert("/nonexistent/deck.pptx").starts_with("ERROR pptx: "));
}

TEST_F(Decks, BrokenSlidesShowAnErrorBoxAndTheRestConverts) {
    std::string pres = presentation(
        "<p:sldIdLst><p:sldId r:id=\"r1\"/><p:sldId r:id=\"r2\"/><p:sldId "
        "r:id=\"r3\"/></p:sldIdLst>");
    // Slide 2 is malformed and slide 3 has no entry. Each becomes an error box inside its own
    // slide section, and the deck still converts.
    std::string html = convert(write({
        {"ppt/presentation.xml", pres},
        {"ppt/_rels/presentation.xml.rels",
         rels(rel("r1", "slide", "slides/slide1.xml") + rel("r2", "slide", "slides/slide2.xml") +
              rel("r3", "slide", "slides/slide3.xml"))},
        {"ppt/slides/slide1.xml", slide_xml(sp(body(para("first"))))},
        {"ppt/slides/slide2.xml", "<p:sld><a><b></a></p:sld>"},
        {"ppt/slides/_rels/slide2.xml.rels", rels(rel("n", "notesSlide", "../notesSlides/n.xml"))},
        {"ppt/notesSlides/n.xml",
         slide_xml(sp("<p:nvSpPr><p:nvPr><p:ph type=\"body\"/></p:nvPr></p:nvSpPr>" +
                      body(para("never"))))},
    }));
    EXPECT_NE(html.find("<section class=\"slide\" style=\"aspect-ratio:9144000/6858000\"><div "
                        "class=\"flow err\">slide 2: pptx: bad slide xml: "),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<div class=\"flow err\">slide 3: zip: entry not found: "
                        "ppt/slides/slide3.xml</div></section>"),
              std::string::npos)
        << html;
    // The notes of the broken slide are never read, so their text must not appear.
    EXPECT_EQ(html.find("never"), std::string::npos);
    EXPECT_NE(html.find("first"), std::string::npos);
    EXPECT_TRUE(html.ends_with("</section></div>"));
}

TEST_F(Decks, PlaceholdersInheritFramesFromLayoutAndMaster) {
    auto ph = [](std::string_view attrs) {
        return fmt::format("<p:nvSpPr><p:nvPr><p:ph {}/></p:nvPr></p:nvSpPr>", attrs);
    };
    // Title and idx 1 carry no frame on the slide, and the footer has no match in the layout or
    // the master.
    std::string slide = slide_xml(sp(ph("type=\"title\"") + body(para("Title"))) +
                                  sp(ph("idx=\"1\"") + body(para("Body"))) +
                                  sp(ph("type=\"ftr\"") + body(para("Foot"))));
    // The layout title frame gives 914400 / 9144000 = 10% left, 50% width and 685800 / 6858000 =
    // 10% height. Because the layout frame is used, the master's 1 x 1 title is not. The layout
    // body has no xfrm, so it falls through to the master "obj" frame: top 3429000 / 6858000 =
    // 50%, height 50%.
    std::string layout = slide_xml(sp(ph("type=\"title\"") + xfrm(914400, 0, 4572000, 685800)) +
                                   sp(ph("type=\"body\" idx=\"1\"")));
    std::string master = slide_xml(sp(ph("type=\"title\"") + xfrm(0, 0, 1, 1)) +
                                   sp(ph("type=\"obj\"") + xfrm(0, 3429000, 9144000, 3429000)));
    std::string html = convert(write({
        {"ppt/presentation.xml", presentation("")},
        {"ppt/slides/slide1.xml", slide},
        {"ppt/slides/_rels/slide1.xml.rels",
         rels(rel("l", "slideLayout", "../slideLayouts/slideLayout1.xml") +
              rel("n", "notesSlide", "../notesSlides/notesSlide1.xml"))},
        {"ppt/slideLayouts/slideLayout1.xml", layout},
        {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
         rels(rel("m", "slideMaster", "../slideMasters/slideMaster1.xml"))},
        {"ppt/slideMasters/slideMaster1.xml", master},
        {"ppt/notesSlides/notesSlide1.xml",
         slide_xml(
             sp(ph("type=\"body\"") + body(para("Say &lt;this&gt;") + "<a:p/>" + para("  "))) +
             sp(ph("type=\"sldNum\"") + body(para("3"))))},
    }));
    std::string_view h = html;
    // The footer found nowhere stays a flow box and comes first; then the framed boxes.
    EXPECT_NE(
        h.find("</h2><section class=\"slide\" style=\"aspect-ratio:9144000/6858000\"><div "
               "class=\"flow t\"><p><span "
               "style=\"font-size:1.667cqw\">Foot</span></p></div><div class=\"box ctr title\" "
               "style=\"left:10.000%;top:0.000%;width:50.000%;height:10.000%\">"),
        std::string::npos)
        << html;
    EXPECT_NE(h.find("<div class=\"box t\" "
                     "style=\"left:0.000%;top:50.000%;width:100.000%;height:50.000%\">"),
              std::string::npos)
        << html;
    // Only the notes body text is kept. The empty paragraph, the spaces-only paragraph and the
    // sldNum placeholder add nothing, and "&lt;" is escaped again on output.
    EXPECT_NE(h.find("</section><div class=\"notes\"><p>Say &lt;this&gt;</p></div></div>"),
              std::string::npos)
        << html;
}

TEST_F(Decks, PicturesLinkOnlyWebImages) {
    // The upper-case ".PNG" is linked; the .emf picture and the relationship to an absent entry
    // each fall back to a "[image]" box.
    std::string html = convert(write({
        {"ppt/presentation.xml", presentation("")},
        {"ppt/slides/slide1.xml",
         slide_xml("<p:pic><p:blipFill><a:blip r:embed=\"p\"/></p:blipFill>" + xfrm(0, 0, 1, 1) +
                   "</p:pic><p:pic><p:blipFill><a:blip r:embed=\"e\"/></p:blipFill></p:pic>"
                   "<p:pic><p:blipFill><a:blip r:embed=\"missing\"/></p:blipFill></p:pic>")},
        {"ppt/slides/_rels/slide1.xml.rels",
         rels(rel("p", "image", "../media/image1.PNG") + rel("e", "image", "../media/image2.emf") +
              rel("missing", "image", "../media/gone.png"))},
        {"ppt/media/image1.PNG", "png"},
        {"ppt/media/image2.emf", "emf"},
    }));
    // A 1 x 1 EMU frame is far below 0.0005% of the slide, so every value prints as 0.000%.
    EXPECT_NE(
        html.find("<img class=\"box\" style=\"left:0.000%;top:0.000%;width:0.000%;height:0.000%\" "
                  "src=\"/z?e=ppt/media/image1.PNG\" alt=\"\">"),
        std::string::npos)
        << html;
    EXPECT_EQ(count(html, "<div class=\"box noimg\">[image]</div>"), 2u) << html;
}

TEST_F(Decks, AtMostTwoThousandSlides) {
    std::vector<ZipItem> items = {{"ppt/presentation.xml", presentation("")}};
    // One slide more than k_slide_cap, so the 2001st is dropped.
    for (int i = 1; i <= 2001; ++i)
        items.push_back({fmt::format("ppt/slides/slide{}.xml", i),
                         slide_xml(sp(body(para(std::to_string(i)))))});
    std::string html = convert(write(items));
    EXPECT_EQ(count(html, "<section class=\"slide\""), 2000u);
    // Headings still count all 2001 slides, and a closing note says how many were shown.
    EXPECT_NE(html.find("<h2 class=\"num\">Slide 2000 of 2001</h2>"), std::string::npos);
    EXPECT_TRUE(
        html.ends_with("<p class=\"err\">Showing the first 2000 of 2001 slides.</p></div>"));
}

TEST_F(Decks, LibreOfficeDeck) {
    std::string path = std::string(KIV_SOURCE_DIR) + "/tests/fixtures/pptx/deck.pptx";
    // The link maker escapes its query in src, so the entry name appears after "&amp;e=".
    auto html = convert_pptx(path, util::zipentry_link("00ff", path));
    ASSERT_TRUE(html) << html.error();
    EXPECT_EQ(count(*html, "<section class=\"slide\""), 2u);
    for (const char* text : {"Slide 2 of 2", "First slide title", "Alpha bullet",
                             "Beta &amp; gamma", "\u2022 ", "<td><p><span style=\"font-size:",
                             "Cell B2", "Second slide", "&amp;e=ppt/media/image1.png\" alt=\"\">"})
        EXPECT_NE(html->find(text), std::string::npos) << text << "\n" << *html;
}

}  // namespace
}  // namespace kiv::pptx
