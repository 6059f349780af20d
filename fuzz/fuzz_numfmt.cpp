// fuzz-deps: kiv_util kiv_numfmt
// Format codes come from workbooks: any code must parse, and rendering any value with it must
// neither crash nor produce unbounded text.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "numfmt/numfmt.h"
#include "numfmt/render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    double x;
    std::memcpy(&x, data, 8);
    std::string_view code(reinterpret_cast<const char*>(data + 8), size - 8);
    auto format = kiv::numfmt::parse_numfmt(code);
    const double values[] = {x,
                             0.0,
                             -0.0,
                             1.5,
                             -1234.5678,
                             60.0,
                             1e300,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
    for (double v : values) {
        for (bool d1904 : {false, true}) {
            std::string out = kiv::numfmt::format_number(format, v, d1904);
            if (out.size() > 1024 * 1024) __builtin_trap();
        }
    }
    return 0;
}
