/*
 * Chooses a workbook reader from the file's lowercased extension and returns a finished SheetStore
 * for one sheet. Numbers packages are read here rather than handed off: the IWA objects are
 * loaded, the tables are listed, and one table is read. Its cells are then copied as text rows
 * into a new store in batches. The store gets frozen header rows and columns and is marked
 * finished with no status.
 */
#include "workbook/open.h"

#include <fmt/format.h>

#include "iwork/iwa.h"
#include "iwork/numbers.h"
#include "ods/ods.h"
#include "util/path.h"
#include "xls/xls.h"
#include "xlsb/xlsb.h"
#include "xlsx/loader.h"

namespace kiv::workbook {

namespace {

// Rows go into the store a few thousand at a time, so the batch stays small beside the table.
constexpr std::size_t k_numbers_flush_rows = 4096;

}  // namespace

// Every listed table becomes a sheet name, but only the chosen table's cells are stored.
Result<std::shared_ptr<sheet::SheetStore>> load_numbers_workbook(const std::string& path,
                                                                 std::uint64_t sheet) {
    auto map = iwork::load_iwa_objects(path);
    if (!map) return fail(std::move(map.error()));
    iwork::NumbersContext ctx(*map);
    auto listed = iwork::list_numbers_tables(*map, ctx);
    if (!listed) return fail(std::move(listed.error()));
    // check_left_out runs before the empty test, so any error it returns is reported ahead of the
    // generic no-tables text.
    if (auto r = iwork::check_left_out(*map, listed->empty()); !r)
        return fail(std::move(r.error()));
    if (listed->empty()) return fail("numbers: no tables in this document");
    // Out-of-range sheet numbers clamp to the last table: sheet 7 with 2 tables reads index 1. The
    // empty test above keeps size() - 1 from wrapping.
    const iwork::NumbersTableInfo& info =
        (*listed)[std::min<std::uint64_t>(sheet, listed->size() - 1)];
    auto read = iwork::numbers_table_html({info.id}, ctx);
    if (!read) return fail(std::move(read.error()));
    // This second check also receives ctx.missed, which is set while the table is read.
    if (auto r = iwork::check_left_out(*map, ctx.missed || read->empty()); !r)
        return fail(std::move(r.error()));
    if (read->empty()) return fail("numbers: no tables in this document");
    const iwork::NumbersTable& t = read->front();

    std::vector<std::string> names;
    names.reserve(listed->size());
    for (const iwork::NumbersTableInfo& i : *listed) names.push_back(i.name);
    auto store = std::make_shared<sheet::SheetStore>(std::move(names), sheet::StringPool(),
                                                     numfmt::compile_numfmts({}, {}, false));
    sheet::RowBatch batch;
    std::vector<sheet::PlacedCell> row;
    // One iterator walks t.cells alongside r, so cells must be ordered by row. A row with no cells
    // still encodes an empty row, which keeps later row numbers aligned.
    auto cell = t.cells.begin();
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        row.clear();
        for (; cell != t.cells.end() && cell->row == r; ++cell)
            if (cell->column < t.columns)
                row.push_back({cell->column, sheet::Text{std::string(t.text(*cell))}});
        sheet::encode_placed_row(batch, row);
        if (batch.rows() >= k_numbers_flush_rows) sheet::flush_rows(*store, batch);
    }
    // Flushes the remainder below the 4096-row threshold, which can be every row of a small table.
    sheet::flush_rows(*store, batch);
    sheet::SheetHeader header;
    header.frozen_rows = info.header_rows;
    header.frozen_columns = info.header_columns;
    {
        // A table whose last columns are empty is still as wide as Numbers draws it.
        std::lock_guard lock(store->mu);
        // Takes the wider of the stored width and the table's width, capped at k_max_columns, so
        // trailing empty columns still count.
        store->state.columns = std::max<std::uint64_t>(
            store->state.columns, std::min<std::uint64_t>(t.columns, sheet::k_max_columns));
    }
    sheet::publish_sheet_header(*store, std::move(header), 0);
    sheet::finish_sheet(*store, std::nullopt);
    return store;
}

bool is_xlsx_family(std::string_view ext) {
    return ext == "xlsx" || ext == "xlsm" || ext == "xltx" || ext == "xltm";
}

Result<std::shared_ptr<sheet::SheetStore>> load_workbook(const std::string& path,
                                                         std::uint64_t sheet) {
    // Lowercasing lets "w.XLTM" or "p.Numbers" match. A name with no extension gives an empty
    // string and the message "unsupported workbook type .".
    const std::string ext = util::lower_extension(path);
    if (is_xlsx_family(ext)) return xlsx::load_xlsx_workbook(path, sheet);
    if (ext == "xls" || ext == "xlt") return xls::load_xls_workbook(path, sheet);
    if (ext == "ods" || ext == "ots") return ods::load_ods_workbook(path, sheet);
    if (ext == "xlsb") return xlsb::load_xlsb_workbook(path, sheet);
    if (ext == "numbers" || ext == "nmbtemplate") return load_numbers_workbook(path, sheet);
    return fail(fmt::format("sheet: unsupported workbook type .{}", ext));
}

}  // namespace kiv::workbook
