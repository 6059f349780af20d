/*
 * Checks the PowerPoint 97-2003 conversion end to end. Each test builds a record stream with the
 * test_ppt.h helpers, wraps it in a compound file, converts it, and compares the HTML after the
 * shared stylesheet is cut off. Other tests call the exposed pieces directly: text atom decoding,
 * the master-prompt filter, record listing, and the walk with its caps.
 */
#include "ppt/ppt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cfb/cfb.h"
#include "cfb/test_cfb.h"
#include "ppt/test_ppt.h"
#include "pptx/deck.h"
#include "util/test_temp_dir.h"

namespace kiv::ppt {
namespace {

using namespace testing;

// The stream name can be changed to build a file that lacks the PowerPoint stream.
std::string file_of(const std::string& stream, const char* name = "PowerPoint Document") {
    return cfb::testing::build_cfb({{name, stream}}).bytes;
}
// Errors come back as text starting with "ERROR ", so one string comparison covers both outcomes.
std::string convert(const std::string& stream) {
    auto r = convert_ppt_bytes(file_of(stream));
    if (!r) return "ERROR " + r.error();
    return r->substr(pptx::DECK_CSS.size());
}

// The list holds three persist records. The first has a title header, so both lines split at '\r'
// get the title style. The second has no text and takes "text box" from the second Slide record.
// The third reads "Body". "one" is not used because slide 1 has its own text, and the Notes record
// never becomes a slide.
TEST(Ppt, SlideListTextsWithSlideRecordsFillingGaps) {
    std::string doc = cont(1000, cont(4080,
                                      persist() + header(0) + bytes_atom("Title\rSecond line") +
                                          persist() + persist() + header(1) + bytes_atom("Body"),
                                      0)) +
                      cont(1006, cont(1016, bytes_atom("one"))) +
                      cont(1006, cont(1016, header(1) + bytes_atom("text box"))) +
                      cont(1008, bytes_atom("never a slide"));
    std::string title = " style=\"font-size:3.4cqw;font-weight:600;margin-bottom:.6em\"";
    EXPECT_EQ(
        convert(doc),
        "<div class=\"deck\"><h2 class=\"num\">Slide 1 of 3</h2><section class=\"slide\" "
        "style=\"aspect-ratio:4/3\"><div class=\"flow\"><p" +
            title + ">Title</p><p" + title +
            ">Second line</p></div></section><h2 class=\"num\">Slide 2 of 3</h2><section "
            "class=\"slide\" style=\"aspect-ratio:4/3\"><div class=\"flow\"><p>text box</p></div>"
            "</section><h2 class=\"num\">Slide 3 of 3</h2><section class=\"slide\" "
            "style=\"aspect-ratio:4/3\"><div class=\"flow\"><p>Body</p></div></section></div>");
}

// Without an instance-0 list, the Slide records are the slides and the instance-2 list gives their
// notes. The second slide holds only '\r' and spaces, so its text is dropped and the placeholder
// shows. The blank second note writes no notes block, and the vertical tab in the first note
// becomes '\n'.
TEST(Ppt, SlideRecordsAloneNotesAndEmptySlides) {
    std::string doc =
        cont(1006, bytes_atom("A \"q\" & <b>")) + cont(1006, bytes_atom("\r  \r")) +
        cont(4080, persist() + bytes_atom("note\x0bline") + persist() + bytes_atom("   "), 2);
    std::string html = convert(doc);
    EXPECT_NE(html.find("<p>A &quot;q&quot; &amp; &lt;b&gt;</p></div></section><div "
                        "class=\"notes\"><p>note\nline</p></div>"),
              std::string::npos)
        << html;
    EXPECT_NE(
        html.find("Slide 2 of 2</h2><section class=\"slide\" style=\"aspect-ratio:4/3\"><div "
                  "class=\"flow\">"
                  "<p style=\"opacity:.5\">(no text on this slide)</p></div></section></div>"),
        std::string::npos)
        << html;
    // The atom sits in a plain container, and only Slide records or a slide list make slides.
    EXPECT_EQ(convert(cont(1000, bytes_atom("x"))), "ERROR ppt: no slides found");
}

TEST(Ppt, MasterPromptsAreDropped) {
    struct Case {
        const char* text;
        bool keep;
    } cases[] = {
        {"Click to edit Master title style", false},
        {"  Click to edit Master text styles\rSecond level\rThird level", false},
        {"Agenda\rSecond level", true},
        {"Hi", true},
        {" \r \r", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(keep_slide_text(c.text), c.keep) << c.text;
    // The prompt atom is dropped whole, while the kept atom is split into two paragraphs.
    std::string html = convert(
        cont(1006, bytes_atom("Agenda\rSecond level") + bytes_atom("Click to edit Master x")));
    EXPECT_NE(html.find("<p>Agenda</p><p>Second level</p></div>"), std::string::npos) << html;
    EXPECT_EQ(html.find("Click"), std::string::npos);
}

// The 4008 atom maps byte 0xE9 to é and the vertical tab to '\n'. The UTF-16 cases expect a
// trailing odd byte to be dropped and an unpaired surrogate to become U+FFFD.
TEST(Ppt, TextAtoms) {
    EXPECT_EQ(ppt_text_atom(4008, "\xE9\x0b"), "\u00e9\n");
    EXPECT_EQ(ppt_text_atom(4000, std::string("A\0B\0C", 5)), "AB");
    EXPECT_EQ(ppt_text_atom(4000, std::string("\x3D\xD8", 2)), "\uFFFD");
    EXPECT_EQ(escape_html("\"&<>x"), "&quot;&amp;&lt;&gt;x");
}

TEST(Ppt, DamagedRecordsStayInsideTheStream) {
    // A body longer than its container ends the list after being read cut short.
    std::string inner = bytes_atom("kept") + rec(4008, "cut");
    // inner is 23 bytes: the first atom takes 12, and the second record's length field starts at
    // byte 16, which is size - 7.
    inner[inner.size() - 7] = 100;  // the second atom now claims 100 bytes
    auto records = list_ppt_records(inner, 0, inner.size());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].body_end, inner.size());
    // Five bytes are too few for one 8-byte header.
    EXPECT_EQ(list_ppt_records("short", 0, 5).size(), 0u);

    // 17 levels of containers are not entered; 16 are.
    auto nest = [](int levels, std::string_view text) {
        std::string s = bytes_atom(text);
        for (int i = 0; i < levels; ++i) s = cont(1016, s);
        return cont(1006, s);
    };
    EXPECT_NE(convert(nest(15, "deep")).find("<p>deep</p>"), std::string::npos);
    EXPECT_EQ(convert(nest(17, "deeper")).find("deeper"), std::string::npos);

    // A TextHeaderAtom cut at the stream's end gives the plain type.
    std::string tail = cont(1006, bytes_atom("x") + rec(3999, ""));
    EXPECT_NE(convert(tail).find("<p>x</p>"), std::string::npos);

    // Past the record cap the walk ends quietly with what it has.
    std::string many;
    many.reserve(8 * (k_max_records + 1));
    for (std::uint64_t i = 0; i <= k_max_records; ++i) many += rec(1, "");
    many = cont(1006, bytes_atom("start") + many) + cont(1006, bytes_atom("late"));
    PptDeck deck = walk_ppt_stream(many);
    ASSERT_EQ(deck.containers.size(), 1u);
    ASSERT_EQ(deck.containers[0].size(), 1u);
    EXPECT_EQ(deck.containers[0][0].text, "start");
}

// A missing stream, a signature followed by junk, and a missing path each give an error with the
// ppt prefix.
TEST(Ppt, CompoundFileErrorsNameThisArea) {
    auto r = convert_ppt_bytes(file_of("x", "WordDocument"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ppt: no PowerPoint Document stream");
    r = convert_ppt_bytes(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "junk");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("ppt: ")) << r.error();
    EXPECT_TRUE(convert_ppt("/nonexistent/x.ppt").error().starts_with("ppt: read: "));

    // A file over the whole-read cap is refused before it is read (a sparse file here).
    util::TempDir tmp;
    std::string big = tmp.path("big.ppt");
    std::ofstream(big, std::ios::binary) << std::string(cfb::k_signature);
    // truncate makes the file one byte over the limit without writing data, so the refusal has to
    // come from the stat size.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(k_file_limit + 1)), 0);
    EXPECT_EQ(convert_ppt(big).error(),
              "ppt: file is 536870913 bytes, over the 536870912 byte limit");
}

// The ppt path has no slide cap, unlike the pptx one.
TEST(Ppt, ThreeThousandSlidesAreAllWritten) {
    std::string doc;
    for (int i = 0; i < 3000; ++i) doc += cont(1006, bytes_atom("s"));
    std::string html = convert(doc);
    EXPECT_NE(html.find("Slide 3000 of 3000"), std::string::npos);
}

}  // namespace
}  // namespace kiv::ppt
