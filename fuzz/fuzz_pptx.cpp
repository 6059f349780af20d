// fuzz-deps: kiv_util kiv_xml kiv_zip kiv_kind kiv_ooxml kiv_cfb kiv_pptx kiv_ppt
// The slide-deck readers over arbitrary bytes. The first byte picks the reader: a slide part
// (parsed and every shape rendered), the PowerPoint 97-2003 record walk over a raw stream, the
// 97-2003 converter over a compound file, or the whole PresentationML converter over a package
// written to a temporary file. Any outcome but a crash, a hang or a runaway allocation is fine.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "ppt/ppt.h"
#include "pptx/deck.h"
#include "pptx/shapes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto shapes = kiv::pptx::parse_pptx_slide(bytes);
            if (!shapes) return 0;
            std::string out;
            kiv::pptx::SlideRenderContext ctx{
                .image_link = [](std::string_view id) -> std::optional<std::string> {
                    if (id.size() % 2) return std::string(id);
                    return std::nullopt;
                }};
            for (const auto& s : *shapes) kiv::pptx::render_slide_shape(out, s, ctx);
            break;
        }
        case 1:
            (void)kiv::ppt::walk_ppt_stream(bytes);
            break;
        case 2:
            (void)kiv::ppt::convert_ppt_bytes(bytes);
            break;
        default: {
            // One file per process, removed when the run ends.
            static const struct TempFile {
                std::string path = "/tmp/fuzz_pptx_" + std::to_string(::getpid()) + ".pptx";
                ~TempFile() { ::unlink(path.c_str()); }
            } temp;
            const std::string& path = temp.path;
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(bytes.data(), bytes.size());
            (void)kiv::pptx::convert_pptx(path, [](std::string_view e) { return std::string(e); });
            break;
        }
    }
    return 0;
}
