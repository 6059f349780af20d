// /api/lines: one window of lines of a text file, plain or highlighted, with the file's line
// count, the version stamp it was read from, and whether a version the page already shows only
// grew ("grew") or is gone ("stale"). Highlighting resumes from checkpoints of the tokenizer
// state kept every 256 lines per file version, filled on demand.
//
// Thread-safety: any request thread may call api_lines; the caches carry their own locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "highlight/highlight.h"
#include "text/line_index.h"
#include "util/file_cache.h"
#include "util/result.h"
#include "util/sync.h"

namespace kiv::text {

inline constexpr std::uint64_t k_checkpoint_every = 256;
inline constexpr std::uint64_t k_checkpoint_read_lines = 4096;
inline constexpr std::uint64_t k_max_window_lines = 5000;
// Span markup costs some two dozen bytes per character of a hostile line (a run of quotes, each
// a string of its own), against two or three for code. Once a window's HTML reaches this, its
// remaining lines go out escaped but without spans; the tokenizer still runs over them, so the
// states after them stay right.
inline constexpr std::size_t k_max_window_html = 64u << 20;

// Tokenizer states at the starts of lines 0, 256, 512, ... of one file version. The list only
// grows; `lock` guards it and is marked poisoned when a failure unwinds while it is held.
struct HighlightCheckpoints {
    util::Mutex lock;
    std::vector<highlight::HighlightState> states{highlight::HighlightState{}};
};

using HighlightCache = util::FileCache<util::FileFingerprint, HighlightCheckpoints>;
inline constexpr util::CacheLimits k_highlight_cache_limits{16, 16ull << 20};

struct LinesQuery {
    std::string_view path;
    std::uint64_t s = 0;                 // first line wanted
    std::uint64_t n = 200;               // line count; more than 5000 is taken as 5000
    bool hl = false;                     // the query value was exactly "1"
    std::optional<std::string_view> pv;  // the version the page already shows
};

// {"total":T,"start":S,"v":"stamp"[,"grew":true|,"stale":true],"lines":[...]} or the same with
// "html". Errors: "stat {}: {}", "lines: index: {}", "lines: read: {}", "highlight: read: {}",
// "highlight: state poisoned", and the changed text (answered 409). Past `max_html` bytes of
// HTML the rest of a window's lines are escaped only (tests pass a smaller limit).
kiv::Result<std::string> api_lines(LineIndexCache& indexes, HighlightCache& highlights,
                                   const LinesQuery& query,
                                   std::size_t max_html = k_max_window_html);

}  // namespace kiv::text
