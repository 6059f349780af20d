// Small text helpers shared by the renderer's tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "formats/markdown/markdown.h"

namespace kiv::markdown::test {

// The document rendered as a file under /docs, with links left as they are.
inline std::string render(std::string_view text) {
    return render_markdown_text(text, "/docs/a.md", util::LinkMaker{});
}

// How often `part` starts in `text`, overlaps counted.
inline std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string_view::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// `unit` written `times` times.
inline std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

}  // namespace kiv::markdown::test
