/*
 * Tests the sheet XML parser and its helpers. Recorder is a RowSink that keeps the header and lays
 * each row out densely by column, and parse() wraps an inner fragment with wrap_sheet and runs
 * parse_sheet_xml over the whole string. parse_whole feeds a document either in one piece or
 * through Pieces in fixed-size chunks, and expect_same compares two Outcomes field by field; the
 * fast-cell tests use the pair to check that fast_cells true and false give the same result. The
 * XlsxRowSink tests build a store with empty_store and read its state under the store's mutex to
 * check batching, padding, the row cap and stopping.
 */
#include "xlsx/worksheet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>

#include "sheet/render.h"
#include "xlsx/test_package.h"

namespace kiv::xlsx {
namespace {

using sheet::Bool;
using sheet::CellValue;
using sheet::Decimal;
using sheet::Empty;
using sheet::Number;
using sheet::Shared;
using sheet::Text;
using testing::wrap_sheet;

// One row as handed to the sink. cells has one entry per column up to the last cell handed over,
// and skipped columns hold a default CellValue, which the expectations write as Empty{}. extras
// are (column, formula text) pairs in the order received.
struct Row {
    std::uint64_t index;
    std::vector<CellValue> cells;
    std::vector<std::pair<std::uint64_t, std::string>> extras;
};

// headers counts header calls, so a test can check that the header arrives exactly once.
// stop_after is the number of rows after which row() asks the parser to stop; at SIZE_MAX it never
// stops in practice.
struct Recorder : RowSink {
    std::optional<sheet::SheetHeader> head;
    std::uint64_t cap = 0;
    int headers = 0;
    std::vector<Row> rows;
    std::size_t stop_after = SIZE_MAX;
    // Always returns true, so the header never ends a parse here.
    bool header(sheet::SheetHeader h, std::uint64_t row_cap) override {
        head = std::move(h);
        cap = row_cap;
        ++headers;
        return true;
    }
    // Checks the sink contract that columns strictly ascend, and returns false once stop_after
    // rows are recorded. With stop_after 2, the second call returns 2 < 2, which is false.
    bool row(std::uint64_t index, std::vector<sheet::PlacedCell>& cells,
             std::vector<sheet::CellExtra>& extras) override {
        // Dense by column, as the rows are shown.
        Row r{index, {}, {}};
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) {
                EXPECT_LT(cells[i - 1].column, cells[i].column);
            }
            // Because columns ascend, this only grows the vector. A cell at column 16,383 gives
            // 16,384 entries, as RowAndColumnPositions expects.
            r.cells.resize(cells[i].column + 1);
            r.cells[cells[i].column] = cells[i].value;
        }
        for (auto& e : extras) r.extras.emplace_back(e.column, e.text);
        rows.push_back(std::move(r));
        return rows.size() < stop_after;
    }
};

// Uses EXPECT rather than ASSERT, so a failed parse still returns whatever rows were recorded
// before the failure. fast_cells keeps its default of true.
Recorder parse(const std::string& inner, std::size_t stop_after = SIZE_MAX) {
    Recorder rec;
    rec.stop_after = stop_after;
    std::string xml = wrap_sheet(inner);
    xml::Tokenizer tok(xml);
    auto r = parse_sheet_xml(tok, rec);
    EXPECT_TRUE(r) << r.error();
    return rec;
}

// Trace: r="1" becomes index 0 and r="5" becomes index 4. The row without r takes 5. C7 gives
// column 2, then <c/> advances to 3 and the next cell lands on 4. " +9 " is trimmed and its plus
// accepted, giving index 8. XFE is column 16,384 and is dropped; XFD, column 16,383, is kept.
TEST(ParseSheetXml, RowAndColumnPositions) {
    Recorder rec = parse(
        "<sheetData>"
        "<row r=\"1\"><c><v>1</v></c><c><v>2</v></c><c><v>3</v></c></row>"
        "<row r=\"5\"/>"
        "<row><c r=\"C7\"><v>4</v></c><c/><c><v>5</v></c></row>"
        "<row r=\" +9 \"><c r=\"XFE1\"><v>6</v><f>A1</f></c><c r=\"XFD9\"><v>7</v></c></row>"
        "<row r=\"0\"><c r=\"$B2\"><v>8</v></c></row>"
        "</sheetData><row r=\"99\"/>");
    // Five rows, because the row after </sheetData> is never read.
    ASSERT_EQ(rec.rows.size(), 5u);
    EXPECT_EQ(rec.rows[0].index, 0u);
    EXPECT_EQ(rec.rows[0].cells,
              (std::vector<CellValue>{Decimal{1, 0, 0}, Decimal{2, 0, 0}, Decimal{3, 0, 0}}));
    EXPECT_EQ(rec.rows[1].index, 4u);
    EXPECT_TRUE(rec.rows[1].cells.empty());
    // A row without r follows the last; r's row digits are ignored, an empty c advances.
    EXPECT_EQ(rec.rows[2].index, 5u);
    EXPECT_EQ(rec.rows[2].cells, (std::vector<CellValue>{Empty{}, Empty{}, Decimal{4, 0, 0},
                                                         Empty{}, Decimal{5, 0, 0}}));
    // Column 16,384 is dropped with its formula; 16,383 is the last one kept.
    EXPECT_EQ(rec.rows[3].index, 8u);
    ASSERT_EQ(rec.rows[3].cells.size(), 16384u);
    EXPECT_EQ(rec.rows[3].cells[16383], CellValue(Decimal{7, 0, 0}));
    EXPECT_TRUE(rec.rows[3].extras.empty());
    // r="0" is unusable: the next row; "$B2" is no column: the next column.
    EXPECT_EQ(rec.rows[4].index, 9u);
    EXPECT_EQ(rec.rows[4].cells, (std::vector<CellValue>{Decimal{8, 0, 0}}));
}

// Trace of the number cells: "0.5" with s="4" becomes Decimal{5, 4, 1}, that is digits 5, style 4
// and one decimal place. "1E3" has an exponent, so it becomes a binary64 Number{1000, 0}. "abc" is
// no number and is kept as Text.
TEST(ParseSheetXml, CellTypes) {
    Recorder rec = parse(
        "<sheetData><row>"
        "<c t=\"s\"><v> 3 </v></c>"
        "<c t=\"s\"><v>x</v></c>"
        "<c t=\"b\"><v>1</v></c>"
        "<c t=\"b\"><v>true</v></c>"
        "<c t=\"e\"><v>#DIV/0!</v></c>"
        "<c t=\"str\"><v>a_x0042_</v></c>"
        "<c t=\"inlineStr\"><is><r><t>ri</t></r><r><t>ch &amp; "
        "</t></r><t><![CDATA[<x>]]></t></is></c>"
        "<c t=\"d\"><v>2024-01-01T00:00:00_x0041_</v></c>"
        "<c s=\"4\"><v>0.5</v></c>"
        "<c><v>1E3</v></c>"
        "<c><v>abc</v></c>"
        "<c s=\"2\"/>"
        "<c s=\"2\"><f>NOW()</f></c>"
        "<c t=\"inlineStr\"><v>1.0</v><is><t>1.</t></is></c>"
        "<c s=\"2\"><v></v></c>"
        "</row></sheetData>");
    // want has 14 entries, columns 0 to 13. The empty <v> in column 14 would have grown it to 15,
    // so it was not handed over. Only "1" makes a boolean true; "true" reads as false. The str
    // text has its _x0042_ escape decoded, while the d text keeps its escape as is.
    ASSERT_EQ(rec.rows.size(), 1u);
    // Cells without a value (the formula's and the formatted blanks) are not handed over; an
    // inline string's <v> is not part of its text.
    std::vector<CellValue> want = {
        Shared{3},        Empty{},         Bool{true},         Bool{false},
        Text{"#DIV/0!"},  Text{"aB"},      Text{"rich & <x>"}, Text{"2024-01-01T00:00:00_x0041_"},
        Decimal{5, 4, 1}, Number{1000, 0}, Text{"abc"},        Empty{},
        Empty{},          Text{"1."}};
    EXPECT_EQ(rec.rows[0].cells, want);
    // A formula without a cached value: an empty text cell with the formula.
    EXPECT_EQ(rec.rows[0].extras,
              (std::vector<std::pair<std::uint64_t, std::string>>{{12, "=NOW()"}}));
}

// Trace: B4 uses master si="0" from B1, which is offset by 3 rows and 0 columns, so A1*2 becomes
// A4*2. A4 is offset by -1 column, so A1 leaves the sheet. The master's ref B1:B3 does not stop B4
// from using it.
TEST(ParseSheetXml, Formulas) {
    Recorder rec = parse(
        "<sheetData>"
        "<row r=\"1\"><c r=\"A1\"><f>SUM(A1:B$2)+$C3&amp;\"A1\"</f><v>1</v></c>"
        "<c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>2</v></c>"
        "<c r=\"C1\"><f t=\"array\" ref=\"C1:C2\">A1:A2*2</f><v>2</v></c>"
        "<c r=\"D1\"><f t=\"shared\" si=\"7\"/><v>0</v></c>"
        "<c r=\"E1\"><f></f><v>0</v></c></row>"
        "<row r=\"4\"><c r=\"B4\"><f t=\"shared\" si=\"0\"/><v>2</v></c>"
        "<c r=\"A4\"><f t=\"shared\" si=\"0\"/><v>2</v></c></row>"
        "</sheetData>");
    // D1 names an si with no master and E1 has an empty <f>, so neither adds an extra. Row 4's
    // extras stay in document order (B before A).
    ASSERT_EQ(rec.rows.size(), 2u);
    using X = std::vector<std::pair<std::uint64_t, std::string>>;
    EXPECT_EQ(rec.rows[0].extras,
              (X{{0, "=SUM(A1:B$2)+$C3&\"A1\""}, {1, "=A1*2"}, {2, "{=A1:A2*2}"}}));
    // Members are the master moved; a reference moved left of column A becomes #REF!.
    EXPECT_EQ(rec.rows[1].extras, (X{{1, "=A4*2"}, {0, "=#REF!*2"}}));
}

// Only the first sheetView counts, and xSplit 2.9 truncates to 2. In widths, column 2 has no col
// entry and holds 0. Column 3's width 0 gives round(5) = 5, which is clamped up to 8, and 500
// gives 3,505, which is clamped down to 1,200. A col whose min is above its max, or whose min is
// 0, or whose width is no number, is skipped. The cap 1,048,577 is passed on unclamped.
TEST(ParseSheetXml, Header) {
    Recorder rec = parse(
        "<dimension ref=\"A1:C1048577\"/>"
        "<sheetViews><sheetView><pane xSplit=\"2.9\" ySplit=\"1\" state=\"frozen\"/></sheetView>"
        "<sheetView><pane xSplit=\"5\" ySplit=\"5\" state=\"frozen\"/></sheetView></sheetViews>"
        "<cols><col min=\"1\" max=\"1\" width=\"8.43\"/><col min=\"3\" max=\"3\" width=\"0\"/>"
        "<col min=\"4\" max=\"4\" width=\"500\"/><col min=\"6\" max=\"5\" width=\"3\"/>"
        "<col min=\"0\" max=\"2\" width=\"3\"/><col min=\"7\" max=\"7\" width=\"x\"/></cols>"
        "<sheetData/>");
    ASSERT_TRUE(rec.head);
    EXPECT_EQ(rec.headers, 1);
    EXPECT_EQ(rec.head->widths, (std::vector<std::uint32_t>{64, 0, 8, 1200}));
    EXPECT_EQ(rec.head->frozen_columns, 2u);
    EXPECT_EQ(rec.head->frozen_rows, 1u);
    // Default width: round(7 * 9.14 + 5) = round(68.98) = 69.
    EXPECT_EQ(rec.head->default_width, 69u);  // widths without defaultColWidth: 9.14
    EXPECT_EQ(rec.cap, 1048577u);

    // The cases in order: a split pane that is not frozen freezes nothing. frozenSplit rows are
    // capped at 1,000 and a negative xSplit gives 0. The dimension "A1" gives a cap of 1 and a
    // defaultColWidth of 10 gives 75. Dollar signs are stripped from the cap's row. "ZZ" carries
    // no row digits, so the cap is 0, and the cols are cut at 16,384 entries.
    struct Case {
        const char* inner;
        std::uint64_t frozen_rows, frozen_cols, cap;
        std::uint32_t defw;
        std::size_t widths;
    } cases[] = {
        {"<sheetView><pane ySplit=\"3\" state=\"split\"/></sheetView><sheetData/>", 0, 0, 0, 0, 0},
        {"<sheetView><pane ySplit=\"5000\" xSplit=\"-4\" state=\"frozenSplit\"/></sheetView>"
         "<sheetData/>",
         1000, 0, 0, 0, 0},
        {"<dimension ref=\"A1\"/><sheetFormatPr defaultColWidth=\" 10 \"/><sheetData/>", 0, 0, 1,
         75, 0},
        {"<dimension ref=\"B2:$D$250\"/><sheetData/>", 0, 0, 250, 0, 0},
        {"<dimension ref=\"A1:ZZ\"/><cols><col min=\"1\" max=\"20000\" width=\"1\"/></cols>"
         "<sheetData/>",
         0, 0, 0, 69, 16384},
        {"<sheetFormatPr defaultColWidth=\"10\"/>", 0, 0, 0, 0, 0},  // no sheetData: no default
    };
    // Each case still delivers a header, even the one whose fragment has no sheetData.
    for (const Case& c : cases) {
        Recorder r = parse(c.inner);
        ASSERT_TRUE(r.head) << c.inner;
        EXPECT_EQ(r.head->frozen_rows, c.frozen_rows) << c.inner;
        EXPECT_EQ(r.head->frozen_columns, c.frozen_cols) << c.inner;
        EXPECT_EQ(r.cap, c.cap) << c.inner;
        EXPECT_EQ(r.head->default_width, c.defw) << c.inner;
        EXPECT_EQ(r.head->widths.size(), c.widths) << c.inner;
    }
}

// Stopping after two rows is no error: parse() checks that the result succeeded, and the third row
// is never reported.
TEST(ParseSheetXml, StopsAndErrors) {
    Recorder rec = parse("<sheetData><row/><row/><row/></sheetData>", 2);
    EXPECT_EQ(rec.rows.size(), 2u);

    Recorder bad;
    // The </c> closes a tag that was never opened inside the second row, which is an XML error.
    std::string xml = wrap_sheet("<sheetData><row><c><v>1</v></c></row><row></c></sheetData>");
    xml::Tokenizer tok(xml);
    auto r = parse_sheet_xml(tok, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("xlsx: sheet xml: ")) << r.error();
    EXPECT_EQ(bad.rows.size(), 1u);  // rows before the damage were handed over
}

// Trace: the cut falls at k_max_cell_text bytes, between the 0xC3 lead byte and its 0xA9
// continuation byte, so the lead byte is dropped too. That leaves k_max_cell_text - 1 bytes of
// value.
TEST(ParseSheetXml, HugeTextsAreCut) {
    std::string big(k_max_cell_text + 10, 'x');
    big[k_max_cell_text - 1] = '\xC3';  // a two-byte character across the cut is left out
    big[k_max_cell_text] = '\xA9';
    Recorder rec = parse("<sheetData><row><c t=\"str\"><v>" + big + "</v><f>" + big +
                         "</f></c></row></sheetData>");
    ASSERT_EQ(rec.rows.size(), 1u);
    const auto& t = std::get<Text>(rec.rows[0].cells[0]).text;
    EXPECT_EQ(t.size(), k_max_cell_text - 1);
    ASSERT_EQ(rec.rows[0].extras.size(), 1u);
    // The formula is cut the same way to k_max_cell_text - 1 bytes, and the "=" brings the extra's
    // text back to k_max_cell_text.
    EXPECT_EQ(rec.rows[0].extras[0].second.size(), k_max_cell_text);  // "=" and the cut text
}

// Hands a document out in pieces of a fixed size, so cells straddle the pieces.
struct Pieces : xml::ChunkSource {
    // all is viewed, not owned, so the document must outlive the source. Each call returns the
    // next size bytes, or fewer at the end, and an empty view once at reaches the end.
    std::string_view all;
    std::size_t size;
    std::size_t at = 0;
    Pieces(std::string_view a, std::size_t n) : all(a), size(n) {}
    Result<std::string_view> next_chunk() override {
        std::string_view r = all.substr(at, std::min(size, all.size() - at));
        at += r.size();
        return r;
    }
};

struct Outcome {
    Recorder rec;
    std::string error;  // empty after success
};

// piece 0 selects the tokenizer over the whole string. Any other size reads through Pieces, which
// is declared before tok so that it outlives tok. The optional lets the tokenizer be built either
// way.
Outcome parse_whole(const std::string& xml, bool fast, std::size_t piece = 0) {
    Outcome o;
    Pieces source(xml, piece);
    std::optional<xml::Tokenizer> tok;
    if (piece == 0) {
        tok.emplace(std::string_view(xml));
    } else {
        tok.emplace(source);
    }
    auto r = parse_sheet_xml(*tok, o.rec, fast);
    if (!r) o.error = r.error();
    return o;
}

// Compares everything in the header except the frozen counts, and every row. The ASSERT on the row
// counts keeps the loop from indexing past the shorter list.
void expect_same(const Outcome& want, const Outcome& got, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(want.error, got.error);
    EXPECT_EQ(want.rec.headers, got.rec.headers);
    EXPECT_EQ(want.rec.cap, got.rec.cap);
    ASSERT_EQ(want.rec.head.has_value(), got.rec.head.has_value());
    if (want.rec.head) {
        EXPECT_EQ(want.rec.head->widths, got.rec.head->widths);
        EXPECT_EQ(want.rec.head->default_width, got.rec.head->default_width);
    }
    ASSERT_EQ(want.rec.rows.size(), got.rec.rows.size());
    for (std::size_t i = 0; i < want.rec.rows.size(); ++i) {
        SCOPED_TRACE(fmt::format("row {}", i));
        EXPECT_EQ(want.rec.rows[i].index, got.rec.rows[i].index);
        EXPECT_EQ(want.rec.rows[i].cells, got.rec.rows[i].cells);
        EXPECT_EQ(want.rec.rows[i].extras, got.rec.rows[i].extras);
    }
}

// Cells read straight from the bytes and cells read through the tokenizer's events give the
// same rows, for every cell shape (the common one and all that must fall back), wherever the
// input's pieces are cut.
TEST(ParseSheetXml, FastCellsMatchTheEvents) {
    // Each '@' becomes the row's number. The first six shapes are the common form, and the rest
    // must fall back to the events: single quotes, doubled or trailing spaces, a repeated r, extra
    // attributes, prefixes, character references, CDATA, comments, a missing space, an oversized
    // style and unusual numbers.
    const std::vector<std::string> cells = {
        "<c r=\"A@\" s=\"1\" t=\"s\"><v>12</v></c>",
        "<c r=\"B@\"><v>-3.25</v></c>",
        "<c><v>7</v></c>",
        "<c t=\"s\" r=\"D@\" s=\"2\"><v>4</v></c>",
        "<c s=\"3\"><v>1E3</v></c>",
        "<c r=\"F@\" s=\"1\"/>",
        "<c/>",
        "<c r=\"H@\" t=\"b\"><v>1</v></c>",
        "<c r=\"I@\" t=\"b\"><v>true</v></c>",
        "<c r=\"J@\" t=\"e\"><v>#DIV/0!</v></c>",
        "<c r=\"K@\" t=\"str\"><v>a_x000D_b &amp; c</v></c>",
        "<c r=\"L@\" t=\"inlineStr\"><is><t>inline</t></is></c>",
        "<c r=\"M@\" t=\"inlineStr\"><v>ignored</v></c>",
        "<c r=\"N@\" t=\"inlineStr\"><is><r><t>ri</t></r><r><rPr/><t xml:space=\"preserve\"> "
        "ch</t></r></is></c>",
        "<c r=\"O@\"><f>SUM(A@:B@)</f><v>3</v></c>",
        "<c r=\"P@\"><f t=\"shared\" si=\"0\" ref=\"P1:P99\">A@*2</f><v>2</v></c>",
        "<c r=\"Q@\"><f t=\"shared\" si=\"0\"/><v>5</v></c>",
        "<c r=\"R@\"><f t=\"array\" ref=\"R@\">A@:B@</f><v>1</v></c>",
        "<c r=\"S@\" s=\"1\" ><v>9</v></c>",
        "<c r='T@' s='1'><v>9</v></c>",
        "<c r=\"U@\"  s=\"1\"><v>9</v></c>",
        "<c r=\"V@\" s=\"1\" r=\"A@\"><v>9</v></c>",
        "<c r=\"W@\" cm=\"1\"><v>9</v></c>",
        "<x:c r=\"X@\"><x:v>8</x:v></x:c>",
        "<c r=\"Y@\"><v>1&#48;</v></c>",
        "<c r=\"Z@\"><v>  42 </v></c>",
        "<c r=\"AA@\"><v>4\r\n2</v></c>",
        "<c r=\"AB@\"><v><![CDATA[17]]></v></c>",
        "<c r=\"AC@\"><v/></c>",
        "<c r=\"AD@\"><v></v></c>",
        "<c r=\"AE@\" s=\"&#49;\"><v>6</v></c>",
        "<c r=\"AF@\" s=\" 2\"><v>6</v></c>",
        "<c r=\"$AG@\"><v>6</v></c>",
        "<c r=\"\"><v>6</v></c>",
        "<c r=\"XFE@\"><v>6</v><f>A1</f></c>",
        "<c r=\"C@\"><v>back</v></c>",
        "<c r=\"AH@\" t=\"d\"><v>2024-01-02T00:00:00</v></c>",
        "<c r=\"AI@\" t=\"s\"><v>x</v></c>",
        "<c r=\"AJ@\" t=\"n\"><v>1.2.3</v></c>",
        "<c r=\"AK@\"><v>12</v><!-- note --></c>",
        "<c r=\"AL@\"><v>12</v> </c>",
        "<c r=\"AM@\"s=\"1\"><v>12</v></c>",
        "<cx r=\"AN@\"/>",
        "<c r=\"AO@\" s=\"99999999999\"><v>1</v></c>",
        "<c r=\"AP@\"><v>1234567890123456</v></c>",
        "<c r=\"AQ@\" s=\"2\"><v>1.5E-3</v></c>",
        "<c r=\"AR@\"><v>-2.5e+10</v></c>",
        "<c r=\"AS@\"><v>5.E3</v></c>",
        "<c r=\"AT@\"><v>.5e1</v></c>",
        "<c r=\"AU@\"><v>1E</v></c>",
        "<c r=\"AV@\"><v>1e-300</v></c>",
        "<c r=\"AW@\"><v>123456789012345e22</v></c>",
        "<c r=\"AX@\"><v>-0E0</v></c>",
        "<c r=\"AY@\"><v>1.2E3.4</v></c>",
        "<c r=\"AZ@\"><v>0.1E-22</v></c>",
        " ",
        "\n  ",
        "\r\n",
        "\t",
    };
    // A fixed pseudo-random walk over the shapes, so every pair of neighbours turns up.
    std::uint64_t seed = 12345;
    // A 64-bit linear congruential step that returns the top 31 bits. The fixed seed makes the
    // same document on every run.
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>(seed >> 33);
    };
    // Row tags, plain ones and ones that must fall back; whole rows of common cells are read
    // from the bytes too. The first shapes above (up to the sixth) and white space are common.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"<row r=\"@\" spans=\"1:9\">", "</row>"},
        {"<row>", "</row>"},
        {"<row r=\"@\" x14ac:dyDescent=\"0.25\" ht=\"15\" customHeight=\"1\">", "</row>"},
        {"<row spans=\"1:9\" r=\"@\">", "</row>"},
        {"<row r=\" @ \">", "</row>"},
        {"<row x:r=\"@\" r=\"3\">", "</row>"},
        {"<row r=\"@\">", "</row >"},
        {"<row  r=\"@\">", "</row>"},
        {"<row r='@'>", "</row>"},
        {"<row r=\"@&#48;\">", "</row>"},
        {"<row r=\"@\" >", "</row>"},
        {"<row r=\"0\">", "</row>"},
        {"<row r=\"abc\" spans=\"\">", "</row>"},
        {"<row r=\"@\"\t>", "</row>"},
        {"<row\nr=\"@\">", "</row>"},
        {"<row r=\"@\" ht=\"a\tb\">", "</row>"},
        {"<x:row r=\"@\">", "</x:row>"},
    };
    // The col entry gives the header widths, so the header comparison covers them as well.
    std::string inner = "<cols><col min=\"1\" max=\"3\" width=\"12\"/></cols><sheetData>\n";
    for (int r = 1; r <= 400; ++r) {
        // The 40th row claims number 70, so the rows after it go back below it and row 70 turns up
        // twice. Both paths must handle that alike.
        const std::string n = std::to_string(r == 40 ? 70 : r);
        auto fill = [&](std::string t) {
            for (std::size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, n);
            return t;
        };
        // Mostly plain rows of common cells, as real sheets are.
        const bool plain = next() % 8 != 0;
        const auto& row = rows[plain ? next() % 5 : next() % rows.size()];
        inner += fill(row.first);
        const std::size_t k = 1 + next() % 12;
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t shape = next() % (plain ? 8 : cells.size());
            inner +=
                fill(plain && shape >= 6 ? std::string(shape == 6 ? "\n " : " ") : cells[shape]);
        }
        inner += row.second + "\n";
        // Every 50th row adds an empty row numbered 1,000 past it, so the next row goes back.
        // Every 70th adds two rows without r.
        if (r % 50 == 0) inner += "<row r=\"" + std::to_string(r + 1000) + "\"/>";
        if (r % 70 == 0) inner += "<row/><row spans=\"1:2\" />\n";
    }
    inner += "</sheetData><mergeCells/>";
    const std::string ok = wrap_sheet(inner);
    // Damage after many fast cells: the error and the rows before it match too.
    const std::string bad = wrap_sheet(
        "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>3</v></c></x></row></sheetData>");
    const std::string unclosed =
        wrap_sheet("<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c>");
    // Three documents: a well-formed one, one damaged after some fast cells, and one that stops
    // without closing its row or sheetData. Only the first two have their outcome asserted.
    for (const std::string* xml : {&ok, &bad, &unclosed}) {
        // The reference is the event path, read in one piece.
        const Outcome want = parse_whole(*xml, false);
        if (xml == &ok) {
            ASSERT_EQ(want.error, "");
            ASSERT_GT(want.rec.rows.size(), 100u);
        } else if (xml == &bad) {
            ASSERT_NE(want.error, "");
        }
        expect_same(want, parse_whole(*xml, true), "whole");
        // Piece sizes run from 1 byte, which splits every tag, up to 4,096. The event path is also
        // checked once in pieces, at a size of 7.
        for (std::size_t piece : {1, 2, 3, 5, 7, 13, 31, 64, 4096}) {
            expect_same(want, parse_whole(*xml, true, piece), fmt::format("pieces of {}", piece));
            if (piece == 7)
                expect_same(want, parse_whole(*xml, false, piece), "events, pieces of 7");
        }
    }
}

// Numbers with an exponent, read from the bytes, come out as the full conversion gives them, to
// the last bit, across mantissa lengths, scales and powers.
TEST(ParseSheetXml, FastExponentsMatchTheEvents) {
    // A separate seed, and more bits per draw (seed >> 20), for the digits.
    std::uint64_t seed = 99;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed >> 20;
    };
    std::string inner = "<sheetData>";
    for (int r = 1; r <= 300; ++r) {
        inner += fmt::format("<row r=\"{}\">", r);
        for (int c = 0; c < 10; ++c) {
            // Up to 15 digits. The dot goes at a position from 0 to the digit count, or is left
            // out when the draw is one past that. The exponent runs from -30 to 30 and one in
            // three numbers is negative.
            std::string digits = std::to_string(next() % 1000000000000000ull);
            const std::size_t dot = next() % (digits.size() + 2);
            if (dot <= digits.size()) digits.insert(dot, ".");
            const int e = static_cast<int>(next() % 61) - 30;
            inner += fmt::format("<c><v>{}{}{}{}</v></c>", next() % 3 == 0 ? "-" : "", digits,
                                 next() % 2 ? "E" : "e", e);
        }
        inner += "</row>";
    }
    inner += "</sheetData>";
    const std::string xml = wrap_sheet(inner);
    const Outcome want = parse_whole(xml, false);
    ASSERT_EQ(want.rec.rows.size(), 300u);
    const Outcome got = parse_whole(xml, true);
    ASSERT_EQ(got.rec.rows.size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) {
        ASSERT_EQ(want.rec.rows[i].cells.size(), got.rec.rows[i].cells.size());
        for (std::size_t k = 0; k < want.rec.rows[i].cells.size(); ++k) {
            const auto* a = std::get_if<Number>(&want.rec.rows[i].cells[k]);
            const auto* b = std::get_if<Number>(&got.rec.rows[i].cells[k]);
            // Every value carries an exponent, so both paths must give a Number and never a
            // Decimal.
            ASSERT_TRUE(a && b) << i << " " << k;
            // Bits are compared rather than values, so even -0 against +0 counts as a mismatch.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a->value),
                      std::bit_cast<std::uint64_t>(b->value))
                << i << " " << k;
        }
    }
}

// Style 7 is passed through each result. "12.50" keeps its trailing zero as Decimal{1250, 7, 2}.
// "1." has no decimals and ".5" has one. 16 digits, an exponent, or a leading "+" fall outside the
// plain form and give binary64 Numbers. "1.2.3", "", "-", "--1" and "0x10" give nothing.
TEST(ParseCellNumber, Table) {
    struct Case {
        const char* text;
        std::optional<CellValue> want;
    } cases[] = {
        {"12.50", Decimal{1250, 7, 2}},
        {"1.", Decimal{1, 7, 0}},
        {".5", Decimal{5, 7, 1}},
        {" -3 ", Decimal{-3, 7, 0}},
        {"123456789012345", Decimal{123456789012345, 7, 0}},
        {"1234567890123456", Number{1234567890123456.0, 7}},
        {"1E3", Number{1000, 7}},
        {"+2", Number{2, 7}},
        {"1.2.3", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_cell_number(c.text, 7), c.want) << c.text;
    // The binary64 fallback accepts infinities and NaN.
    auto inf = parse_cell_number("-Infinity", 0);
    ASSERT_TRUE(inf);
    EXPECT_EQ(std::get<Number>(*inf).value, -HUGE_VAL);
    auto nan = parse_cell_number("nan", 0);
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(std::get<Number>(*nan).value));
}

// Each pair is checked both ways. 701 is ZZ and 702 starts the three-letter columns at AAA.
TEST(Columns, LettersAndIndexes) {
    for (auto [i, s] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "A"}, {25, "Z"}, {26, "AA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}}) {
        EXPECT_EQ(column_letters(i), s);
        EXPECT_EQ(column_index(s), i);
    }
    // Only the leading letters count, and lower case is accepted. A leading "$" gives nothing, and
    // so does an empty string.
    EXPECT_EQ(column_index("B12"), 1u);
    EXPECT_EQ(column_index("aa"), 26u);
    EXPECT_EQ(column_index("$B2"), std::nullopt);
    EXPECT_EQ(column_index(""), std::nullopt);
    EXPECT_EQ(column_index(std::string(20, 'Z')), std::nullopt);  // overflows 64 bits
    EXPECT_EQ(strip_column_letters("$AB$12"), "12");
    EXPECT_EQ(float_attr(" 2.5 "), 2.5);
    EXPECT_EQ(float_attr("+1"), 1.0);
    // Overflow gives infinity, not nothing.
    EXPECT_EQ(float_attr("1e999"), HUGE_VAL);
    EXPECT_EQ(float_attr("2x"), std::nullopt);
    // Trace: 7 * 8.43 + 5 = 64.01, which rounds to 64. Infinities and NaN both end at the 8-pixel
    // minimum.
    EXPECT_EQ(width_pixels(8.43), 64u);
    EXPECT_EQ(width_pixels(-HUGE_VAL), 8u);
    EXPECT_EQ(width_pixels(NAN), 8u);
}

// Trace of the first case, 3 rows down and 1 column right: A1 becomes B4, the fixed row keeps B$2
// at C$2, and the fixed column keeps $C3 at $C6. A function name, four letters, a name before "_"
// or after "." and a number's exponent are not rewritten. Quoted sheet names, string literals and
// an unclosed quote are left alone. A whole-column or whole-row range where either side leaves the
// sheet becomes a single #REF!.
TEST(RebaseFormula, Table) {
    struct Case {
        const char* master;
        std::int64_t rows, cols;
        const char* want;
    } cases[] = {
        {"SUM(A1:B$2)+$C3", 3, 1, "SUM(B4:C$2)+$C6"},
        {"A1-1", -1, 0, "#REF!-1"},
        {"'My A1'!A1&\"B2\"", 1, 1, "'My A1'!B2&\"B2\""},
        {"LOG10(A1)", 0, 1, "LOG10(B1)"},  // a function name is no reference
        {"ABCD1+A1", 0, 1, "ABCD1+B1"},    // four letters: a name
        {"Sheet1!A1", 0, 1, "Sheet1!B1"},  // Sheet1 is followed by "!"
        {"A1_x+x.A1+1.5E1", 0, 1, "A1_x+x.A1+1.5E1"},
        {"XFD1+A1048576", 1, 1, "#REF!+#REF!"},
        {"$A$1+a2", 5, 5, "$A$1+F7"},
        {"TRUE()+A12345678", 1, 0, "TRUE()+A12345678"},  // eight digits: no reference
        {"\"open", 1, 1, "\"open"},
        {"A1", INT64_MIN, INT64_MAX, "#REF!"},
        // Whole columns and whole rows move too; a side that leaves the sheet is #REF!.
        {"SUM(F:G)+SUM($F:G)", 0, 1, "SUM(G:H)+SUM($F:H)"},
        {"SUM(6:7)*Sheet2!$1:2", 2, 0, "SUM(8:9)*Sheet2!$1:4"},
        {"SUM(A:B)", 0, -1, "SUM(#REF!)"},
        {"SUM(XFC:XFD)+SUM(1047:1048576)", 1, 1, "SUM(#REF!)+SUM(#REF!)"},
        {"F:G", 5, 0, "F:G"},                    // a column range does not move with rows
        {"A1:B2+ABCD:X", 0, 1, "B1:C2+ABCD:X"},  // four letters: a name, not a column
    };
    for (const Case& c : cases)
        EXPECT_EQ(rebase_formula(c.master, c.rows, c.cols), c.want) << c.master;
}

// A store with one name, an empty string pool and an empty number-format table.
std::shared_ptr<sheet::SheetStore> empty_store() {
    return std::make_shared<sheet::SheetStore>(std::vector<std::string>{"S"}, sheet::StringPool(),
                                               numfmt::NumFmtTable{});
}

// other keeps the use count above 1, so the sink never sees the store abandoned.
TEST(XlsxRowSink, BatchesGapsAndLimits) {
    auto store = empty_store();
    auto other = store;  // somebody still wants the rows
    XlsxRowSink sink(store);
    // Asks for a cap of 5,000,000; the store holds 1,048,576. The header is published at once,
    // before any batch.
    sink.header({{10, 20}, 1, 2, 69}, 5000000);
    std::vector<sheet::PlacedCell> cells = {{0, Decimal{1, 0, 0}}};
    std::vector<sheet::CellExtra> extras;
    for (std::uint64_t i = 0; i < 63; ++i) ASSERT_TRUE(sink.row(i, cells, extras));
    {
        std::lock_guard<std::mutex> g(store->mu);
        EXPECT_EQ(store->state.rows, 0u);  // nothing before the first 64
        EXPECT_EQ(store->state.row_cap, 1048576u);
        EXPECT_EQ(store->state.header.frozen_columns, 2u);
    }
    ASSERT_TRUE(sink.row(63, cells, extras));
    {
        std::lock_guard<std::mutex> g(store->mu);
        EXPECT_EQ(store->state.rows, 64u);
    }
    // A row that goes back is stored at the next position; a gap pads with empty rows.
    ASSERT_TRUE(sink.row(10, cells, extras));
    ASSERT_TRUE(sink.row(70, cells, extras));
    EXPECT_EQ(sink.written(), 71u);
    // A row far past the sheet pads to the last row and ends the parse.
    EXPECT_FALSE(sink.row(2000000, cells, extras));
    sink.flush();
    std::lock_guard<std::mutex> g(store->mu);
    EXPECT_EQ(store->state.rows, 1048576u);
}

// Formatted blanks after the data (cells with a style and no value, rows with a style only)
// count neither as rows nor as columns; blank rows between data rows stay as the gap.
TEST(XlsxRowSink, ExtentEndsAtTheLastValue) {
    // Trace: K1 and K2 have a style but no value, row 3 has only styles, and C4's inline string is
    // empty. None of them counts, so the store ends at 2 rows and 2 columns (A and B), even though
    // the dimension announces 1,048,576.
    auto store = empty_store();
    XlsxRowSink sink(store);
    std::string xml = wrap_sheet(
        "<dimension ref=\"A1:K1048576\"/><sheetData>"
        "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>0</v></c><c r=\"K1\" "
        "s=\"3\"/></row>"
        "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"K2\" s=\"3\"><v></v></c></row>"
        "<row r=\"3\" s=\"2\" customFormat=\"1\"><c r=\"K3\" s=\"3\"/></row>"
        "<row r=\"4\"><c r=\"C4\" t=\"inlineStr\"><is><t></t></is></c></row>"
        "<row r=\"1048576\" s=\"2\" customFormat=\"1\"/>"
        "</sheetData>");
    xml::Tokenizer tok(xml);
    ASSERT_TRUE(parse_sheet_xml(tok, sink));
    sink.flush();
    {
        std::lock_guard<std::mutex> g(store->mu);
        EXPECT_EQ(store->state.rows, 2u);
        EXPECT_EQ(store->state.columns, 2u);
    }
    // Row 2 holds only a formatted blank, but row 3 comes after it, so it stays as an empty row.
    auto gap = empty_store();
    XlsxRowSink gap_sink(gap);
    xml = wrap_sheet(
        "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"D2\" "
        "s=\"1\"/></row>"
        "<row r=\"3\"><c r=\"B3\"><v>3</v></c></row></sheetData>");
    xml::Tokenizer gap_tok(xml);
    ASSERT_TRUE(parse_sheet_xml(gap_tok, gap_sink));
    gap_sink.flush();
    EXPECT_EQ(sheet::render_rows(*gap, 0, 10).rows,
              (std::vector<std::vector<std::string>>{{"1"}, {}, {"", "3"}}));
}

// store is the only reference, so the flush at the 64th row finds a use count of 1 and the sink
// returns false. The first 63 rows have no flush and go on.
TEST(XlsxRowSink, StopsWhenNobodyElseHoldsTheStore) {
    auto store = empty_store();
    XlsxRowSink sink(store);
    std::vector<sheet::PlacedCell> cells = {{2, Bool{true}}};
    std::vector<sheet::CellExtra> extras;
    for (std::uint64_t i = 0; i < 63; ++i) ASSERT_TRUE(sink.row(i, cells, extras));
    EXPECT_FALSE(sink.row(63, cells, extras));  // the flush finds the store abandoned
}

}  // namespace
}  // namespace kiv::xlsx
