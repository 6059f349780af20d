#include "formats/markdown/markdown.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "formats/markdown/cuts.h"
#include "formats/markdown/guards.h"
#include "formats/markdown/joins.h"
#include "formats/markdown/library.h"
#include "formats/markdown/lines.h"
#include "formats/markdown/shared_maps.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/fingerprint.h"
#include "util/path.h"

namespace kiv::markdown {

using namespace detail;

namespace {

// Image targets and raw <img> sources to server addresses; maths to its spans.
void rewrite_tree(cmark_node* root, std::string_view base, const util::LinkMaker& links) {
    cmark_iter* it = cmark_iter_new(root);
    int image_depth = 0;
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(it);
        switch (cmark_node_get_type(node)) {
            case CMARK_NODE_IMAGE:
                if (ev == CMARK_EVENT_ENTER) {
                    ++image_depth;
                    const char* url = cmark_node_get_url(node);
                    if (url && links) {
                        if (auto path = resolve_doc_link(base, url))
                            cmark_node_set_url(node, links(*path).c_str());
                    }
                } else {
                    --image_depth;
                }
                break;
            case CMARK_NODE_HTML_INLINE:
            case CMARK_NODE_HTML_BLOCK: {
                if (math_kind(node) != MathKind::none) {
                    finish_math(node, image_depth > 0);
                    break;
                }
                const char* html = cmark_node_get_literal(node);
                if (html && links && has_img_tag(html))
                    cmark_node_set_literal(node, rewrite_img_tags(html, base, links).c_str());
                break;
            }
            default:
                break;
        }
    }
    cmark_iter_free(it);
}

void render_whole(std::string_view text, std::string_view base, const util::LinkMaker& links,
                  std::string& out) {
    Parsed parsed(text);
    rewrite_tree(parsed.root(), base, links);
    parsed.render_into(out);
}

// cmark-gfm 0.29 cuts a multi-byte character in half when it gives back the text of a "[^"
// reference that spans lines and resolves to nothing; the page needs valid UTF-8.
std::string valid_output(std::string html) {
    if (util::is_valid_utf8(html)) return html;
    return util::lossy_utf8(html);
}

}  // namespace

std::string normalize_label(std::string_view label) {
    // As cmark-gfm matches labels: its own full case folding, then runs of its white space
    // (space, tab, line feed, carriage return; not a form feed) as one space, none at either end.
    const std::string folded = case_fold(label);
    std::string out;
    out.reserve(folded.size());
    bool pending_space = false;
    for (const char c : folded) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

std::string base_folder(std::string_view doc_path) {
    auto slash = doc_path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(doc_path.substr(0, slash));
}

std::optional<std::string> resolve_doc_link(std::string_view base, std::string_view target) {
    target = util::trim_white_space(target);
    if (target.empty() || target.starts_with("#") || target.starts_with("//")) return std::nullopt;
    std::size_t first_sep = target.find_first_of("/?#");
    if (target.substr(0, first_sep).find(':') != std::string_view::npos) return std::nullopt;
    target = target.substr(0, target.find_first_of("?#"));

    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The escaped bytes name the file as they are: a name need not be UTF-8.
    std::string decoded;
    decoded.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 &&
            hex(target[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2])));
            i += 2;
        } else {
            decoded.push_back(target[i]);
        }
    }
    if (decoded.starts_with("/")) return std::nullopt;

    auto split = [](std::string_view p) {
        std::vector<std::string_view> parts;
        std::size_t pos = 0;
        while (pos <= p.size()) {
            std::size_t slash = p.find('/', pos);
            if (slash == std::string_view::npos) slash = p.size();
            if (slash > pos) parts.push_back(p.substr(pos, slash - pos));
            pos = slash + 1;
        }
        return parts;
    };
    std::vector<std::string_view> base_parts;
    for (auto part : split(base))
        if (part != ".") base_parts.push_back(part);
    std::vector<std::string_view> parts = base_parts;
    for (auto part : split(decoded)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.size() < base_parts.size() ||
        !std::equal(base_parts.begin(), base_parts.end(), parts.begin()))
        return std::nullopt;
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    if (out.empty()) out = "/";
    return out;
}

bool has_img_tag(std::string_view text) {
    // ASCII case-insensitive search for "<img" without copying.
    for (std::size_t i = text.find('<'); i != std::string_view::npos && i + 4 <= text.size();
         i = text.find('<', i + 1)) {
        if ((text[i + 1] | 0x20) == 'i' && (text[i + 2] | 0x20) == 'm' &&
            (text[i + 3] | 0x20) == 'g')
            return true;
    }
    return false;
}

std::string rewrite_img_tags(std::string_view text, std::string_view base,
                             const util::LinkMaker& links) {
    const std::string lower = ascii_lower(text);
    std::string out;
    out.reserve(text.size() + 64);
    auto is_ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    };
    std::size_t q = 0;
    for (;;) {
        std::size_t s = lower.find("<img", q);
        if (s == std::string::npos) {
            out.append(text.substr(q));
            return out;
        }
        std::size_t e = lower.find('>', s);
        if (e == std::string::npos) e = text.size();
        out.append(text.substr(q, s - q));
        // The value of the first real src attribute: [vs, ve).
        std::optional<std::pair<std::size_t, std::size_t>> value;
        for (std::size_t p = lower.find("src", s); p != std::string::npos && p + 3 <= e;
             p = lower.find("src", p + 1)) {
            if (!is_ws(lower[p - 1])) continue;
            std::size_t k = p + 3;
            while (k < e && is_ws(lower[k])) ++k;
            if (k >= e || lower[k] > '=') continue;
            if (lower[k] != '=') break;
            ++k;
            while (k < e && is_ws(lower[k])) ++k;
            if (k >= e) break;
            if (text[k] == '"' || text[k] == '\'') {
                char quote = text[k];
                std::size_t vs = k + 1;
                std::size_t ve = text.find(quote, vs);
                if (ve == std::string_view::npos || ve > e) ve = e;
                value.emplace(vs, ve);
            } else {
                std::size_t ve = k;
                while (ve < e && !is_ws(text[ve])) ++ve;
                value.emplace(k, ve);
            }
            break;
        }
        std::optional<std::string> path;
        if (value)
            path = resolve_doc_link(base, text.substr(value->first, value->second - value->first));
        if (path) {
            std::string address = links(*path);
            std::string escaped;
            for (char c : address) {
                if (c == '&')
                    escaped += "&amp;";
                else if (c == '"')
                    escaped += "&quot;";
                else
                    escaped.push_back(c);
            }
            out.append(text.substr(s, value->first - s));
            out += escaped;
            out.append(text.substr(value->second, e - value->second));
        } else {
            out.append(text.substr(s, e - s));
        }
        q = e;
    }
}

namespace {

// The render of render_markdown_text; with `refuse_long_lines`, a text holding a line longer
// than a piece outside code gets the error text instead of a render whose cut inside that line
// would show (a paragraph break in the middle of it).
Result<std::string> render_text(std::string_view source, std::string_view doc_path,
                                const util::LinkMaker& links, bool refuse_long_lines) {
    std::string repaired;
    std::string_view text = source;
    if (!util::is_valid_utf8(source)) {
        repaired = util::lossy_utf8(source);
        text = repaired;
    }
    // CommonMark replaces NUL by U+FFFD anyway; doing it here first matters because cmark-gfm
    // measures a footnote label before its own replacement and then cuts a U+FFFD in half.
    if (text.find('\0') != std::string_view::npos) {
        std::string clean;
        clean.reserve(text.size() + 64);
        for (char c : text) {
            if (c == '\0')
                clean += "\xEF\xBF\xBD";
            else
                clean.push_back(c);
        }
        repaired = std::move(clean);
        text = repaired;
    }
    // One parse drops a byte order mark at the start of the text; so do we, before anything is
    // put in front of a piece.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    bool marked = false;
    std::size_t filled = 0;
    if (auto guarded = guard_text(text, filled)) {
        repaired = std::move(guarded->text);
        marked = guarded->marked;
        text = repaired;
    }
    const std::string base = base_folder(doc_path);
    std::string out;
    // Reserved once, with room for the filled-in cells and as much again for the rows' own cell
    // tags: grown by doubling, the HTML of a table-heavy text would take twice its size while
    // copied. Room never written takes no memory.
    out.reserve(text.size() + text.size() / 2 + 2 * filled * k_filled_cell_html);

    Plan plan = plan_pieces(text, refuse_long_lines);
    if (plan.too_long) return fail("markdown: too large to render: one of its lines is too long");
    const std::vector<std::size_t>& starts = plan.starts;
    if (starts.size() == 1) {
        render_whole(text, base, links, out);
        if (marked) drop_nesting_marks(out);
        return valid_output(std::move(out));
    }
    auto piece_at = [&](std::size_t i) {
        std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        return text.substr(starts[i], end - starts[i]);
    };
    // A piece that starts inside quotes, list items, a table or a paragraph gets a text in front
    // that opens them again (the cut was made only where one could), and its HTML then runs on
    // from where the piece before left them. Its definitions are those the parser finds behind
    // that text.
    std::vector<std::string> contexts(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i)
        if (!plan.chains[i].empty()) contexts[i] = *context_prefix(plan.chains[i]);
    ReferenceMap map;
    std::vector<std::set<std::string>> own(starts.size());
    NoteMap notes;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::string_view piece = piece_at(i);
        if (contexts[i].empty() || piece.find("]:") == std::string_view::npos)
            collect_definitions(piece, map, own[i]);
        else
            collect_definitions(contexts[i] + std::string(piece), map, own[i]);
        collect_notes(piece, i, notes);
    }
    std::string buffer;
    std::string part;
    OpenParagraph open;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::string_view piece = piece_at(i);
        std::string defs = definitions_for(piece, map, own[i]);
        const Chain& chain = plan.chains[i];
        const std::string& context = contexts[i];
        const Chain* next_chain = i + 1 < starts.size() ? &plan.chains[i + 1] : nullptr;
        // A piece that starts inside a note goes on with its definition.
        const std::string_view continued_note =
            !chain.empty() && chain.front().kind == Container::note
                ? std::string_view(chain.front().label)
                : std::string_view();
        std::optional<Renamed> renamed =
            notes.notes.empty() ? std::nullopt : rename_repeated_notes(piece, i, notes);
        part.clear();
        ParagraphMarks marks;
        for (;;) {
            const std::string_view body = renamed ? std::string_view(renamed->text) : piece;
            const std::vector<std::string> extra =
                renamed ? renamed->labels : std::vector<std::string>();
            const std::string note_front = notes.notes.empty()
                                               ? std::string()
                                               : note_prefix(body, i, notes, extra, continued_note);
            buffer.assign(note_front);
            buffer.append(defs);
            buffer.append(context);
            buffer.append(body);
            if (next_chain && !next_chain->empty() &&
                next_chain->back().kind == Container::paragraph) {
                // After the piece's last line, or inside it where the cut fell in a line.
                if (!next_chain->back().mid_line && !buffer.ends_with('\n')) buffer += '\n';
                buffer.append(k_paragraph_end);
                buffer += '\n';
            }
            Parsed parsed(buffer);
            if (renamed && !defines_all(parsed.root(), extra, i, notes)) {
                renamed.reset();
                continue;
            }
            rewrite_tree(parsed.root(), base, links);
            if (!notes.notes.empty())
                number_notes(parsed.root(), !note_front.empty(), i, notes, continued_note,
                             chain.size() > 1 && chain.back().kind == Container::paragraph);
            if (!chain.empty()) set_chain_tightness(parsed.root(), chain, plan.lists, true);
            if (next_chain && !next_chain->empty())
                set_chain_tightness(parsed.root(), *next_chain, plan.lists, false);
            marks = mark_paragraphs(parsed.root(), chain, next_chain, body);
            parsed.render_into(part);
            break;
        }
        join_piece(out, part, chain, marks, open);
    }
    render_notes(notes, out);
    if (marked) drop_nesting_marks(out);
    return valid_output(std::move(out));
}

}  // namespace

std::string render_markdown_text(std::string_view source, std::string_view doc_path,
                                 const util::LinkMaker& links) {
    return std::move(*render_text(source, doc_path, links, false));
}

Result<std::string> render_markdown(const std::string& path, const util::LinkMaker& links,
                                    std::string_view version) {
    auto file = util::open_regular(path);
    if (!file) return fail("markdown: read: " + file.error());
    const auto other_version = [&](const struct stat& st) {
        return !version.empty() && util::version_stamp(st) != version;
    };
    if (other_version(file->status())) return fail(std::string(util::k_changed_text));
    int fd = file->release();
    std::string bytes;
    if (file->status().st_size > 0) bytes.reserve(static_cast<std::size_t>(file->status().st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return fail(util::io_error_text("markdown: read", err));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    // The same file (the descriptor's), not written while it was read.
    struct stat after {};
    const bool moved = !version.empty() && (fstat(fd, &after) != 0 || other_version(after));
    close(fd);
    if (moved) return fail(std::string(util::k_changed_text));
    // A shape the library would take minutes over is answered at once; the text view remains.
    if (auto slow = too_slow_for_tables(bytes)) return fail(std::move(*slow));
    return render_text(bytes, path, links, true);
}

}  // namespace kiv::markdown
