// xlsx loading: rows per second for a generated 200,000-row sheet (numbers, shared strings,
// inline strings, decimals and a shared formula on every row), loaded through the real path
// (package, workbook, kiv-xlsx thread, inflate thread, parser, store), and the time until the
// first 200 rows are readable while the rest still streams in. And the whole sheet of 1,000,000 x
// 10 common cells (numbers, decimals, shared strings, styles) against its floor: inflating the
// sheet part alone on one thread, which the load's parser thread overlaps and cannot beat; the
// ratio of the two is printed (wall time and, steadier on a busy machine, CPU time).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "xlsx/loader.h"
#include "xlsx/test_package.h"
#include "zip/zip.h"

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

constexpr std::uint64_t k_big_rows = 1000000;
std::string g_big_path;

const std::string& big_path() {
    if (!g_big_path.empty()) return g_big_path;
    std::string sheet = "<worksheet><dimension ref=\"A1:J1000000\"/><sheetData>";
    sheet.reserve(k_big_rows * 360);
    std::string r;
    for (std::uint64_t i = 1; i <= k_big_rows; ++i) {
        r = std::to_string(i);
        const std::string k = std::to_string(i % 1000);
        sheet += "<row r=\"" + r + "\" spans=\"1:10\"><c r=\"A" + r + "\"><v>" + r +
                 "</v></c><c r=\"B" + r + "\" t=\"s\"><v>" + k + "</v></c><c r=\"C" + r +
                 "\" s=\"1\"><v>" + r + ".25</v></c><c r=\"D" + r + "\" s=\"2\" t=\"s\"><v>" +
                 std::to_string(i % 7) + "</v></c><c r=\"E" + r + "\"><v>" + k +
                 ".5</v></c><c r=\"F" + r + "\" s=\"1\"><v>-" + k + "</v></c><c r=\"G" + r +
                 "\" t=\"s\"><v>" + std::to_string(i % 13) + "</v></c><c r=\"H" + r +
                 "\"><v>0.1234567890123</v></c><c r=\"I" + r + "\" s=\"2\"><v>" + r + k +
                 "</v></c><c r=\"J" + r + "\" s=\"1\"><v>1.5E-3</v></c></row>";
    }
    sheet += "</sheetData></worksheet>";
    std::string sst = "<sst>";
    for (int i = 0; i < 1000; ++i) sst += "<si><t>shared " + std::to_string(i) + "</t></si>";
    sst += "</sst>";
    kiv::xlsx::testing::Book b;
    b.sheets = {sheet};
    b.shared_strings = sst;
    b.styles =
        "<styleSheet><cellXfs><xf/><xf numFmtId=\"2\"/><xf "
        "numFmtId=\"10\"/></cellXfs></styleSheet>";
    g_big_path = (std::filesystem::temp_directory_path() /
                  ("kiv-xlsx-big-" + std::to_string(::getpid()) + ".xlsx"))
                     .string();
    std::ofstream(g_big_path, std::ios::binary) << kiv::xlsx::testing::make_book(b);
    std::fprintf(stderr, "whole sheet: %llu rows x 10, %zu bytes of XML\n",
                 static_cast<unsigned long long>(k_big_rows), sheet.size());
    return g_big_path;
}

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Inflates the sheet part alone, as the load's inflate thread does, into one reused buffer.
bool inflate_sheet_part(const std::string& path) {
    auto archive = kiv::zip::open_zip(path);
    if (!archive) return false;
    auto index = archive->find("xl/worksheets/sheet1.xml");
    if (!index) return false;
    auto reader = archive->open_entry(*index);
    if (!reader) return false;
    std::string buf(kiv::xlsx::k_chunk_bytes, '\0');
    for (;;) {
        auto n = reader->read(std::span<char>(buf.data(), buf.size()));
        if (!n) return false;
        if (*n == 0) return true;
    }
}

// Each round times the floor and then the load of the same file, so both see the same machine.
void BM_XlsxWholeSheet(benchmark::State& state) {
    const std::string& path = big_path();
    double floor_wall = 0, load_wall = 0, floor_cpu = 0, load_cpu = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        double c0 = cpu_seconds();
        if (!inflate_sheet_part(path)) {
            state.SkipWithError("inflate failed");
            return;
        }
        auto t1 = std::chrono::steady_clock::now();
        double c1 = cpu_seconds();
        auto store = kiv::xlsx::start_xlsx_sheet(path, 0);
        if (!store) {
            state.SkipWithError(store.error().c_str());
            return;
        }
        wait_rows(**store, UINT64_MAX);
        auto t2 = std::chrono::steady_clock::now();
        double c2 = cpu_seconds();
        if ((*store)->state.rows != k_big_rows) {
            state.SkipWithError("rows missing");
            return;
        }
        floor_wall += std::chrono::duration<double>(t1 - t0).count();
        load_wall += std::chrono::duration<double>(t2 - t1).count();
        floor_cpu += c1 - c0;
        load_cpu += c2 - c1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const double n = double(state.iterations());
    state.counters["floor_ms"] = floor_wall / n * 1e3;
    state.counters["load_ms"] = load_wall / n * 1e3;
    state.counters["ratio"] = load_wall / floor_wall;
    state.counters["floor_cpu_ms"] = floor_cpu / n * 1e3;
    state.counters["load_cpu_ms"] = load_cpu / n * 1e3;
    std::fprintf(stderr, "whole sheet: load %.0f ms, inflate floor %.0f ms, ratio %.2fx\n",
                 load_wall / n * 1e3, floor_wall / n * 1e3, load_wall / floor_wall);
}
BENCHMARK(BM_XlsxWholeSheet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(sheet_path());
    if (!g_big_path.empty()) std::filesystem::remove(g_big_path);
    return 0;
}
