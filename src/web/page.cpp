// The joined page and the gzip vendor scripts, pulled into the object file by the assembler
// (.incbin) so the build never turns megabytes into C literals.
#include "web/page.h"

#include <cstddef>
#include <utility>

#define KIV_BLOB(sym, file)                                         \
    __asm__(".section .rodata\n.global " #sym "\n.balign 16\n" #sym \
            ":\n"                                                   \
            ".incbin \"" file "\"\n.global " #sym "_end\n" #sym     \
            "_end:\n.byte 0\n"                                      \
            ".previous\n");                                         \
    extern "C" const char sym[];                                    \
    extern "C" const char sym##_end[];
#define KIV_VIEW(sym) std::string_view(sym, static_cast<std::size_t>(sym##_end - sym))

#include "embed.inc"

namespace kiv::web {

std::string_view page_html() {
    return KIV_VIEW(kiv_web_page);
}

std::string_view theme_background(std::string_view theme) {
    static const std::pair<std::string_view, std::string_view> table[] = {KIV_THEME_TABLE};
    for (const auto& [name, colour] : table)
        if (name == theme) return colour;
    return table[0].second;  // night
}

std::optional<std::string_view> vendor_file(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        KIV_VENDOR_TABLE{"", {}},
    };
    for (const auto& [n, body] : table)
        if (!n.empty() && n == name) return body;
    return std::nullopt;
}

}  // namespace kiv::web
