// fuzz-deps: kiv_util kiv_kind kiv_sheet
// The CSV reader over arbitrary bytes, read whole and in windows. Besides crashes, hangs and
// runaway allocations it traps on broken invariants: reads in tiny pieces give the same records
// as whole-buffer reads (also under a small keep budget), every indexed offset restarts at its
// record (over the rows up to the next two offsets), the parallel scan gives the sequential index,
// and a window holds as many rows as the full read has in its range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sheet/csv.h"

namespace {

using kiv::sheet::CsvReader;
using kiv::sheet::CsvRecord;
using kiv::sheet::ReadAt;

ReadAt source(const std::string& bytes, std::size_t step) {
    return [&bytes, step](std::uint64_t off, char* buf, std::size_t n) -> kiv::Result<std::size_t> {
        if (off >= bytes.size()) return std::size_t(0);
        std::size_t k = std::min({n, step, std::size_t(bytes.size() - off)});
        std::copy_n(bytes.data() + off, k, buf);
        return k;
    };
}

std::vector<std::vector<std::string>> all_records(const ReadAt& src, std::uint64_t end, char delim,
                                                  std::uint64_t start = 0,
                                                  std::uint64_t budget = UINT64_MAX,
                                                  std::size_t max_records = SIZE_MAX) {
    CsvReader r(src, start, end, delim);
    std::vector<std::vector<std::string>> out;
    CsvRecord rec;
    while (out.size() < max_records) {
        auto got = r.next(&rec, budget);
        if (!got) __builtin_trap();
        if (!*got) break;
        if (rec.count != rec.fields.size() && !rec.cut) __builtin_trap();
        out.push_back(rec.fields);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t ctl = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const char delim = (ctl & 1) ? '\t' : ',';
    const std::size_t step = 1 + ((ctl >> 1) & 7);

    auto whole = source(bytes, SIZE_MAX);
    auto want = all_records(whole, bytes.size(), delim);
    if (all_records(source(bytes, step), bytes.size(), delim) != want) __builtin_trap();
    // What a small budget keeps does not depend on how the bytes arrive.
    const std::uint64_t budget = 40 + (ctl >> 4);
    if (all_records(source(bytes, step), bytes.size(), delim, 0, budget) !=
        all_records(whole, bytes.size(), delim, 0, budget))
        __builtin_trap();

    auto index = kiv::sheet::scan_csv(whole, bytes.size(), delim);
    if (!index || index->rows != want.size()) __builtin_trap();
    // Each offset is checked over the next two rows of 64 only, so an input costs time linear in
    // its rows.
    for (std::size_t k = 1; k < index->offsets.size(); ++k) {
        auto rest = all_records(whole, bytes.size(), delim, index->offsets[k], UINT64_MAX, 128);
        const std::size_t upto = std::min(want.size(), 64 * k + 128);
        if (!std::equal(rest.begin(), rest.end(), want.begin() + 64 * k, want.begin() + upto))
            __builtin_trap();
    }

    // The parallel scan gives the same index, with either block kernel and small pieces.
    kiv::sheet::CsvScanOptions options;
    options.piece = 1 + ((ctl >> 2) & 3) * 100;
    options.threads = 1;
    options.wide = (ctl & 2) != 0;
    auto parallel = kiv::sheet::scan_csv_parallel(whole, bytes.size(), delim, options);
    if (!parallel || parallel->rows != index->rows || parallel->widest != index->widest ||
        parallel->offsets != index->offsets)
        __builtin_trap();

    const std::uint64_t first = (ctl >> 4) * 9;
    auto window = kiv::sheet::read_csv_window(source(bytes, step), bytes.size(), *index, first, 70);
    if (!window) __builtin_trap();
    const std::size_t from = std::min<std::size_t>(first, want.size());
    const std::size_t count = std::min<std::size_t>(70, want.size() - from);
    if (window->size() != count) __builtin_trap();
    (void)kiv::sheet::csv_answer(*index, *window);
    return 0;
}
