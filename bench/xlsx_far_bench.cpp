// Memory of a sheet whose rows each hold one cell at the last column (XFD): 150,000 such rows are
// a 366 KB file. The load (package, parser thread, store) and the answer for a window of 200
// rows must stay in memory bounded by what the file holds, not by the sheet's width; the
// counters show the process's peak resident size and the store's bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sheet/render.h"
#include "sheet/window.h"
#include "xlsx/loader.h"
#include "xlsx/test_package.h"

namespace {

constexpr std::uint64_t k_rows = 150000;

const std::string& far_path() {
    static const std::string path = [] {
        std::string sheet = "<worksheet><dimension ref=\"XFD1:XFD150000\"/><sheetData>";
        for (std::uint64_t i = 1; i <= k_rows; ++i) {
            const std::string r = std::to_string(i);
            sheet += "<row r=\"" + r + "\"><c r=\"XFD" + r + "\"><v>" + r + "</v></c></row>";
        }
        sheet += "</sheetData></worksheet>";
        kiv::xlsx::testing::Book b;
        b.sheets = {sheet};
        std::string p = (std::filesystem::temp_directory_path() /
                         ("kiv-xlsx-far-" + std::to_string(::getpid()) + ".xlsx"))
                            .string();
        std::ofstream(p, std::ios::binary) << kiv::xlsx::testing::make_book(b);
        std::fprintf(stderr, "far-right sheet: %llu rows, %llu bytes of file\n",
                     static_cast<unsigned long long>(k_rows),
                     static_cast<unsigned long long>(std::filesystem::file_size(p)));
        return p;
    }();
    return path;
}

double peak_rss_mb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_XlsxFarRightCells(benchmark::State& state) {
    const std::string& path = far_path();
    std::uint64_t stored = 0, answer = 0;
    for (auto _ : state) {
        auto store = kiv::xlsx::start_xlsx_sheet(path, 0);
        if (!store) {
            state.SkipWithError(store.error().c_str());
            return;
        }
        const kiv::sheet::SheetStore& s = **store;
        std::unique_lock<std::mutex> g(s.mu);
        s.cv.wait(g, [&] { return s.state.done; });
        stored = 0;
        for (const auto& c : s.state.chunks) stored += c.capacity();
        answer =
            kiv::sheet::sheet_answer_locked(s, kiv::sheet::render_rows_json_locked(s, 70000, 200))
                .size();
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["store_MB"] = double(stored) / (1 << 20);
    state.counters["answer_200_rows_MB"] = double(answer) / (1 << 20);
}
BENCHMARK(BM_XlsxFarRightCells)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(far_path());
    return 0;
}
