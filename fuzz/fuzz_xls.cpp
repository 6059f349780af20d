// fuzz-deps: kiv_util kiv_cfb kiv_xls
// The OLE2 and Excel 97-2003 readers over arbitrary bytes. Input starting with "B" is a BIFF
// workbook stream (wrapped in a compound file here, so that mutations reach the records at
// once); anything else is a whole file. Every store is rendered; the shared-string reader also
// gets the bytes cut into CONTINUE pieces. Besides crashes, hangs and runaway allocations it
// traps when a stream comes out larger than the file that holds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cfb/cfb.h"
#include "cfb/test_cfb.h"
#include "sheet/render.h"
#include "xls/xls.h"

namespace {

void load_and_render(std::string_view file, std::uint64_t sheet) {
    auto store = kiv::xls::read_xls_bytes(file, sheet);
    if (store) (void)kiv::sheet::render_rows(**store, 0, 2000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == 'B') {
        const std::string stream(input.substr(1));
        const std::string file = kiv::cfb::testing::build_cfb({{"Workbook", stream}}).bytes;
        load_and_render(file, 0);
        load_and_render(file, 1);
        std::vector<std::string_view> pieces;
        for (std::size_t pos = 1; pos < input.size(); pos += 37)
            pieces.push_back(input.substr(pos, 37));
        (void)kiv::xls::read_sst(pieces);
        return 0;
    }
    load_and_render(input, 0);
    for (std::string_view name : {"Workbook", "WordDocument", "PowerPoint Document"}) {
        auto stream = kiv::cfb::read_cfb_stream(input, name);
        if (stream && stream->size() > input.size()) std::abort();
    }
    return 0;
}
