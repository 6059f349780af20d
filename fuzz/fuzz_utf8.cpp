// fuzz-deps: kiv_util
// The lossy UTF-8 decoder and query-value decoding: the output is always valid UTF-8, repairing
// it again changes nothing, and valid input comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/encode.h"
#include "util/path.h"

using namespace kiv::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    std::string fixed = lossy_utf8(in);
    if (!is_valid_utf8(fixed)) std::abort();
    if (lossy_utf8(fixed) != fixed) std::abort();
    if (is_valid_utf8(in) && fixed != in) std::abort();
    // Each replacement stands for at least one input byte, so the output grows by at most 3x.
    if (fixed.size() > 3 * in.size()) std::abort();

    std::string decoded = decode_query_value(in);
    if (!is_valid_utf8(decoded)) std::abort();
    // Encoding a decoded value and decoding it again gives the same text.
    if (decode_query_value(percent_encode(decoded)) != decoded) std::abort();

    std::string_view trimmed = trim_white_space(fixed);
    if (!is_valid_utf8(trimmed)) std::abort();
    if (trim_white_space(trimmed) != trimmed) std::abort();
    return 0;
}
