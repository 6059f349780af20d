/*
 * Tests that load_workbook routes files by extension regardless of letter case, and that each
 * reader reports its own error for a one-byte file. Numbers packages are built in memory as zips
 * with a single Index/Document.iwa. The tests check table names, frozen headers, width, sheet
 * clamping, and that duplicate names get their sheet's prefix. Files writes into a temporary
 * directory, and snapshot copies store state under its lock.
 */
#include "workbook/open.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "iwork/test_writer.h"
#include "sheet/render.h"
#include "util/test_temp_dir.h"
#include "xlsx/test_package.h"
#include "zip/test_zip.h"

namespace kiv::workbook {
namespace {

using xlsx::testing::Book;
using xlsx::testing::make_book;
using xlsx::testing::numbered_rows;
using xlsx::testing::wrap_sheet;

// write returns the full path of the file it created, ready to pass to load_workbook.
class Files : public ::testing::Test {
  protected:
    util::TempDir tmp_;
    std::string write(const std::string& name, const std::string& bytes) {
        return tmp_.write(name, bytes);
    }
};

struct Snapshot {
    std::uint64_t rows, columns, cap;
    bool done;
    std::optional<std::string> status;
    sheet::SheetHeader header;
};
// Copies the fields under the store's mutex, so the read cannot interleave with a writer still
// filling the store.
Snapshot snapshot(const sheet::SheetStore& s) {
    std::lock_guard<std::mutex> g(s.mu);
    return {s.state.rows, s.state.columns,      s.state.row_cap,
            s.state.done, s.state.final_status, s.state.header};
}

using LoadWorkbook = Files;

TEST_F(LoadWorkbook, ChoosesTheReaderByExtension) {
    Book b;
    b.sheets = {wrap_sheet(numbered_rows(3000))};
    // The extension is upper case here, so this load checks case-insensitive routing into the xlsx
    // reader with 3000 rows.
    auto whole = load_workbook(write("w.XLTM", make_book(b)), 0);
    ASSERT_TRUE(whole) << whole.error();
    Snapshot s = snapshot(**whole);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.rows, 3000u);  // a private store is not taken for an abandoned one

    // A malformed sheet body must surface as an xlsx sheet xml error, not as a routing error.
    b.sheets = {wrap_sheet("<sheetData><row></c>")};
    EXPECT_TRUE(
        load_workbook(write("f.xlsx", make_book(b)), 0).error().starts_with("xlsx: sheet xml: "));
    const char* k_not_zip_ods =
        "ods: zip: not a valid archive: could not find EOCD (the end-of-central-directory record): "
        "the file is not a zip archive, or it was cut short";
    const char* k_not_zip_xlsb =
        "xlsb: zip: not a valid archive: could not find EOCD (the end-of-central-directory "
        "record): the file is not a zip archive, or it was cut short";
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"a.xls",
         "xls: not an Excel 97-2003 file (no OLE2 header; it may be HTML or CSV renamed to .xls)"},
        {"a.xlt",
         "xls: not an Excel 97-2003 file (no OLE2 header; it may be HTML or CSV renamed to .xls)"},
        {"a.ods", k_not_zip_ods},
        {"a.ots", k_not_zip_ods},
        {"a.xlsb", k_not_zip_xlsb},
        {"a.txt", "sheet: unsupported workbook type .txt"},
        {"noext", "sheet: unsupported workbook type ."}};
    // The body "x" is a single byte that no reader accepts. "noext" has no extension, so the
    // message ends with a bare dot.
    for (const Case& c : cases) EXPECT_EQ(load_workbook(write(c.name, "x"), 0).error(), c.error);
}

// A Numbers package of two tables: "Prices" (3 rows x 3 columns, one header row and column; a
// text, a number, a missing cell) placed on a sheet, and "Loose", a table model no sheet places.
// A table model: its name, size, the one tile holding its rows and its header rows and columns.
std::string numbers_table(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                          std::uint64_t tile, std::uint64_t headers) {
    using namespace iwork::testing;
    std::string store = fb(4, fv(1, 50)) + fb(3, fv(2, 256) + fb(1, fv(1, 0) + ref(2, tile)));
    return fb(8, name) + fv(7, cols) + fv(6, rows) + fb(4, store) + fv(9, headers) +
           fv(10, headers);
}

std::string numbers_package() {
    using namespace iwork::testing;
    auto table = numbers_table;
    auto text = [](std::uint32_t key) { return cell({.type = 3, .string_key = key}); };
    // Object 3 refers only to table 10, yet "Prices" is expected first even though "Loose" (id 11)
    // appears earlier in this list.
    std::vector<Obj> objs = {
        {.id = 1, .type = 1, .payload = ref(1, 2)},
        {.id = 2, .type = 2, .payload = ref(2, 3)},
        {.id = 3, .type = 6000, .payload = ref(2, 10)},
        {.id = 11, .type = 6001, .payload = table("Loose", 1, 1, 101, 0)},
        {.id = 10, .type = 6001, .payload = table("Prices", 3, 3, 100, 1)},
        {.id = 50,
         .type = 6005,
         .payload = fb(3, fv(1, 1) + fb(3, "item")) + fb(3, fv(1, 2) + fb(3, "tea & cake"))},
        {.id = 100,
         .type = 6002,
         .payload = fb(5, row_record(0, {text(1)})) +
                    fb(5, row_record(2, {text(2), cell({.type = 2, .number = 2.5})}))},
        {.id = 101, .type = 6002, .payload = fb(5, row_record(0, {text(1)}))},
    };
    return zip::testing::make_zip({{.name = "Index/Document.iwa", .data = iwa(records(objs))}});
}

TEST_F(LoadWorkbook, NumbersTablesAreSheets) {
    // The mixed-case ".Numbers" still reaches the Numbers reader.
    const std::string path = write("p.Numbers", numbers_package());
    auto first = load_workbook(path, 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)->names, (std::vector<std::string>{"Prices", "Loose"}));
    Snapshot s = snapshot(**first);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.status, std::nullopt);
    EXPECT_EQ(s.rows, 3u);
    EXPECT_EQ(s.columns, 3u);  // as wide as the table, though no row fills its last column
    EXPECT_EQ(s.header.frozen_rows, 1u);
    EXPECT_EQ(s.header.frozen_columns, 1u);
    EXPECT_EQ(sheet::render_rows(**first, 0, 10).rows,
              (std::vector<std::vector<std::string>>{{"item"}, {}, {"tea & cake", "2.5"}}));

    // The second table, and past the last one the last one.
    for (std::uint64_t which : {1u, 7u}) {
        auto loose = load_workbook(path, which);
        ASSERT_TRUE(loose) << loose.error();
        EXPECT_EQ(sheet::render_rows(**loose, 0, 10).rows,
                  (std::vector<std::vector<std::string>>{{"item"}}));
        EXPECT_EQ(snapshot(**loose).header.frozen_rows, 0u);
    }

    using namespace iwork::testing;
    // The only object here has type 1, so no table is listed and the no-tables error comes back.
    const std::string empty = write(
        "e.numbers", zip::testing::make_zip({{.name = "Index/Document.iwa",
                                              .data = iwa(records({{.id = 1, .type = 1}}))}}));
    EXPECT_EQ(load_workbook(empty, 0).error(), "numbers: no tables in this document");
    // A one-byte ".nmbtemplate" fails in the iwork zip step, showing it is routed to the Numbers
    // reader.
    EXPECT_TRUE(load_workbook(write("x.nmbtemplate", "x"), 0).error().starts_with("iwork: zip: "));
}

// Every new Numbers sheet starts with a "Table 1": a name found twice carries its sheet's.
TEST_F(LoadWorkbook, NumbersTablesOfOneNameAreToldApartByTheirSheets) {
    using namespace iwork::testing;
    // Sheet "Jan" places table 10, and "Feb" places 11 and 12. Tables 10 and 11 are both named
    // "Table 1", so each is prefixed with its sheet's name, while the unique "Totals" stays bare.
    // All three tables share tile 100.
    std::vector<Obj> objs = {
        {.id = 1, .type = 1, .payload = ref(1, 2) + ref(1, 4)},
        {.id = 2, .type = 2, .payload = fb(1, "Jan") + ref(2, 3)},
        {.id = 3, .type = 6000, .payload = ref(2, 10)},
        {.id = 4, .type = 2, .payload = fb(1, "Feb") + ref(2, 5) + ref(2, 6)},
        {.id = 5, .type = 6000, .payload = ref(2, 11)},
        {.id = 6, .type = 6000, .payload = ref(2, 12)},
        {.id = 10, .type = 6001, .payload = numbers_table("Table 1", 1, 1, 100, 0)},
        {.id = 11, .type = 6001, .payload = numbers_table("Table 1", 1, 1, 100, 0)},
        {.id = 12, .type = 6001, .payload = numbers_table("Totals", 1, 1, 100, 0)},
        {.id = 50, .type = 6005, .payload = fb(3, fv(1, 1) + fb(3, "x"))},
        {.id = 100,
         .type = 6002,
         .payload = fb(5, row_record(0, {cell({.type = 3, .string_key = 1})}))},
    };
    const std::string path =
        write("m.numbers",
              zip::testing::make_zip({{.name = "Index/Document.iwa", .data = iwa(records(objs))}}));
    auto book = load_workbook(path, 0);
    ASSERT_TRUE(book) << book.error();
    EXPECT_EQ((*book)->names, (std::vector<std::string>{"Jan: Table 1", "Feb: Table 1", "Totals"}));
}

}  // namespace
}  // namespace kiv::workbook
