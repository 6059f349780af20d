// xlsx loading: rows per second for a generated 200,000-row sheet (numbers, shared strings,
// inline strings, decimals and a shared formula on every row), loaded through the real path
// (package, workbook, kiv-xlsx thread, inflate thread, parser, store), and the time until the
// first 200 rows are readable while the rest still streams in.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "xlsx/loader.h"
#include "xlsx/test_package.h"

namespace {

constexpr std::uint64_t k_rows = 200000;
std::uint64_t g_xml_bytes = 0;  // the sheet part's size, set with the file

const std::string& sheet_path() {
    static const std::string path = [] {
        std::string sheet = "<worksheet><dimension ref=\"A1:E200000\"/><sheetData>";
        sheet.reserve(k_rows * 200);
        for (std::uint64_t i = 1; i <= k_rows; ++i) {
            std::string r = std::to_string(i);
            sheet += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + r + "</v></c><c r=\"B" + r +
                     "\" t=\"s\"><v>" + std::to_string(i % 100) + "</v></c><c r=\"C" + r +
                     "\" t=\"inlineStr\"><is><t>row " + r + "</t></is></c><c r=\"D" + r +
                     "\" s=\"1\"><v>" + r + ".25</v></c><c r=\"E" + r + "\">" +
                     (i == 1 ? "<f t=\"shared\" si=\"0\" ref=\"E1:E200000\">A1*D1</f>"
                             : "<f t=\"shared\" si=\"0\"/>") +
                     "<v>1</v></c></row>";
        }
        sheet += "</sheetData></worksheet>";
        std::string sst = "<sst>";
        for (int i = 0; i < 100; ++i) sst += "<si><t>shared " + std::to_string(i) + "</t></si>";
        sst += "</sst>";
        kiv::xlsx::testing::Book b;
        b.sheets = {sheet};
        b.shared_strings = sst;
        b.styles = "<styleSheet><cellXfs><xf/><xf numFmtId=\"2\"/></cellXfs></styleSheet>";
        std::string p = (std::filesystem::temp_directory_path() /
                         ("kiv-xlsx-bench-" + std::to_string(::getpid()) + ".xlsx"))
                            .string();
        std::ofstream(p, std::ios::binary) << kiv::xlsx::testing::make_book(b);
        g_xml_bytes = sheet.size();
        std::fprintf(stderr, "sheet: %llu rows, %zu bytes of XML\n",
                     static_cast<unsigned long long>(k_rows), sheet.size());
        return p;
    }();
    return path;
}

void wait_rows(const kiv::sheet::SheetStore& s, std::uint64_t want) {
    std::unique_lock<std::mutex> g(s.mu);
    s.cv.wait(g, [&] { return s.state.done || s.state.rows >= want; });
}

void BM_XlsxLoad(benchmark::State& state) {
    const std::string& path = sheet_path();
    for (auto _ : state) {
        auto store = kiv::xlsx::start_xlsx_sheet(path, 0);
        if (!store) {
            state.SkipWithError(store.error().c_str());
            return;
        }
        wait_rows(**store, UINT64_MAX);
    }
    state.SetItemsProcessed(state.iterations() * k_rows);
    state.SetBytesProcessed(state.iterations() * g_xml_bytes);
    state.counters["rows/s"] =
        benchmark::Counter(double(k_rows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_XlsxLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XlsxFirst200Rows(benchmark::State& state) {
    const std::string& path = sheet_path();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto store = kiv::xlsx::start_xlsx_sheet(path, 0);
        if (!store) {
            state.SkipWithError(store.error().c_str());
            return;
        }
        wait_rows(**store, 200);
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        wait_rows(**store, UINT64_MAX);  // let the load end before the next round
    }
}
BENCHMARK(BM_XlsxFirst200Rows)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(sheet_path());
    return 0;
}
