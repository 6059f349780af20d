// fuzz-deps: kiv_util kiv_kind kiv_xml kiv_zip kiv_ooxml kiv_numfmt kiv_sheet kiv_xlsx
// The xlsx readers over arbitrary bytes. Input starting with "S" is a worksheet's XML, parsed
// into a store and rendered; anything else is a whole package: workbook, shared strings, styles,
// then the chosen sheet loaded through the inflate thread and channel. The formula rebaser and
// the escape decoder get the bytes too. Any outcome but a crash, a hang or a runaway allocation
// is fine.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "formats/xml/tokenizer.h"
#include "sheet/render.h"
#include "sheet/store.h"
#include "xlsx/loader.h"
#include "xlsx/workbook.h"
#include "xlsx/worksheet.h"
#include "zip/zip.h"

namespace {

std::shared_ptr<kiv::sheet::SheetStore> make_store(kiv::xlsx::XlsxWorkbook* wb) {
    if (wb)
        return std::make_shared<kiv::sheet::SheetStore>(
            std::move(wb->sheet_names), std::move(wb->strings), std::move(wb->formats));
    return std::make_shared<kiv::sheet::SheetStore>(
        std::vector<std::string>{"S"}, kiv::sheet::StringPool(), kiv::numfmt::NumFmtTable{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)kiv::xlsx::unescape_xstring(bytes);
    (void)kiv::xlsx::rebase_formula(bytes.substr(0, 4096), 3, -2);

    if (!bytes.empty() && bytes[0] == 'S') {
        auto store = make_store(nullptr);
        auto keep = store;
        kiv::xlsx::XlsxRowSink sink(store);
        kiv::xml::Tokenizer tok(std::string_view(bytes).substr(1));
        (void)kiv::xlsx::parse_sheet_xml(tok, sink);
        sink.flush();
        (void)kiv::sheet::render_rows(*store, 0, 50);
        return 0;
    }

    auto archive = kiv::zip::Archive::open(kiv::zip::memory_source(bytes));
    if (!archive) return 0;
    auto wb = kiv::xlsx::read_xlsx_workbook(*archive, 0);
    if (!wb) return 0;
    std::string entry = wb->sheet_entry;
    auto store = make_store(&*wb);
    auto keep = store;
    (void)kiv::xlsx::load_xlsx_sheet(*archive, entry, store);
    (void)kiv::sheet::render_rows(*store, 0, 50);
    return 0;
}
