// fuzz-deps: kiv_util kiv_markdown
// The Markdown renderer over texts parsed in pieces: the input is repeated until it is longer
// than two pieces, with a flood of "&" in the middle that has the text cut, so that cuts, the
// shared reference map and the definitions written in front of pieces see fuzzed text. Each
// input costs a render of over 512 KiB, which is why this is a target of its own and
// fuzz_markdown stays fast.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/markdown/markdown.h"
#include "util/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kiv::util::LinkMaker links = [](std::string_view path) {
        return "/api/raw?t=x&p=" + std::string(path);
    };
    std::string big;
    while (big.size() <= 2 * kiv::markdown::k_piece_bytes) {
        big.append(bytes);
        big += "\n\nWord\n\n";
        if (big.size() > kiv::markdown::k_piece_bytes &&
            big.size() < 2 * kiv::markdown::k_piece_bytes)
            big += std::string(300000, '&') + "\n\nWord\n\n";
    }
    std::string html = kiv::markdown::render_markdown_text(big, "/docs/a.md", links);
    if (!kiv::util::is_valid_utf8(html)) __builtin_trap();
    auto cut = kiv::markdown::cut_pieces(big);
    if (cut.empty() || cut[0] != 0) __builtin_trap();
    for (std::size_t i = 1; i < cut.size(); ++i)
        if (cut[i] - cut[i - 1] < kiv::markdown::k_piece_bytes) __builtin_trap();
    return 0;
}
