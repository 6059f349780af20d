// Rendering cost of a sheet window (200 rows x 50 columns of mixed number formats, strings and
// booleans), and General formatting per number against snprintf("%.15g") in the same run.
// Target: a whole window in under 2 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "numfmt/decimal.h"
#include "sheet/render.h"

namespace {

using namespace kiv;

// Window of 200 × 50 = 10,000 cells per full render.
constexpr int k_rows = 200, k_cols = 50;

// Twenty format codes; a cell's style is its column modulo 20, so column 23 uses index 3, "#,##0".
const std::vector<std::string> k_codes = {
    "General",
    "0",
    "0.00",
    "#,##0",
    "#,##0.00",
    "0%",
    "0.00E+00",
    "# ?/?",
    "# ?\?/??",
    "yyyy-mm-dd",
    "d-mmm-yy",
    "h:mm AM/PM",
    "h:mm:ss",
    "yyyy-mm-dd h:mm",
    "[h]:mm:ss",
    "$#,##0.00_);[Red]($#,##0.00)",
    "mm:ss.0",
    "##0.0E+0",
    "dddd, mmmm d, yyyy",
    "0.00;-0.00;\"zero\"",
};

// Builds one sheet of 200 rows whose columns cycle through five cell kinds by column modulo 10,
// with numeric cells styled by column modulo 20.
std::unique_ptr<sheet::SheetStore> make_window_store() {
    std::vector<std::pair<uint32_t, std::string>> custom;
    std::vector<uint32_t> ids;
    // Custom format ids run from 164 to 183, one per code and in the same order.
    for (size_t i = 0; i < k_codes.size(); ++i) {
        custom.emplace_back(static_cast<uint32_t>(164 + i), k_codes[i]);
        ids.push_back(static_cast<uint32_t>(164 + i));
    }
    auto formats = numfmt::compile_numfmts(custom, ids, false);
    // Fixed seeds make every run render the same cells, so timings compare across runs.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    std::vector<std::vector<sheet::CellValue>> rows(k_rows);
    std::vector<std::string> strings;
    for (int i = 0; i < 100; ++i) strings.push_back("shared string " + std::to_string(i));
    for (int r = 0; r < k_rows; ++r) {
        for (int c = 0; c < k_cols; ++c) {
            const auto style = static_cast<uint32_t>(c % k_codes.size());
            // Columns ending in 0 are shared strings (indices 0–99 into `strings`), 1 inline text,
            // 2 booleans alternating by row, 3 integers below 100,000, 4 decimals with 2 places;
            // columns ending in 5–9 are numbers.
            switch (c % 10) {
                case 0:
                    rows[r].push_back(sheet::Shared{static_cast<uint32_t>(rng() % 100)});
                    break;
                case 1:
                    rows[r].push_back(sheet::Text{"inline text"});
                    break;
                case 2:
                    rows[r].push_back(sheet::Bool{(r & 1) != 0});
                    break;
                case 3:
                    rows[r].push_back(sheet::Number{static_cast<double>(rng() % 100000), style});
                    break;
                case 4:
                    rows[r].push_back(
                        sheet::Decimal{static_cast<int64_t>(rng() % 1000000), style, 2});
                    break;
                // Styles 9 through 18 get serials between 29,000 and 31,000; for example, column
                // 15 takes style 15. Other styles get values in ±1e6.
                default:
                    // Dates and times get serials in a plausible range, numbers get any value.
                    rows[r].push_back(sheet::Number{
                        style >= 9 && style <= 18 ? 30000 + real(rng) / 1e3 : real(rng), style});
                    break;
            }
        }
    }
    // The sheet is named "bench"; the formats are moved in because they are not used again here.
    return sheet::build_sheet({"bench"}, rows, {}, strings, std::move(formats));
}

// The store is built once outside the timed loop, so only rendering is measured.
void BM_RenderWindow(benchmark::State& state) {
    auto store = make_window_store();
    const auto start = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        auto r = sheet::render_rows(*store, start, k_rows);
        benchmark::DoNotOptimize(r);
    }
    // Counts k_rows − start rows per iteration, so Arg(100) counts 100 × 50 = 5,000 cells.
    state.SetItemsProcessed(state.iterations() * (k_rows - static_cast<int64_t>(start)) * k_cols);
    // kIsRate makes the library divide this total by elapsed time, giving cells per second.
    state.counters["cells/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * (k_rows - start) * k_cols,
                           benchmark::Counter::kIsRate);
}
// Arg(0) renders from the first row, Arg(100) from the middle of the window.
BENCHMARK(BM_RenderWindow)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

// The same window decoded only, without turning cells into text: the share of the walk itself.
void BM_DecodeWindow(benchmark::State& state) {
    auto store = make_window_store();
    for (auto _ : state) {
        // The store's state is read under its mutex, as for any other reader of `state`.
        std::lock_guard lock(store->mu);
        const auto& st = store->state;
        uint64_t n = 0;
        // Each chunk holds repeated groups of a varint count followed by that many encoded cells;
        // `pos` advances by each `next`.
        for (const auto& chunk : st.chunks) {
            size_t pos = 0;
            while (pos < chunk.size()) {
                auto w = sheet::read_varint(chunk, pos);
                pos = w->next;
                for (uint64_t i = 0; i < w->value; ++i) {
                    auto c = sheet::decode_cell(chunk, pos);
                    pos = c.next;
                    ++n;
                }
            }
        }
        benchmark::DoNotOptimize(n);
    }
    // Reports a fixed 10,000 cells per iteration, not the decoded count `n`.
    state.SetItemsProcessed(state.iterations() * k_rows * k_cols);
}
BENCHMARK(BM_DecodeWindow)->Unit(benchmark::kMicrosecond);

// 1,024 values, 256 of each of four kinds chosen by i modulo 4.
std::vector<double> general_inputs() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    std::vector<double> v;
    for (int i = 0; i < 1024; ++i) {
        switch (i % 4) {
            case 0:
                v.push_back(static_cast<double>(rng() % 1000000));
                break;  // integers
            case 1:
                v.push_back(real(rng));
                break;  // 15-17 digit fractions
            case 2:
                // Scales ±1e6 down to at most 1e-6 in magnitude.
                v.push_back(real(rng) * 1e-12);
                break;  // scientific, small
            default:
                // Values from 0 to 99.99 with at most two decimals.
                v.push_back(static_cast<double>(rng() % 10000) / 100);
                break;  // short decimals
        }
    }
    return v;
}

void BM_FormatGeneral(benchmark::State& state) {
    const auto in = general_inputs();
    std::string out;
    for (auto _ : state) {
        for (double x : in) {
            // Clearing keeps the string's capacity, so after the first values the loop times
            // formatting rather than allocation.
            out.clear();
            numfmt::append_general(out, x);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_FormatGeneral);

// The reference: C's %.15g (locale-dependent and not what the grid shows, but the floor for
// "turn a double into 15 significant digits").
void BM_Snprintf15g(benchmark::State& state) {
    const auto in = general_inputs();
    char buf[64];
    for (auto _ : state) {
        for (double x : in) {
            // 64 bytes hold any %.15g result of a double.
            int n = std::snprintf(buf, sizeof buf, "%.15g", x);
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Snprintf15g);

}  // namespace

BENCHMARK_MAIN();
