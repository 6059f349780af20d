#include "iwork/iwork.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "iwork/iwa.h"
#include "iwork/numbers.h"
#include "util/path.h"

namespace kiv::iwork {
namespace {

std::string output_limit_text() {
    return fmt::format("iwork: output exceeds the {} byte limit", k_output_limit);
}

bool is_text_storage(const IwaObject* o) {
    return o && (o->type == 2001 || o->type == 2005);
}

const IwaObject* first_of_type(const IwaObjectMap& map, std::uint32_t type) {
    for (std::uint64_t id : map.order) {
        const IwaObject& o = map.objects.at(id);
        if (o.type == type) return &o;
    }
    return nullptr;
}

// `spent`, when given, is the map itself, released once the tables are read: the cells hold
// their own texts by then, so the decompressed streams need not stay beside the HTML.
Result<std::string> numbers_road(const IwaObjectMap& map, IwaObjectMap* spent) {
    NumbersContext ctx(map);
    auto tables = numbers_table_ids(map, ctx);
    if (!tables) return fail(std::move(tables.error()));
    auto read = numbers_table_html(*tables, ctx);
    if (!read) return fail(std::move(read.error()));
    if (auto r = check_left_out(map, ctx.missed || read->empty()); !r)
        return fail(std::move(r.error()));
    if (read->empty()) return fail("numbers: no tables in this document");
    if (spent) *spent = IwaObjectMap();
    std::string out;
    out.reserve(static_cast<std::size_t>(ctx.output_used));
    write_numbers_tables(*read, out);
    return out;
}

// Depth-first over lists of identifiers without recursion: each frame is a list and the place
// of its next identifier, so a list is walked in its given order before the rest of its parent.
// Depth first over object ids, each entered once, from `roots` in order: `enter(id)` returns
// the ids below it (empty for a leaf; they must outlive the walk), or an error. `step` is called
// for every id taken, so the walk stays within the step budget even when no id is new.
template <class Step, class Enter>
Result<void> walk_ids(std::span<const std::uint64_t> roots,
                      std::unordered_set<std::uint64_t>& visited, Step&& step, Enter&& enter) {
    struct Frame {
        std::span<const std::uint64_t> ids;
        std::size_t next = 0;
    };
    std::vector<Frame> stack{{roots, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.ids.size()) {
            stack.pop_back();
            continue;
        }
        std::uint64_t id = top.ids[top.next++];
        if (auto r = step(); !r) return r;
        if (!visited.insert(id).second) continue;
        Result<std::span<const std::uint64_t>> below = enter(id);
        if (!below) return fail(std::move(below.error()));
        if (!below->empty()) stack.push_back({*below, 0});
    }
    return {};
}

class PresentationWriter {
  public:
    explicit PresentationWriter(const IwaObjectMap& map) : map_(map) {}

    Result<std::string> run() {
        std::vector<std::vector<std::uint64_t>> slides;
        if (auto r = walk_slides(slides); !r) return fail(std::move(r.error()));
        // A document whose root or slides were in a file left out would come out partial.
        if (auto r = check_left_out(map_, missed_); !r) return fail(std::move(r.error()));
        if (!slides.empty()) {
            for (std::size_t i = 0; i < slides.size(); ++i) {
                fmt::format_to(std::back_inserter(out_), "<h2>Slide {}</h2>\n", i + 1);
                for (std::uint64_t id : slides[i])
                    if (auto r = append_storage(id); !r) return fail(std::move(r.error()));
                if (out_.size() > k_output_limit) return fail(output_limit_text());
            }
        } else {
            // Each storage comes once here: written straight out, nothing kept.
            std::string html;
            for (std::uint64_t id : map_.order) {
                const IwaObject* o = map_.find(id);
                if (!is_text_storage(o)) continue;
                html.clear();
                iwork_text_html(string_field_3(o->payload), html);
                if (html.size() > k_output_limit - std::min(k_output_limit, out_.size()))
                    return fail(output_limit_text());
                out_ += html;
            }
        }
        if (auto r = check_left_out(map_, out_.empty()); !r) return fail(std::move(r.error()));
        return std::move(out_);
    }

  private:
    const IwaObject* find(std::uint64_t id) {
        const IwaObject* o = map_.find(id);
        if (!o) missed_ = true;
        return o;
    }

    Result<void> step() {
        if (++steps_ > k_step_limit) return fail(step_limit_text());
        return {};
    }

    // A storage named by many slides is rendered once and copied.
    Result<void> append_storage(std::uint64_t id) {
        auto it = rendered_.find(id);
        if (it == rendered_.end()) {
            std::string html;
            iwork_text_html(string_field_3(map_.objects.at(id).payload), html);
            it = rendered_.emplace(id, std::move(html)).first;
        }
        if (it->second.size() > k_output_limit - std::min(k_output_limit, out_.size()))
            return fail(output_limit_text());
        out_ += it->second;
        return {};
    }

    Result<void> walk_slides(std::vector<std::vector<std::uint64_t>>& slides) {
        const IwaObject* doc = first_of_type(map_, 1);
        // The document object of Keynote is type 1, of Pages 10000: without either, the root was
        // lost, and the storages written out would be a part of the text.
        if (!doc && !first_of_type(map_, 10000)) missed_ = true;
        if (!doc) return {};
        auto show_ref = first_message(doc->payload, 2);
        if (!show_ref) return {};
        auto show_id = reference_id(*show_ref);
        const IwaObject* show = show_id ? find(*show_id) : nullptr;
        if (!show || show->type != 2) return {};
        auto tree = first_message(show->payload, 3);
        if (!tree) return {};

        // The children lists that the walk points into.
        std::vector<std::unique_ptr<std::vector<std::uint64_t>>> keep;
        // The root slide nodes; Keynote 6 keeps one root node in field 1 instead, a node without
        // a slide of its own whose children are the slides.
        std::vector<std::uint64_t> roots = reference_ids(*tree, 2);
        if (roots.empty()) roots = reference_ids(*tree, 1);
        keep.push_back(std::make_unique<std::vector<std::uint64_t>>(std::move(roots)));
        std::unordered_set<std::uint64_t> visited;
        return walk_ids(
            *keep.back(), visited, [&] { return step(); },
            [&](std::uint64_t id) -> Result<std::span<const std::uint64_t>> {
                const IwaObject* node = find(id);
                if (!node || node->type != 4) return std::span<const std::uint64_t>{};
                if (auto ref = first_message(node->payload, 2)) {
                    if (auto slide_id = reference_id(*ref)) {
                        const IwaObject* slide = find(*slide_id);
                        slides.emplace_back();
                        if (slide && (slide->type == 5 || slide->type == 6))
                            if (auto r = slide_texts(*slide_id, *slide, slides.back()); !r)
                                return fail(std::move(r.error()));
                    }
                }
                keep.push_back(
                    std::make_unique<std::vector<std::uint64_t>>(reference_ids(node->payload, 1)));
                return std::span<const std::uint64_t>(*keep.back());
            });
    }

    Result<void> slide_texts(std::uint64_t slide_id, const IwaObject& slide,
                             std::vector<std::uint64_t>& texts) {
        std::vector<std::uint64_t> start = follow_field_path(slide.payload, {5, 6});
        std::vector<std::uint64_t> placed = reference_ids(slide.payload, 42);
        if (placed.empty()) placed = reference_ids(slide.payload, 7);
        start.insert(start.end(), placed.begin(), placed.end());
        std::unordered_set<std::uint64_t> visited{slide_id};
        return walk_ids(
            start, visited, [&] { return step(); },
            [&](std::uint64_t id) -> Result<std::span<const std::uint64_t>> {
                // Not a miss when absent: most of what a slide's objects refer to is styles,
                // kept in stylesheets the text does not need; its texts are stored beside the
                // slide, whose own file was needed to come this far.
                const IwaObject* o = map_.find(id);
                if (!o || o->type == 4 || o->type == 5 || o->type == 6 || o->type == 15)
                    return std::span<const std::uint64_t>{};
                if (is_text_storage(o)) {
                    texts.push_back(id);
                    return std::span<const std::uint64_t>{};
                }
                return std::span<const std::uint64_t>(o->references);
            });
    }

    const IwaObjectMap& map_;
    std::string out_;
    std::uint64_t steps_ = 0;
    // Set when the walk looked for an object the document does not hold.
    bool missed_ = false;
    std::unordered_map<std::uint64_t, std::string> rendered_;
};

// Decodes one code point of valid UTF-8 at s[i], advancing i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (i + len > s.size()) {
        i = s.size();
        return 0xFFFD;
    }
    char32_t cp = b0 & (0x3F >> (len - 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

void iwork_text_html(std::string_view text, std::string& out) {
    std::string para;
    bool visible = false;
    auto flush = [&] {
        if (visible) {
            out += "<p>";
            out += para;
            out += "</p>\n";
        }
        para.clear();
        visible = false;
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = next_code_point(text, i);
        if (c == 0x04 || c == 0x05 || c == 0x0A || c == 0x0C || c == 0x2029) {
            flush();
            continue;
        }
        if ((c < 0x20 && c != 0x09) || c == 0xFFFC) continue;
        if (!is_white_space(c)) visible = true;
        switch (c) {
            case '&':
                para += "&amp;";
                break;
            case '<':
                para += "&lt;";
                break;
            case '>':
                para += "&gt;";
                break;
            case 0x2028:
                para += "<br>";
                break;
            default:
                para.append(text.substr(start, i - start));
        }
    }
    flush();
}

Result<std::string> convert_iwork(const std::string& path) {
    std::string ext = util::lower_extension(path);
    const bool numbers = ext == "numbers" || ext == "nmbtemplate";
    auto map = load_iwa_objects(path);
    if (!map) return fail(std::move(map.error()));
    if (numbers) return numbers_road(*map, &*map);
    return PresentationWriter(*map).run();
}

Result<std::string> iwork_html(const IwaObjectMap& map, bool numbers) {
    if (numbers) return numbers_road(map, nullptr);
    return PresentationWriter(map).run();
}

}  // namespace kiv::iwork
