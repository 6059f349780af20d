// The usage report over a full log folder (16 MiB, the pruning limit) of realistic events,
// against a plain line split of the same text in the same run (the floor any reader pays).
// Also log_event, the synchronous append that every slow request and mark pays.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "trace/report.h"
#include "trace/usage_log.h"

namespace {

const std::string& log_text() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::string s;
        std::uint64_t t = 1'790'000'000'000;
        const char* kinds[] = {"markdown", "text", "image", "pdf", "sheet", "zip"};
        const char* exts[] = {"md", "log", "png", "pdf", "xlsx", "zip", "txt", "json"};
        while (s.size() < 16u * 1024 * 1024) {
            t += rng() % 5000;
            switch (rng() % 8) {
                case 0:
                case 1:
                case 2:
                    s += fmt::format(
                        R"({{"t":{},"ev":"open","ts":"{}","kind":"{}","ext":"{}","size":"{}","ms":"{}","meta":"{}","p":"{:012x}"}})",
                        t, t, kinds[rng() % 6], exts[rng() % 8], rng() % 100000, rng() % 900,
                        rng() % 40, rng() % 100000);
                    break;
                case 3:
                    s += fmt::format(
                        R"({{"t":{},"ev":"reload","how":"render","kind":"text","ms":"{}","meta":"3"}})",
                        t, rng() % 90);
                    break;
                case 4:
                    s += fmt::format(R"({{"t":{},"ev":"cmd","id":"cmd-{}","via":"{}"}})", t,
                                     rng() % 40, rng() % 3 ? "key" : "menu");
                    break;
                case 5:
                    s += fmt::format(
                        R"({{"t":{},"ev":"slow","route":"lines","ext":"{}","ms":{}.5,"p":"{:012x}"}})",
                        t, exts[rng() % 8], 100 + rng() % 900, rng() % 1000);
                    break;
                case 6:
                    s += fmt::format(
                        R"({{"t":{},"ev":"error","route":"zip","ext":"zip","msg":"zip: not a valid archive: {}","p":"{:012x}"}})",
                        t, rng() % 60, rng() % 1000);
                    break;
                default:
                    s += fmt::format(
                        R"({{"t":{},"ev":"launch","content_ms":{}.2,"page_ms":80,"phases":{{"server ready":3.1}}}})",
                        t, 200 + rng() % 300);
            }
            s += '\n';
        }
        return s;
    }();
    return text;
}

void BM_usage_report(benchmark::State& state) {
    std::string_view texts[] = {log_text()};
    for (auto _ : state)
        benchmark::DoNotOptimize(kiv::trace::usage_report_from_texts("/t", texts, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * log_text().size());
}
BENCHMARK(BM_usage_report)->Unit(benchmark::kMillisecond);

void BM_line_split_floor(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t lines = 0;
        std::string_view rest = log_text();
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            ++lines;
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * log_text().size());
}
BENCHMARK(BM_line_split_floor)->Unit(benchmark::kMillisecond);

void BM_log_event(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-bench-XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    kiv::trace::UsageLogger logger(dir + "/traces");
    for (auto _ : state)
        kiv::trace::log_event(logger, "slow",
                              {{"route", "\"lines\""},
                               {"ext", "\"log\""},
                               {"ms", "123.4"},
                               {"p", "\"e71fa2190541\""}});
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_log_event)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
