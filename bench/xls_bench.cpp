// Excel 97-2003 loading: a generated BIFF8 workbook of 65,535 rows (the format's limit) with a
// number, an RK number, a shared string, an inline label and a three-cell MULRK on every row, and
// 60,000 shared strings spread over CONTINUE records. Measured: the whole load into a finished
// store (compound file, both record passes, grid, build_sheet), the compound-file step alone,
// and a plain copy of the workbook stream as the floor that any reader has to pay.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cfb/cfb.h"
#include "cfb/test_cfb.h"
#include "xls/test_biff.h"
#include "xls/xls.h"

namespace {

using namespace kiv::xls::testing;

constexpr std::uint32_t k_rows = 65535;
constexpr std::uint32_t k_strings = 60000;

// SST body pieces of at most 8,224 bytes, each string whole inside one piece.
std::string shared_strings() {
    std::string out;
    std::string piece = le32(k_strings) + le32(k_strings);
    bool first = true;
    for (std::uint32_t i = 0; i < k_strings; ++i) {
        const std::string s = str8("shared string " + std::to_string(i));
        if (piece.size() + s.size() > 8224) {
            out += rec(first ? 0x00FC : 0x003C, piece);
            first = false;
            piece.clear();
        }
        piece += s;
    }
    out += rec(first ? 0x00FC : 0x003C, piece);
    return out;
}

const std::string& workbook_file() {
    static const std::string file = [] {
        std::string globals = rec(0x00E0, le16(0) + le16(0)) + rec(0x00E0, le16(0) + le16(2));
        globals += shared_strings();
        std::string cells;
        cells.reserve(std::size_t(k_rows) * 100);
        for (std::uint32_t r = 0; r < k_rows; ++r) {
            const auto row = std::uint16_t(r);
            cells += number(row, 0, r + 0.25, 1);
            cells += rec(0x027E, cell(row, 1) + le32(r << 2 | 2));
            cells += labelsst(row, 2, r % k_strings);
            cells += rec(0x0204, cell(row, 3) + str8("row " + std::to_string(r)));
            cells += rec(0x00BD, le16(row) + le16(4) + le16(0) + le32(1 << 2 | 2) + le16(0) +
                                     le32(2 << 2 | 2) + le16(0) + le32(3 << 2 | 2) + le16(6));
        }
        const std::string stream = workbook_stream(globals, {{"Data", cells}});
        std::fprintf(stderr, "workbook stream: %zu bytes, %u rows\n", stream.size(), k_rows);
        return kiv::cfb::testing::build_cfb({{"Workbook", stream}}, 12).bytes;
    }();
    return file;
}

void BM_XlsLoad(benchmark::State& state) {
    const std::string& file = workbook_file();
    for (auto _ : state) {
        auto store = kiv::xls::read_xls_bytes(file, 0);
        if (!store) {
            state.SkipWithError(store.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(store->get());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
    state.counters["rows/s"] = benchmark::Counter(double(k_rows) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_XlsLoad)->Unit(benchmark::kMillisecond);

void BM_CfbWorkbookStream(benchmark::State& state) {
    const std::string& file = workbook_file();
    for (auto _ : state) {
        auto stream = kiv::cfb::read_cfb_stream(file, "Workbook");
        benchmark::DoNotOptimize(stream->data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
}
BENCHMARK(BM_CfbWorkbookStream)->Unit(benchmark::kMillisecond);

void BM_CopyFloor(benchmark::State& state) {
    const std::string& file = workbook_file();
    for (auto _ : state) {
        std::string copy(file.size(), '\0');
        std::memcpy(copy.data(), file.data(), file.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
