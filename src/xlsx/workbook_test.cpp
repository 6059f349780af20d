/*
 * Unit tests for the workbook-level reader. unescape_xstring is checked against a table of
 * escapes. read_xlsx_workbook is run on small packages built in memory with the test_package
 * helpers, covering sheet choice, a sheet found by position, the 1904 flag, shared-string text,
 * styles numbering and error prefixes.
 */
#include "xlsx/workbook.h"

#include <gtest/gtest.h>

#include "xlsx/test_package.h"

namespace kiv::xlsx {
namespace {

using testing::Book;
using testing::make_book;
using testing::rels_xml;
using testing::wrap_sheet;

zip::Archive open_bytes(std::string bytes) {
    auto a = zip::Archive::open(zip::memory_source(std::move(bytes)));
    // The tests cannot go on without an archive, so the reason is recorded and the process stops.
    if (!a) {
        ADD_FAILURE() << a.error();
        std::abort();
    }
    return std::move(*a);
}

std::vector<std::string> pool_strings(const sheet::StringPool& p) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < p.size(); ++i) out.emplace_back(p.get(i));
    return out;
}

TEST(UnescapeXstring, Table) {
    // "_x41_" has only two digits before its underscore and "_x004" is too short, so both stay as
    // written; "__x0041__" keeps the underscores around the decoded letter.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"plain", "plain"},           {"_x0041_BC", "ABC"},
        {"_x005F_x0041_", "_x0041_"},  // the escaped underscore is not decoded again
        {"a_x000D_b", "a\rb"},        {"_x41_", "_x41_"},
        {"_xD800_", "_xD800_"},       {"_x+041_", "A"},
        {"_x00e9_", "\xC3\xA9"},      {"_x004", "_x004"},
        {"__x0041__", "_A_"},         {"_xZZZZ_x0042_", "_xZZZZB"},
    };
    for (const Case& c : cases) EXPECT_EQ(unescape_xstring(c.in), c.want) << c.in;
}

TEST(ReadXlsxWorkbook, SheetsAndChoice) {
    Book b;
    b.sheets = {wrap_sheet(""), wrap_sheet(""), wrap_sheet("")};
    auto a = open_bytes(make_book(b));
    // Index 7 is past the three sheets, so the third is chosen.
    auto wb = read_xlsx_workbook(a, 7);
    ASSERT_TRUE(wb) << wb.error();
    EXPECT_EQ(wb->sheet_names, (std::vector<std::string>{"S1", "S2", "S3"}));
    EXPECT_EQ(wb->sheet_entry, "xl/worksheets/sheet3.xml");
    EXPECT_EQ(read_xlsx_workbook(a, 1)->sheet_entry, "xl/worksheets/sheet2.xml");
    // No shared strings or styles: an empty pool, every cell format General.
    EXPECT_EQ(wb->strings.size(), 0u);
    EXPECT_FALSE(wb->formats.date1904);
}

TEST(ReadXlsxWorkbook, SheetWithoutRelationshipIsGuessedByPosition) {
    // The r:id has no relationship and the package has no relationships part, so the entry is
    // found by position; the stored name differs only in case from the guessed
    // xl/worksheets/sheet1.xml.
    auto a = open_bytes(testing::make_zip({
        {"xl/workbook.xml",
         "<workbook><sheets><sheet name=\"A\" r:id=\"gone\"/></sheets></workbook>"},
        {"XL/Worksheets/Sheet1.XML", wrap_sheet("")},
    }));
    auto wb = read_xlsx_workbook(a, 0);
    ASSERT_TRUE(wb) << wb.error();
    EXPECT_EQ(wb->sheet_entry, "XL/Worksheets/Sheet1.XML");  // as stored
}

TEST(ReadXlsxWorkbook, Date1904) {
    for (auto [attr, want] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"true", true}, {"TRUE", false}, {"True", false}, {"0", false}}) {
        Book b;
        b.sheets = {wrap_sheet("")};
        b.workbook_pr = "<workbookPr date1904=\"" + attr + "\"/>";
        auto a = open_bytes(make_book(b));
        EXPECT_EQ(read_xlsx_workbook(a, 0)->formats.date1904, want) << attr;
    }
}

TEST(ReadXlsxWorkbook, SharedStrings) {
    Book b;
    b.sheets = {wrap_sheet("")};
    b.shared_strings =
        "<sst xmlns=\"m\">"
        "<si><t>plain &amp; &#x41;</t></si>"
        "<si><r><t>one</t></r><r><rPr/><t xml:space=\"preserve\"> "
        "two</t></r><r><t><![CDATA[<3>]]></t></r></si>"
        "<si><t>base</t><rPh sb=\"0\" eb=\"1\"><t>phonetic</t></rPh></si>"
        "<si/>"
        "<si><t></t></si>"
        "<si><t>_x0041_&nbsp;</t></si>"
        "</sst>";
    // Runs join with their spaces, CDATA is kept literally, the rPh phonetic text is dropped, both
    // empty forms give "", the escape decodes, and &nbsp; adds nothing.
    auto a = open_bytes(make_book(b));
    auto wb = read_xlsx_workbook(a, 0);
    ASSERT_TRUE(wb) << wb.error();
    EXPECT_EQ(pool_strings(wb->strings),
              (std::vector<std::string>{"plain & A", "one two<3>", "base", "", "", "A"}));
}

TEST(ReadXlsxWorkbook, StylesNumberTheCellFormats) {
    Book b;
    b.sheets = {wrap_sheet("")};
    b.styles =
        "<styleSheet><numFmts>"
        "<numFmt numFmtId=\" 164 \" formatCode=\"0.000\"/>"
        "<numFmt numFmtId=\"abc\" formatCode=\"0.0\"/>"
        "<numFmt numFmtId=\"165\"/>"
        "</numFmts>"
        "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf/><xf "
        "numFmtId=\"+14\"></xf></cellXfs>"
        "</styleSheet>";
    auto a = open_bytes(make_book(b));
    auto wb = read_xlsx_workbook(a, 0);
    ASSERT_TRUE(wb) << wb.error();
    // The bad numFmts are skipped, cellStyleXfs is not numbered, a bare xf is General.
    numfmt::NumFmtTable want = numfmt::compile_numfmts({{164, "0.000"}}, {0, 164, 0, 14}, false);
    EXPECT_EQ(wb->formats.cell_formats, want.cell_formats);
    EXPECT_EQ(wb->formats.formats.size(), want.formats.size());
}

TEST(ReadXlsxWorkbook, Errors) {
    struct Case {
        std::vector<testing::ZipItem> items;
        std::string want;  // prefix
    };
    Book bad_sst;
    bad_sst.sheets = {wrap_sheet("")};
    bad_sst.shared_strings = "<sst><si><t>x</si></sst>";
    Book bad_styles;
    bad_styles.sheets = {wrap_sheet("")};
    bad_styles.styles = "<styleSheet><cellXfs></styleSheet>";
    // The target gone.xml resolves against the workbook's folder, giving xl/gone.xml; an empty
    // sheets element yields no sheets; the unclosed tags yield XML errors with their part's
    // prefix.
    Case cases[] = {
        {{{"a.txt", "x"}}, "zip: entry not found: xl/workbook.xml"},
        {{{"xl/workbook.xml", "<workbook><sheets></workbook>"}}, "xlsx: workbook xml: "},
        {{{"xl/workbook.xml", "<workbook><sheets/></workbook>"}}, "xlsx: workbook has no sheets"},
        {{{"xl/workbook.xml", "<workbook><sheet name=\"a\" r:id=\"r1\"/></workbook>"},
          {"xl/_rels/workbook.xml.rels",
           rels_xml("<Relationship Id=\"r1\" Target=\"gone.xml\"/>")}},
         "zip: entry not found: xl/gone.xml"},
        {testing::book_items(bad_sst), "xlsx: sharedStrings xml: "},
        {testing::book_items(bad_styles), "xlsx: styles xml: "},
    };
    for (const Case& c : cases) {
        auto a = open_bytes(testing::make_zip(c.items));
        auto wb = read_xlsx_workbook(a, 0);
        ASSERT_FALSE(wb) << c.want;
        EXPECT_TRUE(wb.error().starts_with(c.want)) << wb.error();
    }
}

}  // namespace
}  // namespace kiv::xlsx
