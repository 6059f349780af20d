// fuzz-deps: kiv_util kiv_trace
// The usage report over arbitrary log text: it never fails, always starts with its title, ends
// with a newline and stays valid UTF-8 (fields are cut only at ASCII quotes, commas and braces).
// The first 8 bytes pick the earliest time, the rest is split into two "files" at the first
// 0x00 byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "trace/report.h"
#include "util/path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t earliest;
    std::memcpy(&earliest, data, 8);
    earliest %= 4096;
    std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
    std::size_t cut = rest.find('\0');
    std::string_view texts[2] = {rest.substr(0, cut), cut == std::string_view::npos
                                                          ? std::string_view()
                                                          : rest.substr(cut + 1)};
    std::string report = kiv::trace::usage_report_from_texts("/traces", texts, earliest);
    if (!report.starts_with("# KIV usage report\n\n")) std::abort();
    if (!report.ends_with('\n')) std::abort();
    if (!kiv::util::is_valid_utf8(report)) std::abort();
    for (std::string_view line = rest.substr(0, cut); !line.empty();) {
        std::size_t nl = line.find('\n');
        (void)kiv::trace::read_log_field(line.substr(0, nl), "ms");
        if (nl == std::string_view::npos) break;
        line.remove_prefix(nl + 1);
    }
    return 0;
}
