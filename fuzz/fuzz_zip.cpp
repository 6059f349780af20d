// fuzz-deps: kiv_util kiv_zip
// The zip reader over arbitrary bytes: open, look every entry up, and read each one under a
// small limit. Any outcome but a crash, a hang or a runaway allocation is fine.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = kiv::zip::Archive::open(
        kiv::zip::memory_source(std::string(reinterpret_cast<const char*>(data), size)));
    if (!archive) return 0;
    char buf[4096];
    for (std::size_t i = 0; i < archive->size() && i < 64; ++i) {
        const kiv::zip::Entry& e = archive->entry(i);
        (void)archive->find(e.name);
        auto reader = archive->open_entry(i, std::min<std::uint64_t>(e.uncompressed_size, 1 << 20));
        if (!reader) continue;
        for (;;) {
            auto n = reader->read(buf);
            if (!n || *n == 0) break;
        }
        (void)archive->read(i, 1 << 16);
    }
    return 0;
}
