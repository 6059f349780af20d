// Time to list one archive through the archive reader (best of five runs), for
// bench/targz_list.sh, which runs bsdtar on the same file in the same run.
//   bench_archive_list FILE
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "archive/archive.h"

int main(int argc, char** argv) {
    if (argc != 2) return std::fprintf(stderr, "usage: bench_archive_list FILE\n"), 2;
    double best = 1e9;
    std::size_t rows = 0;
    for (int round = 0; round < 5; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = kiv::archive::list_archive(argv[1], "");
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
        rows = 0;
        for (std::size_t at = r->find("],["); at != std::string::npos; at = r->find("],[", at + 1))
            ++rows;
        ++rows;
    }
    fmt::print("rows={}\nlist_seconds={:.4f}\n", rows, best);
    return 0;
}
