// fuzz-deps: kiv_util kiv_highlight kiv_text
// The line index, the lines route and find in file over a file of arbitrary bytes. Four control
// bytes choose the first line, the line count, the flags (highlighting, direction, case) and the
// needle's length; the needle follows, the rest is the file. Besides crashes, hangs and runaway
// allocations it traps on broken invariants: the index counts the file's lines and every entry
// starts a line; a scan in small pieces on several threads gives the same index; a search in
// small windows on several threads finds what the default search finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_temp.h"
#include "text/find.h"
#include "text/line_index.h"
#include "text/lines.h"
#include "util/fingerprint.h"

using namespace kiv::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t first = data[0], count = data[1], flags = data[2];
    const std::size_t needle_len = std::min<std::size_t>(data[3] % 16, size - 4);
    const std::string needle(reinterpret_cast<const char*>(data) + 4, needle_len);
    const std::string_view content(reinterpret_cast<const char*>(data) + 4 + needle_len,
                                   size - 4 - needle_len);
    const std::string path = kiv::fuzzing::scratch_dir("fuzz_text") + "/file.txt";
    kiv::fuzzing::put_file(path, content);

    auto fp = kiv::util::stat_fingerprint(path);
    if (!fp) return 0;
    LineIndexCache indexes{16, 128u << 20};
    HighlightCache highlights{16, 16u << 20};
    auto index = get_line_index(indexes, path, *fp);
    if (!index) __builtin_trap();
    const LineIndex& ix = **index;
    const std::uint64_t newlines = std::uint64_t(std::count(content.begin(), content.end(), '\n'));
    if (ix.size != content.size() || ix.newlines != newlines ||
        ix.lines != newlines + (!content.empty() && content.back() != '\n'))
        __builtin_trap();
    for (std::size_t k = 1; k < ix.offsets.size(); ++k)
        if (ix.offsets[k] == 0 || ix.offsets[k] > content.size() ||
            content[ix.offsets[k] - 1] != '\n')
            __builtin_trap();

    auto file = File::open(path);
    if (!file) __builtin_trap();
    // Threads are dear under the sanitizers: the threaded comparisons run for a quarter of the
    // inputs.
    const bool threaded = (flags & 0x30) == 0x30;
    auto pieces = scan_line_index(*file, threaded ? 2 : 1, 1 + (flags >> 6));
    if (!pieces || pieces->offsets != ix.offsets || pieces->lines != ix.lines) __builtin_trap();

    const std::uint64_t s = first, n = 1 + count;
    LinesQuery lq{path, s, n, (flags & 1) != 0, std::nullopt};
    (void)api_lines(indexes, highlights, lq);
    auto lines = read_lines(path, ix, s, n);
    if (!lines || lines->size() > n) __builtin_trap();

    const std::string start = std::to_string(first);
    FindQuery fq{path, needle, start, (flags & 2) != 0, (flags & 4) != 0};
    (void)api_find(indexes, fq);
    if (!needle.empty()) {
        const bool back = (flags & 8) != 0;
        auto plain = find_in_range(*file, 0, content.size(), needle, false, back);
        auto small = find_in_range(*file, 0, content.size(), needle, false, back, 1 + first % 7,
                                   threaded ? 2 : 1);
        if (!plain || !small || *plain != *small) __builtin_trap();
        (void)count_matches(*file, content.size(), needle, true, 1 + count % 5);
        if (*plain) (void)line_of_offset(*file, ix, **plain);
    }
    return 0;
}
