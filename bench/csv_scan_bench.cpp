// CSV scan figures on a file on disk (read from the page cache), each best of three, all in one
// run so that the ratios hold on a busy machine:
//   wc -l          - the peer: counts line feeds (wall and CPU time of the child)
//   8-thread count - the floor: line feeds counted by 8 threads with pread and memchr
//   sequential     - the one-thread reader scan (how the index was built before)
//   parallel       - the parallel quote-aware scan that builds the index now
//   ... 1 thread   - the same on one thread: its work, to hold against wc -l on a busy machine
//   first window   - the first 200 rows through csv_sheet on an empty cache (scan behind it)
//   final          - csv_sheet until the scan says done
// Usage: bench_csv_scan FILE [MB]   (makes FILE of about MB megabytes, default 2000, if missing)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sheet/csv.h"
#include "util/fingerprint.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figure {
    double wall = 1e9, cpu = 1e9;
};

// Best of three: wall and CPU seconds (CPU of this process, or of its children).
Figure best_of(const std::function<void()>& f, int who = RUSAGE_SELF) {
    Figure best;
    for (int i = 0; i < 3; ++i) {
        double c0 = cpu_seconds(who);
        auto t0 = Clock::now();
        f();
        best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - t0).count());
        best.cpu = std::min(best.cpu, cpu_seconds(who) - c0);
    }
    return best;
}

void make_file(const std::string& path, std::uint64_t mb) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; written < mb * 1000000; ++i) {
        chunk += std::to_string(i);
        chunk += ",2026-12-14T15:00:00Z,";
        if (i % 16 == 0)
            chunk += "\"quoted, \"\"x\"\"\nline\"";
        else
            chunk += "plain text";
        chunk += ",3.14159,42,";
        chunk += std::to_string(i * 7919 % 100000);
        chunk += '\n';
        if (chunk.size() > (1u << 20)) {
            out << chunk;
            written += chunk.size();
            chunk.clear();
        }
    }
    out << chunk;
}

kiv::sheet::ReadAt file_reader(int fd) {
    return [fd](std::uint64_t off, char* buf, std::size_t n) -> kiv::Result<std::size_t> {
        ssize_t r = ::pread(fd, buf, n, off_t(off));
        if (r < 0) return kiv::fail(std::string(std::strerror(errno)));
        return std::size_t(r);
    };
}

std::uint64_t threaded_count(int fd, std::uint64_t size) {
    std::atomic<std::uint64_t> next{0}, lines{0};
    constexpr std::uint64_t step = 1u << 20;
    std::vector<std::jthread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&] {
            std::vector<char> buf(step);
            std::uint64_t mine = 0;
            for (std::uint64_t at; (at = next.fetch_add(step)) < size;) {
                ssize_t n = ::pread(fd, buf.data(), step, off_t(at));
                if (n <= 0) break;
                const char* p = buf.data();
                const char* e = p + n;
                while ((p = static_cast<const char*>(std::memchr(p, '\n', std::size_t(e - p))))) {
                    ++mine;
                    ++p;
                }
            }
            lines += mine;
        });
    pool.clear();
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [MB]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        make_file(path, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000);
    auto fp = kiv::util::stat_fingerprint(path);
    if (!fp) {
        std::fprintf(stderr, "%s\n", fp.error().c_str());
        return 1;
    }
    int fd = ::open(path.c_str(), O_RDONLY);
    const std::string wc = "wc -l < '" + path + "' > /dev/null";
    threaded_count(fd, fp->size);  // into the page cache

    Figure wcf = best_of(
        [&] {
            if (std::system(wc.c_str()) != 0) std::abort();
        },
        RUSAGE_CHILDREN);
    std::uint64_t lines = 0;
    Figure floor = best_of([&] { lines = threaded_count(fd, fp->size); });
    std::uint64_t rows = 0;
    Figure seq =
        best_of([&] { rows = kiv::sheet::scan_csv(file_reader(fd), fp->size, ',')->rows; });
    std::uint64_t prow = 0;
    Figure par = best_of(
        [&] { prow = kiv::sheet::scan_csv_parallel(file_reader(fd), fp->size, ',')->rows; });
    Figure one = best_of([&] {
        kiv::sheet::CsvScanOptions options;
        options.threads = 1;
        if (kiv::sheet::scan_csv_parallel(file_reader(fd), fp->size, ',', options)->rows != prow)
            std::abort();
    });
    Figure first{}, final{};
    first = best_of([&] {
        kiv::sheet::CsvIndexCache cache{16, 32u << 20};
        auto t0 = Clock::now();
        auto a = kiv::sheet::csv_sheet(cache, path, *fp, 0, 200);
        if (!a) std::abort();
        first.wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // Past every row: waits for the end of the scan.
        auto b = kiv::sheet::csv_sheet(cache, path, *fp, UINT64_MAX / 2, 1);
        if (!b || b->find("\"done\":true") == std::string::npos) std::abort();
    });
    // best_of above timed first window plus the wait for the end; time the first window alone.
    final = first;
    first = best_of([&] {
        kiv::sheet::CsvIndexCache cache{16, 32u << 20};
        if (!kiv::sheet::csv_sheet(cache, path, *fp, 0, 200)) std::abort();
    });
    std::printf("file: %.0f MB, %llu lines, %llu rows (parallel %llu)\n", double(fp->size) / 1e6,
                (unsigned long long)lines, (unsigned long long)rows, (unsigned long long)prow);
    auto line = [&](const char* name, Figure f) {
        std::printf("%-30s %9.1f ms wall %9.1f ms CPU   wc -l / this: %5.2fx wall\n", name,
                    f.wall * 1e3, f.cpu * 1e3, wcf.wall / f.wall);
    };
    line("wc -l", wcf);
    line("8-thread newline count", floor);
    line("sequential scan (before)", seq);
    line("parallel scan", par);
    line("parallel scan, 1 thread", one);
    line("csv_sheet: final count", final);
    std::printf("%-30s %9.1f ms wall (target < 50 ms; a scan stopping behind it included)\n",
                "csv_sheet: first window", first.wall * 1e3);
    std::printf("final count vs wc -l: %.2fx (target >= 1x); vs 8-thread count: %.2fx\n",
                wcf.wall / final.wall, floor.wall / final.wall);
    ::close(fd);
    return 0;
}
