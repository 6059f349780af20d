// fuzz-deps: kiv_util kiv_xml kiv_zip kiv_ooxml kiv_numfmt kiv_sheet kiv_ods
// The OpenDocument spreadsheet reader over arbitrary bytes. Input starting with "C" is
// content.xml and settings.xml (split at the first NUL byte) read for the sheet named by the
// second byte, then rendered; anything else is a whole package. Formula conversion, lengths
// and the reader's limits get the bytes too. Any outcome but a crash, a hang or a runaway
// allocation is fine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ods/ods.h"
#include "sheet/render.h"
#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)kiv::ods::openformula_to_a1(std::string_view(bytes).substr(0, 4096));
    (void)kiv::ods::ods_length_px(std::string_view(bytes).substr(0, 64));

    if (bytes.size() >= 2 && bytes[0] == 'C') {
        const std::uint64_t sheet = static_cast<std::uint8_t>(bytes[1]) % 4;
        std::string_view rest = std::string_view(bytes).substr(2);
        const std::size_t nul = rest.find('\0');
        std::string_view content = rest.substr(0, nul);
        std::string_view settings =
            nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        auto store = kiv::ods::read_ods_sheet(content, sheet, settings);
        if (store) (void)kiv::sheet::render_rows(**store, 0, 50);
        return 0;
    }

    auto archive = kiv::zip::Archive::open(kiv::zip::memory_source(bytes));
    if (!archive) return 0;
    auto store = kiv::ods::load_ods_archive(*archive, 1);
    if (store) (void)kiv::sheet::render_rows(**store, 0, 50);
    return 0;
}
