/*
 * Tells whether a file is a Word zip package. It checks the zip signature before opening the
 * archive, then looks for word/document.xml or for a relationship-named main part under word/ that
 * exists.
 */
#include "convert/word_package.h"

#include "kind/kind.h"
#include "ooxml/package.h"

namespace kiv::convert {

bool is_word_package(const std::string& path) {
    std::array<unsigned char, 4> head{};
    auto got = kind::read_head(path, head);
    if (!got || *got < 4 || head[0] != 'P' || head[1] != 'K') return false;
    auto archive = ooxml::open_ooxml_zip(path, "doc");
    if (!archive) return false;
    if (ooxml::find_zip_entry(*archive, "word/document.xml")) return true;
    const ooxml::PackagePart main = ooxml::find_main_part(*archive, "");
    return main.path.starts_with("word/") && ooxml::find_zip_entry(*archive, main.path);
}

}  // namespace kiv::convert
