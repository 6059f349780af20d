// fuzz-deps: kiv_util kiv_kind kiv_xml kiv_zip kiv_numfmt kiv_iwork
// The iWork package layer over arbitrary bytes: the file is a zip package (Index/*.iwa entries,
// each a chain of Snappy chunks) named by the first byte as a Keynote, Numbers or Pages
// document, and converted whole. Any outcome but a crash, a hang or a runaway allocation is fine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_temp.h"
#include "iwork/iwork.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const names[] = {"doc.key", "doc.numbers", "doc.pages", "doc.nmbtemplate"};
    const std::string path =
        kiv::fuzzing::scratch_dir("fuzz_iwork_package") + "/" + names[data[0] % 4];
    kiv::fuzzing::put_file(path,
                           std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    (void)kiv::iwork::convert_iwork(path);
    return 0;
}
