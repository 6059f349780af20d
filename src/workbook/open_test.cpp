#include "workbook/open.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/test_temp_dir.h"
#include "xlsx/test_package.h"

namespace kiv::workbook {
namespace {

using xlsx::testing::Book;
using xlsx::testing::make_book;
using xlsx::testing::numbered_rows;
using xlsx::testing::wrap_sheet;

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
Snapshot snapshot(const sheet::SheetStore& s) {
    std::lock_guard<std::mutex> g(s.mu);
    return {s.state.rows, s.state.columns,      s.state.row_cap,
            s.state.done, s.state.final_status, s.state.header};
}

using LoadWorkbook = Files;

TEST_F(LoadWorkbook, ChoosesTheReaderByExtension) {
    Book b;
    b.sheets = {wrap_sheet(numbered_rows(3000))};
    auto whole = load_workbook(write("w.XLTM", make_book(b)), 0);
    ASSERT_TRUE(whole) << whole.error();
    Snapshot s = snapshot(**whole);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.rows, 3000u);  // a private store is not taken for an abandoned one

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
    for (const Case& c : cases) EXPECT_EQ(load_workbook(write(c.name, "x"), 0).error(), c.error);
}

}  // namespace
}  // namespace kiv::workbook
