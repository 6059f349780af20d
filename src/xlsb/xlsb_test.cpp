/*
 * Tests the xlsb reader from the record walker up to whole loads. A tiny BIFF12 writer builds
 * workbook, shared-string, style and sheet parts in memory, and package zips them into a file in a
 * temporary directory. read_xlsb_sheet then reads that file, and render_rows turns the resulting
 * store into text rows that the tests compare against expected values.
 */
#include "xlsb/xlsb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sheet/render.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::xlsb {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using zip::testing::make_zip;
using zip::testing::ZipItem;

// A tiny BIFF12 writer: records, little-endian fields and XLWideStrings.
std::string le(std::uint64_t v, int bytes) {
    // Low byte first, `bytes` bytes: le(0x1234, 2) gives "\x34\x12".
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
std::string f64(double d) {
    // Copies the double's bit pattern, so the file carries the exact IEEE value.
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le(bits, 8);
}
// A type under 0x80 takes one byte; otherwise the low 7 bits go out with the high bit set, then
// type >> 7. For example, 0x269 becomes 0xE9 0x04.
std::string rec(std::uint32_t type, const std::string& payload) {
    std::string s;
    if (type < 0x80) {
        s += static_cast<char>(type);
    } else {
        s += static_cast<char>((type & 0x7F) | 0x80);
        s += static_cast<char>(type >> 7);
    }
    // The size goes out in 7-bit groups, low first, with the high bit marking that more follow.
    // For example, 133 becomes 0x85 0x01.
    std::uint64_t n = payload.size();
    do {
        std::uint8_t b = n & 0x7F;
        n >>= 7;
        if (n) b |= 0x80;
        s += static_cast<char>(b);
    } while (n);
    return s + payload;
}
std::string wide(std::u16string_view text) {
    std::string s = le(text.size(), 4);
    for (char16_t c : text) s += le(c, 2);
    return s;
}
std::string cell(std::uint32_t type, std::uint32_t col, std::uint32_t style,
                 const std::string& value) {
    // Every cell payload starts with a u32 column and a u32 style; the value bytes follow.
    return rec(type, le(col, 4) + le(style, 4) + value);
}
std::string row(std::uint32_t r) {
    // A row header record (type 0) holds the row index and 13 padding bytes.
    return rec(0x00, le(r, 4) + std::string(13, '\0'));
}
std::string sheet_data(const std::string& body) {
    // Cells count only between the 0x91 and 0x92 records.
    return rec(0x91, "") + body + rec(0x92, "");
}
std::string bundle(std::u16string_view id, std::u16string_view name) {
    // Two u32 fields come before the relationship id and the sheet name.
    return rec(0x9C, le(0, 4) + le(1, 4) + wide(id) + wide(name));
}
std::string pane(double cols, double rows, bool frozen) {
    // Columns and rows as doubles, 12 bytes the reader skips, then the frozen flag: 29 bytes in
    // all.
    return rec(0x97, f64(cols) + f64(rows) + std::string(12, '\0') +
                         std::string(1, frozen ? '\x01' : '\0'));
}

// An empty rels string leaves the relationships part out of the zip.
struct Book {
    std::string workbook;
    std::string rels;
    std::vector<std::pair<std::string, std::string>> parts;
};

std::string package(const Book& b) {
    std::vector<ZipItem> items = {{"xl/workbook.bin", b.workbook}};
    if (!b.rels.empty()) items.push_back({"xl/_rels/workbook.bin.rels", b.rels});
    for (const auto& [name, data] : b.parts) items.push_back({name, data});
    return make_zip(items);
}

std::string rels(std::initializer_list<std::pair<const char*, const char*>> idTarget) {
    std::string s = "<Relationships>";
    for (const auto& [id, target] : idTarget)
        s +=
            fmt::format("<Relationship Id=\"{}\" Type=\"x/worksheet\" Target=\"{}\"/>", id, target);
    return s + "</Relationships>";
}

struct Loaded {
    std::vector<std::string> names;
    Rows rows;
    sheet::SheetHeader header;
};

class Xlsb : public ::testing::Test {
  protected:
    // Writes the bytes as one file under the test's temporary directory and returns its path.
    std::string write(const std::string& bytes, const std::string& name = "b.xlsb") {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    Loaded load(const Book& b, std::uint64_t sheet = 0) {
        // The read is whole, so the store must already be finished: the lock and the done check
        // below rely on that.
        auto store = read_xlsb_sheet(write(package(b)), sheet);
        EXPECT_TRUE(store) << store.error();
        if (!store) return {};
        Loaded out;
        out.names = (*store)->names;
        auto r = sheet::render_rows(**store, 0, 100);
        out.rows = r.rows;
        EXPECT_TRUE(r.extras.empty());
        std::lock_guard<std::mutex> g((*store)->mu);
        EXPECT_TRUE((*store)->state.done);
        out.header = (*store)->state.header;
        return out;
    }
    // Declared before dir_, which is initialised from its path; swapping the two would read an
    // unbuilt member.
    util::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

TEST(XlsbRecords, VariableLengthTypesAndSizesBounded) {
    struct Case {
        std::string bytes;
        std::vector<std::pair<std::uint32_t, std::size_t>> want;  // type, payload size
    } cases[] = {
        {std::string("\x9C\x01\x00", 3), {{0x9C, 0}}},
        {std::string("\x05\x85\x01", 3) + std::string(133, 'x') + std::string("\x00\x00", 2),
         {{5, 133}, {0, 0}}},
        // The second type byte's high bit is ignored; four size bytes at most.
        {std::string("\xE9\x84\x02", 3) + "ab", {{0x269, 2}}},
        {std::string("\x01\x80\x80\x80\x80", 5), {{1, 0}}},
        // A cut header or a payload past the end ends the walk; what came before counts.
        {std::string("\x02\x01z\x9C", 4), {{2, 1}}},
        {std::string("\x02\x01z\x03\x80", 5), {{2, 1}}},
        {std::string("\x02\x01z\x03\x05zz", 7), {{2, 1}}},
        {std::string("\x03\xff\xff\xff\xff", 5), {}},
    };
    // The walk ends at the first record next() cannot give; the records collected before it are
    // compared.
    for (const Case& c : cases) {
        std::vector<std::pair<std::uint32_t, std::size_t>> got;
        for (RecordReader rr(c.bytes); auto r = rr.next();)
            got.emplace_back(r->type, r->payload.size());
        EXPECT_EQ(got, c.want);
    }
}

TEST(XlsbValues, RkWidthsErrorsAndStrings) {
    // Bit 1 set means a 30-bit integer: 0x1E >> 2 is 7. With bit 0 also set, the value is divided
    // by 100: 0x1F gives 0.07.
    EXPECT_EQ(rk_value(0x1E), 7);
    EXPECT_DOUBLE_EQ(rk_value(0x1F), 0.07);
    EXPECT_EQ(rk_value(static_cast<std::uint32_t>(-3 << 2) | 2), -3);
    // With bit 1 clear, the 30 bits are the top of a double; 0x40590001 is 100.0 with the divide
    // flag, so 1.0.
    EXPECT_EQ(rk_value(0x3FF00000), 1.0);         // top 30 bits of the double 1.0
    EXPECT_DOUBLE_EQ(rk_value(0x40590001), 1.0);  // 100.0 / 100
    struct Width {
        std::uint32_t w, px;
    } widths[] = {{2304, 68}, {0, 8}, {0xFFFFFFFE, 1200}, {256, 12}};
    for (const Width& w : widths) EXPECT_EQ(xlsb_width_px(w.w), w.px) << w.w;

    // Offset 2 skips "xx"; the bytes used are 8, a 4-byte count plus two 2-byte units.
    auto s = read_xl_wide_string("xx" + wide(u"h\u00e9"), 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (std::pair<std::string, std::size_t>{"h\xc3\xa9", 8}));
    // A count of 0xFFFFFFFF reads as an empty string that still uses its 4 bytes.
    EXPECT_EQ(read_xl_wide_string(le(0xFFFFFFFF, 4), 0),
              (std::pair<std::string, std::size_t>{"", 4}));
    // A lone high surrogate becomes U+FFFD.
    EXPECT_EQ(read_xl_wide_string(le(1, 4) + le(0xD800, 2), 0)->first, "\xef\xbf\xbd");
    // A string that runs past the payload, or starts past it, reads as nothing.
    EXPECT_FALSE(read_xl_wide_string(le(2, 4) + "abc", 0));
    EXPECT_FALSE(read_xl_wide_string(le(0x7FFFFFFF, 4), 0));
    EXPECT_FALSE(read_xl_wide_string("abc", 0));
    EXPECT_FALSE(read_xl_wide_string(wide(u"a"), 7));
    EXPECT_FALSE(read_xl_wide_string(wide(u"a"), 100));
}

// Every cell record, shared strings, number formats (custom and built-in) in the 1904 system,
// and the sheet layout records.
TEST_F(Xlsb, CellsFormatsAndLayout) {
    Book b;
    // The 0x99 record with value 1 selects the 1904 date system, so serial 0 at column 5 renders
    // as 1904-01-01.
    b.workbook = rec(0x99, le(1, 4)) + bundle(u"rId1", u"Daten") + bundle(u"rId2", u"Zwei");
    b.rels = rels({{"rId1", "worksheets/first.bin"}, {"rId2", "worksheets/second.bin"}});
    // The shared strings hold 3 slots; column 9 points at the unreadable second one and shows "".
    std::string sst = rec(0x9F, le(3, 8));
    sst += rec(0x13, std::string(1, '\0') + wide(u"shared"));
    sst += rec(0x13, std::string(1, '\0') + le(50, 4));  // unreadable: kept as an empty slot
    // Flag 1 marks rich text: the text is kept and the trailing run bytes are ignored.
    sst += rec(0x13, std::string(1, '\x01') + wide(u"third") + "rich runs");
    std::string styles = rec(0x2C, le(164, 2) + wide(u"0.00%"));
    styles += rec(0x2F, le(0, 4));  // outside the cell formats: ignored
    // Cell formats come from 0x2F records after 0x269 and before 0x26A. Styles 0..3 map to
    // numFmtId 0, 164, 14 and 1, and style 4 (the short record) maps to 0.
    styles += rec(0x269, le(4, 4));
    for (std::uint16_t id : {0, 164, 14, 1})
        styles += rec(0x2F, le(0, 2) + le(id, 2) + std::string(12, '\0'));
    styles += rec(0x2F, "x");  // short: numFmtId 0
    styles += rec(0x26A, "");
    std::string cells = row(0);
    cells += cell(0x01, 0, 1, "");
    cells += cell(0x02, 1, 1, le(0x1F, 4));  // RK 0.07 as 0.00%
    cells += cell(0x03, 2, 0, "\x2A");       // error
    cells += cell(0x04, 3, 0, "\x01") + cell(0x0A, 4, 0, std::string(1, '\0'));
    cells += cell(0x05, 5, 2, f64(0));  // 1904-01-01
    cells += cell(0x06, 6, 0, wide(u"inline"));
    // Shared indexes 0, 2 and 1 give "shared", "third" and the empty slot.
    cells += cell(0x07, 7, 0, le(0, 4)) + cell(0x07, 8, 0, le(2, 4)) + cell(0x07, 9, 0, le(1, 4));
    cells += row(2);
    // A cached formula number 2.5 under format 1 renders as "3". Error byte 0x10 renders as
    // "#ERR!".
    cells += cell(0x08, 0, 0, wide(u"fs")) + cell(0x09, 1, 3, f64(2.5)) + cell(0x0B, 2, 0, "\x10");
    cells += cell(0x3E, 3, 0, std::string(1, '\0') + wide(u"rs"));
    // Payloads too short for their value leave the cell empty; "tiny" lacks even the column and
    // style, so no cell appears.
    cells += cell(0x05, 4, 0, "short") + cell(0x06, 5, 0, le(9, 4)) + rec(0x02, "tiny");
    // Only the low 24 bits of the style field count: 0x7000000 is style 0 and 0x5000001 is style
    // 1, so 0.5 renders as 50.00%.
    cells += cell(0x05, 6, 0x7000000, f64(1.5)) +
             cell(0x05, 7, 0x5000001, f64(0.5));  // low 24 bits: the style
    // Columns 2..4 get 2304, which is 68 px; columns 0 and 1 stay 0 in the widths list.
    std::string sheet = rec(0x1E5, le(2304, 4)) + rec(0x3C, le(2, 4) + le(4, 4) + le(2304, 4));
    // Only the first sheet view's pane counts, so the frozen pane is 1 column and 2 rows, and
    // pane(5, 5) is ignored.
    sheet += rec(0x89, "") + pane(1.0, 2.0, true) + rec(0x89, "") + pane(5, 5, true);
    sheet += cell(0x06, 0, 0, wide(u"outside data"));
    // A cell outside the data block, and a second data block after the first ends, are both
    // dropped.
    sheet += sheet_data(cells) + sheet_data(row(5) + cell(0x06, 0, 0, wide(u"after end")));
    b.parts = {{"xl/sharedStrings.bin", sst},
               {"xl/styles.bin", styles},
               {"xl/worksheets/first.bin", sheet}};
    Loaded l = load(b);
    EXPECT_EQ(l.names, (std::vector<std::string>{"Daten", "Zwei"}));
    EXPECT_EQ(
        l.rows,
        (Rows{{"", "7.00%", "#N/A", "TRUE", "FALSE", "1904-01-01", "inline", "shared", "third", ""},
              {},
              {"fs", "3", "#ERR!", "rs", "", "", "1.5", "50.00%"}}))
        << "formats: custom 0.00% (cell format 1), 14 (2), 1 (3)";
    EXPECT_EQ(l.header.widths, (std::vector<std::uint32_t>{0, 0, 68, 68, 68}));
    EXPECT_EQ(l.header.default_width, 68u);
    EXPECT_EQ(l.header.frozen_rows, 2u);
    EXPECT_EQ(l.header.frozen_columns, 1u);
}

TEST_F(Xlsb, LayoutDefaultsAndLimits) {
    // Each case is a set of layout records in front of one numeric cell. Once any column width is
    // set without a readable default, the default reads 69.
    struct Case {
        std::string layout;
        std::vector<std::uint32_t> widths;
        std::uint32_t default_width;
        std::uint64_t frozen_rows, frozen_columns;
    } cases[] = {
        {"", {}, 0, 0, 0},
        {rec(0x3C, le(1, 4) + le(1, 4) + le(0, 4)), {0, 8}, 69, 0, 0},
        {rec(0x3C, le(16380, 4) + le(20000, 4) + le(256, 4)) +
             rec(0x3C, le(5, 4) + le(3, 4) + le(9, 4)),
         [] {
             // Columns 16380..20000 are cut at column 16383, giving four 12 px columns in a
             // 16,384-entry list. The second record has first > last and adds nothing.
             std::vector<std::uint32_t> w(16384, 0);
             for (int i = 16380; i < 16384; ++i) w[i] = 12;
             return w;
         }(),
         69, 0, 0},
        {rec(0x1E5, le(0xFFFFFFFF, 4)) + rec(0x1E5, "ab"), {}, 0, 0, 0},
        {rec(0x89, "") + pane(3, 4, false), {}, 0, 0, 0},
        {pane(3, 4, true), {}, 0, 0, 0},  // before any sheet view
        {rec(0x89, "") + pane(-2, 1e9, true), {}, 0, 1000, 0},
        {rec(0x89, "") + pane(std::nan(""), 2.9, true), {}, 0, 2, 0},
        {rec(0x89, "") + rec(0x97, std::string(28, '\0')), {}, 0, 0, 0},
    };
    // In the other cases: an unfrozen pane or one before any sheet view freezes nothing; -2
    // becomes 0 and 1e9 stops at 1,000; NaN becomes 0 and 2.9 is cut to 2; a 28-byte pane is
    // ignored.
    for (const Case& c : cases) {
        Book b;
        b.workbook = bundle(u"rId1", u"S");
        b.rels = rels({{"rId1", "worksheets/sheet1.bin"}});
        b.parts = {
            {"xl/worksheets/sheet1.bin", c.layout + sheet_data(row(0) + cell(0x05, 0, 0, f64(1)))}};
        Loaded l = load(b);
        EXPECT_EQ(l.header.widths, c.widths);
        EXPECT_EQ(l.header.default_width, c.default_width);
        EXPECT_EQ(l.header.frozen_rows, c.frozen_rows);
        EXPECT_EQ(l.header.frozen_columns, c.frozen_columns);
        EXPECT_EQ(l.rows, (Rows{{"1"}}));
    }
}

TEST_F(Xlsb, SheetChoiceAndFallbackPartNames) {
    Book b;
    // "gone" has no relationship, so the third sheet falls back to xl/worksheets/sheet3.bin by its
    // position. The last bundle's name runs past its payload, so only three sheets are listed.
    b.workbook = bundle(u"rId1", u"A") + bundle(u"rId2", u"B") + bundle(u"gone", u"C") +
                 rec(0x9C, le(0, 8) + le(40, 4));  // unreadable: not a sheet
    // A leading slash makes the target absolute within the package instead of relative to xl/.
    b.rels = rels({{"rId1", "worksheets/a.bin"}, {"rId2", "/xl/worksheets/b.bin"}});
    auto sheet = [](const char16_t* text) {
        return sheet_data(row(0) + cell(0x06, 0, 0, wide(text)));
    };
    b.parts = {{"xl/worksheets/a.bin", sheet(u"a")},
               {"xl/worksheets/b.bin", sheet(u"b")},
               {"xl/worksheets/sheet3.bin", sheet(u"third by position")}};
    struct Case {
        std::uint64_t index;
        const char* text;
    } cases[] = {{0, "a"}, {1, "b"}, {2, "third by position"}, {9, "third by position"}};
    for (const Case& c : cases) {
        Loaded l = load(b, c.index);
        EXPECT_EQ(l.names, (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(l.rows, (Rows{{c.text}})) << c.index;
    }
}

TEST_F(Xlsb, ErrorsAndDamage) {
    Book empty;
    // A bundle too short to read leaves the list empty, which fails the load.
    empty.workbook = rec(0x99, le(1, 4)) + rec(0x9C, "short");
    auto none = read_xlsb_sheet(write(package(empty)), 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "xlsb: workbook has no sheets");

    Book missing;
    missing.workbook = bundle(u"rId1", u"S");
    missing.rels = rels({{"rId1", "worksheets/nowhere.bin"}});
    auto lost = read_xlsb_sheet(write(package(missing)), 0);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "xlsb: zip: entry not found: xl/worksheets/nowhere.bin");

    auto noworkbook = read_xlsb_sheet(write(make_zip({{"other.bin", "x"}})), 0);
    ASSERT_FALSE(noworkbook);
    EXPECT_EQ(noworkbook.error(), "xlsb: zip: entry not found: xl/workbook.bin");

    auto notzip = read_xlsb_sheet(write("not a zip"), 0);
    ASSERT_FALSE(notzip);
    EXPECT_TRUE(notzip.error().starts_with("xlsb: zip: ")) << notzip.error();

    // A sheet cut inside a record keeps the cells before it.
    Book cut;
    cut.workbook = bundle(u"rId1", u"S");
    cut.rels = rels({{"rId1", "worksheets/sheet1.bin"}});
    std::string data = rec(0x91, "") + row(0) + cell(0x05, 0, 0, f64(4)) + cell(0x05, 1, 0, f64(5));
    // Cutting 3 bytes leaves the second cell's payload short, so the walk stops after "4"; a
    // missing 0x92 end record does not fail the load.
    cut.parts = {{"xl/worksheets/sheet1.bin", data.substr(0, data.size() - 3)}};
    EXPECT_EQ(load(cut).rows, (Rows{{"4"}}));

    // Cells far to the right on many rows run into the cell allowance.
    std::string wide_rows = rec(0x91, "");
    // Each row reaches column 16383, so it spans 16,384 columns. 700 such rows pass the 10,000,000
    // cell limit, and the error comes from the store without an "xlsb:" prefix.
    for (std::uint32_t r = 0; r < 700; ++r) wide_rows += row(r) + cell(0x05, 16383, 0, f64(1));
    cut.parts = {{"xl/worksheets/sheet1.bin", wide_rows}};
    auto limit = read_xlsb_sheet(write(package(cut)), 0);
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error(), "sheet: allocated cells exceed the 10000000 cell limit");
}

}  // namespace
}  // namespace kiv::xlsb
