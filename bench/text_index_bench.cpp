// Line index and find figures on a real file, printed as ratios against references measured in
// the same run. Driven by bench/text_index_bench.sh, which makes the files and adds the outside
// tools (lnav, grep, the HTTP window):
//
//   bench_text_index make FILE BYTES            write a log of ~100-byte lines
//   bench_text_index index FILE                 index throughput vs a threaded memchr count
//   bench_text_index find FILE NEEDLE           count matches (file <= 64 MiB) or find the next
//   bench_text_index plant FILE OFFSET TEXT     write TEXT at OFFSET (for "1 GB ahead")
//   bench_text_index span FILE NEEDLE [THREADS] the next match from the start, exact and ignoring
//                                               case, vs an 8-thread read of the bytes before it
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "text/find.h"
#include "text/line_index.h"

namespace {

using Clock = std::chrono::steady_clock;
// User plus system time of the whole process: what a run costs whatever else the machine does.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int make_log(const char* path, std::uint64_t bytes) {
    int fd = ::open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return perror("open"), 1;
    std::string buf;
    buf.reserve(9 << 20);
    std::uint64_t written = 0, n = 0;
    static const char* levels[] = {"INFO ", "DEBUG", "WARN ", "ERROR"};
    while (written < bytes) {
        buf.clear();
        while (buf.size() < (8 << 20)) {
            ++n;
            fmt::format_to(
                std::back_inserter(buf),
                "2026-12-14T{:02}:{:02}:{:02}.{:06}Z {} worker-{:02} request {:010} handled in "
                "{}ms path=/v1/items/{}\n",
                (n / 3600000) % 24, (n / 60000) % 60, (n / 1000) % 60, n % 1000000, levels[n % 4],
                n % 16, n * 7919 % 10000000000ull, n % 997, n % 100000);
        }
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - written));
        if (::write(fd, buf.data(), take) != static_cast<ssize_t>(take)) return perror("write"), 1;
        written += take;
    }
    ::close(fd);
    return 0;
}

// The reference: every byte read once with 1 MiB positioned reads on 8 threads, newlines counted
// with memchr. No line starts are kept.
std::uint64_t memchr_count(const char* path, unsigned threads) {
    int fd = ::open(path, O_RDONLY);
    off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<std::uint64_t> counts(threads);
    std::uint64_t chunk = (static_cast<std::uint64_t>(size) + threads - 1) / threads;
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                std::vector<char> buf(1 << 20);
                std::uint64_t at = t * chunk, end = std::min<std::uint64_t>(size, (t + 1) * chunk);
                std::uint64_t c = 0;
                while (at < end) {
                    ssize_t got =
                        ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), end - at), at);
                    if (got <= 0) break;
                    const char* p = buf.data();
                    const char* e = p + got;
                    while ((p = static_cast<const char*>(std::memchr(p, '\n', e - p)))) ++c, ++p;
                    at += got;
                }
                counts[t] = c;
            });
        }
    }
    ::close(fd);
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    return total;
}

int bench_index(const char* path) {
    auto file = kiv::text::File::open(path);
    if (!file) return std::fprintf(stderr, "%s\n", file.error().text.c_str()), 1;
    std::uint64_t size = *file->size();
    memchr_count(path, 8);  // warm the page cache
    double best_ref = 1e9, best_ix = 1e9, cpu_ref = 1e9, cpu_ix = 1e9;
    std::uint64_t ref_lines = 0;
    kiv::text::LineIndex ix;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        double c0 = cpu_seconds();
        ref_lines = memchr_count(path, 8);
        best_ref = std::min(best_ref, seconds_since(t0));
        cpu_ref = std::min(cpu_ref, cpu_seconds() - c0);
        auto t1 = Clock::now();
        double c1 = cpu_seconds();
        auto built = kiv::text::scan_line_index(*file);
        best_ix = std::min(best_ix, seconds_since(t1));
        cpu_ix = std::min(cpu_ix, cpu_seconds() - c1);
        if (!built) return std::fprintf(stderr, "%s\n", built.error().text.c_str()), 1;
        ix = std::move(*built);
    }
    double gib = size / double(1ull << 30);
    fmt::print("file: {:.2f} GiB, {} lines (memchr saw {} newlines), {} chunks\n", gib, ix.lines,
               ref_lines, kiv::text::scan_chunk_count(size));
    fmt::print("memchr newline count (8 threads): {:.3f} s = {:.2f} GiB/s\n", best_ref,
               gib / best_ref);
    fmt::print("line index build:                 {:.3f} s = {:.2f} GiB/s\n", best_ix,
               gib / best_ix);
    fmt::print("index / memchr throughput: {:.0f}%  (target >= 60%)\n", 100 * best_ref / best_ix);
    fmt::print(
        "CPU time (user + system, all threads): memchr {:.3f} s, index {:.3f} s: memchr / index "
        "{:.0f}%\n",
        cpu_ref, cpu_ix, 100 * cpu_ref / cpu_ix);
    fmt::print("load average now: {}", [] {
        char buf[64] = {};
        FILE* f = std::fopen("/proc/loadavg", "r");
        if (f) {
            std::fgets(buf, sizeof buf, f);
            std::fclose(f);
        }
        return std::string(buf);
    }());
    fmt::print(
        "index memory: {} bytes for {} lines = {:.3f} bytes per 16 lines (offsets capacity {} "
        "bytes)\n",
        ix.cost(), ix.lines, 16.0 * ix.cost() / std::max<std::uint64_t>(ix.lines, 1),
        ix.offsets.capacity() * 8);
    fmt::print("index_seconds={:.4f}\n", best_ix);
    return 0;
}

int bench_find(const char* path, const char* needle) {
    kiv::text::LineIndexCache cache(16, 128u << 20);
    std::string q = needle;
    auto t0 = Clock::now();
    auto first = kiv::text::api_find(cache, kiv::text::FindQuery{path, q, "0", false, true});
    double with_index = seconds_since(t0);
    auto t1 = Clock::now();
    auto again = kiv::text::api_find(cache, kiv::text::FindQuery{path, q, "0", false, true});
    double warm = seconds_since(t1);
    if (!again) return std::fprintf(stderr, "%s\n", again.error().c_str()), 1;
    fmt::print("find {}: {}\n", q, *again);
    fmt::print("find_seconds_cold_index={:.4f}\nfind_seconds={:.4f}\n", with_index, warm);
    return 0;
}

// Reads [0, end) with 1 MiB positioned reads on 8 threads, touching each buffer once: the floor
// of any search of that span.
void threaded_read(const char* path, std::uint64_t end, unsigned threads) {
    int fd = ::open(path, O_RDONLY);
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> sink{0};
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                std::vector<char> buf(1 << 20);
                std::uint64_t x = 0;
                for (;;) {
                    std::uint64_t at = next.fetch_add(buf.size());
                    if (at >= end) break;
                    ssize_t got =
                        ::pread(fd, buf.data(), std::min<std::uint64_t>(buf.size(), end - at), at);
                    if (got <= 0) break;
                    x += static_cast<unsigned char>(buf[static_cast<std::size_t>(got) - 1]);
                }
                sink += x;
            });
        }
    }
    ::close(fd);
}

int bench_span(const char* path, const char* needle, unsigned threads) {
    auto file = kiv::text::File::open(path);
    if (!file) return std::fprintf(stderr, "%s\n", file.error().text.c_str()), 1;
    const std::uint64_t size = *file->size();
    std::string exact = needle, folded = needle;
    for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    auto run = [&](const std::string& n, bool fold) -> std::pair<double, std::uint64_t> {
        double best = 1e9;
        std::uint64_t at = 0;
        for (int round = 0; round < 3; ++round) {
            auto t0 = Clock::now();
            auto r = kiv::text::find_in_range(*file, 0, size, n, fold, false,
                                              kiv::text::k_find_window, threads);
            best = std::min(best, seconds_since(t0));
            if (!r || !*r) return {best, UINT64_MAX};
            at = **r;
        }
        return {best, at};
    };
    auto [exact_s, at] = run(exact, false);
    if (at == UINT64_MAX) return std::fprintf(stderr, "needle not found\n"), 1;
    auto [fold_s, at2] = run(folded, true);
    double read_s = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        threaded_read(path, at + exact.size(), 8);
        read_s = std::min(read_s, seconds_since(t0));
    }
    double gib = static_cast<double>(at) / double(1ull << 30);
    fmt::print("match at byte {} ({:.2f} GiB in); ignoring case found {}\n", at, gib, at2);
    fmt::print("8-thread read of the span: {:.1f} ms = {:.2f} GiB/s\n", read_s * 1e3, gib / read_s);
    fmt::print(
        "find, exact case:          {:.1f} ms = {:.2f} GiB/s: {:.2f}x the read  (target <= 1.5x)\n",
        exact_s * 1e3, gib / exact_s, exact_s / read_s);
    fmt::print(
        "find, ignoring case:       {:.1f} ms = {:.2f} GiB/s: {:.2f}x exact case  (target <= "
        "1.2x)\n",
        fold_s * 1e3, gib / fold_s, fold_s / exact_s);
    fmt::print("span_exact_seconds={:.4f}\nspan_fold_seconds={:.4f}\n", exact_s, fold_s);
    return 0;
}

int plant(const char* path, std::uint64_t offset, const char* text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) return perror("open"), 1;
    ssize_t n = ::pwrite(fd, text, std::strlen(text), static_cast<off_t>(offset));
    ::close(fd);
    return n == static_cast<ssize_t>(std::strlen(text)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "make" && argc == 4) return make_log(argv[2], std::stoull(argv[3]));
    if (cmd == "index" && argc == 3) return bench_index(argv[2]);
    if (cmd == "find" && argc == 4) return bench_find(argv[2], argv[3]);
    if (cmd == "span" && (argc == 4 || argc == 5))
        return bench_span(argv[2], argv[3],
                          argc == 5 ? static_cast<unsigned>(std::stoul(argv[4])) : 0);
    if (cmd == "plant" && argc == 5) return plant(argv[2], std::stoull(argv[3]), argv[4]);
    std::fprintf(stderr,
                 "usage: bench_text_index make FILE BYTES | index FILE | find FILE NEEDLE | "
                 "plant FILE OFFSET TEXT | span FILE NEEDLE [THREADS]\n");
    return 2;
}
