// The sheet window service behind /api/sheet: a window of display rows of one sheet, as JSON.
// CSV and TSV files go through their row index (sheet/csv.h); every other file is a workbook,
// looked up in the SheetCache by file version and sheet number and, on a miss, loaded into a
// SheetStore by a job on a converter thread: progressively on a parser thread of its own for the
// xlsx family (the job opens the package and starts it), whole for the rest. A request is
// answered once its rows are stored or the load is done, or after at most 30 s with what is there
// (the page polls while "done" is false); no request thread waits for any of it.
//
// Thread-safety: api_sheet is called from any number of request threads at once. Cache hits take
// only the caches' inner locks; requests for a sheet whose load is running join that load, so
// one sheet is built at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "convert/conversions.h"
#include "sheet/csv.h"
#include "sheet/store.h"
#include "util/file_cache.h"
#include "util/fingerprint.h"
#include "util/result.h"

namespace kiv::workbook {

using sheet::SheetStore;

// Key of the SheetCache: a file version plus the sheet number.
struct SheetKey {
    util::FileFingerprint fp;
    std::uint64_t extra = 0;
    friend bool operator==(const SheetKey&, const SheetKey&) = default;
};
// A new version of a file replaces every sheet of the old one.
inline bool other_version_of(const SheetKey& entry, const SheetKey& probe) {
    return util::is_other_version(entry.fp, probe.fp);
}

using SheetCache = util::FileCache<SheetKey, SheetStore>;
inline constexpr util::CacheLimits k_sheet_cache_limits{4, 256ull << 20};

// The workbook readers, as seams (tests put fakes here).
struct WorkbookReaders {
    using Open = std::function<Result<std::shared_ptr<SheetStore>>(const std::string& path,
                                                                   std::uint64_t sheet)>;
    // xlsx, xlsm, xltx, xltm: opens the package, reads the workbook, makes the store and starts
    // its "kiv-xlsx" parser thread; returns the store while it fills. Runs on a converter thread.
    Open start_xlsx;
    // Every other workbook, loaded whole (load_workbook); runs on a converter thread.
    Open load_workbook;

    static WorkbookReaders defaults();
};

struct SheetService {
    std::unique_ptr<sheet::CsvIndexCache> csv_indexes =
        util::make_cache<sheet::CsvIndexCache>(sheet::k_csv_index_cache_limits);
    std::unique_ptr<SheetCache> sheets = util::make_cache<SheetCache>(k_sheet_cache_limits);
    WorkbookReaders readers = WorkbookReaders::defaults();
    // How long a request waits for its rows; tests shorten it.
    std::chrono::steady_clock::duration max_wait = std::chrono::seconds(30);

    // Loads queued or running on a converter thread, each with the requests that wait for it.
    convert::SharedRuns<SheetKey, std::shared_ptr<SheetStore>> loads;
};

// The route. Errors: the stat text, the csv texts (sheet/csv.h), the readers' texts, the
// converter queue texts, a failed load's final status, util::k_changed_text (csv only). The
// answer goes to `to` from whichever thread has the rows (`svc` must outlive the load). `head`:
// the first rows of a csv file too, as csv_sheet says; workbooks ignore it.
void api_sheet(SheetService& svc, convert::ConvertService& conv, std::string_view path,
               std::uint64_t sheet, std::uint64_t first, std::uint64_t count, std::uint64_t head,
               convert::Delivery<std::string> to);
// The same, waited for.
Result<std::string> api_sheet(SheetService& svc, convert::ConvertService& conv,
                              std::string_view path, std::uint64_t sheet, std::uint64_t first,
                              std::uint64_t count, std::uint64_t head = 0);

}  // namespace kiv::workbook
