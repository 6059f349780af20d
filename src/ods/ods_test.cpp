/*
 * Checks the ods reader from two sides: read_ods_sheet on content.xml text built in memory by doc
 * and table, and load_ods_workbook on zip packages written into a temporary directory or read from
 * a fixture. Every store is turned by from_store into a Loaded snapshot through
 * sheet::render_rows, and the snapshot's rows, formula extras, header and total are compared with
 * literal expectations. The cases cover shown text, repeats and their limits, batch edges, sheet
 * choice, column widths, frozen panes, the small parsing helpers and error texts.
 */
#include "ods/ods.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sheet/render.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::ods {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using zip::testing::make_zip;

// A plain copy of what a finished store shows: sheet names, up to 1000 rendered rows with their
// formula extras, the header with widths and frozen panes, and the total row count.
struct Loaded {
    std::vector<std::string> names;
    Rows rows;
    std::vector<sheet::RenderedExtra> extras;
    sheet::SheetHeader header;
    std::uint64_t total = 0;
};

// Renders up to 1000 rows from `start`, so larger sheets are checked in several windows; the
// header and row total are then read under the store's mutex, and `done` must already be set
// because the readers return finished stores.
Loaded from_store(const sheet::SheetStore& store, std::uint64_t start = 0) {
    Loaded out;
    out.names = store.names;
    auto r = sheet::render_rows(store, start, 1000);
    out.rows = r.rows;
    out.extras = r.extras;
    std::lock_guard<std::mutex> g(store.mu);
    EXPECT_TRUE(store.state.done);
    out.header = store.state.header;
    out.total = store.state.rows;
    return out;
}

// Wraps `tables` in a minimal document-content with its prefixes bound to one-letter URIs;
// `styles` goes into automatic-styles, where the width tests put their column styles.
std::string doc(std::string_view tables, std::string_view styles = "") {
    return std::string(
               "<?xml version=\"1.0\"?><office:document-content xmlns:office=\"o\" "
               "xmlns:table=\"t\" "
               "xmlns:text=\"x\" xmlns:style=\"s\"><office:automatic-styles>") +
           std::string(styles) + "</office:automatic-styles><office:body><office:spreadsheet>" +
           std::string(tables) + "</office:spreadsheet></office:body></office:document-content>";
}
// One named sheet around the given row markup; the default name "S" is the one ShownTextByMarkup
// expects back.
std::string table(std::string_view rows, std::string_view name = "S") {
    return fmt::format("<table:table table:name=\"{}\">{}</table:table>", name, rows);
}

// On a failed read this records the error and returns an empty Loaded, so the following
// expectations fail on contents instead of dereferencing an error.
Loaded read(std::string_view content, std::uint64_t sheet = 0, std::string_view settings = "") {
    auto store = read_ods_sheet(content, sheet, settings);
    EXPECT_TRUE(store) << store.error();
    if (!store) return {};
    return from_store(**store);
}

// Cell markup against what the grid shows: paragraphs win over typed values, value types,
// spaces, covered cells and repeats.
TEST(OdsCells, ShownTextByMarkup) {
    // Worked cases: a percentage cell with no paragraph shows its raw value "0.25"; boolean-value
    // "0" shows FALSE; text:c="3" gives three spaces; two paragraphs join with a newline while the
    // annotation's text is dropped; in the repeat case " +2 " reads as 2, "x" as 1, trailing empty
    // cells and the empty rows stay counted, and the final million-row empty block adds nothing.
    struct Case {
        const char* rows;
        Rows want;
    } cases[] = {
        {R"(<table:table-row><table:table-cell office:value-type="float" office:value="0.25"><text:p>25%</text:p></table:table-cell><table:table-cell office:value-type="percentage" office:value="0.25"/></table:table-row>)",
         {{"25%", "0.25"}}},
        {R"(<table:table-row><table:table-cell office:value-type="boolean" office:boolean-value="true"/><table:table-cell office:value-type="boolean" office:boolean-value="0"/><table:table-cell office:value-type="date" office:date-value="2024-03-15T10:00:00"/><table:table-cell office:value-type="time" office:time-value="PT12H30M00S"/><table:table-cell office:value-type="currency" office:currency="EUR" office:value="-3.5"/><table:table-cell office:value-type="string" office:string-value="s&amp;v"/></table:table-row>)",
         {{"TRUE", "FALSE", "2024-03-15T10:00:00", "PT12H30M00S", "-3.5", "s&v"}}},
        // An empty paragraph is a paragraph: the value is not shown.
        {R"(<table:table-row><table:table-cell office:value-type="float" office:value="7"><text:p/></table:table-cell><table:table-cell office:value-type="float" office:value="8"/></table:table-row>)",
         {{"", "8"}}},
        {R"(<table:table-row><table:table-cell><text:p>a<text:s text:c="3"/>b<text:tab/>c<text:line-break/>d &lt;&#x41;&nbsp;</text:p><text:p>two</text:p><office:annotation><text:p>note</text:p></office:annotation></table:table-cell></table:table-row>)",
         {{"a   b\tc\nd <A\ntwo"}}},
        {R"(<table:table-row><table:table-cell table:number-columns-spanned="2"><text:p>m</text:p></table:table-cell><table:covered-table-cell/><table:table-cell><text:p>z</text:p></table:table-cell></table:table-row>)",
         {{"m", "", "z"}}},
        {R"(<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="2"/><table:table-cell table:number-columns-repeated=" +2 "><text:p>r</text:p></table:table-cell><table:table-cell table:number-columns-repeated="9"/></table:table-row><table:table-row table:number-rows-repeated="3"/><table:table-row><table:table-cell table:number-columns-repeated="x"><text:p>q</text:p></table:table-cell></table:table-row><table:table-row table:number-rows-repeated="1048576"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)",
         {{"", "", "r", "r"}, {"", "", "r", "r"}, {}, {}, {}, {"q"}}},
        // A table nested in a cell neither adds a sheet nor rows.
        {R"(<table:table-row><table:table-cell><table:table table:name="in"><table:table-row><table:table-cell><text:p>i</text:p></table:table-cell></table:table-row></table:table></table:table-cell><table:table-cell><text:p>o</text:p></table:table-cell></table:table-row>)",
         {{"i", "o"}}},
    };
    // Each case is read as the only sheet of a fresh document, so the name list must always be
    // just "S".
    for (const Case& c : cases) {
        Loaded l = read(doc(table(c.rows)));
        EXPECT_EQ(l.rows, c.want) << c.rows;
        EXPECT_EQ(l.names, std::vector<std::string>{"S"}) << c.rows;
    }
}

// The second cell's formula yields an empty string yet still gets an extra at (0,1); the
// column-repeated formula cell gets one extra per copy, at columns 2 and 3. Extras read as row,
// column, A1 text.
TEST(OdsCells, FormulasTravelAsExtrasEvenWithEmptyResults) {
    Loaded l = read(doc(table(
        R"x(<table:table-row><table:table-cell table:formula="of:=SUM([.A1:.B3];[Sheet2.C4])" office:value-type="float" office:value="3"><text:p>3</text:p></table:table-cell><table:table-cell table:formula="of:=&quot;&quot;" office:value-type="string" office:string-value=""/><table:table-cell table:number-columns-repeated="2" table:formula="of:=1"><text:p>1</text:p></table:table-cell></table:table-row>)x")));
    EXPECT_EQ(l.rows, (Rows{{"3", "", "1", "1"}}));
    EXPECT_EQ(l.extras,
              (std::vector<sheet::RenderedExtra>{
                  {0, 0, "=SUM(A1:B3,Sheet2!C4)"}, {0, 1, "=\"\""}, {0, 2, "=1"}, {0, 3, "=1"}}));
}

TEST(OdsRepeats, CountedNotMaterialised) {
    // A million empty rows at the end cost nothing.
    Loaded tail = read(doc(table(
        R"(<table:table-row><table:table-cell><text:p>a</text:p></table:table-cell></table:table-row><table:table-row table:number-rows-repeated="1048576"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)")));
    // The total stops at the last row with content: the trailing 1048576 empty rows are only
    // counted, never stored.
    EXPECT_EQ(tail.total, 1u);
    // A repeated row near the end is stored only up to the last sheet row.
    auto store = read_ods_sheet(
        doc(table(
            R"(<table:table-row table:number-rows-repeated="1048570"/><table:table-row table:number-rows-repeated="100"><table:table-cell><text:p>x</text:p></table:table-cell></table:table-row>)")),
        0, "");
    ASSERT_TRUE(store) << store.error();
    // Rendering from row 1048560 yields 16 rows: index 9 is empty row 1048569, index 10 the first
    // "x", index 15 the last sheet row.
    Loaded end = from_store(**store, 1048560);
    EXPECT_EQ(end.total, 1048576u);
    EXPECT_EQ(end.rows.size(), 16u);
    EXPECT_EQ(end.rows[9], std::vector<std::string>{});
    EXPECT_EQ(end.rows[10], std::vector<std::string>{"x"});
    EXPECT_EQ(end.rows[15], std::vector<std::string>{"x"});
    // A non-empty cell repeated past the last column is cut there.
    Loaded wide = read(doc(table(
        R"(<table:table-row><table:table-cell table:number-columns-repeated="20000"><text:p>w</text:p></table:table-cell><table:table-cell><text:p>dropped</text:p></table:table-cell></table:table-row>)")));
    ASSERT_EQ(wide.rows.size(), 1u);
    EXPECT_EQ(wide.rows[0].size(), 16384u);
    EXPECT_EQ(wide.rows[0].back(), "w");
}

// Finished rows are encoded in batches of a few thousand: rows, repeats, gaps and formulas that
// straddle a batch edge come out in place.
TEST(OdsRepeats, RowsAcrossBatches) {
    // 4090 single-cell rows fill the early batches, so the repeated and gap rows that follow land
    // near a batch edge.
    std::string rows;
    for (int r = 0; r < 4090; ++r)
        rows += fmt::format(
            "<table:table-row><table:table-cell><text:p>{}</text:p></table:table-cell></"
            "table:table-row>",
            r);
    rows +=
        R"(<table:table-row table:number-rows-repeated="20"><table:table-cell table:formula="of:=[.A1]"><text:p>f</text:p></table:table-cell><table:table-cell table:number-columns-repeated="2"><text:p>g</text:p></table:table-cell></table:table-row>)";
    rows +=
        R"(<table:table-row table:number-rows-repeated="5000"/><table:table-row><table:table-cell/><table:table-cell><text:p>z</text:p></table:table-cell></table:table-row>)";
    auto store = read_ods_sheet(doc(table(rows)), 0, "");
    ASSERT_TRUE(store) << store.error();
    // Starting at row 4085, index 4 is row 4089 (the last numbered one), indices 5..24 are the 20
    // repeated rows 4090..4109, and index 25 is the first of the 5000 empty rows.
    Loaded mid = from_store(**store, 4085);
    EXPECT_EQ(mid.total, 4090u + 20 + 5000 + 1);
    ASSERT_GE(mid.rows.size(), 26u);
    EXPECT_EQ(mid.rows[4], std::vector<std::string>{"4089"});
    for (int k = 5; k < 25; ++k)
        EXPECT_EQ(mid.rows[k], (std::vector<std::string>{"f", "g", "g"})) << k;
    EXPECT_EQ(mid.rows[25], std::vector<std::string>{});
    // Only the first column of the repeated row carries a formula, so 20 copies give exactly 20
    // extras.
    EXPECT_EQ(mid.extras.size(), 20u);
    // Row 9110 is 4090 + 20 + 5000: the final row, whose empty leading cell is materialised as ""
    // because "z" follows it.
    EXPECT_EQ(from_store(**store, 9110).rows, (Rows{{"", "z"}}));
    std::lock_guard<std::mutex> g((*store)->mu);
    // The widest row, "f" plus two "g", sets the column count to 3.
    EXPECT_EQ((*store)->state.columns, 3u);
}

TEST(OdsRepeats, LimitsFailBeforeCopying) {
    const std::string ten_cells =
        R"(<table:table-row table:number-rows-repeated="1048576"><table:table-cell table:number-columns-repeated="10"><text:p>c</text:p></table:table-cell></table:table-row>)";
    // 1048576 rows of 10 non-empty cells make 10,485,760 cells, just past the 10,000,000 cell
    // limit.
    auto cells = read_ods_sheet(doc(table(ten_cells)), 0, "");
    ASSERT_FALSE(cells);
    EXPECT_EQ(cells.error(),
              "ods: sheet expands to more than 10000000 cells through repeated rows; refusing to "
              "load it");
    // Few cells, but each repeat copies a long text: capped in bytes too.
    const std::string long_text(100000, 'L');
    // Here cells stay well under the cell limit (200 × 16384), but a single row already makes
    // 16384 × 100000 bytes of text, far past the 268435456-byte text cap.
    auto text = read_ods_sheet(
        doc(table("<table:table-row table:number-rows-repeated=\"200\"><table:table-cell "
                  "table:number-columns-repeated=\"16384\"><text:p>" +
                  long_text + "</text:p></table:table-cell></table:table-row>")),
        0, "");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(),
              "ods: sheet expands to more than 268435456 bytes of cell text through repeats; "
              "refusing to load it");
    // Spaces elements amplify their markup a hundredfold inside one cell.
    std::string spaces;
    // 300000 elements of 1000 spaces each come to 300,000,000 bytes, above the same text cap,
    // inside a single unrepeated cell.
    for (int i = 0; i < 300000; ++i) spaces += "<text:s text:c=\"1000\"/>";
    auto amplified =
        read_ods_sheet(doc(table("<table:table-row><table:table-cell><text:p>" + spaces +
                                 "</text:p></table:table-cell></table:table-row>")),
                       0, "");
    ASSERT_FALSE(amplified);
    EXPECT_EQ(amplified.error(), text.error());
}

TEST(OdsSheets, NamesWidthsAndChoice) {
    // c1 and c2 are column styles; c3 has family table-cell, so its 9in width is not taken as a
    // column width.
    const std::string styles =
        R"(<style:style style:name="c1" style:family="table-column"><style:table-column-properties style:column-width="2.5cm"/></style:style><style:style style:name="c2" style:family="table-column"><style:table-column-properties style:column-width="0.1in"/></style:style><style:style style:name="c3" style:family="table-cell"><style:table-column-properties style:column-width="9in"/></style:style>)";
    const std::string content = doc(
        table(
            R"(<table:table-column table:style-name="c1"/><table:table-column table:number-columns-repeated="2"/><table:table-column table:style-name="c2" table:number-columns-repeated="2"/><table:table-column table:style-name="c3"/><table:table-row><table:table-cell><text:p>one</text:p></table:table-cell></table:table-row>)",
            "First") +
            table(
                R"(<table:table-row><table:table-cell><text:p>two</text:p></table:table-cell></table:table-row>)",
                "Second") +
            "<table:table/>",
        styles);
    Loaded first = read(content, 0);
    // The third, unnamed table still gets an entry, an empty name.
    EXPECT_EQ(first.names, (std::vector<std::string>{"First", "Second", ""}));
    EXPECT_EQ(first.rows, (Rows{{"one"}}));
    // 2.5cm is 94.49 px, rounded to 94; the two unstyled columns give 0; c2's 0.1in is 9.6,
    // rounded to 10 for both copies; the c3 column adds no entry.
    EXPECT_EQ(first.header.widths, (std::vector<std::uint32_t>{94, 0, 0, 10, 10}));
    EXPECT_EQ(first.header.default_width, 0u);
    Loaded second = read(content, 1);
    EXPECT_EQ(second.rows, (Rows{{"two"}}));
    EXPECT_TRUE(second.header.widths.empty());
}

TEST(OdsSheets, FrozenPanesOfTheRequestedSheetOnly) {
    auto entry = [](const char* name, const char* vmode, const char* vpos, const char* hmode,
                    const char* hpos) {
        return fmt::format(
            R"(<config:config-item-map-entry config:name="{}"><config:config-item config:name="VerticalSplitMode" config:type="short">{}</config:config-item><config:config-item config:name="VerticalSplitPosition" config:type="int"> {} </config:config-item><config:config-item config:name="HorizontalSplitMode" config:type="short">{}</config:config-item><config:config-item config:name="HorizontalSplitPosition" config:type="int">{}</config:config-item></config:config-item-map-entry>)",
            name, vmode, vpos, hmode, hpos);
    };
    const std::string content = doc(table("<table:table-row><table:table-cell><text:p>a</text:p></"
                                          "table:table-cell></table:table-row>",
                                          "A") +
                                    table("", "B") + table("", "C"));
    // Sheet A: both modes 2, positions " 3 " and "+2" read as 3 rows and 2 columns. B: vertical
    // mode 1 gives no rows, 4000 columns are capped to 1000. C: "x" is unreadable and mode 0 gives
    // nothing.
    const std::string settings =
        std::string("<office:document-settings xmlns:config=\"c\"><config:config-item-map-named>") +
        entry("A", "2", "3", "2", "+2") + entry("B", "1", "5", "2", "4000") +
        entry("C", "2", "x", "0", "1") +
        "</config:config-item-map-named></office:document-settings>";
    struct Case {
        std::uint64_t sheet;
        std::uint64_t rows, columns;
    } cases[] = {{0, 3, 2}, {1, 0, 1000}, {2, 0, 0}};
    for (const Case& c : cases) {
        Loaded l = read(content, c.sheet, settings);
        EXPECT_EQ(l.header.frozen_rows, c.rows) << c.sheet;
        EXPECT_EQ(l.header.frozen_columns, c.columns) << c.sheet;
    }
    // Damaged settings keep what was read before the damage.
    Loaded cut = read(
        content, 0, settings.substr(0, settings.find("</config:config-item-map-entry>")) + "</x>");
    EXPECT_EQ(cut.header.frozen_rows, 3u);
    EXPECT_EQ(cut.header.frozen_columns, 2u);
}

TEST(OdsHelpers, LengthsCountsAndFormulas) {
    struct Length {
        const char* text;
        std::optional<std::uint32_t> px;
    } lengths[] = {{"2.5cm", 94},
                   {"0.1in", 10},
                   {"0.05in", 8},
                   {"1000pt", 1200},
                   {"72PT", {}},
                   {"3", {}},
                   {"abcm", {}},
                   {" 25.4mm ", 96},
                   {"2pc", 32},
                   {"100px", 100},
                   {"1e400in", {}},
                   {"-1in", 8},
                   // A leading "+" reads; a space between number and unit does not.
                   {"+2.5cm", 94},
                   {"2.5 cm", {}},
                   {"+-1in", {}},
                   {"++1in", {}}};
    for (const Length& l : lengths) EXPECT_EQ(ods_length_px(l.text), l.px) << l.text;

    struct Formula {
        const char* in;
        const char* out;
    } formulas[] = {
        {"of:=SUM([.A1:.B3];[Sheet2.C4])", "=SUM(A1:B3,Sheet2!C4)"},
        {"of:=['My Sheet'.A1]", "='My Sheet'!A1"},
        {"of:=[$Sheet2.$A$1]", "=$Sheet2!$A$1"},
        {"of:=['a.b'.C1]&\";[x.y]\"", "='a.b'!C1&\";[x.y]\""},
        {"=1;2", "=1,2"},
        {"1+1", "=1+1"},
        {"msoxl:=A1", "=A1"},
        {"x1:=2", "=x1:=2"},
        {"", "="},
        {"of:=[.A1", "=A1"},
        {"of:=\"open", "=\"open"},
    };
    for (const Formula& f : formulas) EXPECT_EQ(openformula_to_a1(f.in), f.out) << f.in;

    struct Count {
        const char* tag;
        std::uint64_t want;
    } counts[] = {{"<c n=\"5\"/>", 5},
                  {"<c n=\" +7 \"/>", 7},
                  {"<c n=\"0\"/>", 1},
                  {"<c n=\"-2\"/>", 1},
                  {"<c/>", 1},
                  {"<c n=\"99999999999999999999\"/>", 1},
                  {"<c t:n=\"900\"/>", 100}};
    for (const Count& c : counts) {
        // ods_count_attr works on a tokenizer event, so each tag is tokenized and its first event
        // is passed in.
        xml::Tokenizer tok(c.tag);
        auto ev = tok.next();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ods_count_attr(*ev, "n", 100), c.want) << c.tag;
    }
}

TEST(OdsErrors, MalformedContentAndEmptyWorkbooks) {
    // A cell end tag inside a row start is a mismatch; the parser's message follows the "ods: bad
    // content.xml: " prefix.
    auto bad = read_ods_sheet(doc(table("<table:table-row></table:table-cell>")), 0, "");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("ods: bad content.xml: mismatched end tag")) << bad.error();
    // A spreadsheet body without any table:table has no sheet to choose, even though the markup is
    // well formed.
    auto none = read_ods_sheet(doc(""), 0, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "ods: workbook has no sheets");
}

class OdsFiles : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& bytes) {
        std::string p = dir_ + "/" + name;
        // The unnamed ofstream is destroyed at the end of this statement, which closes the file
        // before its path is handed to the reader.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // tmp_ is declared before dir_, so it is constructed first and dir_ can take its path.
    util::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

// A workbook written by LibreOffice: texts as formatted there, formulas, a merged cell and its
// covered neighbour, column widths, repeated rows.
TEST_F(OdsFiles, LibreOfficeWorkbook) {
    // KIV_SOURCE_DIR is a build-provided macro; the fixture is a real package, so shown texts such
    // as "$12.50" and "12:30" are the application's formatting, not typed values.
    const std::string path = std::string(KIV_SOURCE_DIR) + "/tests/fixtures/ods/book.ods";
    auto store = load_ods_workbook(path, 0);
    ASSERT_TRUE(store) << store.error();
    Loaded l = from_store(**store);
    EXPECT_EQ(l.names, (std::vector<std::string>{"Data", "Other"}));
    EXPECT_EQ(l.rows, (Rows{{"Name", "Value", "Kind"},
                            {"float", "1234.5", "2469"},
                            {"percent", "25%", "123575.00%"},
                            {"date", "2024-03-15", "top;x"},
                            {"currency", "$12.50"},
                            {"time", "12:30"},
                            {"boolean", "TRUE"},
                            {"two  lines\nsecond", "merged"},
                            {"rep", "rep"},
                            {"rep", "rep"}}));
    EXPECT_EQ(l.extras, (std::vector<sheet::RenderedExtra>{
                            {1, 2, "=B2*2"}, {2, 2, "=SUM(B2:B3,1)"}, {3, 2, "=Other!A1&\";x\""}}));
    // The three columns come from column styles in the fixture: 94 px for the first, 96 for the
    // other two.
    EXPECT_EQ(l.header.widths, (std::vector<std::uint32_t>{94, 96, 96}));
    // Past the last sheet: the last one, with every name still listed.
    auto last = load_ods_workbook(path, 5);
    ASSERT_TRUE(last) << last.error();
    Loaded other = from_store(**last);
    EXPECT_EQ(other.names, (std::vector<std::string>{"Data", "Other"}));
    EXPECT_EQ(other.rows, (Rows{{"top"}}));
}

// content.xml is read in chunks: cells, texts and tags that straddle the chunk edges load whole,
// and a sheet past the last reads the stream a second time.
TEST_F(OdsFiles, LargeContentStreamsAcrossChunks) {
    std::string rows;
    Rows want;
    // Texts of 300 to 396 repeated letters plus a row label make each row a few hundred bytes, so
    // 3000 rows go past 1 MiB.
    for (int r = 0; r < 3000; ++r) {
        std::string text =
            fmt::format("row {} ", r) + std::string(std::size_t(300 + r % 97), 'a' + char(r % 26));
        rows += fmt::format(
            "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"{}\">"
            "<text:p>{}</text:p></table:table-cell><table:table-cell><text:p>{}</text:p>"
            "</table:table-cell></table:table-row>",
            r, r, text);
        want.push_back({std::to_string(r), text});
    }
    const std::string content =
        doc(table(rows, "Big") + table("<table:table-row><table:table-cell><text:p>end</text:p></"
                                       "table:table-cell></table:table-row>",
                                       "Last"));
    // Guards that the generated content stays above 1 MiB, so the test keeps working over a large
    // stream.
    ASSERT_GT(content.size(), 1u << 20);
    const std::string path = write("big.ods", make_zip({{"content.xml", content}}));
    auto r = load_ods_workbook(path, 0);
    ASSERT_TRUE(r) << r.error();
    Loaded l = from_store(**r);
    EXPECT_EQ(l.names, (std::vector<std::string>{"Big", "Last"}));
    EXPECT_EQ(l.total, 3000u);
    // from_store renders at most 1000 rows, so the first and last thousand are checked in two
    // windows.
    EXPECT_EQ(l.rows, Rows(want.begin(), want.begin() + 1000));
    EXPECT_EQ(from_store(**r, 2000).rows, Rows(want.begin() + 2000, want.end()));
    // Sheet 7 is past both sheets, so the reader falls back to the last one, "Last", whose only
    // row is "end".
    auto past = load_ods_workbook(path, 7);
    ASSERT_TRUE(past) << past.error();
    EXPECT_EQ(from_store(**past).rows, (Rows{{"end"}}));
}

TEST_F(OdsFiles, PackageErrors) {
    const std::string content =
        doc(table("<table:table-row><table:table-cell><text:p>v</text:p></table:table-cell></"
                  "table:table-row>"));
    struct Case {
        const char* name;
        std::vector<zip::testing::ZipItem> items;
        std::string error;  // empty: loads
    } cases[] = {
        {"enc.ods",
         {{"META-INF/manifest.xml",
           "<manifest:file-entry><manifest:encryption-data/></manifest:file-entry>"},
          {"content.xml", content}},
         "ods: file is password-protected"},
        {"nocontent.ods", {{"styles.xml", "<x/>"}}, "ods: zip: entry not found: content.xml"},
        {"bad.ots", {{"content.xml", "<a><b></a>"}}, "ods: bad content.xml: "},
        {"ok.ots",
         {{"META-INF/manifest.xml", "\xff\xfe not xml"},
          {"settings.xml", "<<<"},
          {"content.xml", content}},
         ""},
    };
    for (const Case& c : cases) {
        auto r = load_ods_workbook(write(c.name, make_zip(c.items)), 0);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(from_store(**r).rows, (Rows{{"v"}}));
        } else {
            ASSERT_FALSE(r) << c.name;
            // Errors are matched by prefix, since the parser's own text follows "ods: bad
            // content.xml: ".
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
    }
    // A file that is not a zip still fails with the "ods: " label in front of the archive error.
    auto notzip = load_ods_workbook(write("n.ods", "plain text"), 0);
    ASSERT_FALSE(notzip);
    EXPECT_TRUE(notzip.error().starts_with("ods: ")) << notzip.error();
}

}  // namespace
}  // namespace kiv::ods
