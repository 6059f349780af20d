// /api/ls on a folder of 10,000 files and one of 200: a first listing (an empty cache, the
// folder read and every entry's status taken) and a repeated listing of the unchanged folder,
// the sidebar's usual request. Every listing shows each entry's size as it is now.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "server/listing.h"
#include "util/test_temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The folder of `files` files of up to 96 bytes and one subfolder, made once per size.
const std::string& folder(std::size_t files) {
    static std::map<std::size_t, std::unique_ptr<kiv::util::TempDir>> made;
    static std::map<std::size_t, std::string> roots;
    if (!made.count(files)) {
        auto tmp = std::make_unique<kiv::util::TempDir>("kiv-ls-bench");
        std::string root = tmp->path();
        for (std::size_t i = 0; i < files; ++i)
            std::ofstream(root + "/file-" + std::to_string(i) + (i % 3 ? ".log" : ".txt"))
                << std::string(i % 97, 'x');
        fs::create_directory(root + "/sub");
        made[files] = std::move(tmp);
        roots[files] = root;
    }
    return roots[files];
}

void BM_FirstListing(benchmark::State& state) {
    const std::string& root = folder(std::size_t(state.range(0)));
    for (auto _ : state) {
        kiv::server::LsCache cache(8, 4 << 20);
        auto r = kiv::server::api_ls(cache, root);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FirstListing)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_RepeatedListing(benchmark::State& state) {
    const std::string& root = folder(std::size_t(state.range(0)));
    kiv::server::LsCache cache(8, 4 << 20);
    (void)kiv::server::api_ls(cache, root);
    for (auto _ : state) {
        auto r = kiv::server::api_ls(cache, root);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RepeatedListing)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
