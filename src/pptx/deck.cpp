/*
 * Converts a .pptx package into the same deck HTML the ppt converter writes. presentation.xml
 * gives the slide size and the ordered slide ids, which the main part's relationships turn into
 * slide parts; when none resolve, slide parts are found by their numbered names. Each slide is
 * parsed into shapes, and placeholders without a frame take one from the layout or master through
 * a PptxPartCache shared by all slides of one conversion. Shapes are written unframed first, then
 * framed, followed by the slide's notes. Output is bounded by k_html_limit and k_slide_cap.
 */
#include "pptx/deck.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "formats/xml/helpers.h"
#include "formats/xml/tokenizer.h"
#include "kind/kind.h"

namespace kiv::pptx {

// Sizes use cqw, a percent of the slide section's width made available by
// container-type:inline-size, so a slide's text and padding scale with it. Framed shapes use the
// absolutely placed .box classes, and the ppt writer puts its paragraphs in .flow.
const std::string_view DECK_CSS =
    "<style>"
    ".deck{display:flex;flex-direction:column;align-items:center;gap:6px;padding-bottom:24px}"
    ".deck>h2.num{align-self:stretch;margin:22px 0 2px;padding:0;border:0;font-size:13px;"
    "font-weight:600;opacity:.65}"
    "section.slide{position:relative;width:100%;container-type:inline-size;background:#fff;"
    "color:#000;box-shadow:0 1px 4px rgba(0,0,0,.25),0 0 0 1px rgba(0,0,0,.08);border-radius:2px;"
    "overflow:hidden;font:1.9cqw/1.2 -apple-system,BlinkMacSystemFont,Inter,Helvetica,Arial,"
    "sans-serif}"
    "section.slide .box{position:absolute;display:flex;flex-direction:column;overflow:visible;"
    "box-sizing:border-box;padding:.4cqw .8cqw}"
    "section.slide .box.t{justify-content:flex-start}"
    "section.slide .box.ctr{justify-content:center}"
    "section.slide .box.b{justify-content:flex-end}"
    "section.slide img.box{padding:0;object-fit:fill}"
    "section.slide .flow{position:relative;padding:1cqw 2cqw}"
    "section.slide p{margin:0 0 .25em;min-height:1em;white-space:pre-wrap;overflow-wrap:anywhere}"
    "section.slide table{border-collapse:collapse;width:100%;margin:0;table-layout:fixed}"
    "section.slide td{border:1px solid #999;padding:.3cqw .6cqw;vertical-align:top}"
    "section.slide .noimg,section.slide .obj{display:flex;align-items:center;"
    "justify-content:center;background:#f2f2f2;color:#777;border:1px dashed #bbb}"
    ".deck .notes{align-self:stretch;font-size:13px;opacity:.85;border-left:3px solid "
    "rgba(127,127,127,.4);padding:2px 10px;margin:4px 0}"
    ".deck .notes p{margin:.2em 0}"
    ".deck .err{color:#b00}"
    "</style>";

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    std::size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A missing value gives 0, which read_presentation treats as unset. Values are truncated toward
// zero and clamped near the int64 limits before the cast.
std::int64_t to_emu(std::optional<double> v) {
    if (!v) return 0;
    double t = std::trunc(*v);
    // Saturate instead of overflowing; only positive sizes are used anyway.
    if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

// The defaults stand when sldSz is missing or not positive; 9144000 by 6858000 is a 4:3 ratio.
struct Presentation {
    std::int64_t cx = 9144000, cy = 6858000;
    std::vector<std::string> slide_ids;
};

// Any tokenizer error fails the whole deck. Only start and empty elements are examined, and the
// last sldSz with both sizes positive wins. From each sldId, the first attribute with a prefix and
// the local name "id" is taken, so the prefixed id later resolved through the main part's
// relationships is used and an unprefixed id is skipped. Ids stay in document order.
Result<Presentation> read_presentation(std::string_view bytes) {
    Presentation pres;
    xml::Tokenizer tok(bytes);
    std::string scratch;
    for (;;) {
        auto ev = tok.next();
        if (!ev) return fail(fmt::format("pptx: presentation.xml: {}", ev.error()));
        if (ev->kind == xml::Kind::eof) break;
        if (ev->kind != xml::Kind::start && ev->kind != xml::Kind::empty) continue;
        std::string_view name = xml::local_name(ev->name);
        if (name == "sldSz") {
            std::int64_t cx = to_emu(attr_number(*ev, "cx"));
            std::int64_t cy = to_emu(attr_number(*ev, "cy"));
            if (cx > 0 && cy > 0) pres.cx = cx, pres.cy = cy;
        } else if (name == "sldId") {
            for (const xml::Attribute& a : xml::Attributes(*ev)) {
                if (a.malformed) continue;
                std::size_t colon = a.name.rfind(':');
                if (colon == std::string_view::npos || a.name.substr(colon + 1) != "id") continue;
                std::string_view v = xml::normalize_attr_value(a.raw_value, scratch);
                // A value whose references cannot be resolved comes back raw; such an id is
                // not taken.
                bool unresolved = v.data() == a.raw_value.data() &&
                                  a.raw_value.find('&') != std::string_view::npos;
                if (!unresolved) pres.slide_ids.emplace_back(v);
                break;
            }
        }
    }
    return pres;
}

// The first relationship in list order whose type ends with the suffix wins.
std::optional<std::string> first_target(const std::vector<ooxml::Relationship>& rels,
                                        std::string_view type_suffix) {
    for (const auto& r : rels)
        if (r.type.ends_with(type_suffix)) return r.target;
    return std::nullopt;
}

// Tries three passes in order: same placeholder index, then same type, then same placeholder_kind.
// Only layout shapes that are placeholders can be returned.
const SlideShape* find_layout_match(const std::vector<SlideShape>& layout, const Placeholder& ph) {
    if (ph.index)
        for (const auto& s : layout)
            if (s.placeholder && s.placeholder->index && *s.placeholder->index == *ph.index)
                return &s;
    for (const auto& s : layout)
        if (s.placeholder && s.placeholder->type == ph.type) return &s;
    for (const auto& s : layout)
        if (s.placeholder && placeholder_kind(s.placeholder->type) == placeholder_kind(ph.type))
            return &s;
    return nullptr;
}

// The layout comes from the slide's relationships, and the master from the layout's own.
// layout_keep and master_keep hold the cache's shared pointers so the raw pointers stay valid
// through the loop; a missing part leaves the static empty list. A layout match with a frame gives
// its frame. Otherwise the first master placeholder of the same kind gives its frame, which may
// itself be empty.
void inherit_frames(std::vector<SlideShape>& shapes, const zip::Archive& archive,
                    const std::vector<ooxml::Relationship>& rels, PptxPartCache& cache) {
    static const std::vector<SlideShape> none;
    PptxPartCache::Shapes layout_keep, master_keep;
    const std::vector<SlideShape>* layout = &none;
    const std::vector<SlideShape>* master = &none;
    if (auto lp = first_target(rels, "/slideLayout")) {
        layout_keep = cache.get(archive, *lp);
        layout = layout_keep.get();
        if (auto mp = first_target(ooxml::read_part_rels(archive, *lp), "/slideMaster")) {
            master_keep = cache.get(archive, *mp);
            master = master_keep.get();
        }
    }
    for (SlideShape& s : shapes) {
        if (s.frame || !s.placeholder) continue;
        const SlideShape* l = find_layout_match(*layout, *s.placeholder);
        if (l && l->frame) {
            s.frame = l->frame;
            continue;
        }
        // l is either null or a placeholder shape, since find_layout_match returns only those.
        // Without a layout match, the slide's own type picks the kind.
        std::string_view kind = placeholder_kind(l ? l->placeholder->type : s.placeholder->type);
        for (const auto& m : *master) {
            if (m.placeholder && placeholder_kind(m.placeholder->type) == kind) {
                s.frame = m.frame;
                break;
            }
        }
    }
}

// Pictures, tables and objects always show. Otherwise any run with text, even only spaces, makes
// the shape show.
bool worth_showing(const SlideShape& s) {
    if (s.picture || s.table || s.object_kind) return true;
    for (const auto& p : s.paragraphs)
        for (const auto& r : p.runs)
            if (!r.text.empty()) return true;
    return false;
}

// Notes that are missing or fail to parse write nothing. Only body placeholders are read: each
// paragraph's runs are joined, blank paragraphs are skipped, and the block is written only when at
// least one paragraph remains.
void append_notes(std::string& out, const zip::Archive& archive, const std::string& notes_part) {
    auto bytes = ooxml::read_part(archive, notes_part);
    if (!bytes) return;
    auto shapes = parse_pptx_slide(*bytes);
    if (!shapes) return;
    std::string inner;
    for (const auto& s : *shapes) {
        if (!s.placeholder || s.placeholder->type != "body") continue;
        for (const auto& p : s.paragraphs) {
            std::string text;
            for (const auto& r : p.runs) text += r.text;
            if (trim(text).empty()) continue;
            inner += "<p>";
            xml::append_html_text(inner, text);
            inner += "</p>";
        }
    }
    if (!inner.empty()) out += fmt::format("<div class=\"notes\">{}</div>", inner);
}

// A slide that can't be read or parsed still gets its heading and an error inside its section, so
// the numbering stays in step. Layouts are consulted only when some placeholder lacks a frame. The
// two passes write unframed shapes before framed ones. image_link captures rels by reference,
// which holds because ctx lives only in this call. Notes go after the section is closed.
void convert_slide(std::string& out, const zip::Archive& archive, const std::string& part,
                   std::size_t n, std::size_t total, const Presentation& pres,
                   const util::LinkMaker& links, PptxPartCache& cache) {
    out += fmt::format("<h2 class=\"num\">Slide {} of {}</h2>", n, total);
    out += fmt::format("<section class=\"slide\" style=\"aspect-ratio:{}/{}\">", pres.cx, pres.cy);
    auto bytes = ooxml::read_part(archive, part);
    Result<std::vector<SlideShape>> shapes =
        bytes ? parse_pptx_slide(*bytes) : Result<std::vector<SlideShape>>(fail(bytes.error()));
    if (!shapes) {
        out += fmt::format("<div class=\"flow err\">slide {}: {}</div></section>", n,
                           xml::escape_html_text(shapes.error()));
        return;
    }
    // Releasing the XML text before rendering leaves only the parsed shapes in memory.
    bytes = std::string();  // the shapes hold what is needed
    auto rels = ooxml::read_part_rels(archive, part);
    bool needs_frames = std::any_of(shapes->begin(), shapes->end(),
                                    [](const SlideShape& s) { return !s.frame && s.placeholder; });
    if (needs_frames) inherit_frames(*shapes, archive, rels, cache);
    SlideRenderContext ctx{
        .image_link =
            [&](std::string_view id) { return pptx_image_link(rels, archive, links, id); },
        .slide_width = static_cast<double>(pres.cx),
        .slide_height = static_cast<double>(pres.cy),
    };
    for (bool framed : {false, true})
        for (const auto& s : *shapes)
            if (s.frame.has_value() == framed && worth_showing(s)) render_slide_shape(out, s, ctx);
    auto notes = first_target(rels, "/notesSlide");
    out += "</section>";
    if (notes) append_notes(out, archive, *notes);
}

}  // namespace

// A part that is missing or fails to parse is stored as an empty list, so it is read at most once
// per cache, and later calls for the name return the same shared list.
PptxPartCache::Shapes PptxPartCache::get(const zip::Archive& archive, const std::string& name) {
    if (auto it = parts_.find(name); it != parts_.end()) return it->second;
    std::vector<SlideShape> shapes;
    if (auto bytes = ooxml::read_part(archive, name))
        if (auto parsed = parse_pptx_slide(*bytes)) shapes = std::move(*parsed);
    auto shared = std::make_shared<const std::vector<SlideShape>>(std::move(shapes));
    parts_.emplace(name, shared);
    return shared;
}

// Backslashes become slashes before matching. The length test needs at least one character between
// the 16-byte prefix and ".xml", and the middle must be digits after an optional '+'; a number
// that overflows 32 bits is skipped. Sorting the pairs orders by number, then by name, so slide2
// comes before slide10 and slide01 before slide1.
std::vector<std::string> list_slide_entries(const zip::Archive& archive) {
    constexpr std::string_view prefix = "ppt/slides/slide", suffix = ".xml";
    std::vector<std::pair<std::uint32_t, std::string>> found;
    for (const zip::Entry& e : archive.entries()) {
        std::string name(e.name);
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name.size() < 21 || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        std::string_view mid(name.data() + prefix.size(),
                             name.size() - prefix.size() - suffix.size());
        if (mid.starts_with('+')) mid.remove_prefix(1);
        if (mid.empty() ||
            !std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), n);
        if (ec != std::errc() || end != mid.data() + mid.size()) continue;
        found.emplace_back(n, std::move(name));
    }
    std::stable_sort(found.begin(), found.end());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& f : found) names.push_back(std::move(f.second));
    return names;
}

// Only the first relationship with the given id decides. A missing target, a non-web image or a
// links that tests false gives no link, even if a later relationship shares the id.
std::optional<std::string> pptx_image_link(const std::vector<ooxml::Relationship>& rels,
                                           const zip::Archive& archive,
                                           const util::LinkMaker& links, std::string_view id) {
    for (const auto& r : rels) {
        if (r.id != id) continue;
        auto entry = ooxml::find_zip_entry(archive, r.target);
        if (!entry || !kind::is_web_image(*entry) || !links) return std::nullopt;
        return links(*entry);
    }
    return std::nullopt;
}

// Slide ids are resolved in order through the main part's relationships, and unresolved ids are
// dropped; only when none resolve are slide parts found by name. total counts every slide, so
// headings read "of total" even past k_slide_cap, where a closing note says how many are shown.
// The check after each slide fails the deck once it passes k_html_limit.
Result<std::string> convert_pptx(const std::string& path, const util::LinkMaker& links) {
    auto archive = ooxml::open_ooxml_zip(path, "pptx");
    if (!archive) return fail(std::move(archive.error()));
    ooxml::PackagePart main = ooxml::find_main_part(*archive, "ppt/presentation.xml");
    auto bytes = ooxml::read_part(*archive, main.path);
    if (!bytes) return fail(fmt::format("pptx: {}", bytes.error()));
    auto pres = read_presentation(*bytes);
    if (!pres) return fail(std::move(pres.error()));
    bytes = std::string();

    std::vector<std::string> slides;
    for (const auto& id : pres->slide_ids)
        if (auto target = ooxml::rel_target_by_id(main, id)) slides.push_back(std::move(*target));
    if (slides.empty()) slides = list_slide_entries(*archive);
    // A deck without slides is a valid file: it is answered as an empty deck, which the page
    // shows as such.

    std::size_t total = slides.size();
    std::string out(DECK_CSS);
    out += "<div class=\"deck\">";
    PptxPartCache cache;
    for (std::size_t i = 0; i < std::min(total, k_slide_cap); ++i) {
        convert_slide(out, *archive, slides[i], i + 1, total, *pres, links, cache);
        if (out.size() > k_html_limit)
            return fail(fmt::format("pptx: the deck's HTML grows past {} bytes", k_html_limit));
    }
    if (total > k_slide_cap)
        out += fmt::format("<p class=\"err\">Showing the first {} of {} slides.</p>", k_slide_cap,
                           total);
    out += "</div>";
    return out;
}

}  // namespace kiv::pptx
