/*
 * Exercises the progressive xlsx loader end to end. Tests build packages with the test_package
 * helpers or read a fixture, start a load, block until the parser thread marks the store done,
 * then read a locked snapshot of its state and the rendered rows. Direct calls to load_xlsx_sheet
 * run on the test thread against an in-memory archive. Whether the test also holds the store
 * decides whether the parser keeps going. Failures are checked both as returned results and as the
 * store's final status.
 */
#include "xlsx/loader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sheet/render.h"
#include "util/test_temp_dir.h"
#include "util/thread.h"
#include "xlsx/test_package.h"

namespace kiv::xlsx {
namespace {

using testing::Book;
using testing::make_book;
using testing::numbered_rows;
using testing::wrap_sheet;

// Each test gets its own temporary directory; write stores the bytes there and returns the path
// that start_xlsx_sheet opens.
class Files : public ::testing::Test {
  protected:
    util::TempDir tmp_;
    std::string write(const std::string& name, const std::string& bytes) {
        return tmp_.write(name, bytes);
    }
};

// Waits (without a time limit) until the parser thread has finished the store.
void wait_done(const sheet::SheetStore& s) {
    // The predicate is rechecked under mu, so a wakeup that comes before done is set just waits
    // again.
    std::unique_lock<std::mutex> g(s.mu);
    s.cv.wait(g, [&] { return s.state.done; });
}

struct Snapshot {
    std::uint64_t rows, columns, cap;
    bool done;
    std::optional<std::string> status;
    sheet::SheetHeader header;
};
// Copies every field under one lock, so the counts, status and header all describe the same moment
// of the load.
Snapshot snapshot(const sheet::SheetStore& s) {
    std::lock_guard<std::mutex> g(s.mu);
    return {s.state.rows, s.state.columns,      s.state.row_cap,
            s.state.done, s.state.final_status, s.state.header};
}

using LoadXlsx = Files;

TEST_F(LoadXlsx, LibreOfficeWorkbook) {
    std::string path = std::string(KIV_SOURCE_DIR) + "/tests/fixtures/xlsx/mixed.xlsx";
    auto store = start_xlsx_sheet(path, 0);
    ASSERT_TRUE(store) << store.error();
    // start_xlsx_sheet returns while its thread still fills the store, so reading counts before
    // this wait would race with the parser.
    wait_done(**store);
    Snapshot s = snapshot(**store);
    EXPECT_EQ(s.status, std::nullopt);
    EXPECT_EQ(s.rows, 3u);
    EXPECT_EQ(s.columns, 4u);
    EXPECT_EQ(s.cap, 3u);
    EXPECT_EQ(s.header.widths, (std::vector<std::uint32_t>{124}));
    EXPECT_EQ(s.header.default_width, 76u);
    EXPECT_EQ((*store)->names, (std::vector<std::string>{"Data", "Second"}));
    sheet::RenderedRows r = sheet::render_rows(**store, 0, 10);
    std::vector<std::vector<std::string>> want = {{"name", "value", "when", "sum"},
                                                  {"alpha & beta", "1.50", "2024-03-01", "3"},
                                                  {"gamma", "TRUE", "", "2"}};
    EXPECT_EQ(r.rows, want);
    EXPECT_EQ(r.extras, (std::vector<sheet::RenderedExtra>{{1, 3, "=B2*2"}, {2, 3, "=B3+1"}}));

    auto second = start_xlsx_sheet(path, 9);  // past the end: the last sheet
    ASSERT_TRUE(second) << second.error();
    wait_done(**second);
    EXPECT_EQ(sheet::render_rows(**second, 0, 10).rows,
              (std::vector<std::vector<std::string>>{{"42"}}));
}

TEST_F(LoadXlsx, DatesIn1904AndManyRowsInBatches) {
    Book b;
    b.workbook_pr = "<workbookPr date1904=\"1\"/>";
    b.styles = "<styleSheet><cellXfs><xf/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
    // The dimension ref A1:A3000 sets the row cap to 3000, while the first sheetData holds only
    // 2999 rows; the second sheetData after it is never read.
    b.sheets = {wrap_sheet("<dimension ref=\"A1:A3000\"/>" + numbered_rows(2999) +
                           "<sheetData><row><c s=\"1\"><v>0</v></c></row></sheetData>")};
    std::string path = write("big.xlsx", make_book(b));
    auto store = start_xlsx_sheet(path, 0);
    ASSERT_TRUE(store) << store.error();
    wait_done(**store);
    Snapshot s = snapshot(**store);
    EXPECT_EQ(s.status, std::nullopt);
    EXPECT_EQ(s.rows, 2999u);  // the parse ends at the first sheetData's end
    EXPECT_EQ(s.cap, 3000u);
    // Rows are indexed from 0, so asking for 20 from index 2990 yields only indexes 2990 to 2998,
    // nine rows, the last holding "2999".
    auto r = sheet::render_rows(**store, 2990, 20);
    ASSERT_EQ(r.rows.size(), 9u);
    EXPECT_EQ(r.rows.back(), std::vector<std::string>{"2999"});

    // Style index 1 picks the second cellXfs entry, numFmtId 14, so the serial 0 renders as a
    // date.
    b.sheets = {wrap_sheet("<sheetData><row><c s=\"1\"><v>0</v></c></row></sheetData>")};
    auto d = start_xlsx_sheet(write("d.xlsx", make_book(b)), 0);
    ASSERT_TRUE(d) << d.error();
    wait_done(**d);
    auto dr = sheet::render_rows(**d, 0, 1).rows;
    ASSERT_EQ(dr.size(), 1u);
    EXPECT_EQ(dr[0][0], "1904-01-01");  // serial 0 of the 1904 system, built-in format 14
}

TEST_F(LoadXlsx, FailuresBecomeTheFinalStatus) {
    // The sheet entry is gone after the workbook was read: simulated by loading an entry name
    // that the package does not hold.
    Book b;
    b.sheets = {wrap_sheet(numbered_rows(5000))};
    auto bytes = make_book(b);
    auto archive = zip::Archive::open(zip::memory_source(bytes));
    ASSERT_TRUE(archive);
    auto store = std::make_shared<sheet::SheetStore>(std::vector<std::string>{"S"},
                                                     sheet::StringPool(), numfmt::NumFmtTable{});
    // keep is a second reference, so the loader sees that someone still wants the rows and does
    // not stop early.
    auto keep = store;
    auto r = load_xlsx_sheet(*archive, "xl/worksheets/none.xml", store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "xlsx: zip: entry not found: xl/worksheets/none.xml");
    EXPECT_EQ(snapshot(*store).rows, 0u);

    // Damaged deflate data in the middle: the rows before it stay, the status says why.
    std::string sheet_xml = wrap_sheet(numbered_rows(200000));
    auto items = testing::book_items(b);
    for (auto& it : items)
        if (it.name == "xl/worksheets/sheet1.xml") it.data = sheet_xml;
    std::string zipped = testing::make_zip(items);
    // The entry name is 24 characters, so at lands just past its first occurrence; flipping 64
    // bytes 200000 further on damages the compressed stream part way through, so more than 1000
    // but not all rows are expected before inflate fails.
    std::size_t at = zipped.find("xl/worksheets/sheet1.xml") + 24;
    for (std::size_t i = 0; i < 64; ++i) zipped[at + 200000 + i] ^= 0x5A;
    auto path = write("damaged.xlsx", zipped);
    auto damaged = start_xlsx_sheet(path, 0);
    ASSERT_TRUE(damaged) << damaged.error();
    wait_done(**damaged);
    Snapshot s = snapshot(**damaged);
    ASSERT_TRUE(s.status);
    EXPECT_TRUE(s.status->starts_with("xlsx: sheet xml: ")) << *s.status;
    EXPECT_GT(s.rows, 1000u);
    EXPECT_LT(s.rows, 200000u);

    // Bad XML after some rows.
    b.sheets = {wrap_sheet("<sheetData><row><c><v>1</v></c></row><row></c>")};
    auto bad = start_xlsx_sheet(write("bad.xlsx", make_book(b)), 0);
    ASSERT_TRUE(bad);
    wait_done(**bad);
    s = snapshot(**bad);
    EXPECT_EQ(s.rows, 1u);
    ASSERT_TRUE(s.status);
    EXPECT_TRUE(s.status->starts_with("xlsx: sheet xml: ")) << *s.status;
}

// A sheet longer than the decompression cap is cut there: the status says so (not the XML
// reader's "unexpected end of input", which reads as a damaged file); one that ends exactly at
// the cap is whole.
TEST_F(LoadXlsx, SheetPastTheSizeCapSaysItWasCut) {
    Book b;
    b.sheets = {wrap_sheet(numbered_rows(20000))};
    // The package stores the sheet bytes as given, so size is the exact decompressed length that
    // the cap is compared against.
    const std::uint64_t size = b.sheets[0].size();
    auto archive = zip::Archive::open(zip::memory_source(make_book(b)));
    ASSERT_TRUE(archive);
    auto load = [&](std::uint64_t cap) {
        auto store = std::make_shared<sheet::SheetStore>(
            std::vector<std::string>{"S"}, sheet::StringPool(), numfmt::NumFmtTable{});
        // keep again stops the loader from treating the load as abandoned.
        auto keep = store;
        auto r = load_xlsx_sheet(*archive, "xl/worksheets/sheet1.xml", store, cap);
        return std::pair(r, snapshot(*store).rows);
    };
    for (std::uint64_t cap : {size / 2, size - 1}) {
        auto [r, rows] = load(cap);
        ASSERT_FALSE(r) << cap;
        EXPECT_EQ(r.error(),
                  fmt::format("xlsx: the sheet was cut at the size limit of {} bytes", cap));
        EXPECT_GT(rows, 1000u);
        // At size - 1 only the last byte of the closing tag is lost, after every row, so no upper
        // bound on rows is checked there; at half the size the count must fall short.
        if (cap == size / 2) EXPECT_LT(rows, 20000u);
    }
    auto [whole, rows] = load(size);
    EXPECT_TRUE(whole) << whole.error();
    EXPECT_EQ(rows, 20000u);
}

TEST_F(LoadXlsx, AbandonedLoadStopsAfterItsNextBatch) {
    Book b;
    b.sheets = {wrap_sheet(numbered_rows(100000))};
    auto bytes = make_book(b);
    auto archive = zip::Archive::open(zip::memory_source(bytes));
    ASSERT_TRUE(archive);
    // No copy of store is kept outside the call, unlike the other direct loads.
    auto store = std::make_shared<sheet::SheetStore>(std::vector<std::string>{"S"},
                                                     sheet::StringPool(), numfmt::NumFmtTable{});
    // The loader's reference is the only one: nobody wants the rows. The inflate thread, blocked
    // on the full channel, ends when the parser lets go, and the call returns.
    auto r = load_xlsx_sheet(*archive, "xl/worksheets/sheet1.xml", store);
    EXPECT_TRUE(r) << r.error();
    // The 64 rows are those published before the parser saw that no other reference remained, far
    // fewer than the 100000 in the sheet.
    EXPECT_EQ(snapshot(*store).rows, 64u);
}

TEST_F(LoadXlsx, OpenErrors) {
    // These leading bytes are expected to make the opener report a password-protected file rather
    // than a zip error.
    EXPECT_EQ(start_xlsx_sheet(write("e.xlsx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) +
                                                   std::string(600, '\0')),
                               0)
                  .error(),
              "xlsx: file is password-protected (encrypted Office file)");
    auto no_book = start_xlsx_sheet(write("n.xlsx", testing::make_zip({{"a", "b"}})), 0);
    EXPECT_EQ(no_book.error(), "xlsx: zip: entry not found: xl/workbook.xml");
    Book b;
    b.sheets = {wrap_sheet("")};
    // The si element is never closed, so the shared-strings parser fails before any sheet row is
    // read.
    b.shared_strings = "<sst><si>";
    b.shared_strings += "</sst>";
    auto bad = start_xlsx_sheet(write("s.xlsx", make_book(b)), 0);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("xlsx: sharedStrings xml: ")) << bad.error();
    // A zip bomb: a part that declares more than 256 MiB is refused before it is read.
    auto items = testing::book_items(b);
    // items[1] is xl/workbook.xml in book_items order; a declared size one byte over 268435456 is
    // refused before reading.
    items[1].declared_size = 268435457;
    auto bomb = start_xlsx_sheet(write("bomb.xlsx", testing::make_zip(items)), 0);
    EXPECT_EQ(bomb.error(),
              "xlsx: zip: entry xl/workbook.xml is 268435457 bytes, over the 268435456 byte limit");
}

TEST(MemoryRelief, OnlyPastSixteenMebibytes) {
    // The limit is strict: exactly 16777216 bytes gets no relief, one byte more does.
    EXPECT_FALSE(wants_memory_relief(16777216));
    EXPECT_TRUE(wants_memory_relief(16777217));
}

}  // namespace
}  // namespace kiv::xlsx
