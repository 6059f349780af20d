// PresentationML decks to one HTML fragment: a column of slide sections whose shapes are boxes
// placed in percent of the slide and lettered in cqw, so a slide scales without any script.
// Placeholders without a position take it from their layout or master. Nothing is kept between
// conversions; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ooxml/package.h"
#include "pptx/shapes.h"
#include "util/link.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::pptx {

// The style element every converted deck starts with (shared with the 97-2003 converter).
extern const std::string_view DECK_CSS;

inline constexpr std::size_t k_slide_cap = 2000;
// A deck whose HTML would grow past this fails instead of taking the memory.
inline constexpr std::size_t k_html_limit = 256u << 20;

// Layout and master shapes, parsed at most once per conversion.
class PptxPartCache {
  public:
    using Shapes = std::shared_ptr<const std::vector<SlideShape>>;
    // The part's shapes; empty when it is missing or malformed.
    Shapes get(const zip::Archive& archive, const std::string& part_name);

  private:
    std::unordered_map<std::string, Shapes> parts_;
};

// The deck at `path` as HTML; pictures are addressed through `links` (entry name -> address).
Result<std::string> convert_pptx(const std::string& path, const util::LinkMaker& links);

// ppt/slides/slideN.xml entries ordered by N: the slide list of a deck without usable slide ids.
std::vector<std::string> list_slide_entries(const zip::Archive& archive);

// The address of the picture of relationship `id`, when the package holds a web image there.
std::optional<std::string> pptx_image_link(const std::vector<ooxml::Relationship>& rels,
                                           const zip::Archive& archive,
                                           const util::LinkMaker& links, std::string_view id);

}  // namespace kiv::pptx
