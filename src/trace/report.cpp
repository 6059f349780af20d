/*
 * Builds the Markdown usage report from JSON-lines log files. usage_report lists the folder's
 * entries in util::compare_paths order and reads each file up to 256 MiB. It skips files it cannot
 * read or that are not valid UTF-8, and passes the rest to add_text. add_text splits the text into
 * lines, keeps those whose t reaches earliest_ms and hands them to Report::add. Report::add
 * tallies each line by its ev field into Groups, which keep first-seen order. render then ranks
 * each group by count and formats the sections. Every field is found by substring search with
 * read_log_field.
 */
#include "trace/report.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <limits>
#include <unordered_map>
#include <vector>

#include "util/file.h"
#include "util/path.h"

namespace kiv::trace {
namespace {

// A log file larger than this is not a file the logger wrote (it prunes at 16 MiB); skip it
// rather than hold it in memory.
constexpr std::size_t k_max_file_bytes = 256 * 1024 * 1024;

// from_chars rejects a leading '+', so one is dropped, but not when another sign follows: "+-5"
// and "++5" still fail. Example: "+1500" becomes "1500".
std::optional<double> parse_number(std::string_view text) {
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    double v;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Any text from_chars rejects or only partly consumes gives nothing, e.g. "0x500", where
    // parsing stops at the x, and "".
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        // from_chars reports out-of-range values as errors; they are still numbers.
        if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
            // Too small for a double is 0, too large is infinite.
            std::size_t e = text.find_first_of("eE");
            // A '-' right after the exponent mark means the value underflowed: "1e-999" gives 0.
            // Otherwise "1e999" gives infinity and "-1e999" negative infinity.
            if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-')
                return 0.0;
            return text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::infinity();
        }
        return std::nullopt;
    }
    return v;
}

// A float to an unsigned 64-bit integer the saturating way: NaN and negatives give 0.
std::uint64_t saturating_u64(double v) {
    // The negated test also catches NaN, which fails every comparison, so "nan", 0 and negatives
    // all map to 0.
    if (!(v > 0)) return 0;
    // This literal rounds to 2^64 as a double. Anything below it converts without overflow, and
    // infinity saturates here.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

struct Stats {
    double p50 = 0, p95 = 0, max = 0;
};

// Sorts a copy taken by value. strong_order gives a total order, so NaN values cannot break the
// sort. A percentile takes the element at round((size - 1) * p). With 3 values that is index 1 for
// p50 and index 2 for p95; with 2 values, round(0.5) = 1 picks the larger value for both. Empty
// input leaves all three at 0.
Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    auto at = [&](double p) { return v[static_cast<std::size_t>(std::round((v.size() - 1) * p))]; };
    s.p50 = at(0.5);
    s.p95 = at(0.95);
    s.max = v.back();
    return s;
}

// Groups in the order their first member came; sorted by count later, stably.
template <class Value>
class Groups {
  public:
    // The first use of a key appends a default Value and records its index. A returned reference
    // stays valid only until the next new key grows items_.
    Value& operator[](const std::string& key) {
        auto [it, added] = index_.try_emplace(key, items_.size());
        if (added) items_.emplace_back(key, Value{});
        return items_[it->second].second;
    }
    template <class Count>
    std::vector<std::pair<std::string, Value>> by_count(Count count) const {
        auto out = items_;
        std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
            return count(a.second) > count(b.second);
        });
        return out;
    }
    bool empty() const { return items_.empty(); }

  private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::pair<std::string, Value>> items_;
};

struct ErrorGroup {
    std::uint64_t count = 0;
    std::vector<std::string> paths;  // the first three distinct p values
};

// commands pairs a count by key (any via but "menu") with a count by menu. opens and slow hold one
// time list per group.
struct Report {
    std::uint64_t events = 0;
    Groups<std::vector<double>> opens;
    std::uint64_t reloads = 0;
    std::vector<double> reload_ms;
    std::vector<double> launch_ms;
    Groups<std::pair<std::uint64_t, std::uint64_t>> commands;  // by key, by menu
    bool any_command = false;
    Groups<ErrorGroup> errors;
    Groups<std::vector<double>> slow;
    std::uint64_t slow_events = 0;
    std::uint64_t panics = 0;
    std::vector<std::string> panic_msgs;

    // Every line passed in counts as an event, even one with no ev or an unknown ev. Missing text
    // fields take the given defaults. A missing or unparseable ms counts as 0 for opens and slow,
    // while reloads and launches just skip the time.
    void add(std::string_view line) {
        auto text = [&](std::string_view name, std::string_view missing) {
            auto v = read_log_field(line, name);
            return std::string(v ? *v : missing);
        };
        auto number = [&](std::string_view name) -> std::optional<double> {
            auto v = read_log_field(line, name);
            return v ? parse_number(*v) : std::nullopt;
        };
        ++events;
        auto ev = read_log_field(line, "ev");
        if (!ev) return;
        if (*ev == "open") {
            // The group key is "kind (ext)", e.g. "markdown (md)", or "? (x)" when kind is absent.
            opens[text("kind", "?") + " (" + text("ext", "") + ")"].push_back(
                number("ms").value_or(0));
        } else if (*ev == "reload") {
            ++reloads;
            if (auto ms = number("ms")) reload_ms.push_back(*ms);
        } else if (*ev == "launch") {
            if (auto ms = number("content_ms")) launch_ms.push_back(*ms);
        } else if (*ev == "cmd") {
            any_command = true;
            auto& c = commands[text("id", "?")];
            // A missing via, or any via other than "menu", counts as by key.
            auto via = read_log_field(line, "via");
            (via && *via == "menu" ? c.second : c.first) += 1;
        } else if (*ev == "error") {
            // The key is "route ext — msg". paths keeps the first three distinct p values, and a
            // missing p counts as "".
            auto& g =
                errors[text("route", "?") + " " + text("ext", "") + " \u2014 " + text("msg", "")];
            ++g.count;
            std::string p = text("p", "");
            if (g.paths.size() < 3 && std::find(g.paths.begin(), g.paths.end(), p) == g.paths.end())
                g.paths.push_back(std::move(p));
        } else if (*ev == "slow") {
            ++slow_events;
            slow[text("route", "?") + " " + text("ext", "")].push_back(number("ms").value_or(0));
        } else if (*ev == "panic") {
            ++panics;
            // Only the first ten messages are kept, but panics counts every one.
            if (panic_msgs.size() < 10) panic_msgs.push_back(text("msg", "?"));
        }
    }
};

// Refuses a file whose stat size is over the cap. The read is also bounded, so a file that grows
// after the stat still cannot go past the cap.
std::optional<std::string> read_whole(const std::string& path) {
    auto file = util::open_regular(path);
    if (!file || static_cast<std::uint64_t>(file->status().st_size) > k_max_file_bytes)
        return std::nullopt;
    return util::read_fd_bounded(file->get(), k_max_file_bytes);
}

// Entry order decides the groups' first-seen order and which error paths are kept, hence the sort.
// A folder that cannot be converted or opened gives an empty list.
std::vector<std::string> sorted_entries(std::string_view folder) {
    std::vector<std::string> out;
    auto c_folder = util::to_c_path(folder);
    if (!c_folder) return out;
    DIR* d = ::opendir(c_folder->c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = *c_folder;
        if (!path.empty() && path.back() != '/') path += '/';
        path += name;
        out.push_back(std::move(path));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return util::compare_paths(a, b) < 0;
    });
    return out;
}

}  // namespace

// Searches for the first "\"name\":" anywhere in the line, nested objects included, so "a" is
// found inside "phases". A string value ends at the first quote not preceded by a backslash; the i
// == 0 case lets an empty string end at once.
std::optional<std::string_view> read_log_field(std::string_view line, std::string_view name) {
    std::string needle;
    needle.reserve(name.size() + 3);
    needle += '"';
    needle += name;
    needle += "\":";
    std::size_t at = line.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + needle.size());
    if (rest.starts_with('"')) {
        rest.remove_prefix(1);
        for (std::size_t i = 0; i < rest.size(); ++i)
            if (rest[i] == '"' && (i == 0 || rest[i - 1] != '\\')) return rest.substr(0, i);
        return rest;
    }
    // If neither ',' nor '}' is found, end is npos and substr takes the rest of the line.
    std::size_t end = rest.find_first_of(",}");
    return rest.substr(0, end);
}

std::uint64_t report_earliest(std::uint64_t now_ms, std::uint64_t days) {
    // The product is taken in 128 bits because days * 86,400,000 can overflow 64 bits. A span at
    // or past now floors the result at 0.
    unsigned __int128 span = static_cast<unsigned __int128>(days) * 86'400'000u;
    return span >= now_ms ? 0 : now_ms - static_cast<std::uint64_t>(span);
}

namespace {

// A trailing "\r" is removed only from lines that ended with "\n", so CRLF files parse. Lines with
// no parseable t, or whose saturated t is below earliest_ms, are not counted at all.
void add_text(Report& r, std::string_view text, std::uint64_t earliest_ms) {
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        auto t = read_log_field(line, "t");
        if (!t) continue;
        auto value = parse_number(*t);
        if (!value || saturating_u64(*value) < earliest_ms) continue;
        r.add(line);
    }
}

// With no events the report is just the header and "Nothing logged yet.". Otherwise opens, reloads
// and launches always appear, while commands, errors, slow requests and panics appear only when
// they have entries.
std::string render(const Report& r, std::string_view traces_folder) {
    std::string out = fmt::format("# KIV usage report\n\n{} events in {}\n\n", r.events,
                                  util::lossy_utf8(traces_folder));
    if (r.events == 0) {
        out += "Nothing logged yet.\n";
        return out;
    }
    out +=
        "## Opens (page: asked \u2192 content shown)\n\n"
        "| kind (ext) | opens | p50 ms | p95 ms | max ms |\n|---|---:|---:|---:|---:|\n";
    for (const auto& [group, ms] : r.opens.by_count([](const auto& v) { return v.size(); })) {
        Stats s = stats(ms);
        out += fmt::format("| {} | {} | {:.1f} | {:.1f} | {:.1f} |\n", group, ms.size(), s.p50,
                           s.p95, s.max);
    }
    Stats reload = stats(r.reload_ms);
    out += fmt::format("\n## Live reloads\n\n{} reloads; page time p50 {:.1f} ms, p95 {:.1f} ms.\n",
                       r.reloads, reload.p50, reload.p95);
    Stats launch = stats(r.launch_ms);
    out += fmt::format(
        "\n## Launches\n\n{} launches; process start \u2192 first content p50 {:.0f} ms, p95 "
        "{:.0f} ms.\n",
        r.launch_ms.size(), launch.p50, launch.p95);
    if (r.any_command) {
        out += "\n## Commands\n\n| command | by key | by menu |\n|---|---:|---:|\n";
        for (const auto& [id, c] :
             r.commands.by_count([](const auto& c) { return c.first + c.second; }))
            out += fmt::format("| {} | {} | {} |\n", id, c.first, c.second);
    }
    if (!r.errors.empty()) {
        out += "\n## Refused or failed (most common first)\n\n";
        auto groups = r.errors.by_count([](const ErrorGroup& g) { return g.count; });
        // Keeps the 30 most common error groups; ties stay in first-seen order.
        if (groups.size() > 30) groups.resize(30);
        for (const auto& [group, g] : groups)
            out += fmt::format("- {} \u00d7 {}  ({})\n", g.count, group, fmt::join(g.paths, ", "));
    }
    if (r.slow_events > 0) {
        out += fmt::format("\n## Slow requests (> 100 ms): {}\n\n", r.slow_events);
        for (const auto& [group, ms] : r.slow.by_count([](const auto& v) { return v.size(); })) {
            Stats s = stats(ms);
            out += fmt::format("- {}: {} \u00d7 p50 {:.0f} ms max {:.0f} ms\n", group, ms.size(),
                               s.p50, s.max);
        }
    }
    if (r.panics > 0) {
        out += fmt::format("\n## Panics: {}\n\n", r.panics);
        for (const auto& msg : r.panic_msgs) out += fmt::format("- {}\n", msg);
    }
    return out;
}

}  // namespace

// Each file is read and checked on its own, so one bad file drops only its own lines.
std::string usage_report(std::string_view traces_folder, std::uint64_t earliest_ms) {
    Report r;
    for (const std::string& path : sorted_entries(traces_folder)) {
        auto text = read_whole(path);
        if (text && util::is_valid_utf8(*text)) add_text(r, *text, earliest_ms);
    }
    return render(r, traces_folder);
}

std::string usage_report_from_texts(std::string_view traces_folder,
                                    std::span<const std::string_view> texts,
                                    std::uint64_t earliest_ms) {
    Report r;
    for (std::string_view text : texts)
        if (util::is_valid_utf8(text)) add_text(r, text, earliest_ms);
    return render(r, traces_folder);
}

}  // namespace kiv::trace
