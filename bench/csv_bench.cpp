// CSV figures on a 64 MiB file held in memory (no disk in the way):
//   Scan     - building the row index, bytes per second, next to Memchr: counting line feeds with
//              memchr over the same bytes, the floor any scan has to pay.
//   Window/N - a 200-row window whose first row is N: the cost stays flat with N because each
//              window starts at most 63 records before its first row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "sheet/csv.h"

namespace {

using kiv::sheet::ReadAt;

const std::string& sample() {
    static const std::string bytes = [] {
        std::string out;
        out.reserve(65 << 20);
        for (std::uint64_t i = 0; out.size() < (64u << 20); ++i) {
            out += std::to_string(i);
            out += ",2026-12-14T15:00:00Z,";
            if (i % 4 == 0)
                out += "\"quoted, with \"\"quotes\"\" and\na line break\"";
            else
                out += "plain text field";
            out += ",3.14159,42\n";
        }
        return out;
    }();
    return bytes;
}

ReadAt memory() {
    return [](std::uint64_t off, char* buf, std::size_t n) -> kiv::Result<std::size_t> {
        const std::string& b = sample();
        if (off >= b.size()) return std::size_t(0);
        std::size_t k = std::min(n, std::size_t(b.size() - off));
        std::memcpy(buf, b.data() + off, k);
        return k;
    };
}

void Scan(benchmark::State& state) {
    const std::string& b = sample();
    for (auto _ : state) {
        auto idx = kiv::sheet::scan_csv(memory(), b.size(), ',');
        benchmark::DoNotOptimize(idx);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(Scan)->Unit(benchmark::kMillisecond);

void Memchr(benchmark::State& state) {
    const std::string& b = sample();
    for (auto _ : state) {
        std::size_t lines = 0;
        for (const char* p = b.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', b.data() + b.size() - p))); ++p)
            ++lines;
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(Memchr)->Unit(benchmark::kMillisecond);

void Window(benchmark::State& state) {
    const std::string& b = sample();
    static const auto idx = *kiv::sheet::scan_csv(memory(), b.size(), ',');
    const std::uint64_t first = std::min<std::uint64_t>(state.range(0), idx.rows - 200);
    for (auto _ : state) {
        auto rows = kiv::sheet::read_csv_window(memory(), b.size(), idx, first, 200);
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(Window)->Arg(0)->Arg(100000)->Arg(900063)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
