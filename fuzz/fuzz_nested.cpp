// fuzz-deps: kiv_util kiv_zip kiv_archive kiv_sevenz
// Nested archives by path: the first byte picks the outer file's name, the bytes up to the first
// line feed are an inner path ("a.zip!/lib/b.tar!/c"), the rest is the outer file. The path is
// split into levels, the levels are resolved, the innermost archive is listed and the path read
// as an entry, also as an exact address. Besides crashes, hangs and runaway allocations it traps
// when the levels do not join back into the path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "fuzz_temp.h"

using namespace kiv::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const names[] = {"outer.zip", "outer.tar", "outer.tar.gz", "outer.7z",
                                        "outer.tgz", "outer.xz",  "outer.gz",     "outer.jar"};
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos || nl > 512) return 0;
    const std::string inner(rest.substr(0, nl));
    const std::string path = kiv::fuzzing::scratch_dir("fuzz_nested") + "/" + names[data[0] % 8];
    kiv::fuzzing::put_file(path, rest.substr(nl + 1));

    const auto levels = split_levels(inner);
    std::string joined;
    for (std::size_t i = 0; i < levels.size(); ++i) joined += (i ? "!/" : "") + levels[i];
    if (joined != inner) __builtin_trap();

    (void)list_archive(path, inner);
    (void)read_archive_entry(path, inner);
    // The same text as an exact address: its names must write back to an address naming them.
    const auto exact = split_exact_address(inner);
    if (split_exact_address(exact_address(exact)) != exact) __builtin_trap();
    (void)list_archive_exact(path, inner);
    (void)read_archive_entry_exact(path, inner);
    if (!levels.empty() && levels.size() <= 8) {
        auto source = resolve_nested_archive(path, levels);
        if (source) (void)list_archive_source(*source);
    }
    return 0;
}
