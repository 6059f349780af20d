// The workbook opener: which reader loads a workbook file, by its extension. The one place where
// the spreadsheet readers meet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sheet/store.h"
#include "util/result.h"

namespace kiv::workbook {

// True for the extensions whose sheets load row by row (the xlsx family: xlsx, xlsm, xltx, xltm).
bool is_xlsx_family(std::string_view ext);

// A finished store of one table of a Numbers package (a zip file or a folder): every table is a
// sheet named after it, its header rows and columns frozen, its cells as Numbers shows them.
// Past the last table, the last one.
Result<std::shared_ptr<sheet::SheetStore>> load_numbers_workbook(const std::string& path,
                                                                 std::uint64_t sheet);

// A finished store of one sheet, by the file's extension. The xlsx family is loaded whole here
// too (on the calling thread); xls and xlt go to the Excel 97-2003 reader (xls/xls.h), ods and
// ots to ods/ods.h, xlsb to xlsb/xlsb.h, numbers and nmbtemplate to load_numbers_workbook; anything
// else "sheet: unsupported workbook type .{ext}".
Result<std::shared_ptr<sheet::SheetStore>> load_workbook(const std::string& path,
                                                         std::uint64_t sheet);

}  // namespace kiv::workbook
