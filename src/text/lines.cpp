/*
 * Serves one window of lines as JSON: fingerprints the file, fetches its cached line index, reads
 * the window and checks the file did not change before answering. With highlighting, a per-version
 * list of tokenizer checkpoints, one every 256 lines and shared through the highlight cache, gives
 * the state at the nearest checkpoint at or before the window. The lines between that checkpoint
 * and the window are tokenized without output, then the window is highlighted. A version the
 * caller already shows is marked grown when the index remembers it as an earlier version,
 * otherwise stale.
 */
#include "text/lines.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/encode.h"
#include "util/fingerprint.h"

namespace kiv::text {

namespace {

using highlight::HighlightState;

std::shared_ptr<HighlightCheckpoints> checkpoints_for(HighlightCache& cache,
                                                      const util::FileFingerprint& fp,
                                                      const LineIndex& index) {
    if (auto hit = cache.lookup(fp)) return hit;
    auto building = cache.lock_build();
    if (auto hit = cache.lookup(fp)) return hit;
    cache.remove_other_versions(fp);
    auto made = std::make_shared<HighlightCheckpoints>();
    // The cost charged to the cache grows with the checkpoints the file can need: for 10000 lines,
    // 2 * 39 + 64 = 142.
    cache.insert(fp, made, 2 * (index.lines / k_checkpoint_every) + 64);
    return made;
}

// The tokenizer state at the start of the nearest checkpoint at or before line `start`, and
// that checkpoint's line. Fills missing checkpoints under the list's lock, reading at most 4096
// lines at a time.
kiv::Result<std::pair<HighlightState, std::uint64_t>> state_before(
    HighlightCheckpoints& cp, const highlight::HighlightLanguage& lang, std::string_view path,
    const LineIndex& index, std::uint64_t start) {
    // Filling is serialized by this lock; when it is poisoned an earlier fill unwound partway, so
    // the request fails instead of using the list.
    auto guard = cp.lock.lock();
    if (guard.poisoned()) return kiv::fail("highlight: state poisoned");
    const std::uint64_t need = start / k_checkpoint_every;
    while (cp.states.size() <= need) {
        std::uint64_t have = cp.states.size();
        // Reads from the last stored checkpoint's line enough lines to reach checkpoint `need`,
        // but at most 4096 lines, 16 checkpoints, per round.
        std::uint64_t count =
            std::min((need + 1 - have) * k_checkpoint_every, k_checkpoint_read_lines);
        auto lines = read_lines(path, index, (have - 1) * k_checkpoint_every, count);
        if (!lines) return kiv::fail(read_error_text("highlight: read", lines.error()));
        HighlightState state = cp.states.back();
        std::span<const std::string> all(*lines);
        // Only full 256-line blocks make a checkpoint; a partial block at the end adds none.
        for (std::size_t at = 0; at + k_checkpoint_every <= all.size(); at += k_checkpoint_every) {
            state =
                highlight::scan_highlight_state(lang, state, all.subspan(at, k_checkpoint_every));
            cp.states.push_back(state);
        }
        // A short read means the file ended, so the list may stop before `need`.
        if (lines->size() < count) break;  // the end of the file
    }
    // Capped at the last stored checkpoint in case the reads ended early; the returned line is
    // that checkpoint's line.
    std::uint64_t k = std::min<std::uint64_t>(need, cp.states.size() - 1);
    return std::pair{cp.states[k], k * k_checkpoint_every};
}

}  // namespace

kiv::Result<std::string> api_lines(LineIndexCache& indexes, HighlightCache& highlights,
                                   const LinesQuery& query, std::size_t max_html) {
    auto fp = util::stat_fingerprint(query.path);
    if (!fp) return kiv::fail(fp.error());
    auto index = get_line_index(indexes, query.path, *fp);
    if (!index) return kiv::fail(index.error());
    const LineIndex& ix = **index;
    // More than 5000 lines asked are taken as 5000.
    const std::uint64_t n = std::min(query.n, k_max_window_lines);

    const std::string stamp = util::version_stamp(*fp);
    std::string_view note;
    // A shown version other than the current stamp is "grew" when the index lists it among the
    // versions it was extended from, and "stale" otherwise, including for empty or unknown stamps.
    if (query.pv && *query.pv != stamp) {
        bool grew =
            std::find(ix.versions.begin(), ix.versions.end(), *query.pv) != ix.versions.end();
        note = grew ? R"(,"grew":true)" : R"(,"stale":true)";
    }
    // A start past the end is clamped to the line count, which gives an empty window with that
    // start.
    const std::uint64_t start = std::min(query.s, ix.lines);

    const highlight::HighlightLanguage* lang =
        query.hl ? highlight::language_for_path(query.path) : nullptr;
    std::vector<std::string> items;
    if (!lang) {
        auto lines = read_lines(query.path, ix, start, n);
        if (!lines) return kiv::fail(read_error_text("lines: read", lines.error()));
        // Checked after the read, so lines from a file that changed meanwhile are never answered.
        if (auto same = check_unchanged(query.path, *fp, ix); !same) return kiv::fail(same.error());
        items = std::move(*lines);
    } else {
        auto cp = checkpoints_for(highlights, *fp, ix);
        auto before = state_before(*cp, *lang, query.path, ix, start);
        if (!before) return kiv::fail(before.error());
        auto [state, first] = *before;
        // Reads from the checkpoint's line through the window's end, so the lines before `start`
        // can advance the state.
        auto lines = read_lines(query.path, ix, first, (start - first) + n);
        if (!lines) return kiv::fail(read_error_text("lines: read", lines.error()));
        if (auto same = check_unchanged(query.path, *fp, ix); !same) return kiv::fail(same.error());
        std::span<const std::string> all(*lines);
        // The min covers a short read that returned fewer than start - first lines.
        std::size_t lead =
            static_cast<std::size_t>(std::min<std::uint64_t>(start - first, all.size()));
        state = highlight::scan_highlight_state(*lang, state, all.first(lead));
        items.reserve(all.size() - lead);
        std::size_t html = 0;
        for (const std::string& line : all.subspan(lead)) {
            std::string item;
            // Once the window's HTML reaches max_html, the rest still pass through the tokenizer
            // for the state but go out escaped only; the check comes before each line, so one line
            // may take the total past the limit.
            if (html < max_html) {
                item.reserve(line.size() + line.size() / 2);
                state = highlight::highlight_line(*lang, state, line, &item);
            } else {
                state = highlight::highlight_line(*lang, state, line, nullptr);
                util::append_html_escaped(item, line);
            }
            html += item.size();
            items.push_back(std::move(item));
        }
    }

    std::string out;
    // Size estimate: 64 bytes for the fixed fields plus the stamp, each item plus three for its
    // quotes and comma, then an eighth more for JSON escaping.
    std::size_t bytes = 64 + stamp.size();
    for (const auto& item : items) bytes += item.size() + 3;
    out.reserve(bytes + bytes / 8);
    out += fmt::format(R"({{"total":{},"start":{},"v":)", ix.lines, start);
    util::append_json_string(out, stamp);
    out += note;
    // The array key tells the page whether the items are HTML or plain text.
    out += lang ? R"(,"html":[)" : R"(,"lines":[)";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        util::append_json_string(out, items[i]);
    }
    out += "]}";
    return out;
}

}  // namespace kiv::text
