#include "pptx/shapes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "formats/xml/helpers.h"

namespace kiv::pptx {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    std::size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    std::size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

// An unsigned decimal with an optional leading "+", the whole text consumed.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::uint8_t parse_level(const xml::Event& tag) {
    std::string scratch;
    auto v = xml::xml_attr_view(tag, "lvl", scratch);
    if (!v) return 0;
    auto n = parse_unsigned<std::uint8_t>(trim(*v));
    if (!n) return 0;
    return std::min<std::uint8_t>(*n, 8);
}

std::optional<std::uint32_t> parse_size(const xml::Event& tag) {
    std::string scratch;
    auto v = xml::xml_attr_view(tag, "sz", scratch);
    if (!v) return std::nullopt;
    auto n = parse_unsigned<std::uint32_t>(trim(*v));
    if (!n || *n < 100 || *n > 400000) return std::nullopt;
    return n;
}

struct ParseState {
    std::vector<SlideShape> shapes;
    std::optional<SlideShape> cur;
    std::size_t cur_depth = 0;
    std::vector<GroupTransform> groups;
    std::size_t depth = 0;
    std::size_t skip_depth = 0;
    bool skipping = false;
    bool text_body = false, run = false, text = false, group_props = false, cell = false;
    std::size_t items = 0;  // start and empty-element tags seen so far

    std::vector<TextParagraph>* paragraphs() {
        if (!cur) return nullptr;
        if (cell) {
            if (!cur->table || cur->table->empty() || cur->table->back().empty()) return nullptr;
            return &cur->table->back().back().paragraphs;
        }
        return &cur->paragraphs;
    }
    TextParagraph* last_paragraph() {
        auto* ps = paragraphs();
        return ps && !ps->empty() ? &ps->back() : nullptr;
    }
    TextRun* last_run() {
        auto* p = last_paragraph();
        return p && !p->runs.empty() ? &p->runs.back() : nullptr;
    }
    void begin_skip() {
        skipping = true;
        skip_depth = depth;  // the depth outside the element that began it
    }
};

void on_position(ParseState& st, const xml::Event& tag, std::string_view name) {
    bool is_point = name == "off" || name == "chOff";
    auto a = attr_number(tag, is_point ? "x" : "cx");
    auto b = attr_number(tag, is_point ? "y" : "cy");
    if (!a || !b) return;
    if (st.group_props) {
        if (st.groups.empty()) return;
        GroupTransform& g = st.groups.back();
        if (name == "off")
            g.off_x = *a, g.off_y = *b;
        else if (name == "ext")
            g.ext_cx = *a, g.ext_cy = *b;
        else if (name == "chOff")
            g.ch_off_x = *a, g.ch_off_y = *b;
        else
            g.ch_ext_cx = *a, g.ch_ext_cy = *b;
        return;
    }
    if (!st.cur) return;
    if (!st.cur->frame) st.cur->frame = ShapeFrame{};
    if (name == "off")
        st.cur->frame->x = *a, st.cur->frame->y = *b;
    else if (name == "ext")
        st.cur->frame->cx = *a, st.cur->frame->cy = *b;
}

void on_tag(ParseState& st, const xml::Event& tag, bool is_start) {
    std::string_view name = xml::local_name(tag.name);
    SlideShape* shape = st.cur ? &*st.cur : nullptr;
    if (name == "sp" || name == "pic" || name == "graphicFrame") {
        if (is_start && !st.cur) {
            st.cur.emplace();
            st.cur_depth = st.depth;
        }
    } else if (name == "spTree" || name == "grpSp") {
        if (is_start) st.groups.emplace_back();
    } else if (name == "grpSpPr") {
        if (is_start && !st.cur) st.group_props = true;
    } else if (name == "off" || name == "ext" || name == "chOff" || name == "chExt") {
        on_position(st, tag, name);
    } else if (name == "ph") {
        if (!shape) return;
        Placeholder ph;
        ph.type = xml::xml_attr(tag, "type").value_or("body");
        ph.index = xml::xml_attr(tag, "idx");
        shape->placeholder = std::move(ph);
    } else if (name == "txBody") {
        if (is_start) st.text_body = true;
    } else if (name == "bodyPr") {
        if (!shape || st.cell) return;
        auto a = xml::xml_attr(tag, "anchor");
        if (a && (*a == "t" || *a == "b" || *a == "ctr")) shape->anchor = std::move(*a);
    } else if (name == "p") {
        if (!st.text_body) return;
        if (auto* ps = st.paragraphs()) ps->emplace_back();
    } else if (name == "pPr") {
        auto* p = st.last_paragraph();
        if (!p) return;
        p->level = parse_level(tag);
        auto a = xml::xml_attr(tag, "algn");
        if (a == "r")
            p->alignment = "right";
        else if (a == "just" || a == "dist")
            p->alignment = "justify";
        else if (a == "ctr")
            p->alignment = "center";
        else
            p->alignment.clear();
    } else if (name == "buNone") {
        if (auto* p = st.last_paragraph()) p->bullet = Bullet::off;
    } else if (name == "buChar" || name == "buAutoNum" || name == "buBlip") {
        if (auto* p = st.last_paragraph()) p->bullet = Bullet::on;
    } else if (name == "r" || name == "fld") {
        if (!is_start) return;
        st.run = true;
        if (auto* p = st.last_paragraph()) p->runs.emplace_back();
    } else if (name == "br") {
        if (auto* p = st.last_paragraph()) {
            TextRun br;
            br.text = "\n";
            p->runs.push_back(std::move(br));
        }
    } else if (name == "rPr") {
        if (!st.run) return;
        if (auto* r = st.last_run()) {
            r->bold = attr_flag(tag, "b");
            r->italic = attr_flag(tag, "i");
            r->size = parse_size(tag);
        }
    } else if (name == "t") {
        if (is_start && st.run) st.text = true;
    } else if (name == "blip") {
        if (!shape) return;
        auto e = xml::xml_attr(tag, "embed");
        if (e && !e->empty())
            shape->picture = std::move(*e);
        else
            shape->picture.reset();
    } else if (name == "srcRect") {
        if (!shape) return;
        // Thousandths of a percent (or a percentage in the strict form); absent sides are 0.
        auto side = [&](std::string_view attr) {
            if (auto v = attr_number(tag, attr)) return *v / 100000.0;
            std::string scratch;
            auto raw = xml::xml_attr_view(tag, attr, scratch);
            std::string_view t = raw ? trim(*raw) : std::string_view();
            double d = 0;
            if (t.ends_with('%')) {
                t.remove_suffix(1);
                auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
                if (ec == std::errc() && end == t.data() + t.size() && std::isfinite(d))
                    return d / 100.0;
            }
            return 0.0;
        };
        PictureCrop c{side("l"), side("t"), side("r"), side("b")};
        if (c == PictureCrop{})
            shape->crop.reset();
        else
            shape->crop = c;
    } else if (name == "graphicData") {
        if (!shape) return;
        std::string uri = xml::xml_attr(tag, "uri").value_or("");
        if (uri.ends_with("/table"))
            shape->object_kind.reset();
        else if (uri.find("chart") != std::string::npos)
            shape->object_kind = "chart";
        else if (uri.find("diagram") != std::string::npos)
            shape->object_kind = "diagram";
        else
            shape->object_kind = "object";
    } else if (name == "tbl") {
        if (is_start && shape) shape->table.emplace();
    } else if (name == "tr") {
        if (is_start && shape && shape->table) shape->table->emplace_back();
    } else if (name == "tc") {
        bool merged = attr_flag(tag, "hMerge") || attr_flag(tag, "vMerge");
        if (!shape || !shape->table || shape->table->empty() || merged) {
            st.cell = false;
            if (is_start && merged) st.begin_skip();
            return;
        }
        TableCell c;
        c.col_span = attr_span(tag, "gridSpan");
        c.row_span = attr_span(tag, "rowSpan");
        shape->table->back().push_back(std::move(c));
        st.cell = is_start;
    } else if (name == "Fallback") {
        if (is_start) st.begin_skip();
    }
}

void on_end(ParseState& st, std::string_view name) {
    if (name == "r" || name == "fld")
        st.run = false;
    else if (name == "t")
        st.text = false;
    else if (name == "tc")
        st.cell = false;
    else if (name == "txBody")
        st.text_body = false;
    else if (name == "grpSpPr")
        st.group_props = false;
    else if (name == "sp" || name == "pic" || name == "graphicFrame") {
        if (st.cur && st.depth == st.cur_depth) {
            if (st.cur->frame) st.cur->frame = fold_group_transforms(*st.cur->frame, st.groups);
            st.shapes.push_back(std::move(*st.cur));
            st.cur.reset();
        }
    } else if (name == "grpSp" || name == "spTree") {
        if (!st.cur && !st.groups.empty()) st.groups.pop_back();
    }
}

}  // namespace

bool attr_flag(const xml::Event& tag, std::string_view name) {
    std::string scratch;
    auto v = xml::xml_attr_view(tag, name, scratch);
    return v && (*v == "1" || *v == "true");
}

std::optional<double> attr_number(const xml::Event& tag, std::string_view name) {
    std::string scratch;
    auto v = xml::xml_attr_view(tag, name, scratch);
    if (!v) return std::nullopt;
    std::string_view s = trim(*v);
    if (s.starts_with('+')) s.remove_prefix(1);
    // Only digits or a point may start the number: from_chars would take "inf" and "nan".
    std::size_t lead = s.starts_with('-') ? 1 : 0;
    if (s.size() <= lead || !(std::isdigit(static_cast<unsigned char>(s[lead])) || s[lead] == '.'))
        return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::uint32_t attr_span(const xml::Event& tag, std::string_view name) {
    std::string scratch;
    auto v = xml::xml_attr_view(tag, name, scratch);
    if (!v) return 1;
    auto n = parse_unsigned<std::uint32_t>(*v);
    if (!n || *n == 0) return 1;
    return std::min<std::uint32_t>(*n, 1000);
}

std::string_view placeholder_kind(std::string_view type) {
    if (type == "ctrTitle" || type == "title") return "title";
    if (type == "subTitle" || type == "obj" || type == "body") return "body";
    return type;
}

ShapeFrame fold_group_transforms(ShapeFrame f, const std::vector<GroupTransform>& groups) {
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        const GroupTransform& g = *it;
        double sx = g.ch_ext_cx > 0 ? g.ext_cx / g.ch_ext_cx : 1.0;
        double sy = g.ch_ext_cy > 0 ? g.ext_cy / g.ch_ext_cy : 1.0;
        f.cx *= sx;
        f.cy *= sy;
        f.x = g.off_x + sx * (f.x - g.ch_off_x);
        f.y = g.off_y + sy * (f.y - g.ch_off_y);
    }
    return f;
}

Result<std::vector<SlideShape>> parse_pptx_slide(std::string_view part) {
    xml::Tokenizer tok(part);
    ParseState st;
    for (;;) {
        auto ev = tok.next();
        if (!ev) return fail(fmt::format("pptx: bad slide xml: {}", ev.error()));
        const xml::Event& e = *ev;
        if (e.kind == xml::Kind::eof) break;
        if ((e.kind == xml::Kind::start || e.kind == xml::Kind::empty) && ++st.items > k_max_items)
            return fail(fmt::format("pptx: slide has more than {} elements", k_max_items));
        if (st.skipping) {
            if (e.kind == xml::Kind::start) {
                ++st.depth;
            } else if (e.kind == xml::Kind::end) {
                if (st.depth > 0) --st.depth;
                if (st.depth == st.skip_depth) st.skipping = false;
            }
            continue;
        }
        switch (e.kind) {
            case xml::Kind::start:
                on_tag(st, e, true);
                ++st.depth;
                break;
            case xml::Kind::empty:
                on_tag(st, e, false);
                break;
            case xml::Kind::end:
                if (st.depth > 0) --st.depth;
                on_end(st, xml::local_name(e.name));
                break;
            case xml::Kind::text:
            case xml::Kind::cdata:
                if (st.text)
                    if (auto* r = st.last_run()) r->text.append(e.body);
                break;
            case xml::Kind::ref:
                if (st.text)
                    if (auto* r = st.last_run()) xml::append_xml_entity(r->text, e.name);
                break;
            default:
                break;
        }
    }
    return std::move(st.shapes);
}

namespace {

double default_points(const SlideShape& shape, const TextParagraph& p, bool cell) {
    if (cell || !shape.placeholder) return 18;
    const std::string& type = shape.placeholder->type;
    std::string_view kind = placeholder_kind(type);
    if (kind == "title") return 44;
    if (type == "subTitle") return 24;
    if (kind == "body") {
        static constexpr double by_level[] = {28, 24, 20};
        return p.level < 3 ? by_level[p.level] : 18;
    }
    if (type == "dt" || type == "ftr" || type == "sldNum") return 12;
    return 18;
}

double run_cqw(const TextRun* r, double fallback_points, const SlideRenderContext& ctx) {
    double pt = r && r->size ? *r->size / 100.0 : fallback_points;
    return pt / (ctx.slide_width / 12700.0) * 100.0;
}

void render_paragraphs(std::string& out, const std::vector<TextParagraph>& paragraphs,
                       const SlideShape& shape, const SlideRenderContext& ctx, bool cell) {
    for (const TextParagraph& p : paragraphs) {
        out += "<p";
        double indent = p.level * 3.0;
        if (indent > 0 || !p.alignment.empty()) {
            out += " style=\"";
            if (indent > 0) out += fmt::format("margin-left:{:.1f}cqw;", indent);
            if (!p.alignment.empty()) out += fmt::format("text-align:{};", p.alignment);
            out += '"';
        }
        out += '>';
        double fallback = default_points(shape, p, cell);
        bool bullet = false;
        if (p.bullet == Bullet::on)
            bullet = true;
        else if (p.bullet == Bullet::unset && !cell && shape.placeholder)
            bullet = placeholder_kind(shape.placeholder->type) == "body" &&
                     shape.placeholder->type != "subTitle";
        bool has_text = std::any_of(p.runs.begin(), p.runs.end(),
                                    [](const TextRun& r) { return !trim(r.text).empty(); });
        if (bullet && has_text) {
            const TextRun* first = p.runs.empty() ? nullptr : &p.runs.front();
            out += fmt::format("<span style=\"font-size:{:.3f}cqw\">\u2022 </span>",
                               run_cqw(first, fallback, ctx));
        }
        for (const TextRun& r : p.runs) {
            if (r.text.empty()) continue;
            out += fmt::format("<span style=\"font-size:{:.3f}cqw\">", run_cqw(&r, fallback, ctx));
            if (r.bold) out += "<b>";
            if (r.italic) out += "<i>";
            xml::append_html_text(out, r.text);
            if (r.italic) out += "</i>";
            if (r.bold) out += "</b>";
            out += "</span>";
        }
        out += "</p>";
    }
}

// A cropped picture is drawn through a clipping box the size of the frame, the image scaled
// and shifted so that only its kept part fills the box; anything else fills its box.
void render_picture(std::string& out, const SlideShape& shape, const std::string& style,
                    const std::string& src) {
    if (shape.frame && shape.crop) {
        const PictureCrop& c = *shape.crop;
        double w = 1.0 - c.left - c.right, h = 1.0 - c.top - c.bottom;
        // A crop that keeps (next to) nothing, or one beyond sense, is drawn uncropped.
        if (w > 0.001 && h > 0.001 && w < 1000 && h < 1000 && std::abs(c.left) < 1000 &&
            std::abs(c.top) < 1000) {
            std::string box = style.substr(0, style.size() - 1) + ";padding:0;overflow:hidden\"";
            out += fmt::format(
                "<div class=\"box crop\"{}><img src=\"{}\" alt=\"\" style=\"position:absolute;"
                "left:{:.3f}%;top:{:.3f}%;width:{:.3f}%;height:{:.3f}%;max-width:none;"
                "max-height:none;border-radius:0\"></div>",
                box, src, 0.0 - c.left / w * 100.0, 0.0 - c.top / h * 100.0, 100.0 / w, 100.0 / h);
            return;
        }
    }
    out += fmt::format("<img class=\"box\"{} src=\"{}\" alt=\"\">", style, src);
}

}  // namespace

void render_slide_shape(std::string& out, const SlideShape& shape, const SlideRenderContext& ctx) {
    std::string style;
    if (shape.frame) {
        auto pct = [](double v, double whole) {
            return std::clamp(v / whole * 100.0, -1000.0, 1000.0);
        };
        const ShapeFrame& f = *shape.frame;
        style = fmt::format(" style=\"left:{:.3f}%;top:{:.3f}%;width:{:.3f}%;height:{:.3f}%\"",
                            pct(f.x, ctx.slide_width), pct(f.y, ctx.slide_height),
                            pct(f.cx, ctx.slide_width), pct(f.cy, ctx.slide_height));
    }
    if (shape.picture) {
        std::optional<std::string> link =
            ctx.image_link ? ctx.image_link(*shape.picture) : std::nullopt;
        if (!link) {
            out += fmt::format("<div class=\"box noimg\"{}>[image]</div>", style);
        } else {
            std::string src;
            for (char c : xml::escape_html_text(*link)) {
                if (c == '"')
                    src += "&quot;";
                else
                    src += c;
            }
            render_picture(out, shape, style, src);
        }
        bool any_run = std::any_of(shape.paragraphs.begin(), shape.paragraphs.end(),
                                   [](const TextParagraph& p) { return !p.runs.empty(); });
        if (!any_run) return;
    }
    if (shape.object_kind) {
        out += fmt::format("<div class=\"box obj\"{}>[{}]</div>", style, *shape.object_kind);
        return;
    }
    std::string_view anchor = "t";
    bool title = shape.placeholder && placeholder_kind(shape.placeholder->type) == "title";
    if (shape.anchor)
        anchor = *shape.anchor;
    else if (title)
        anchor = "ctr";
    // The page takes a slide's outline entry from its title.
    out += fmt::format("<div class=\"{} {}{}\"{}>", shape.frame ? "box" : "flow", anchor,
                       title ? " title" : "", style);
    if (shape.table) {
        out += "<table>";
        for (const TableRow& row : *shape.table) {
            out += "<tr>";
            for (const TableCell& c : row) {
                out += "<td";
                if (c.col_span > 1) out += fmt::format(" colspan=\"{}\"", c.col_span);
                if (c.row_span > 1) out += fmt::format(" rowspan=\"{}\"", c.row_span);
                out += '>';
                render_paragraphs(out, c.paragraphs, shape, ctx, true);
                out += "</td>";
            }
            out += "</tr>";
        }
        out += "</table>";
    } else {
        render_paragraphs(out, shape.paragraphs, shape, ctx, false);
    }
    out += "</div>";
}

}  // namespace kiv::pptx
