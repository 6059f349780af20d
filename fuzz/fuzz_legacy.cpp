// fuzz-deps: kiv_util kiv_kind kiv_xml kiv_zip kiv_ooxml kiv_cfb kiv_legacy
// The entry point of the old word-processor reader over arbitrary bytes: the first byte picks
// the name the bytes are stored under (the content decides the format; the name only the error
// text) or an RTFD package holding them as TXT.rtf. Any outcome but a crash, a hang or a
// runaway allocation is fine.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_temp.h"
#include "legacy/legacy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const names[] = {"doc.doc", "doc.rtf", "doc.odt", "doc.dot", "doc.rtfd"};
    const std::string& dir = kiv::fuzzing::scratch_dir("fuzz_legacy");
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const unsigned pick = data[0] % 6;
    std::string path;
    if (pick == 5) {
        path = dir + "/package.rtfd";
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        std::filesystem::create_directories(path, ec);
        kiv::fuzzing::put_file(path + "/TXT.rtf", bytes);
    } else {
        path = dir + "/" + names[pick];
        kiv::fuzzing::put_file(path, bytes);
    }
    (void)kiv::legacy::convert_legacy_doc(path);
    return 0;
}
