#include "sheet/window.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "kind/kind.h"
#include "util/encode.h"
#include "util/fingerprint.h"
#include "xlsx/loader.h"

namespace kiv::sheet {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Removes this version of the file (every sheet of it) and any older one.
void drop_file(SheetCache& cache, const util::FileFingerprint& fp) {
    cache.remove_if([&](const util::SheetKey& k) {
        return k.fp == fp || util::is_other_version(k.fp, fp);
    });
}

// The store of a missing sheet, made under the build lock. Nothing is cached on failure.
Result<std::shared_ptr<SheetStore>> open_store(SheetService& svc, convert::ConvertService& conv,
                                               std::string_view path,
                                               const util::FileFingerprint& fp,
                                               std::uint64_t sheet) {
    std::string p(path);
    if (is_xlsx_family(kind::lower_extension(path))) return svc.readers.start_xlsx(p, sheet);
    return convert::submit_workbook<std::shared_ptr<SheetStore>>(
        conv, fp.size, [load = svc.readers.load_workbook, p = std::move(p), sheet]() {
            return load(p, sheet);
        });
}

}  // namespace

WorkbookReaders WorkbookReaders::defaults() {
    WorkbookReaders r;
    r.start_xlsx = xlsx::start_xlsx_sheet;
    r.load_workbook = xlsx::load_workbook;
    return r;
}

bool is_xlsx_family(std::string_view ext) {
    return ext == "xlsx" || ext == "xlsm" || ext == "xltx" || ext == "xltm";
}

std::uint64_t sheet_weight(const SheetStore& store, std::uint64_t file_size) {
    std::uint64_t w = 0;
    for (const std::string& name : store.names) w = saturating_add(w, name.size() + 24);
    w = saturating_add(w, store.strings.bytes().size() + 4 * std::uint64_t(store.strings.size()));
    {
        std::lock_guard<std::mutex> g(store.mu);
        for (const ChunkBytes& chunk : store.state.chunks) w = saturating_add(w, chunk.capacity());
        w = saturating_add(w, 8 * std::uint64_t(store.state.index.size()));
    }
    return std::max(w, file_size);
}

std::string sheet_answer_locked(const SheetStore& store, const RenderedJson& window) {
    const SheetState& st = store.state;
    const std::uint64_t total = st.done ? st.rows : std::max(st.rows, st.row_cap);
    std::string out = "{\"sheets\":";
    out += util::json_string_array(store.names);
    out += fmt::format(",\"total\":{},\"cols\":{},\"done\":{},\"rows\":[", total, st.columns,
                       st.done ? "true" : "false");
    out += window.rows;
    const SheetHeader& h = st.header;
    out += fmt::format("],\"frozen\":[{},{}],\"defw\":{},\"widths\":[", h.frozen_rows,
                       h.frozen_columns, h.default_width);
    const std::uint64_t widths = std::min<std::uint64_t>(st.columns, h.widths.size());
    for (std::uint64_t i = 0; i < widths; ++i) {
        if (i) out += ',';
        out += fmt::format("{}", h.widths[i]);
    }
    out += "],\"f\":[";
    for (std::size_t i = 0; i < window.extras.size(); ++i) {
        const RenderedExtra& e = window.extras[i];
        if (i) out += ',';
        out += fmt::format("[{},{},", e.row, e.column);
        util::append_json_string(out, e.text);
        out += ']';
    }
    out += ']';
    if (st.final_status) {
        out += ",\"warn\":";
        util::append_json_string(out, *st.final_status);
    }
    out += '}';
    return out;
}

Result<std::string> api_sheet(SheetService& svc, convert::ConvertService& conv,
                              std::string_view path, std::uint64_t sheet, std::uint64_t first,
                              std::uint64_t count) {
    auto fp = util::stat_fingerprint(path);
    if (!fp) return fail(fp.error());
    if (auto k = kind::detect_kind(path); k && *k == kind::FileKind::csv)
        return csv_sheet(*svc.csv_indexes, path, *fp, first, count);

    SheetCache& cache = *svc.sheets;
    std::shared_ptr<SheetStore> store = util::cache_lookup_keyed(cache, *fp, sheet);
    if (!store) {
        auto building = cache.lock_build();
        store = util::cache_lookup_keyed(cache, *fp, sheet);
        if (!store) {
            util::remove_other_versions(cache, *fp);
            auto opened = open_store(svc, conv, path, *fp, sheet);
            if (!opened) return fail(opened.error());
            if (!*opened) return fail("sheet: the reader returned no sheet");
            store = std::move(*opened);
            util::cache_insert(cache, util::SheetKey{*fp, sheet}, store,
                               sheet_weight(*store, fp->size));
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
    if (done) cache.reweigh(util::SheetKey{*fp, sheet}, store, sheet_weight(*store, fp->size));
    return answer;
}

}  // namespace kiv::sheet
