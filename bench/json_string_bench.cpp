// json_string throughput on 10 MB of mixed text (mostly ASCII prose, with quotes, backslashes,
// newlines, tabs, control bytes, "<", U+2028 and two- to four-byte characters), against memcpy of
// the same bytes in the same run as the physical reference. The last lines give MB/s; the ratio
// json_string/memcpy is the figure to watch.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "util/encode.h"

namespace {

const std::string& mixed_text() {
    static const std::string text = [] {
        const char* pieces[] = {
            "The quick brown fox jumps over the lazy dog. ",
            "Lorem ipsum dolor sit amet, ",
            "\"quoted\" ",
            "C:\\path\\to\\file ",
            "line\n",
            "\tindented ",
            "<div>",
            "\x01",
            "caf\xC3\xA9 ",
            "\xE2\x82\xAC 42 ",
            "\xE4\xB8\xAD\xE6\x96\x87 ",
            "\xF0\x9F\x98\x80 ",
            "\xE2\x80\xA8",
        };
        // Weights: prose dominates, as in real documents.
        const int weights[] = {40, 30, 3, 2, 6, 3, 3, 1, 4, 3, 3, 1, 1};
        std::mt19937 rng(42);
        std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
        std::string s;
        s.reserve(10'000'000 + 64);
        while (s.size() < 10'000'000) s += pieces[pick(rng)];
        return s;
    }();
    return text;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// Prints the usual table, then one line per benchmark in MB/s and as a share of memcpy.
class MbReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                rates_.emplace_back(run.benchmark_name(), it->second.value / 1e6);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double reference = 0;
        for (const auto& [name, mb] : rates_)
            if (name.find("memcpy") != std::string::npos) reference = mb;
        for (const auto& [name, mb] : rates_)
            std::printf("%-24s %9.0f MB/s  %5.1f%% of memcpy\n", name.c_str(), mb,
                        reference > 0 ? 100 * mb / reference : 0.0);
    }

  private:
    std::vector<std::pair<std::string, double>> rates_;
};

void BM_memcpy(benchmark::State& state) {
    const std::string& in = mixed_text();
    std::string out(in.size(), '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state, in.size());
}

void BM_json_string(benchmark::State& state) {
    const std::string& in = mixed_text();
    for (auto _ : state) {
        std::string out = kiv::util::json_string(in);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, in.size());
}

// The hot-path form: appending into a reused buffer, as answers are built.
void BM_append_json_string(benchmark::State& state) {
    const std::string& in = mixed_text();
    std::string out;
    for (auto _ : state) {
        out.clear();
        kiv::util::append_json_string(out, in);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, in.size());
}

}  // namespace

BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_string)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_append_json_string)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MbReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
