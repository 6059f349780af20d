// fuzz-deps: kiv_util kiv_markdown
// The flood cutter's span scan against one parse, over the bytes that maths and code spans are
// made of (with escapes and raw HTML beside them): the input, mapped onto those
// bytes, is one paragraph, and at every line start that the scan calls closed, the two parts
// parsed alone must write what the whole paragraph writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/markdown/reference_parse.h"
#include "formats/markdown/spans.h"

namespace {

// The inside of a lone paragraph's HTML; empty when the text is no lone paragraph.
std::string inside(std::string_view text) {
    const std::string html = kiv::markdown::reference_parse(text);
    if (!html.starts_with("<p>") || html.find("</p>") != html.size() - 5) return {};
    return html.substr(3, html.size() - 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr std::string_view k_bytes = "$$$``\\a a1<>\n";
    std::string text = "w";
    for (std::size_t i = 0; i < size; ++i) {
        char c = k_bytes[data[i] % k_bytes.size()];
        // Lines that go on with the paragraph, with no hard break: one parse and the parts then
        // differ only by what is open across the line end.
        if (c == '\n' && (text.back() == ' ' || text.back() == '\\' || text.back() == '\n'))
            text += 'x';
        if (text.back() == '\n' && c != 'a') text += 'x';
        text += c;
    }
    while (text.back() == '\n' || text.back() == ' ' || text.back() == '\\') text.pop_back();
    const std::string whole = inside(text);
    if (whole.empty()) return 0;
    kiv::markdown::detail::SpanScan scan;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', end + 1)) {
        const std::string_view before = std::string_view(text).substr(0, end + 1);
        if (!scan.nothing_open(&text, before)) continue;
        if (inside(before) + "\n" + inside(std::string_view(text).substr(end + 1)) != whole)
            __builtin_trap();
    }
    return 0;
}
