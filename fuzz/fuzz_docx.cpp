// fuzz-deps: kiv_util kiv_kind kiv_xml kiv_zip kiv_ooxml kiv_docx
// The Word document reader over arbitrary bytes. Input starting with "D" is a part's XML walked
// twice, once collecting notes and once as a body looking them up; anything else is a whole
// package converted from memory. Any outcome but a crash, a hang or a runaway allocation is fine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "docx/docx.h"
#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // Small output limit: the fuzzer looks for crashes, not for how large a page may grow.
    constexpr std::size_t limit = 16u << 20;
    if (!bytes.empty() && bytes[0] == 'D') {
        std::string_view part = std::string_view(bytes).substr(1);
        kiv::docx::PartLinks links;
        links.images["rId1"] = "/api/zipentry?t=t&p=d&e=\"a\"";
        links.hyperlinks["rId2"] = "https://example.com/";
        kiv::docx::NoteMaps none, notes;
        kiv::docx::NoteRefs refs;
        (void)kiv::docx::docx_body_to_html(part, links, none, refs, &notes, limit);
        kiv::docx::NoteRefs body_refs;
        auto body = kiv::docx::docx_body_to_html(part, links, notes, body_refs, nullptr, limit);
        if (body) (void)kiv::docx::note_sections(notes, body_refs);
        return 0;
    }
    auto archive = kiv::zip::Archive::open(kiv::zip::memory_source(std::move(bytes)));
    if (!archive) return 0;
    (void)kiv::docx::docx_to_html(*archive, [](std::string_view e) { return std::string(e); });
    return 0;
}
