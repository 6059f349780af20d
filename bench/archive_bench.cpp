// Archive reader throughput against the physical limit of each format: the decoder library run
// alone on the same bytes. Ratios near 1 mean our container code (tar walking, xz blocks, 7z
// folders, the bounded read) adds little. Data is made in memory at start-up.
//   BM_TarList: listing a 20,000-member tar (headers only, data skipped by seeking).
//   BM_TarGzEntry / BM_ZlibAlone: the last member of a 32 MiB tar.gz vs zlib inflating it.
//   BM_TarGzHardLink: a hard link to that member, stored after it.
//   BM_XzEntry / BM_LiblzmaAlone: a 32 MiB .xz single file vs liblzma's own stream decoder.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/archive.h"

namespace {

std::string dir() {
    static std::string d = [] {
        char t[] = "/tmp/kiv-archive-bench-XXXXXX";
        return std::string(mkdtemp(t));
    }();
    return d;
}

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A member's header; `link`: a hard link to that name.
std::string header(const std::string& name, std::uint64_t size, const std::string& link = {}) {
    std::string b(512, '\0');
    std::memcpy(b.data(), name.data(), name.size());
    std::snprintf(b.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    b[156] = link.empty() ? '0' : '1';
    std::memcpy(b.data() + 157, link.data(), link.size());
    std::memcpy(b.data() + 257,
                "ustar\0"
                "00",
                8);
    std::memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : b) sum += static_cast<unsigned char>(c);
    std::snprintf(b.data() + 148, 8, "%06o", sum);
    return b;
}

// Text-like data that compresses about as well as logs do.
std::string text(std::size_t n) {
    std::string s;
    s.reserve(n);
    std::uint32_t x = 1;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        s += "2026-12-14 12:00:" + std::to_string(x % 60) +
             " request id=" + std::to_string(x % 99991) + " status=" + std::to_string(200 + x % 5) +
             "\n";
    }
    s.resize(n);
    return s;
}

std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = data.size();
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t pos = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                            reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
    out.resize(pos);
    return out;
}

constexpr std::size_t k_big = 32u << 20;

const std::string& big_text() {
    static std::string t = text(k_big);
    return t;
}

void BM_TarList(benchmark::State& state) {
    static std::string path = [] {
        std::string t;
        for (int i = 0; i < 20000; ++i)
            t += header("f" + std::to_string(i), 700) + std::string(1024, 'x');
        std::string p = dir() + "/many.tar";
        write(p, t + std::string(1024, '\0'));
        return p;
    }();
    for (auto _ : state) benchmark::DoNotOptimize(kiv::archive::list_archive(path, ""));
    state.SetItemsProcessed(state.iterations() * 20000);
}

void BM_TarGzEntry(benchmark::State& state) {
    static std::string path = [] {
        std::string p = dir() + "/big.tar.gz";
        write(p, gzip(header("big.log", k_big) + big_text() + std::string(1024, '\0')));
        return p;
    }();
    for (auto _ : state) {
        auto r = kiv::archive::read_archive_entry(path, "big.log");
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(state.iterations() * k_big);
}

// A second name of that member, stored after it as a hard link: the stream is read to the link,
// then again to the member (about twice BM_TarGzEntry).
void BM_TarGzHardLink(benchmark::State& state) {
    static std::string path = [] {
        std::string p = dir() + "/linked.tar.gz";
        write(p, gzip(header("big.log", k_big) + big_text() + header("second.log", 0, "big.log") +
                      std::string(1024, '\0')));
        return p;
    }();
    for (auto _ : state) {
        auto r = kiv::archive::read_archive_entry(path, "second.log");
        if (!r || r->size() != k_big) state.SkipWithError(r ? "wrong size" : r.error().c_str());
    }
    state.SetBytesProcessed(state.iterations() * k_big);
}

// `fresh`: a new output buffer per run, as any reader that hands back owned bytes needs (its
// page faults are a large share of the time on some virtual machines).
void BM_ZlibAlone(benchmark::State& state) {
    static std::string gz = gzip(big_text());
    std::string out(k_big + 1, '\0');
    for (auto _ : state) {
        if (state.range(0)) {
            std::string().swap(out);
            out.resize_and_overwrite(k_big + 1, [](char*, std::size_t) { return k_big + 1; });
        }
        z_stream z{};
        inflateInit2(&z, 16 + 15);
        z.next_in = reinterpret_cast<Bytef*>(gz.data());
        z.avail_in = gz.size();
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = out.size();
        inflate(&z, Z_FINISH);
        inflateEnd(&z);
    }
    state.SetBytesProcessed(state.iterations() * k_big);
}

void BM_XzEntry(benchmark::State& state) {
    static std::string path = [] {
        std::string p = dir() + "/big.log.xz";
        write(p, xz(big_text()));
        return p;
    }();
    for (auto _ : state) {
        auto r = kiv::archive::read_archive_entry(path, "big.log");
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetBytesProcessed(state.iterations() * k_big);
}

void BM_LiblzmaAlone(benchmark::State& state) {
    static std::string x = xz(big_text());
    std::string out(k_big + 1, '\0');
    for (auto _ : state) {
        if (state.range(0)) {
            std::string().swap(out);
            out.resize_and_overwrite(k_big + 1, [](char*, std::size_t) { return k_big + 1; });
        }
        std::uint64_t limit = UINT64_MAX;
        std::size_t in = 0, o = 0;
        lzma_ret rc = lzma_stream_buffer_decode(
            &limit, LZMA_IGNORE_CHECK, nullptr, reinterpret_cast<const std::uint8_t*>(x.data()),
            &in, x.size(), reinterpret_cast<std::uint8_t*>(out.data()), &o, out.size());
        if (rc != LZMA_OK) state.SkipWithError("xz decode failed");
    }
    state.SetBytesProcessed(state.iterations() * k_big);
}

BENCHMARK(BM_TarList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarGzEntry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarGzHardLink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibAlone)->Arg(0)->Arg(1)->ArgName("fresh")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XzEntry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiblzmaAlone)->Arg(0)->Arg(1)->ArgName("fresh")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::filesystem::remove_all(dir());
    return 0;
}
