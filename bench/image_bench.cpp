// Image metadata and frame figures:
//   ExifJpeg             - /api/exif's work on a small camera JPEG (open, 1 MiB head, format).
//   ExifFarTiff/N        - a sparse TIFF of N MiB whose directories lie at its end: the cost
//                          stays flat with N, since only the head and three 80 KiB windows are
//                          read (counter read_bytes), never the file.
//   GifList, GifLastFrame - a 10,000-frame GIF in memory: the whole frame list, and the last
//                          frame, which walks every block header before it (items = frames).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/exif.h"
#include "image/frames.h"

namespace {

namespace fs = std::filesystem;

fs::path fixtures() {
    return fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/image";
}

void ExifJpeg(benchmark::State& state) {
    const std::string path = (fixtures() / "photo.jpg").string();
    for (auto _ : state) benchmark::DoNotOptimize(kiv::image::read_exif(path));
}
BENCHMARK(ExifJpeg);

std::string le16(unsigned v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF)};
}
std::string le32(std::uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

void ExifFarTiff(benchmark::State& state) {
    const std::uint64_t size = std::uint64_t(state.range(0)) << 20;
    const std::uint32_t ifd = std::uint32_t(size - 4096);
    std::string path = (fs::temp_directory_path() / "kiv-bench-far.tif").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) {
        state.SkipWithError("cannot make the sparse file");
        return;
    }
    std::string head = std::string("II*\0", 4) + le32(ifd);
    // IFD0: Make inline, then the Exif IFD 2 KiB further.
    std::string dir = le16(2) + le16(0x010F) + le16(2) + le32(4) + "Far" + std::string(1, '\0') +
                      le16(0x8769) + le16(4) + le32(1) + le32(ifd + 2048) + le32(0);
    std::string exif = le16(1) + le16(0x8827) + le16(3) + le32(1) + le16(400) + le16(0) + le32(0);
    bool ok = ::pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size()) &&
              ::pwrite(fd, dir.data(), dir.size(), ifd) == ssize_t(dir.size()) &&
              ::pwrite(fd, exif.data(), exif.size(), ifd + 2048) == ssize_t(exif.size());
    ::close(fd);
    if (!ok) {
        state.SkipWithError("cannot write the sparse file");
        return;
    }
    for (auto _ : state) {
        auto r = kiv::image::read_exif(path);
        if (!r || *r != R"({"Make":"Far","ISO":"400"})") state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(r);
    }
    state.counters["file_mib"] = double(state.range(0));
    state.counters["read_bytes"] = double((1 << 20) + 81920);
    std::remove(path.c_str());
}
BENCHMARK(ExifFarTiff)->Arg(16)->Arg(1024)->Arg(16384);

const std::string& many_frames() {
    static const std::string gif = [] {
        std::string s =
            "GIF89a" + le16(64) + le16(64) + std::string("\x80\0\0", 3) + std::string(6, '\0');
        for (int i = 0; i < 10000; ++i) {
            s += std::string("\x21\xF9\x04\x04\x05\0\0\0", 8);
            s += "\x2C" + le16(0) + le16(0) + le16(64) + le16(64) + std::string(1, '\0');
            s += '\x02';
            for (int b = 0; b < 4; ++b) s += '\xFF' + std::string(255, '\x55');
            s += '\0';
        }
        return s + ";";
    }();
    return gif;
}

void GifList(benchmark::State& state) {
    auto file = kiv::image::MediaFile::from_bytes(many_frames());
    for (auto _ : state) benchmark::DoNotOptimize(kiv::image::list_frames_file(file));
    state.SetItemsProcessed(state.iterations() * 10000);
    state.SetBytesProcessed(state.iterations() * std::int64_t(many_frames().size()));
}
BENCHMARK(GifList);

void GifLastFrame(benchmark::State& state) {
    auto file = kiv::image::MediaFile::from_bytes(many_frames());
    for (auto _ : state) benchmark::DoNotOptimize(kiv::image::read_frame_file(file, 9999));
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(GifLastFrame);

}  // namespace

BENCHMARK_MAIN();
