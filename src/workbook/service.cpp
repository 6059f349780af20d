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
using sheet::when_rows;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Removes this version of the file (every sheet of it) and any older one.
void drop_file(SheetCache& cache, const util::FileFingerprint& fp) {
    cache.remove_if(
        [&](const SheetKey& k) { return k.fp == fp || util::is_other_version(k.fp, fp); });
}

// The answer from what a sheet's store holds now. A load that ended without rows is its final
// status, and leaves the cache.
Result<std::string> answer_from(SheetService& svc, const util::FileFingerprint& fp,
                                std::uint64_t sheet, const std::shared_ptr<SheetStore>& store,
                                std::uint64_t first, std::uint64_t count) {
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
    SheetCache& cache = *svc.sheets;
    if (failed) {
        // A load that produced nothing must not stay cached: the next request tries again.
        drop_file(cache, fp);
        return fail(std::move(*failed));
    }
    // A sheet that loads row by row was cached before its rows existed; once it is complete its
    // entry weighs what it really holds.
    if (done) cache.reweigh(SheetKey{fp, sheet}, store, sheet_weight(*store, fp.size));
    return answer;
}

using StoreResult = Result<std::shared_ptr<SheetStore>>;
using Done = std::move_only_function<void(Result<std::string>)>;

// Answers once the window's rows are stored or the load is done, or when max_wait has passed with
// what is there then: from the thread that stores them, or the timer's. No thread waits.
void answer_when_rows(SheetService& svc, const util::FileFingerprint& fp, std::uint64_t sheet,
                      std::shared_ptr<SheetStore> store, std::uint64_t first, std::uint64_t count,
                      Done done) {
    struct Waiting {
        std::mutex m;
        Done done;
        SheetService& svc;
        util::FileFingerprint fp;
        std::uint64_t sheet, first, count;
        std::shared_ptr<SheetStore> store;
        void answer() {
            Done d;
            {
                std::lock_guard<std::mutex> g(m);
                d = std::move(done);
                done = nullptr;
            }
            if (d) d(answer_from(svc, fp, sheet, store, first, count));
        }
    };
    const SheetStore& s = *store;
    auto waiting = std::shared_ptr<Waiting>(
        new Waiting{{}, std::move(done), svc, fp, sheet, first, count, std::move(store)});
    convert::call_after(std::chrono::duration_cast<std::chrono::milliseconds>(svc.max_wait),
                        [weak = std::weak_ptr<Waiting>(waiting)] {
                            if (auto w = weak.lock()) w->answer();
                        });
    when_rows(s, saturating_add(first, count), [waiting] { waiting->answer(); });
}

// The load of a missing sheet, on a converter thread: the requests of one sheet version that
// arrive while it runs share it, and each is answered when it ends; none waits on a request
// thread. It is dropped unrun when every one of them has gone, and a request that comes after
// that starts a load of its own instead of sharing the dropped one's answer.
void load_sheet(SheetService& svc, convert::ConvertService& conv, const util::FileFingerprint& fp,
                std::uint64_t sheet, convert::Delivery<std::shared_ptr<SheetStore>> to) {
    const SheetKey key{fp, sheet};
    svc.loads.join(key, std::move(to), [&](convert::Delivery<std::shared_ptr<SheetStore>> run) {
        // A load that ended since the caller's lookup has put its sheet in the cache.
        if (auto store = svc.sheets->lookup(key)) return run.done(std::move(store));
        svc.sheets->remove_other_versions(key);
        // The sheet is cached before the load ends: a request that comes after the end finds it.
        auto finish = [&svc, key, done = std::move(run.done)](StoreResult opened) mutable {
            if (opened && !*opened) opened = fail("sheet: the reader returned no sheet");
            if (opened) svc.sheets->insert(key, *opened, sheet_weight(**opened, key.fp.size));
            done(std::move(opened));
        };
        // The xlsx family opens its package here and fills its store on a parser thread of its
        // own.
        auto load = is_xlsx_family(util::lower_extension(fp.path)) ? svc.readers.start_xlsx
                                                                   : svc.readers.load_workbook;
        convert::submit_workbook<std::shared_ptr<SheetStore>>(
            conv, fp.size,
            [load = std::move(load), p = fp.path, sheet]() { return load(p, sheet); },
            convert::Delivery<std::shared_ptr<SheetStore>>{std::move(finish),
                                                           std::move(run.wanted)});
    });
}

}  // namespace

WorkbookReaders WorkbookReaders::defaults() {
    WorkbookReaders r;
    r.start_xlsx = xlsx::start_xlsx_sheet;
    r.load_workbook = workbook::load_workbook;
    return r;
}

void api_sheet(SheetService& svc, convert::ConvertService& conv, std::string_view path,
               std::uint64_t sheet, std::uint64_t first, std::uint64_t count, std::uint64_t head,
               convert::Delivery<std::string> to) {
    auto fp = util::stat_fingerprint(path);
    if (!fp) return to.done(fail(fp.error()));
    // The name alone decides, as for the workbook types: a folder called "x.csv" then gets the
    // csv reader's own open error instead of being called an unsupported workbook.
    if (kind::kind_from_extension(util::lower_extension(path)) == kind::FileKind::csv)
        return to.done(csv_sheet(*svc.csv_indexes, path, *fp, first, count,
                                 sheet::k_csv_inline_scan_bytes, head));

    if (auto store = svc.sheets->lookup(SheetKey{*fp, sheet}))
        return answer_when_rows(svc, *fp, sheet, std::move(store), first, count,
                                std::move(to.done));
    auto answer = [&svc, fp = *fp, sheet, first, count,
                   done = std::move(to.done)](StoreResult opened) mutable {
        if (!opened) return done(fail(std::move(opened.error())));
        answer_when_rows(svc, fp, sheet, std::move(*opened), first, count, std::move(done));
    };
    load_sheet(
        svc, conv, *fp, sheet,
        convert::Delivery<std::shared_ptr<SheetStore>>{std::move(answer), std::move(to.wanted)});
}

Result<std::string> api_sheet(SheetService& svc, convert::ConvertService& conv,
                              std::string_view path, std::uint64_t sheet, std::uint64_t first,
                              std::uint64_t count, std::uint64_t head) {
    return convert::wait_for<std::string>([&](convert::Delivery<std::string> to) {
        api_sheet(svc, conv, path, sheet, first, count, head, std::move(to));
    });
}

}  // namespace kiv::workbook
