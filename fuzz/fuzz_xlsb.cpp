// fuzz-deps: kiv_util kiv_xml kiv_zip kiv_ooxml kiv_cfb kiv_numfmt kiv_sheet kiv_xlsb
// The Excel binary workbook reader over arbitrary bytes. Input starting with "R" is one BIFF12
// record stream, walked record by record with every wide string read; anything else is a whole
// package loaded and rendered. Any outcome but a crash, a hang or a runaway allocation is fine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sheet/render.h"
#include "xlsb/xlsb.h"
#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (!bytes.empty() && bytes[0] == 'R') {
        for (kiv::xlsb::RecordReader rr(std::string_view(bytes).substr(1)); auto r = rr.next();) {
            for (std::size_t at : {0, 1, 2, 8, 9})
                (void)kiv::xlsb::read_xl_wide_string(r->payload, at);
            if (r->payload.size() >= 4) {
                std::uint32_t v = 0;
                for (int i = 3; i >= 0; --i)
                    v = (v << 8) | static_cast<std::uint8_t>(r->payload[i]);
                (void)kiv::xlsb::rk_value(v);
                (void)kiv::xlsb::xlsb_width_px(v);
            }
        }
        return 0;
    }
    auto archive = kiv::zip::Archive::open(kiv::zip::memory_source(bytes));
    if (!archive) return 0;
    auto store = kiv::xlsb::read_xlsb_archive(*archive, 1);
    if (store) (void)kiv::sheet::render_rows(**store, 0, 50);
    return 0;
}
