#include "formats/markdown/cuts.h"

#include <algorithm>
#include <optional>

#include "formats/markdown/guards.h"
#include "formats/markdown/joins.h"
#include "formats/markdown/lines.h"
#include "formats/markdown/markdown.h"
#include "formats/markdown/spans.h"

namespace kiv::markdown {
namespace detail {
namespace {

// Bytes at which cmark-gfm's inline pass may start a node of its own (with our extensions).
bool is_inline_special(char c) {
    switch (c) {
        case '[':
        case ']':
        case '!':
        case '*':
        case '_':
        case '~':
        case '$':
        case '<':
        case '&':
        case '\\':
        case '`':
        case '|':
            return true;
        default:
            return false;
    }
}

// Calls f(position, count) for the parse tokens of one line: the line itself, two for every
// container marker in front (block quote, bullet or number), one for every special byte and
// one for every run of other bytes. Positions only grow; each lies before its token.
template <class F>
void line_tokens(std::string_view line, F&& f) {
    f(0, 1);
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i < n && (line[i] == '>' || line[i] == '-' || line[i] == '+' || line[i] == '*')) {
            f(i, 2);
            ++i;
            continue;
        }
        std::size_t d = i;
        while (d < n && d - i < 10 && line[d] >= '0' && line[d] <= '9') ++d;
        if (d > i && d < n && (line[d] == '.' || line[d] == ')')) {
            f(i, 2);
            i = d + 1;
            continue;
        }
        break;
    }
    bool in_run = false;
    for (; i < n; ++i) {
        if (is_inline_special(line[i])) {
            f(i, 1);
            in_run = false;
        } else if (!in_run) {
            f(i, 1);
            in_run = true;
        }
    }
}

// What a paragraph leaves as loose text nodes: cmark-gfm writes an opener that nothing closes
// ("[" without "]", "*" opening no emphasis, "<" no tag, "&" no entity), a "](" whose link
// never ends and a bracketed text that is no link as text nodes of their own, each with the
// text after it, some 400 bytes of tree for a few bytes of input. Ordinary documents close
// what they open; floods diluted with letters ("[abcd" repeated) do not. A code or maths span
// between words ("`abcd" repeated) costs as much and counts too (each "`" or "$" run half),
// except one span per table cell or list item line: such cells and items often hold one (a
// reference of names), and cost as much themselves.
struct LooseCount {
    std::size_t brackets = 0;  // "[" not yet closed
    std::size_t parens = 0;    // "(" after "]" not yet closed
    std::size_t angles = 0;
    std::size_t amps = 0;
    std::size_t emphasis[3] = {};  // "*", "_", "~" runs that opened
    std::size_t loose = 0;         // closed in the paragraph but still loose
    std::size_t spans = 0;         // "`" and "$" runs past one span a cell or list item
    bool table = false;            // past a table's delimiter row
    std::size_t total = 0;         // of the paragraphs ended

    void end_paragraph() {
        total += brackets + parens + angles + amps + emphasis[0] + emphasis[1] + emphasis[2] +
                 loose + spans / 2;
        *this = LooseCount{.total = total};
    }

    // `line` after its container markers, which end at `content`.
    void line(std::string_view whole, std::size_t content) {
        const std::string_view line = whole.substr(content);
        if (!table && delimiter_cells(line) > 0) table = true;
        const bool item =
            whole.substr(0, content).find_first_not_of("> \t") != std::string_view::npos;
        std::size_t runs = 0;  // "`" and "$"
        std::size_t cells = 1;
        const std::size_t n = line.size();
        auto space = [&](std::size_t i) { return i >= n || line[i] == ' ' || line[i] == '\t'; };
        std::size_t last_open = std::string_view::npos;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = line[i];
            switch (c) {
                case '\\':
                    ++i;
                    break;
                case '[':
                    ++brackets;
                    last_open = i;
                    break;
                case ']':
                    if (brackets == 0) break;
                    --brackets;
                    if (i + 1 < n && line[i + 1] == '(') {
                        ++parens;
                        ++i;
                    } else if (i + 1 < n && (line[i + 1] == '[' || line[i + 1] == ':')) {
                    } else {
                        // Plain text in brackets, or a shortcut reference; a note ("[^1]") and
                        // a task box or a one-character citation ("[x]", "[1]") are not counted.
                        std::string_view inner;
                        if (last_open != std::string_view::npos)
                            inner = line.substr(last_open + 1, i - last_open - 1);
                        if (!inner.starts_with('^') && inner.size() > 1) ++loose;
                    }
                    last_open = std::string_view::npos;
                    break;
                case '<':
                    ++angles;
                    break;
                case '&':
                    ++amps;
                    break;
                case ')':
                case '>':
                case ';': {
                    std::size_t& open = c == ')' ? parens : c == '>' ? angles : amps;
                    if (open > 0) --open;
                    break;
                }
                case '`':
                case '$':
                    while (i + 1 < n && line[i + 1] == c) ++i;
                    ++runs;
                    break;
                case '|':
                    ++cells;
                    break;
                case '*':
                case '_':
                case '~': {
                    const std::size_t from = i;
                    while (i + 1 < n && line[i + 1] == c) ++i;
                    std::size_t& open = emphasis[c == '*' ? 0 : c == '_' ? 1 : 2];
                    const bool closes = from > 0 && !space(from - 1);
                    if (closes && open > 0)
                        --open;
                    else if (!space(i + 1))
                        ++open;
                    break;
                }
                default:
                    break;
            }
        }
        const std::size_t free = table ? cells : item ? 1 : 0;
        spans += runs - std::min(runs, 2 * free);
    }
};

// The parse tokens a table cell counts for beside its text: cmark-gfm writes every row with as
// many cells as its header, each some 250 bytes of tree (filled in or not). Counted as 8 tokens
// of text (half their tree), a piece still holds few enough, and a wide table's head, opened
// again in front of each piece of it, is parsed half as often.
constexpr std::size_t k_cell_tokens = 8;

// cut_pieces with its two thresholds apart: a piece ends at the usual places once it has
// `piece_bytes` bytes or `safe_from` tokens (0: never by size), and at any line once it has
// `token_limit` tokens. `counted` (when given) receives the tokens of the whole text, code and
// comments left out as for the limit, and `loose` its loose tokens. With `confirm`, cmark-gfm's
// own block pass over each piece judges its cuts, where the line scan may read the text
// otherwise: a cut at a usual place stands only where the parser has left only containers open,
// and no cut falls inside a code or HTML block it has open.
std::vector<std::size_t> cut_pieces_at(std::string_view text, std::size_t token_limit,
                                       std::size_t safe_from, std::size_t piece_bytes,
                                       std::size_t* counted = nullptr, LooseCount* loose = nullptr,
                                       bool confirm = false, std::vector<Chain>* chains = nullptr,
                                       ListLooseness* lists = nullptr,
                                       std::size_t* largest_block = nullptr,
                                       bool* line_cut = nullptr) {
    std::vector<std::size_t> starts{0};
    std::size_t block_tokens = 0;  // since the last blank line
    if (chains) chains->assign(1, Chain());
    std::optional<BlockPass> pass;
    if (confirm) pass.emplace(lists);
    std::size_t fed = 0;
    // One parse's view up to `offset`, a line start, from the last cut it confirmed: the cuts
    // forced between leave it going, as they are no places where one parse starts afresh.
    // A place whose innermost block is a paragraph: good once the line after it closed that.
    struct Pending {
        std::size_t offset = 0;
        std::size_t next = 0;  // the line after it
        std::size_t tokens = 0;
        Chain chain;
        cmark_node* paragraph = nullptr;
    };
    std::optional<Pending> pending;
    // A place inside a paragraph, where a cut forced by a flood falls when no other comes in
    // time: the next piece reopens the containers and goes on with the paragraph behind a line of
    // its own (see context_prefix), which the join takes out again. Good only where the two lines
    // after it leave what came before as it was: the first goes on with the paragraph (no setext
    // underline, no delimiter row making its last line a table head), and the second makes no
    // table head of the first (which the next piece would split from the paragraph otherwise).
    struct Inside {
        std::size_t offset = 0;
        std::size_t tokens = 0;
        Chain chain;  // ending in Container::paragraph
        cmark_node* paragraph = nullptr;
        std::size_t seen = 0;  // lines after it looked at
        std::size_t to = 0;    // where they end
        bool closed = false;   // no inline span open there (see SpanScan)
    };
    std::optional<Inside> inside;  // being looked at
    std::optional<Inside> inside_place;
    SpanScan spans;
    std::size_t fallback = 0;
    std::size_t fallback_tokens = 0;
    Chain fallback_chain;
    auto parsed_to = [&](std::size_t offset) -> BlockPass& {
        if (offset > fed) {
            pass->feed(text.substr(fed, offset - fed));
            // Judged line by line, before the paragraph may be freed as a closed block.
            if (inside) {
                const std::size_t line_end = std::min(text.find('\n', fed), text.size()) + 1;
                const auto type = static_cast<cmark_node_type>(inside->paragraph->type);
                const bool good = fed == inside->to && offset == line_end &&
                                  (inside->seen == 0 ? pass->paragraph_goes_on(inside->paragraph)
                                                     : type == CMARK_NODE_PARAGRAPH ||
                                                           type == CMARK_NODE_HEADING);
                inside->to = offset;
                if (!good) {
                    inside.reset();
                } else if (++inside->seen == 2) {
                    inside->paragraph = nullptr;
                    if (!inside_place || (inside->closed && !inside_place->closed))
                        inside_place = std::move(inside);
                    inside.reset();
                }
            }
            // Judged by that one line alone: fed with more, a line that went on with the
            // paragraph could hide behind one that closed it.
            if (pending && fed == pending->offset && offset == pending->next &&
                BlockPass::paragraph_closed(pending->paragraph) &&
                pending->offset > starts.back()) {
                fallback = pending->offset;
                fallback_tokens = pending->tokens;
                fallback_chain = std::move(pending->chain);
            }
            pending.reset();
            pass->forget_closed();
        }
        fed = offset;
        return *pass;
    };
    char fence_char = 0;
    std::size_t fence_len = 0;
    std::string_view closer;
    bool prev_blank = false;
    // The token count of the current piece. An open fence or raw block counts nothing only when
    // cmark-gfm is sure to see it too (`trusted`): opened at the line start, not inside a
    // possible HTML block (which a blank line ends, taking the fence or comment with it), with a
    // valid opener. Any other is only followed to its end, its lines counted.
    const bool bounded = token_limit != static_cast<std::size_t>(-1);
    std::size_t tokens = 0;
    bool trusted = false;
    bool maybe_html = false;
    // Where a forced cut does least harm: the latest line since half the limit where the parser
    // has only containers and tables open that a prefix can open again (`fallback_chain`), so
    // that the piece after it reads on as one parse; without the parser's judgement, a line that
    // starts a block or a list item at the line start.
    PaddingCount padding;
    std::optional<std::size_t> waiting_from;  // the tokens when a cut was first due and none found
    auto cut_at = [&](std::size_t offset, Chain chain = {}) {
        waiting_from.reset();
        inside.reset();
        inside_place.reset();
        if (offset > starts.back()) {
            starts.push_back(offset);
            if (chains) chains->push_back(std::move(chain));
        }
        tokens = 0;
        fallback = 0;
    };
    // The places inside the long line at `offset` where a paragraph it goes on with may be cut
    // as one parse reads it: between two ASCII letters (no white space to lose, nothing a
    // delimiter's flanking or a block start could see), where no inline span is open, one about
    // every `token_limit` tokens. The line holds no "|", so that no part of it makes a table
    // head that the whole would not. `left`: the tokens after the last.
    auto cut_in_line = [&](std::size_t offset, std::string_view line, std::vector<std::size_t>& at,
                           std::optional<Chain>& chain, std::size_t& left) {
        if (line.find('|') != std::string_view::npos) return false;
        // Fed up to its end; the last line of a text without a final line feed gets one.
        const std::size_t nl = text.find('\n', offset);
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
        BlockPass& p = parsed_to(line_end);
        std::size_t extra = 0;
        if (nl == std::string_view::npos) {
            p.feed("\n");
            extra = 1;
        }
        cmark_node* paragraph = nullptr;
        chain = p.open_chain(false, &paragraph);
        if (!chain || !paragraph) return false;
        const std::string_view content(reinterpret_cast<const char*>(paragraph->content.ptr),
                                       static_cast<std::size_t>(paragraph->content.size));
        // The line's text after its container markers is the paragraph's last line.
        if (content.size() < 2) return false;
        const std::size_t nl_before = content.rfind('\n', content.size() - 2);
        const std::size_t last_start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
        const std::size_t tail = line_end - offset + extra;
        const std::size_t last_size = content.size() - last_start;
        if (last_size > tail) return false;
        const std::size_t prefix = tail - last_size;  // the markers' bytes
        if (prefix > line.size() ||
            content.substr(last_start, line.size() - prefix) != line.substr(prefix))
            return false;
        chain->push_back(Container{.kind = Container::paragraph, .aligns = {}});
        if (!checked_prefix(*chain)) return false;
        chain->back().mid_line = true;
        auto letter = [&](std::size_t q) { return q < line.size() && is_ascii_alpha(line[q]); };
        std::size_t t = tokens;
        std::size_t last = 0;
        bool failed = false;
        std::optional<std::size_t> due;  // the tokens when a cut fell due
        line_tokens(line, [&](std::size_t pos, std::size_t count) {
            if (failed) return;
            if (due) {
                for (std::size_t q = std::max(last, prefix + 1); q <= pos; ++q) {
                    if (!letter(q - 1) || !letter(q)) continue;
                    if (!spans.nothing_open(paragraph, content.substr(0, last_start + q - prefix)))
                        continue;
                    at.push_back(q);
                    t = 0;
                    due.reset();
                    break;
                }
                if (due && t > *due + token_limit / 4) failed = true;
            }
            last = pos;
            t += count;
            if (!due && t >= token_limit) due = t;
        });
        if (failed || due) return false;
        left = t;
        return !at.empty();
    };
    for_each_line(text, [&](std::size_t offset, std::string_view line) {
        std::size_t s = leading_spaces(line);
        const bool open_region = !closer.empty() || fence_len > 0;
        if (bounded && !(open_region && trusted)) {
            // Inside code the parser keeps one literal, whatever its tokens: never cut there.
            const bool in_code = pass && parsed_to(offset).code_open();
            std::optional<Chain> here;
            cmark_node* paragraph = nullptr;
            if (!in_code && pass && tokens >= token_limit / 2 && offset > starts.back()) {
                here = pass->open_chain(false, &paragraph);
                if (here && paragraph) {
                    // A place where an inline span is open is taken only when no closed one
                    // comes in time.
                    if (tokens >= token_limit && !inside &&
                        !(inside_place && inside_place->closed)) {
                        const bool closed = spans.nothing_open(
                            paragraph,
                            std::string_view(reinterpret_cast<const char*>(paragraph->content.ptr),
                                             static_cast<std::size_t>(paragraph->content.size)));
                        if (closed || !inside_place) {
                            Chain chain = *here;
                            chain.push_back(Container{.kind = Container::paragraph, .aligns = {}});
                            inside = Inside{offset, tokens, std::move(chain), paragraph, 0,
                                            offset, closed};
                        }
                    }
                    const std::size_t next = std::min(text.find('\n', offset), text.size()) + 1;
                    pending = Pending{offset, next, tokens, std::move(*here), paragraph};
                    here.reset();
                }
            }
            if (in_code) {
            } else if (here && tokens >= token_limit && checked_prefix(*here)) {
                cut_at(offset, std::move(*here));
            } else if (tokens >= token_limit) {
                // No place to cut found in time: cut at the fallback; else look on a little
                // further (the next line may close a paragraph and so show one), then cut inside
                // the open paragraph; only where none is open (or none of its places is good)
                // cut here, and the piece cut here starts afresh.
                if (fallback > starts.back() && (!pass || checked_prefix(fallback_chain))) {
                    std::size_t carry = tokens - fallback_tokens;
                    cut_at(fallback, std::move(fallback_chain));
                    tokens = carry;
                } else if (pass && (!waiting_from || tokens < *waiting_from + token_limit / 16)) {
                    if (!waiting_from) waiting_from = tokens;
                    fallback = 0;
                } else if (inside_place && inside_place->closed &&
                           inside_place->offset > starts.back() &&
                           checked_prefix(inside_place->chain)) {
                    // Inside the paragraph, at the first good place since the cut fell due
                    // where no inline span is open.
                    const std::size_t carry = tokens - inside_place->tokens;
                    cut_at(inside_place->offset, std::move(inside_place->chain));
                    tokens = carry;
                } else if (pass && (inside || paragraph || inside_place) &&
                           tokens < *waiting_from + token_limit / 8) {
                    // A paragraph is open: a good place in it may come on the next lines.
                    if (inside_place &&
                        (inside_place->closed || inside_place->offset <= starts.back() ||
                         !checked_prefix(inside_place->chain)))
                        inside_place.reset();
                    fallback = 0;
                } else if (inside_place && inside_place->offset > starts.back() &&
                           checked_prefix(inside_place->chain)) {
                    // None came: at the place where a span that may cross it is open.
                    const std::size_t carry = tokens - inside_place->tokens;
                    cut_at(inside_place->offset, std::move(inside_place->chain));
                    tokens = carry;
                } else {
                    cut_at(offset);
                    fence_len = 0;
                    closer = {};
                    prev_blank = false;
                    maybe_html = false;
                }
            } else if (pass
                           ? here.has_value()
                           : !open_region && s == 0 && !line.empty() && tokens >= token_limit / 2 &&
                                 (prev_blank || starts_list_item(line))) {
                fallback = offset;
                fallback_tokens = tokens;
                if (here) fallback_chain = std::move(*here);
            }
            std::size_t own = 0;
            line_tokens(line, [&](std::size_t, std::size_t count) { own += count; });
            // A row's cells (as many as its table's header, filled in or not) cost tree as
            // bytes of text do; at most half the limit a row, which is then never cut inside
            // for them.
            padding.line(line, scan_markers(line).content);
            const std::size_t fill = std::min(k_cell_tokens * padding.row_cells, token_limit / 2);
            if (counted) *counted += own + fill;
            if (largest_block) {
                block_tokens = is_ascii_blank(line) ? 0 : block_tokens + own + fill;
                *largest_block = std::max(*largest_block, block_tokens);
            }
            if (loose) {
                if (is_ascii_blank(line))
                    loose->end_paragraph();
                else
                    loose->line(line, scan_markers(line).content);
            }
            if (in_code || tokens + own <= token_limit || own <= token_limit / 2) {
                // A piece may pass the limit by half of it, up to the next line start.
                tokens += own;
            } else {
                // A line longer than that is cut inside: in a paragraph, between two letters
                // where no inline span is open, which the join takes out again; where that
                // cannot be, before a special byte or a run (and the cut shows).
                if (pass && !in_code) {
                    std::vector<std::size_t> at;
                    std::optional<Chain> chain;
                    std::size_t left = 0;
                    if (cut_in_line(offset, line, at, chain, left)) {
                        for (std::size_t q : at) cut_at(offset + q, *chain);
                        tokens = left + fill;
                        prev_blank = false;
                        return true;
                    }
                }
                if (line_cut) {
                    *line_cut = true;
                    return false;
                }
                std::size_t t = tokens;
                std::size_t from = 0;
                line_tokens(line, [&](std::size_t pos, std::size_t count) {
                    t += count;
                    if (t >= token_limit && pos > from) {
                        cut_at(offset + pos);
                        from = pos;
                        t = count;
                    }
                });
                tokens = t;
            }
            tokens += fill;
        }
        if (bounded && is_ascii_blank(line)) maybe_html = false;

        if (!closer.empty()) {
            if (ascii_lower(line).find(closer) != std::string::npos) closer = {};
            prev_blank = false;
            return true;
        }
        const bool in_fence = fence_len > 0;
        bool check = true;
        if (s >= 4) {
            if (in_fence) return true;
            check = false;
        } else if (s == line.size()) {
            if (in_fence) return true;
            check = false;
        }
        if (check) {
            char c = line[s];
            std::size_t n = 0;
            while (s + n < line.size() && line[s + n] == c) ++n;
            if ((c == '`' || c == '~') && n >= 3) {
                if (in_fence) {
                    if (c == fence_char && n >= fence_len && is_blank(line.substr(s + n)))
                        fence_len = 0;
                } else {
                    fence_char = c;
                    fence_len = n;
                    trusted = s == 0 && !maybe_html &&
                              (c == '~' || line.find('`', n) == std::string_view::npos);
                }
                prev_blank = false;
                return true;
            }
            if (in_fence) return true;
            if (c == '<') {
                std::string lower = ascii_lower(line.substr(s));
                std::string_view found;
                if (lower.starts_with("<!--"))
                    found = "-->";
                else if (lower.starts_with("<pre"))
                    found = "</pre>";
                else if (lower.starts_with("<script"))
                    found = "</script>";
                else if (lower.starts_with("<style"))
                    found = "</style>";
                else if (lower.starts_with("<textarea"))
                    found = "</textarea>";
                else if (lower.starts_with("<?"))
                    found = "?>";
                else if (lower.starts_with("<![cdata["))
                    found = "]]>";
                else if (lower.size() > 2 && lower[1] == '!' && is_ascii_alpha(lower[2]))
                    found = ">";
                if (!found.empty() && lower.find(found) == std::string::npos) {
                    closer = found;
                    trusted = s == 0 && !maybe_html && raw_block_start(lower);
                }
                if (closer.empty()) maybe_html = true;
            }
            const bool room =
                offset > starts.back() && ((piece_bytes && offset - starts.back() >= piece_bytes) ||
                                           (bounded && tokens >= safe_from));
            if (s == 0 && (is_ascii_alpha(line[0]) || line[0] == '#') && prev_blank && room &&
                (!pass || parsed_to(offset).only_containers_open())) {
                // This line's tokens belong to the piece it starts.
                std::size_t mine = 0;
                if (bounded) line_tokens(line, [&](std::size_t, std::size_t k) { mine += k; });
                cut_at(offset);
                tokens = mine;
                if (pass) {
                    pending.reset();
                    pass.emplace(lists);
                    fed = offset;
                }
            }
        }
        prev_blank = is_blank(line);
        return true;
    });
    if (line_cut && *line_cut) return starts;
    // The lists still open take their looseness from the lines after the last place looked at.
    if (pass && fed < text.size()) {
        pass->feed(text.substr(fed));
        if (!text.ends_with('\n')) pass->feed("\n");
    }
    return starts;
}

// The piece starts of a text that is no flood: before a line that starts with a letter or "#"
// after a blank line, once the piece has k_piece_bytes, and only where cmark-gfm's own block
// pass, run over the piece up to there, has left no code, HTML block or other leaf open at any
// depth. Such a line then closes every block before it in one whole parse too, so the pieces
// parse as the whole text does; where the parser disagrees the piece runs on to the next place.
std::vector<std::size_t> confirmed_pieces(std::string_view text) {
    std::vector<std::size_t> starts{0};
    std::optional<BlockPass> pass;
    pass.emplace();
    std::size_t fed = 0;
    bool prev_blank = false;
    for_each_line(text, [&](std::size_t offset, std::string_view line) {
        if (prev_blank && offset - starts.back() >= k_piece_bytes && !line.empty() &&
            (is_ascii_alpha(line[0]) || line[0] == '#')) {
            pass->feed(text.substr(fed, offset - fed));
            fed = offset;
            if (pass->only_containers_open()) {
                starts.push_back(offset);
                pass.emplace();
            }
        }
        prev_blank = is_ascii_blank(line);
        return true;
    });
    return starts;
}

}  // namespace

Plan plan_pieces(std::string_view text, bool refuse_line_cuts) {
    Plan plan;
    std::size_t tokens = 0;
    std::size_t largest_block = 0;
    LooseCount loose;
    const std::size_t limit = piece_token_limit(text.size());
    const std::vector<std::size_t> scanned =
        cut_pieces_at(text, limit, limit / 2, k_piece_bytes, &tokens, &loose, false, nullptr,
                      nullptr, &largest_block);
    loose.end_paragraph();
    // Ordinary documents stay under one token per two bytes (prose about one in ten, tables of
    // short cells and lists with markup on every item one in three); the floods that cmark-gfm
    // spends ~200 bytes a token on reach one per byte. A flood diluted with letters stays under
    // that density but leaves its openers loose, at some 400 bytes of tree each; real documents
    // leave one in 60 bytes or fewer (API references full of code spans), a flood past one in
    // 24 bytes would take over ~20 bytes per input byte. Below these bounds, or under
    // k_max_piece_tokens (~60 MB of tree), the document renders as one parse.
    // A flood is cut by its tokens, each cut judged by the parser too.
    // So is a text with one block (a paragraph, list or quote without a blank line) of more
    // tokens than a piece may hold, which one parse would keep whole, some 45 bytes of tree a
    // byte for plain prose: it is cut between its lines, where its inline spans allow.
    if (tokens > k_max_piece_tokens &&
        (tokens * 2 > text.size() || loose.total * 24 > text.size() || largest_block > limit)) {
        if (scanned.size() == 1) {
            plan.starts = scanned;
        } else {
            plan.starts = cut_pieces_at(text, limit, limit / 2, k_piece_bytes, nullptr, nullptr,
                                        true, &plan.chains, &plan.lists, nullptr,
                                        refuse_line_cuts ? &plan.too_long : nullptr);
        }
    } else {
        // Not a flood: pieces at the usual places, each then written exactly as one parse
        // writes it, footnotes numbered and gathered as one parse does (see NoteMap).
        plan.starts = confirmed_pieces(text);
    }
    plan.chains.resize(plan.starts.size());
    return plan;
}

}  // namespace detail

using namespace detail;

std::size_t piece_token_limit(std::size_t bytes) {
    return std::clamp<std::size_t>(bytes / 16, 32768, k_max_piece_tokens);
}

std::vector<std::size_t> cut_pieces(std::string_view text, std::size_t token_limit) {
    return cut_pieces_at(text, token_limit, token_limit / 2, k_piece_bytes);
}

std::vector<std::size_t> render_pieces(std::string_view text) {
    return plan_pieces(text).starts;
}

}  // namespace kiv::markdown
