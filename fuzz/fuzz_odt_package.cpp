// fuzz-deps: kiv_util kiv_kind kiv_xml kiv_zip kiv_ooxml kiv_cfb kiv_legacy
// The OpenDocument package step over arbitrary bytes: the zip, its manifest (password check) and
// content.xml, then the walk. Any outcome but a crash, a hang or a runaway allocation is fine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_temp.h"
#include "legacy/odt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = kiv::fuzzing::scratch_dir("fuzz_odt_package") + "/doc.odt";
    kiv::fuzzing::put_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
    (void)kiv::legacy::convert_odt(path);
    return 0;
}
