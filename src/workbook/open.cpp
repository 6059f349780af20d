#include "workbook/open.h"

#include <fmt/format.h>

#include "ods/ods.h"
#include "util/path.h"
#include "xls/xls.h"
#include "xlsb/xlsb.h"
#include "xlsx/loader.h"

namespace kiv::workbook {

bool is_xlsx_family(std::string_view ext) {
    return ext == "xlsx" || ext == "xlsm" || ext == "xltx" || ext == "xltm";
}

Result<std::shared_ptr<sheet::SheetStore>> load_workbook(const std::string& path,
                                                         std::uint64_t sheet) {
    const std::string ext = util::lower_extension(path);
    if (is_xlsx_family(ext)) return xlsx::load_xlsx_workbook(path, sheet);
    if (ext == "xls" || ext == "xlt") return xls::load_xls_workbook(path, sheet);
    if (ext == "ods" || ext == "ots") return ods::load_ods_workbook(path, sheet);
    if (ext == "xlsb") return xlsb::load_xlsb_workbook(path, sheet);
    return fail(fmt::format("sheet: unsupported workbook type .{}", ext));
}

}  // namespace kiv::workbook
