// A Numbers table as a sheet: the time until /api/sheet can answer the first rows of a generated
// 100,000 x 10 table (texts, dates and numbers in tiles of 256 rows), split into its steps:
// - Floor: loading the package's objects (reading and decoding the .iwa streams);
// - Table: the floor plus reading the table's cells into their display texts;
// - Sheet: the whole load_numbers_workbook, the table then encoded into the sheet store.
// Sheet over Table is what the sheet road adds to the reading; Table is what the first rows wait
// for.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iwork/iwa.h"
#include "iwork/numbers.h"
#include "iwork/test_writer.h"
#include "workbook/open.h"

namespace {

using namespace kiv::iwork;
using namespace kiv::iwork::testing;

constexpr int k_rows = 100000, k_cols = 10, k_per_tile = 256;

const std::string& package() {
    static const std::string dir = [] {
        std::string d =
            (std::filesystem::temp_directory_path() / "kiv-bench-sheet.numbers").string();
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d + "/Index/Tables");
        std::string list;
        for (int k = 0; k < 500; ++k) list += fb(3, fv(1, k) + fb(3, "label " + std::to_string(k)));
        std::string tiles;
        for (int t = 0; t * k_per_tile < k_rows; ++t) tiles += fb(1, fv(1, t) + ref(2, 1000 + t));
        std::string store = fb(4, fv(1, 50)) + fb(3, fv(2, k_per_tile) + tiles);
        std::string model = fb(8, "Big") + fv(7, k_cols) + fv(6, k_rows) + fb(4, store);
        std::ofstream(d + "/Index/Document.iwa", std::ios::binary)
            << iwa(records({{.id = 1, .type = 1, .payload = ref(1, 2)},
                            {.id = 2, .type = 2, .payload = ref(2, 3)},
                            {.id = 3, .type = 6000, .payload = ref(2, 10)},
                            {.id = 10, .type = 6001, .payload = model},
                            {.id = 50, .type = 6005, .payload = list}}));
        for (int t = 0; t * k_per_tile < k_rows; ++t) {
            std::string tile;
            for (int r = 0; r < k_per_tile && t * k_per_tile + r < k_rows; ++r) {
                const int at = t * k_per_tile + r;
                std::vector<std::string> cells;
                for (int c = 0; c < k_cols; ++c) {
                    if (c == 0)
                        cells.push_back(
                            cell({.type = 3, .string_key = static_cast<unsigned>(at % 500)}));
                    else if (c == 1)
                        cells.push_back(cell({.type = 5, .date = 7.0e8 + at * 60.0}));
                    else
                        cells.push_back(cell({.type = 2, .number = at * 10.0 + c}));
                }
                tile += fb(5, row_record(r, cells, true));
            }
            std::ofstream(d + "/Index/Tables/Tile-" + std::to_string(t) + ".iwa", std::ios::binary)
                << iwa(records({{.id = 1000u + t, .type = 6002, .payload = tile}}));
        }
        return d;
    }();
    return dir;
}

void BM_NumbersSheet_Floor(benchmark::State& state) {
    for (auto _ : state) {
        auto map = load_iwa_objects(package());
        if (!map) state.SkipWithError(map.error().c_str());
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_NumbersSheet_Floor)->Unit(benchmark::kMillisecond);

void BM_NumbersSheet_Table(benchmark::State& state) {
    for (auto _ : state) {
        auto map = load_iwa_objects(package());
        if (!map) {
            state.SkipWithError(map.error().c_str());
            break;
        }
        NumbersContext ctx(*map);
        auto tables = numbers_table_html({10}, ctx);
        if (!tables) state.SkipWithError(tables.error().c_str());
        benchmark::DoNotOptimize(tables);
    }
}
BENCHMARK(BM_NumbersSheet_Table)->Unit(benchmark::kMillisecond);

void BM_NumbersSheet_Sheet(benchmark::State& state) {
    for (auto _ : state) {
        auto store = kiv::workbook::load_workbook(package(), 0);
        if (!store) state.SkipWithError(store.error().c_str());
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(BM_NumbersSheet_Sheet)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    package();  // written once, outside the timed loops
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / "kiv-bench-sheet.numbers");
    return 0;
}
