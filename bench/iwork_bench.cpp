// iWork reading against its floors and peers, in one process:
// - Snappy: our block decoder against libsnappy's RawUncompress on the same blocks (64 KiB
//   blocks, as iWork writes them, compressed by libsnappy from table-like records and from the
//   decompressed objects of the real fixtures). Goal: at least 70% of libsnappy's speed.
// - A generated Numbers package of 1,000 x 1,000 cells (numbers, dates and shared texts):
//   the whole conversion against the floor of loading its objects (reading and decoding the
//   .iwa files). Goals: within 3x of the floor, under 1 s, peak memory under 3x the decompressed
//   size (the counter peak_x_decoded; the peak is read from VmHWM after resetting it).
// - Peak memory of loading hostile and large entries (BM_Peak): nothing that an entry declares
//   sizes an allocation, and a valid entry peaks near its decoded size.
// - Every fixture in tests/fixtures/iwork converted whole, each a first open: the objects loaded
//   and the HTML written (compare bench/iwork_tools.sh, which times numbers2text, key2text and
//   pages2text on the same files). KIV_BENCH_IWORK_DIR names another folder of packages, such as
//   a corpus of real files; --benchmark_repetitions=N gives each file's median.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iwork/iwa.h"
#include "iwork/iwork.h"
#include "iwork/test_writer.h"
#include "zip/test_zip.h"

namespace {

using namespace kiv::iwork;
using namespace kiv::iwork::testing;

#ifndef KIV_SOURCE_DIR
#define KIV_SOURCE_DIR "."
#endif
const std::string k_fixtures = std::string(KIV_SOURCE_DIR) + "/tests/fixtures/iwork";

// --- Snappy ------------------------------------------------------------------------------------

struct Blocks {
    std::vector<std::string> compressed;  // raw Snappy blocks, length varint included
    std::size_t raw_bytes = 0;
};

void add_blocks(Blocks& b, std::string_view data) {
    for (std::size_t at = 0; at < data.size(); at += 65536) {
        std::string_view part = data.substr(at, 65536);
        std::string out(snappy::MaxCompressedLength(part.size()), '\0');
        std::size_t n = 0;
        snappy::RawCompress(part.data(), part.size(), out.data(), &n);
        out.resize(n);
        b.compressed.push_back(std::move(out));
        b.raw_bytes += part.size();
    }
}

// Records of a table-like stream: row records of number cells and text keys.
std::string table_stream(int rows) {
    std::string s;
    for (int r = 0; r < rows; ++r) {
        std::vector<std::string> cells;
        for (int c = 0; c < 20; ++c)
            cells.push_back(
                c % 4 == 0 ? cell({.type = 3, .string_key = static_cast<std::uint32_t>(r % 97)})
                           : cell({.type = 2, .number = r * 1.25 + c}));
        s += fb(5, row_record(r, cells));
    }
    return s;
}

const Blocks& synthetic_blocks() {
    static const Blocks b = [] {
        Blocks b;
        add_blocks(b, table_stream(20000));
        return b;
    }();
    return b;
}

const Blocks& fixture_blocks() {
    static const Blocks b = [] {
        Blocks b;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(k_fixtures, ec)) {
            if (e.path().extension() == ".txt" || e.path().extension() == ".sh" ||
                e.path().extension() == ".md")
                continue;
            auto map = load_iwa_objects(e.path().string());
            if (!map) continue;
            for (std::uint64_t id : map->order) add_blocks(b, map->objects.at(id).payload);
        }
        return b;
    }();
    return b;
}

template <class Decode>
void run_blocks(benchmark::State& state, const Blocks& blocks, Decode decode) {
    std::vector<char> out(65536 + k_snappy_slack);
    for (auto _ : state) {
        for (const std::string& blk : blocks.compressed)
            if (!decode(blk, out.data())) state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks.raw_bytes));
}

bool ours(const std::string& blk, char* out) {
    std::uint64_t len = 0;
    std::size_t k = read_varint(blk, 0, len);
    return k && snappy_block(std::string_view(blk).substr(k), out, len).has_value();
}
bool theirs(const std::string& blk, char* out) {
    return snappy::RawUncompress(blk.data(), blk.size(), out);
}

void BM_SnappyOurs_Table(benchmark::State& s) {
    run_blocks(s, synthetic_blocks(), ours);
}
void BM_SnappyLib_Table(benchmark::State& s) {
    run_blocks(s, synthetic_blocks(), theirs);
}
void BM_SnappyOurs_Fixtures(benchmark::State& s) {
    run_blocks(s, fixture_blocks(), ours);
}
void BM_SnappyLib_Fixtures(benchmark::State& s) {
    run_blocks(s, fixture_blocks(), theirs);
}
BENCHMARK(BM_SnappyOurs_Table);
BENCHMARK(BM_SnappyLib_Table);
BENCHMARK(BM_SnappyOurs_Fixtures);
BENCHMARK(BM_SnappyLib_Fixtures);

// --- A million cells ---------------------------------------------------------------------------

std::string compressed_iwa(std::string_view stream) {
    std::string out;
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
        std::string_view part = stream.substr(at, 65536);
        std::string blk(snappy::MaxCompressedLength(part.size()), '\0');
        std::size_t n = 0;
        snappy::RawCompress(part.data(), part.size(), blk.data(), &n);
        blk.resize(n);
        out += chunk(blk);  // a raw block starts with its length varint
    }
    return out;
}

// A folder package: Index/Document.iwa with the document, sheet, table and string list, and one
// Index/Tables/Tile-N.iwa per 256 rows. Rows of 1,000 cells: numbers, dates and shared texts.
const std::string& million_package() {
    static const std::string dir = [] {
        std::string d =
            (std::filesystem::temp_directory_path() / "kiv-bench-iwork.numbers").string();
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d + "/Index/Tables");
        constexpr int rows = 1000, cols = 1000, per_tile = 256;
        std::string list;
        for (int k = 0; k < 500; ++k) list += fb(3, fv(1, k) + fb(3, "label " + std::to_string(k)));
        std::string tiles;
        for (int t = 0; t * per_tile < rows; ++t) tiles += fb(1, fv(1, t) + ref(2, 1000 + t));
        std::string store = fb(4, fv(1, 50)) + fb(3, fv(2, per_tile) + tiles);
        std::string model = fb(8, "Million") + fv(7, cols) + fv(6, rows) + fb(4, store);
        std::ofstream(d + "/Index/Document.iwa", std::ios::binary)
            << compressed_iwa(records({{.id = 1, .type = 1, .payload = ref(1, 2)},
                                       {.id = 2, .type = 2, .payload = ref(2, 3)},
                                       {.id = 3, .type = 6000, .payload = ref(2, 10)},
                                       {.id = 10, .type = 6001, .payload = model},
                                       {.id = 50, .type = 6005, .payload = list}}));
        for (int t = 0; t * per_tile < rows; ++t) {
            std::string tile;
            for (int r = 0; r < per_tile && t * per_tile + r < rows; ++r) {
                std::vector<std::string> cells;
                for (int c = 0; c < cols; ++c) {
                    int v = (t * per_tile + r) * cols + c;
                    if (c % 10 == 0)
                        cells.push_back(
                            cell({.type = 3, .string_key = static_cast<std::uint32_t>(v % 500)}));
                    else if (c % 10 == 1)
                        cells.push_back(cell({.type = 5, .date = 7.0e8 + v * 60.0}));
                    else
                        cells.push_back(cell({.type = 2, .number = v * 0.25}));
                }
                tile += fb(5, row_record(r, cells, true));
            }
            std::ofstream(d + "/Index/Tables/Tile-" + std::to_string(t) + ".iwa", std::ios::binary)
                << compressed_iwa(records({{.id = 1000u + t, .type = 6002, .payload = tile}}));
        }
        return d;
    }();
    return dir;
}

long vm_hwm_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}
long vm_rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}
// Resets VmHWM to the current RSS (Linux 4.0 and later).
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_MillionCells_Floor(benchmark::State& state) {
    const std::string& dir = million_package();
    std::uint64_t decoded = 0;
    for (auto _ : state) {
        auto map = load_iwa_objects(dir);
        if (!map)
            state.SkipWithError(map.error().c_str());
        else
            decoded = map->decoded_total;
    }
    state.counters["decoded_MB"] = static_cast<double>(decoded) / 1e6;
}
BENCHMARK(BM_MillionCells_Floor)->Unit(benchmark::kMillisecond);

void BM_MillionCells_Convert(benchmark::State& state) {
    const std::string& dir = million_package();
    auto map = load_iwa_objects(dir);
    const double decoded = map ? static_cast<double>(map->decoded_total) : 1;
    map = kiv::fail("");
    std::size_t size = 0;
    double peak_ratio = 0;
    for (auto _ : state) {
        reset_peak();
        long base = vm_rss_kib();
        auto html = convert_iwork(dir);
        long peak = vm_hwm_kib();
        if (!html) {
            state.SkipWithError(html.error().c_str());
            break;
        }
        size = html->size();
        peak_ratio = std::max(peak_ratio, (peak - base) * 1024.0 / decoded);
    }
    state.counters["html_MB"] = static_cast<double>(size) / 1e6;
    state.counters["peak_x_decoded"] = peak_ratio;
}
BENCHMARK(BM_MillionCells_Convert)->Unit(benchmark::kMillisecond);

// --- Memory of hostile and large entries -------------------------------------------------------
// Peak memory (VmHWM over the RSS before) of loading one package, in MB: a tiny zip whose entry
// declares 256 MiB, an entry of 256 MiB of zeros (it fails at its first chunk), and a valid
// entry of 128 MiB (the decoded stream must stay, so the floor is its size: peak_x_decoded).
const std::string& peak_file(int which) {
    static std::string files[3];
    std::string& f = files[which];
    if (!f.empty()) return f;
    using kiv::zip::testing::make_zip;
    f = (std::filesystem::temp_directory_path() /
         ("kiv-bench-iwork-peak-" + std::to_string(which) + ".key"))
            .string();
    std::string bytes;
    if (which == 0) {
        bytes = make_zip({{.name = "Index/Document.iwa",
                           .data = iwa(record({.id = 1, .type = 1, .payload = "x"})),
                           .declared_size = 256u << 20}});
    } else if (which == 1) {
        bytes = make_zip({{.name = "Index/Document.iwa", .data = std::string(256u << 20, '\0')}});
    } else {
        std::string payload(128u << 20, '\0');
        for (std::size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>(i * 31);
        bytes = make_zip({{.name = "Index/Document.iwa",
                           .data = iwa(record({.id = 1, .type = 1, .payload = payload})),
                           .method = 0}});
    }
    std::ofstream(f, std::ios::binary) << bytes;
    return f;
}

void BM_Peak(benchmark::State& state) {
    const std::string& path = peak_file(static_cast<int>(state.range(0)));
    double peak_mb = 0, decoded = 0;
    for (auto _ : state) {
        reset_peak();
        long base = vm_rss_kib();
        {
            auto map = load_iwa_objects(path);
            if (map) decoded = static_cast<double>(map->decoded_total);
            peak_mb = std::max(peak_mb, (vm_hwm_kib() - base) / 1024.0);
        }
    }
    state.counters["peak_MB"] = peak_mb;
    if (decoded > 0) state.counters["peak_x_decoded"] = peak_mb * 1024 * 1024 / decoded;
}
BENCHMARK(BM_Peak)
    ->ArgName("declared256M_zeros256M_valid128M")
    ->DenseRange(0, 2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// --- The fixtures, for the side-by-side run with the tools --------------------------------------

void BM_Fixture(benchmark::State& state, std::string path) {
    for (auto _ : state) {
        auto html = convert_iwork(path);
        if (!html) state.SkipWithError(html.error().c_str());
        benchmark::DoNotOptimize(html);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    std::vector<std::string> files;
    const char* dir = std::getenv("KIV_BENCH_IWORK_DIR");
    for (const auto& e : std::filesystem::directory_iterator(dir ? dir : k_fixtures, ec)) {
        auto ext = e.path().extension();
        if (ext == ".numbers" || ext == ".key" || ext == ".pages")
            files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files)
        benchmark::RegisterBenchmark(
            ("BM_Fixture/" + std::filesystem::path(f).filename().string()).c_str(), BM_Fixture, f)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // KIV_BENCH_KEEP=1 keeps the generated package for a look.
    if (!std::getenv("KIV_BENCH_KEEP")) {
        std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                    "kiv-bench-iwork.numbers");
        for (int i = 0; i < 3; ++i)
            std::filesystem::remove(std::filesystem::temp_directory_path() /
                                        ("kiv-bench-iwork-peak-" + std::to_string(i) + ".key"),
                                    ec);
    }
    return 0;
}
