/*
 * Reads and writes the windows file as plain lines. parse_windows_text splits the text into lines,
 * picks each line's action by its first space-separated keyword, and fills a SavedWindows record.
 * windows_file_text writes the same shape back. Frames go through clamped in both directions, so
 * any finite number lands in the position and size ranges. read_windows_file and
 * write_windows_file wrap these around util/state's state-file calls, and the last three functions
 * turn saved values into display checks, a page script and toolkit ints.
 */
#include "shell/saved_windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "util/encode.h"
#include "util/path.h"
#include "util/state.h"

namespace kiv::shell {

namespace {

constexpr std::string_view k_file_name = "windows";

// A non-finite value goes to the low bound: std::clamp would hand NaN back unchanged, since every
// comparison with it is false. A NaN height is written as 1.
double clamp_finite(double v, double lo, double hi) {
    if (!std::isfinite(v)) return lo;
    return std::clamp(v, lo, hi);
}

// Positions go to -32767..32767 and sizes to 1..16384: for example x -1e9 becomes -32767, and w 0
// becomes 1.
WindowFrame clamped(WindowFrame f) {
    f.x = clamp_finite(f.x, -k_frame_max_position, k_frame_max_position);
    f.y = clamp_finite(f.y, -k_frame_max_position, k_frame_max_position);
    f.w = clamp_finite(f.w, k_frame_min_size, k_frame_max_size);
    f.h = clamp_finite(f.h, k_frame_min_size, k_frame_max_size);
    return f;
}

std::optional<double> parse_number(std::string_view word) {
    // from_chars takes no "+"; one is allowed, but not before another sign.
    if (word.starts_with('+')) {
        word.remove_prefix(1);
        // "++1" and "+-1" end here, while a lone "+" is left empty and ends at the next check.
        if (word.starts_with('+') || word.starts_with('-')) return std::nullopt;
    }
    if (word.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // The whole word must be consumed, so "4px" fails, and so does "0x10", which stops after the
    // "0". from_chars accepts "inf" and "nan", which isfinite rejects, and "1e999" sets
    // result_out_of_range.
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Decimal digits after an optional "+"; nothing for anything else or an overflow.
std::optional<std::uint64_t> parse_index(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    // The digit check rejects a second sign such as "+-1". An overflow makes from_chars report
    // result_out_of_range, and the caller then uses 0.
    if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

// A frame value as the file writes it: a whole number, halves to the even neighbour.
std::int64_t written(double v) {
    // nearbyint uses the current rounding mode, to nearest with ties to even by default: 240.5
    // gives 240 and 121.5 gives 122. The value is already clamped, so it fits.
    return static_cast<std::int64_t>(std::nearbyint(v));
}

void append_frame(std::string& out, const WindowFrame& raw) {
    WindowFrame f = clamped(raw);
    fmt::format_to(std::back_inserter(out), "{} {} {} {}", written(f.x), written(f.y), written(f.w),
                   written(f.h));
}

}  // namespace

std::optional<std::string_view> Words::next() {
    while (std::size_t n = util::white_space_length(rest_)) rest_.remove_prefix(n);
    if (rest_.empty()) return std::nullopt;
    std::size_t i = 0;
    while (i < rest_.size() && util::white_space_length(rest_.substr(i)) == 0) ++i;
    std::string_view word = rest_.substr(0, i);
    rest_.remove_prefix(i);
    return word;
}

std::optional<WindowFrame> parse_frame(Words& words) {
    double v[4];
    for (double& x : v) {
        auto w = words.next();
        if (!w) return std::nullopt;
        auto n = parse_number(*w);
        if (!n) return std::nullopt;
        x = *n;
    }
    // All four words must parse before anything is clamped; a failure leaves the words read so far
    // consumed.
    return clamped(WindowFrame{v[0], v[1], v[2], v[3]});
}

SavedWindows parse_windows_text(std::string_view text) {
    SavedWindows out;
    // One invalid byte anywhere discards the whole file, including its good lines.
    if (!util::is_valid_utf8(text)) return out;
    bool dropped_window = false;  // the last window line was beyond the cap: its tabs go too
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Without a final newline, the last line takes the rest of the text.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // A "\r" is removed only before a newline, so CRLF files read like LF files.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // The keyword ends at the first ASCII space only, and it is case-sensitive: "window\t1 2 3
        // 4" has the keyword "window\t1", which matches no branch.
        std::size_t sp = line.find(' ');
        std::string_view keyword = line.substr(0, sp);
        std::string_view rest =
            sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        if (keyword == "restore") {
            // Later lines override earlier ones, and only a trimmed "1" turns restore on: "restore
            // 10" and a bare "restore" both give false.
            out.restore = util::trim_white_space(rest) == "1";
        } else if (keyword == "last") {
            Words words(rest);
            // A malformed "last" line sets last to none and clears an earlier good one.
            out.last = parse_frame(words);
        } else if (keyword == "window") {
            Words words(rest);
            auto frame = parse_frame(words);
            // dropped_window is left as it was, so the tabs after a malformed window line join the
            // window kept before it, or vanish after a dropped one.
            if (!frame) continue;
            // The cap is checked only after the frame parses, so only well-formed windows count
            // toward it.
            if (out.windows.size() >= k_saved_windows_max) {
                dropped_window = true;
                continue;
            }
            std::uint64_t index = 0;
            // The fifth word is optional; when it is missing, malformed or overflows, the index is
            // 0, and any words after it are ignored.
            if (auto w = words.next()) index = parse_index(*w).value_or(0);
            out.windows.push_back(SavedWindow{{}, *frame, index});
            dropped_window = false;
        } else if (keyword == "tab") {
            // Tabs before any window, or after a window dropped by the cap, are dropped.
            if (out.windows.empty() || dropped_window) continue;
            auto& tabs = out.windows.back().tabs;
            // Percent-encoded bytes, kept exactly: a name need not be UTF-8.
            if (tabs.size() < k_saved_tabs_max) tabs.push_back(util::decode_query_bytes(rest));
        }
    }
    return out;
}

std::string windows_file_text(const SavedWindows& saved) {
    // The parser has no branch for the header keyword, so the header is skipped on reading.
    std::string out = fmt::format("kiv-windows 1\nrestore {}\n", saved.restore ? 1 : 0);
    if (saved.last) {
        out += "last ";
        append_frame(out, *saved.last);
        out += '\n';
    }
    for (const auto& w : saved.windows) {
        out += "window ";
        append_frame(out, w.frame);
        // active_tab is written as stored, even when it points past the end of tabs.
        fmt::format_to(std::back_inserter(out), " {}\n", w.active_tab);
        for (const auto& t : w.tabs) {
            out += "tab ";
            out += util::percent_encode(t);
            out += '\n';
        }
    }
    return out;
}

SavedWindows read_windows_file(const std::string& state_dir) {
    auto text = util::read_state_file(state_dir, k_file_name);
    // A missing or unreadable file gives the empty record, whose restore is false.
    if (!text) return {};
    return parse_windows_text(*text);
}

void write_windows_file(const std::optional<std::string>& state_dir, const SavedWindows& saved) {
    if (!state_dir) return;
    (void)util::replace_state_file(*state_dir, k_file_name, windows_file_text(saved),
                                   util::next_state_ticket());
}

bool quit_keeps_windows() {
    return false;
}

bool frame_on_displays(const WindowFrame& frame, std::span<const DisplayRect> displays) {
    for (const auto& d : displays)
        if (d.x - 8 <= frame.x && frame.x < d.x + d.w - 40 && d.y - 8 <= frame.y &&
            frame.y < d.y + d.h - 40)
            return true;
    return false;
}

std::vector<std::string> restore_scripts(const SavedWindow& window) {
    // An index past the end selects the first tab, and with no tabs it is 0.
    std::uint64_t active = window.active_tab < window.tabs.size() ? window.active_tab : 0;
    std::string paths = "[";
    for (std::size_t i = 0; i < window.tabs.size(); ++i) {
        if (i) paths += ",";
        // The file holds percent-encoded bytes, which need not be UTF-8; the script stays valid
        // text and the page still gets those bytes.
        paths += util::js_path_string(window.tabs[i]);
    }
    paths += "]";
    // The guard makes the script do nothing on a page that does not define __kivRestore.
    return {fmt::format("window.__kivRestore && __kivRestore({},{})", paths, active)};
}

int saturating_int(double value) {
    // NaN gives 0. nearbyint rounds 2.5 to 2, and the comparisons against the int bounds, done in
    // double, also catch infinities.
    if (std::isnan(value)) return 0;
    double r = std::nearbyint(value);
    if (r <= double(INT_MIN)) return INT_MIN;
    if (r >= double(INT_MAX)) return INT_MAX;
    return static_cast<int>(r);
}

}  // namespace kiv::shell
