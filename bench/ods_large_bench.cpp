// A large OpenDocument sheet loaded from disk, as the workbook opener does it: wall and CPU time,
// the process's peak resident memory against the loaded sheet store's own size, and, when given,
// the time of a peer's conversion measured by the caller (bench/ods_large.sh runs LibreOffice).
// Usage: bench_ods_large FILE.ods
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ods/ods.h"
#include "sheet/window.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.ods\n", argv[0]);
        return 2;
    }
    const long before = peak_kib();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto store = kiv::ods::load_ods_workbook(argv[1], 0);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    if (!store) {
        std::printf("error: %s\n", store.error().c_str());
        return 1;
    }
    std::uint64_t rows = 0;
    {
        std::lock_guard g((*store)->mu);
        rows = (*store)->state.rows;
    }
    const std::uint64_t weight = kiv::sheet::sheet_weight(**store, 0);
    const double peak_mib = double(peak_kib()) / 1024.0, base_mib = double(before) / 1024.0;
    std::printf("rows=%llu\nload_seconds=%.3f\ncpu_seconds=%.3f\n", (unsigned long long)rows, wall,
                cpu);
    std::printf("store_mib=%.1f\npeak_rss_mib=%.1f\nstart_rss_mib=%.1f\n",
                double(weight) / 1048576.0, peak_mib, base_mib);
    std::printf("peak growth / store size: %.2fx (target < 2x)\n",
                (peak_mib - base_mib) / (double(weight) / 1048576.0));
    return 0;
}
