#include "workbook/service.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "kind/kind.h"
#include "sheet/render.h"
#include "sheet/window.h"
#include "util/fingerprint.h"
#include "util/path.h"
#include "workbook/open.h"
#include "xlsx/loader.h"

namespace kiv::workbook {

using sheet::csv_sheet;
using sheet::render_rows_json_locked;
using sheet::sheet_answer_locked;
using sheet::sheet_weight;
using sheet::SheetState;
using sheet::wait_for_rows;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Removes this version of the file (every sheet of it) and any older one.
void drop_file(SheetCache& cache, const util::FileFingerprint& fp) {
    cache.remove_if(
        [&](const SheetKey& k) { return k.fp == fp || util::is_other_version(k.fp, fp); });
}

// The store of a missing sheet, made under the build lock. Nothing is cached on failure.
Result<std::shared_ptr<SheetStore>> open_store(SheetService& svc, convert::ConvertService& conv,
                                               std::string_view path,
                                               const util::FileFingerprint& fp,
                                               std::uint64_t sheet) {
    std::string p(path);
    if (is_xlsx_family(util::lower_extension(path))) return svc.readers.start_xlsx(p, sheet);
    return convert::submit_workbook<std::shared_ptr<SheetStore>>(
        conv, fp.size,
        [load = svc.readers.load_workbook, p = std::move(p), sheet]() { return load(p, sheet); });
}

}  // namespace

WorkbookReaders WorkbookReaders::defaults() {
    WorkbookReaders r;
    r.start_xlsx = xlsx::start_xlsx_sheet;
    r.load_workbook = workbook::load_workbook;
    return r;
}

Result<std::string> api_sheet(SheetService& svc, convert::ConvertService& conv,
                              std::string_view path, std::uint64_t sheet, std::uint64_t first,
                              std::uint64_t count) {
    auto fp = util::stat_fingerprint(path);
    if (!fp) return fail(fp.error());
    if (auto k = kind::detect_kind(path); k && *k == kind::FileKind::csv)
        return csv_sheet(*svc.csv_indexes, path, *fp, first, count);

    SheetCache& cache = *svc.sheets;
    std::shared_ptr<SheetStore> store = cache.lookup(SheetKey{*fp, sheet});
    if (!store) {
        auto building = cache.lock_build();
        store = cache.lookup(SheetKey{*fp, sheet});
        if (!store) {
            cache.remove_other_versions(SheetKey{*fp, 0});
            auto opened = open_store(svc, conv, path, *fp, sheet);
            if (!opened) return fail(opened.error());
            if (!*opened) return fail("sheet: the reader returned no sheet");
            store = std::move(*opened);
            cache.insert(SheetKey{*fp, sheet}, store, sheet_weight(*store, fp->size));
        }
    }

    wait_for_rows(*store, saturating_add(first, count),
                  std::chrono::steady_clock::now() + svc.max_wait);

    std::optional<std::string> failed;
    std::string answer;
    bool done = false;
    {
        std::lock_guard<std::mutex> g(store->mu);
        const SheetState& st = store->state;
        done = st.done;
        if (st.done && st.rows == 0 && st.final_status) {
            failed = *st.final_status;
        } else {
            answer = sheet_answer_locked(*store, render_rows_json_locked(*store, first, count));
        }
    }
    if (failed) {
        // A load that produced nothing must not stay cached: the next request tries again.
        drop_file(cache, *fp);
        return fail(std::move(*failed));
    }
    // A sheet that loads row by row was cached before its rows existed; once it is complete its
    // entry weighs what it really holds.
    if (done) cache.reweigh(SheetKey{*fp, sheet}, store, sheet_weight(*store, fp->size));
    return answer;
}

}  // namespace kiv::workbook
