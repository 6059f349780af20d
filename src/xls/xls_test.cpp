#include "xls/xls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sheet/excel_error.h"
#include "sheet/render.h"
#include "util/encode.h"
#include "util/test_temp_dir.h"
#include "xls/test_biff.h"

namespace kiv::xls {
namespace {

using namespace testing;
using Rows = std::vector<std::vector<std::string>>;

struct Loaded {
    std::vector<std::string> names;
    Rows rows;
    sheet::SheetHeader header;
    std::uint64_t columns = 0;
};

Loaded load(const std::string& file, std::uint64_t sheet = 0) {
    auto store = read_xls_bytes(file, sheet);
    EXPECT_TRUE(store) << store.error();
    if (!store) return {};
    Loaded out;
    out.names = (*store)->names;
    out.rows = sheet::render_rows(**store, 0, 1000).rows;
    std::lock_guard<std::mutex> g((*store)->mu);
    EXPECT_TRUE((*store)->state.done);
    out.header = (*store)->state.header;
    out.columns = (*store)->state.columns;
    return out;
}

std::string rk_int(std::int32_t v) {
    return le32(std::uint32_t(v) << 2 | 2);
}

// A BIFF8 workbook that uses every cell record, number formats, the 1904 system, a shared-string
// table continued across records, an embedded chart and the layout records.
TEST(Xls, Biff8CellsFormatsSharedStringsAndLayout) {
    std::string globals;
    globals += rec(0x0022, le16(1));  // DATEMODE: 1904
    globals += rec(0x041E, le16(164) + str8("0.00%"));
    globals += rec(0x041E, le16(165) + str8("yyyy-mm-dd"));
    for (std::uint16_t id : {0, 164, 165})
        globals += rec(0x00E0, le16(0) + le16(id) + std::string(16, '\0'));
    // SST: "alpha"; "\x80" as 8-bit (the euro sign); "ab" + "Ωd" whose characters go on in a
    // CONTINUE as 16-bit; a rich string with one run and 3 bytes of extended data; "\U0001F600"
    // whose surrogate pair is split between the second CONTINUE and the third.
    std::string sst = le32(6) + le32(6);
    sst += str8("alpha") + str8("\x80");
    sst += le16(4) + '\0' + "ab";
    std::string cont1 = std::string("\x01") + le16(u'Ω') + le16(u'd');
    cont1 += le16(4) + char(0x0C) + le16(1) + le32(3) + "rich" + le32(0x00050000) + "ext";
    cont1 += le16(2) + '\x01' + le16(0xD83D);
    std::string cont2 = std::string("\x01") + le16(0xDE00);
    globals += rec(0x00FC, sst) + rec(0x003C, cont1) + rec(0x003C, cont2);

    std::string cells;
    cells += labelsst(0, 0, 0) + labelsst(0, 1, 2) + labelsst(0, 2, 1) + labelsst(0, 3, 3) +
             labelsst(0, 4, 4);
    cells += number(1, 0, 0.5, 1);
    cells += rec(0x027E, cell(1, 1) + le32(0xF02)) + rec(0x027E, cell(1, 2) + le32(0xF03));
    cells += rec(0x00BD, le16(2) + le16(0) + le16(0) + rk_int(1) + le16(0) + rk_int(-2) + le16(0) +
                             rk_int(3) + le16(2));
    cells += rec(0x0205, cell(3, 0) + '\x01' + '\0') + rec(0x0205, cell(3, 1) + '\x07' + '\x01');
    const std::string special_tail = std::string(2, '\xFF') + std::string(6, '\0');
    cells += rec(0x0006, cell(4, 0) + f64le(42.5) + std::string(6, '\0'));
    cells += rec(0x0006, cell(4, 1) + std::string("\0\0\0\0\0\0", 6) + special_tail);
    cells += rec(0x0207, str8("from formula"));
    cells += rec(0x0207, str8("stray string"));  // no formula waits for it
    cells += rec(0x0006, cell(4, 2) + std::string("\x01\0\0\0\0\0", 6) + special_tail);
    cells += rec(0x0006, cell(4, 3) + std::string("\x02\0\x2A\0\0\0", 6) + special_tail);
    cells += rec(0x0204, cell(5, 0) + str16(u"Zürich"));
    cells += number(6, 0, 1, 2);
    cells += bof(0x0600, 0x0020) + number(7, 0, 99) + eof();  // chart substream: passed over
    cells += number(7, 1, 5);
    cells += rec(0x007D, le16(2) + le16(4) + le16(2560) + le16(0) + le16(0) + le16(0));
    cells += rec(0x023E, le16(0x0008) + std::string(16, '\0'));
    cells += rec(0x0041, le16(1) + le16(2) + std::string(6, '\0'));
    const std::string file =
        xls_file(workbook_stream(globals, {{"Data", cells}, {"Other", labelsst(0, 0, 0)}}));

    const Loaded got = load(file);
    EXPECT_EQ(got.names, (std::vector<std::string>{"Data", "Other"}));
    const Rows want = {
        {"alpha", "ab\u03A9d", "\u20AC", "rich", "\U0001F600"},
        {"50.00%", "960", "9.6"},
        {"1", "-2", "3"},
        {"TRUE", "#DIV/0!"},
        {"42.5", "from formula", "FALSE", "#N/A"},
        {"Z\u00FCrich"},
        {"1904-01-02"},
        {"", "5"},
    };
    EXPECT_EQ(got.rows, want);
    EXPECT_EQ(got.header.widths, (std::vector<std::uint32_t>{0, 0, 75, 75, 75}));
    EXPECT_EQ(got.header.frozen_rows, 2u);
    EXPECT_EQ(got.header.frozen_columns, 1u);
    EXPECT_EQ(got.header.default_width, 69u);

    // A sheet index past the end loads the last sheet and still lists every name.
    const Loaded last = load(file, 7);
    EXPECT_EQ(last.names, got.names);
    EXPECT_EQ(last.rows, (Rows{{"alpha"}}));
}

// A chart sheet keeps its chart's cached series as cell records; the sheet shows no cells, as
// the same workbook does in the other formats.
TEST(Xls, ChartSheetShowsNoCells) {
    const std::string series =
        number(0, 0, 1) + number(0, 1, 2) + number(1, 0, 3) + number(1, 1, 4);
    const std::string file =
        xls_file(workbook_stream("", {{"Data", number(0, 0, 7)}, {"Chart1", series, 0x0020}}));
    const Loaded chart = load(file, 1);
    EXPECT_EQ(chart.names, (std::vector<std::string>{"Data", "Chart1"}));
    EXPECT_EQ(chart.rows, Rows{});
    EXPECT_EQ(chart.columns, 0u);
    EXPECT_EQ(load(file, 0).rows, (Rows{{"7"}}));
}

// A file with both an Excel 5 "Book" stream and an Excel 97 "Workbook" stream is read from the
// latter, whose texts were not cut to one code page.
TEST(Xls, WorkbookStreamWinsOverBook) {
    const std::string biff5 =
        workbook_stream("", {{"S", rec(0x0204, cell(0, 0) + le16(1) + "?")}}, 0x0500);
    const std::string biff8 = workbook_stream("", {{"S", rec(0x0204, cell(0, 0) + str16(u"Ω"))}});
    const std::string file = cfb::testing::build_cfb({{"Book", biff5}, {"Workbook", biff8}}).bytes;
    EXPECT_EQ(load(file).rows, (Rows{{"Ω"}}));
}

TEST(Xls, Biff5StringsAreWindows1252InABookStream) {
    std::string globals =
        rec(0x041E, le16(164) + char(4) + "0.0%") + rec(0x00E0, le16(0) + le16(164));
    std::string cells = rec(0x0204, cell(0, 0) + le16(5) + "\x80 5 \x9f");
    cells += number(0, 1, 0.25, 0);
    const std::string file =
        xls_file(workbook_stream(globals, {{"Bl\xe4tter", cells}}, 0x0500), "Book");
    const Loaded got = load(file);
    EXPECT_EQ(got.names, (std::vector<std::string>{"Bl\u00E4tter"}));
    EXPECT_EQ(got.rows, (Rows{{"\u20AC 5 \u0178", "25.0%"}}));
}

TEST(Xls, DefaultWidthAndFrozenPanes) {
    const std::string window2_frozen = rec(0x023E, le16(0x0008));
    const std::string window2_plain = rec(0x023E, le16(0x0000));
    const std::string pane = rec(0x0041, le16(3) + le16(4000));
    const std::string colinfo = rec(0x007D, le16(0) + le16(0) + le16(100) + le16(0));
    struct Case {
        const char* what;
        std::string records;
        std::uint32_t defw;
        std::uint64_t frozen_rows, frozen_cols;
    };
    const std::vector<Case> cases = {
        {"nothing", "", 0, 0, 0},
        {"one COLINFO only", colinfo, 69, 0, 0},
        {"DEFCOLWIDTH only", rec(0x0055, le16(8)), 64, 0, 0},
        {"both: STANDARDWIDTH wins", rec(0x0055, le16(8)) + rec(0x0099, le16(2560)), 75, 0, 0},
        {"huge STANDARDWIDTH clamps", rec(0x0099, le16(0xFFFF)), 1200, 0, 0},
        {"frozen, capped at 1000", window2_frozen + pane, 0, 1000, 3},
        {"PANE without the frozen bit", window2_plain + pane, 0, 0, 0},
        {"PANE after a second WINDOW2", window2_frozen + window2_frozen + pane, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded got =
            load(xls_file(workbook_stream("", {{"S", c.records + number(0, 0, 1)}})));
        EXPECT_EQ(got.header.default_width, c.defw);
        EXPECT_EQ(got.header.frozen_rows, c.frozen_rows);
        EXPECT_EQ(got.header.frozen_columns, c.frozen_cols);
    }
    // A COLINFO width of 100/256 character clamps to 8 pixels; one past column 16,383 is capped.
    const Loaded narrow = load(xls_file(workbook_stream(
        "", {{"S", colinfo + rec(0x007D, le16(16380) + le16(0xFFFF) + le16(2560) + le16(0))}})));
    ASSERT_EQ(narrow.header.widths.size(), 16384u);
    EXPECT_EQ(narrow.header.widths[0], 8u);
    EXPECT_EQ(narrow.header.widths[16383], 75u);
}

TEST(Xls, RefusedFilesGiveTheirErrorText) {
    const std::string one_sheet = workbook_stream("", {{"S", number(0, 0, 1)}});
    std::string past_end = one_sheet;
    // The BOUNDSHEET offset sits right after the globals BOF (20 bytes) and its 4-byte header.
    past_end.replace(24, 4, le32(std::uint32_t(one_sheet.size())));
    struct Case {
        const char* what;
        std::string file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"HTML renamed", "<html><table><tr><td>1</td></tr></table></html>",
         "xls: not an Excel 97-2003 file (no OLE2 header; it may be HTML or CSV renamed to .xls)"},
        {"short", "\xD0\xCF",
         "xls: not an Excel 97-2003 file (no OLE2 header; it may be HTML or CSV renamed to .xls)"},
        {"OLE2 without a workbook", xls_file("x", "WordDocument"),
         "xls: no Workbook stream (not an Excel file?)"},
        {"broken container", xls_file(one_sheet).substr(0, 100), "xls: corrupt OLE2 header"},
        {"empty stream", xls_file("\x09\x08"), "xls: empty workbook stream"},
        {"first record cut", xls_file(bof(0x0600).substr(0, 10)), "xls: empty workbook stream"},
        {"BIFF4", xls_file(bof(0x0400) + eof()),
         "xls: unsupported Excel version (only Excel 5.0 and later are supported)"},
        {"not a BOF", xls_file(eof() + bof(0x0600)),
         "xls: unsupported Excel version (only Excel 5.0 and later are supported)"},
        {"encrypted",
         xls_file(workbook_stream(rec(0x002F, le16(1) + std::string(52, 'k')), {{"S", ""}})),
         "xls: file is password-protected"},
        {"no sheets", xls_file(bof(0x0600) + eof()), "xls: workbook has no sheets"},
        {"sheet offset past the end", xls_file(past_end),
         "xls: corrupt file (sheet offset past end of stream)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = read_xls_bytes(c.file, 0);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST(Xls, DamagedStreamsKeepWhatWasRead) {
    std::string globals =
        rec(0x00FC, le32(3) + le32(3) + str8("one") + str8("two") + le16(50) + '\0' + "cut");
    std::string cells = labelsst(0, 0, 0) + labelsst(0, 1, 1) + labelsst(0, 2, 2);
    cells += rec(0x0204, cell(1, 0) + le16(40) + '\0' + "short");  // string past its record
    cells += rec(0x0204, cell(1, 1) + str8("kept"));
    cells += number(2, 20000, 1) + number(2, 0, 2);  // a column past 16,384 is dropped
    // A string formula whose STRING never comes: the next FORMULA takes its place in the queue,
    // so the STRING after that one lands nowhere.
    const std::string special =
        std::string("\0\0\0\0\0\0", 6) + std::string(2, '\xFF') + std::string(6, '\0');
    cells += rec(0x0006, cell(3, 0) + special) +
             rec(0x0006, cell(3, 1) + f64le(7) + std::string(6, '\0'));
    cells += rec(0x0207, str8("orphan"));
    cells += rec(0x00D6, cell(3, 2) + str8("rich label") + le16(0));  // RSTRING reads like LABEL
    cells += rec(0x0006, cell(3, 3) + std::string("\x03\0\0\0\0\0", 6) + std::string(2, '\xFF') +
                             std::string(6, '\0'));  // empty-string result type: no cell
    const std::string stream = workbook_stream(globals, {{"S", cells}});
    const Loaded got = load(xls_file(stream));
    EXPECT_EQ(got.rows, (Rows{{"one", "two", ""}, {"", "kept"}, {"2"}, {"", "7", "rich label"}}));

    // Every cut of the stream loads or fails with a text, never reads past it.
    for (std::size_t n = 0; n <= stream.size(); ++n) {
        auto r = read_xls_bytes(xls_file(stream.substr(0, n)), 0);
        if (!r) {
            EXPECT_EQ(r.error().rfind("xls: ", 0), 0u) << r.error();
        }
    }
}

TEST(Xls, SharedStringTable) {
    // Pieces: a run count and extended data that cross into a CONTINUE, then a string whose
    // CONTINUE is missing (the table keeps the strings before it).
    std::string first = le16(1) + '\x0C' + le16(2) + le32(1) + "A" + std::string(5, 'r');
    std::string second = std::string(3, 'r') + "e" + le16(3) + '\0' + "xy";
    const std::vector<std::string_view> pieces = {first, second};
    EXPECT_EQ(read_sst(pieces), (std::vector<std::string>{"A"}));

    // A CONTINUE that starts a string's characters with its option byte: 16-bit after 8-bit.
    std::string a = le16(3) + '\0' + "x";
    std::string b = std::string("\x01") + le16(u'y') + le16(u'z') + le16(1) + '\0' + "w";
    const std::vector<std::string_view> two = {a, b};
    EXPECT_EQ(read_sst(two), (std::vector<std::string>{"xyz", "w"}));

    // An empty CONTINUE where characters should go on ends the table.
    const std::vector<std::string_view> gap = {a, ""};
    EXPECT_TRUE(read_sst(gap).empty());

    const std::vector<std::string_view> none;
    EXPECT_TRUE(read_sst(none).empty());
}

TEST(Xls, RkErrorCodesAndPieceReads) {
    EXPECT_EQ(decode_rk(0xF02), 960);
    EXPECT_EQ(decode_rk(0xF03), 9.6);
    EXPECT_EQ(decode_rk(0xFFFFFFFE), -1);
    EXPECT_EQ(decode_rk(0x3FF00000), 1.0);  // binary64 1.0, high bits only
    EXPECT_EQ(decode_rk(0x3FF00001), 0.01);
    const std::pair<int, const char*> codes[] = {
        {0x00, "#NULL!"}, {0x07, "#DIV/0!"},       {0x0F, "#VALUE!"},
        {0x17, "#REF!"},  {0x1D, "#NAME?"},        {0x24, "#NUM!"},
        {0x2A, "#N/A"},   {0x2B, "#GETTING_DATA"}, {0x99, "#ERR!"}};
    for (auto [code, text] : codes) EXPECT_EQ(sheet::excel_error_text(std::uint8_t(code)), text);
    EXPECT_EQ(bool_text(true), sheet::CellValue(sheet::Text{"TRUE"}));

    const std::vector<std::string_view> pieces = {"ab", "", "cde"};
    PieceCursor cur(pieces);
    EXPECT_EQ(cur.read_continued(4), "abcd");
    EXPECT_EQ(cur.read_continued(2), std::nullopt);
}

std::string fixture(const char* name) {
    return std::string(KIV_SOURCE_DIR) + "/tests/fixtures/xls/" + name;
}

TEST(XlsFile, ReadsFromDiskWithStatAndSizeErrors) {
    util::TempDir tmp;
    const std::filesystem::path dir = tmp.path();
    const std::string path = (dir / "t.xls").string();
    {
        std::ofstream(path, std::ios::binary)
            << xls_file(workbook_stream("", {{"S", number(0, 0, 3)}}));
    }
    auto ok = read_xls_sheet(path, 0);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(sheet::render_rows(**ok, 0, 10).rows, (Rows{{"3"}}));

    auto missing = read_xls_sheet((dir / "missing.xls").string(), 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "xls: stat: " + util::os_error_text(ENOENT));
    EXPECT_EQ(read_xls_sheet(std::string("a\0b.xls", 7), 0).error().rfind("xls: stat: ", 0), 0u);

    // An empty file says so; a fifo is refused at the open, without blocking.
    const std::string empty = (dir / "empty.xls").string();
    std::ofstream(empty, std::ios::binary).flush();
    EXPECT_EQ(read_xls_sheet(empty, 0).error(), "xls: the file is empty (0 bytes)");
    const std::string fifo = (dir / "pipe.xls").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_xls_sheet(fifo, 0).error(), "xls: read: not a regular file");

    // A sparse file over 512 MiB is refused before it is read.
    const std::string big = (dir / "big.xls").string();
    std::filesystem::resize_file(path, 0);
    { std::ofstream(big, std::ios::binary) << "x"; }
    std::filesystem::resize_file(big, k_max_file_bytes + 1);
    EXPECT_EQ(read_xls_sheet(big, 0).error(),
              "xls: file is 536870913 bytes, over the 536870912 byte limit");
}

TEST(XlsFile, LibreOfficeWorkbooksInBothDateSystems) {
    const Rows want = {
        {"name", "count", "share", "picked", "label", "ratio"},
        {"\u00C4pfel \u20AC", "960", "12.5%", "2024-02-29", "0", "#DIV/0!"},
        {"Birnen", "9.6", "50.0%", "1999-12-31", "TRUE", "19.2"},
        {"\u65E5\u672C\u8A9E", "-1234567.5"},
    };
    for (const char* name : {"book.xls", "book1904.xls"}) {
        SCOPED_TRACE(name);
        auto store = read_xls_sheet(fixture(name), 0);
        ASSERT_TRUE(store) << store.error();
        EXPECT_EQ((*store)->names, (std::vector<std::string>{"Fruit", "Second"}));
        EXPECT_EQ((*store)->formats.date1904, std::string(name) == "book1904.xls");
        EXPECT_EQ(sheet::render_rows(**store, 0, 100).rows, want);
        std::lock_guard<std::mutex> g((*store)->mu);
        EXPECT_EQ((*store)->state.columns, 6u);
        ASSERT_GE((*store)->state.header.widths.size(), 2u);
        EXPECT_EQ((*store)->state.header.widths[0], 124u);  // 1.5 in
        EXPECT_EQ((*store)->state.header.widths[1], 76u);
        EXPECT_EQ((*store)->state.header.default_width, 64u);
    }
    auto second = read_xls_sheet(fixture("book.xls"), 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(sheet::render_rows(**second, 0, 100).rows, (Rows{{"second sheet"}}));
}

}  // namespace
}  // namespace kiv::xls
