// fuzz-deps: kiv_util kiv_highlight
// Feeds arbitrary bytes to the tokenizer: the first byte picks the language, the next three form
// a starting state (as a stored checkpoint might), the rest is split into lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "highlight/highlight.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::highlight;
    if (size < 4) return 0;
    auto langs = all_languages();
    const HighlightLanguage& lang = langs[data[0] % langs.size()];
    HighlightState st{std::uint8_t(data[1] % 3), data[2], data[3]};
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 4; i < size; ++i) {
        if (data[i] == '\n') {
            lines.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(char(data[i]));
        }
    }
    lines.push_back(std::move(cur));
    HighlightedLines out = highlight_lines(lang, st, lines);
    // The scan without output must agree with the highlighter on the final state.
    if (!(scan_highlight_state(lang, st, lines) == out.state)) __builtin_trap();
    if (out.html.size() != lines.size()) __builtin_trap();
    return 0;
}
