#include "trace/usage_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/encode.h"
#include "util/file.h"
#include "util/panic.h"
#include "util/path.h"
#include "util/state.h"
#include "util/thread.h"

namespace kiv::trace {
namespace {

// Set while this thread is inside log_event's critical section: a panic report raised there
// must not wait for the lock its own thread holds.
thread_local bool t_in_log_event = false;

struct InLogEvent {
    InLogEvent() { t_in_log_event = true; }
    ~InLogEvent() { t_in_log_event = false; }
};

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool has_jsonl_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

// Appends the whole line or nothing: after a short write (a full disk) the file is cut back to
// where the line began, so that the next event never continues a half line. A link, a file that
// is not regular or one that has a second name elsewhere is never written to.
void append_all(int folder_fd, const std::string& name, std::string_view line) {
    int fd = ::openat(folder_fd, name.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      util::k_state_file_mode);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return;
    }
    // The log names the files viewed: the user's alone, whatever the umask, and also when an
    // older build left it open to others.
    if ((st.st_mode & 07777) != util::k_state_file_mode &&
        ::fchmod(fd, util::k_state_file_mode) != 0) {
        ::close(fd);
        return;
    }
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (left > 0 && left < line.size()) {
        [[maybe_unused]] int r = ::ftruncate(fd, st.st_size);  // failing too: nothing left to try
    }
    ::close(fd);
}

struct TraceEntry {
    std::string name;
    std::uint64_t size;
};

// The jsonl files of the open folder `folder_fd`; empty when it cannot be listed.
std::vector<TraceEntry> list_at(int folder_fd) {
    std::vector<TraceEntry> out;
    // A descriptor of its own: the directory stream takes it over and reads from its start.
    int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!has_jsonl_extension(name)) continue;
        struct stat st;
        std::uint64_t size = ::fstatat(folder_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                                 ? static_cast<std::uint64_t>(st.st_size)
                                 : 0;
        out.push_back({std::string(name), size});
    }
    ::closedir(d);
    return out;
}

void prune_at(int folder_fd) {
    auto files = list_at(folder_fd);
    std::sort(files.begin(), files.end(), [](const TraceEntry& a, const TraceEntry& b) {
        int c = util::compare_paths(a.name, b.name);
        return c != 0 ? c < 0 : a.size < b.size;
    });
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    for (const auto& f : files) {
        if (total <= k_traces_folder_limit) break;
        if (::unlinkat(folder_fd, f.name.c_str(), 0) == 0) total -= f.size;
    }
}

// A folder given by path, opened without following a link in its last component.
util::FileFd open_folder_no_follow(std::string_view folder) {
    auto c_folder = util::to_c_path(folder);
    if (!c_folder) return util::FileFd();
    return util::FileFd(::open(c_folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Days since 1970-01-01 to a proleptic Gregorian (year, month) (H. Hinnant's civil_from_days).
std::pair<long long, unsigned> year_month(long long days) {
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? y + 1 : y, m};
}

std::uint64_t wall_clock_ns() {
    timespec ts;
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

util::SetOnce<std::shared_ptr<UsageLogger>>& logger_slot() {
    static auto* slot = new util::SetOnce<std::shared_ptr<UsageLogger>>;
    return *slot;
}

}  // namespace

std::uint64_t wall_clock_ms() {
    return wall_clock_ns() / 1'000'000u;
}

std::string traces_folder(std::string_view state_dir) {
    return join(state_dir, "traces");
}

std::string month_file_name(std::uint64_t ms) {
    auto [y, m] = year_month(static_cast<long long>(ms / 86'400'000u));
    return fmt::format("{:04}-{:02}.jsonl", y, m);
}

void log_event(UsageLogger& logger, std::string_view ev, std::span<const Field> fields) {
    if (!logger.enabled.load(std::memory_order_relaxed) || !logger.traces) return;
    if (t_in_log_event) return;
    auto c_folder = util::to_c_path(*logger.traces);
    if (!c_folder) return;
    const std::string& folder = *c_folder;

    auto guard = logger.lock.lock();
    InLogEvent inside;
    if (guard.poisoned()) return;
    // The clock is read under the lock, so times never go backwards within a file.
    std::uint64_t now = logger.now_ms ? logger.now_ms() : wall_clock_ms();
    std::string line = fmt::format("{{\"t\":{},\"ev\":", now);
    util::append_json_string(line, ev);
    for (const Field& f : fields) {
        line += ',';
        util::append_json_string(line, f.name);
        line += ':';
        line += f.json;
    }
    line += "}\n";
    std::string month = month_file_name(now);

    // The folder is reached through the state folder's descriptor and refused when it is a
    // link: a planted "traces" link must not carry the log somewhere else.
    std::size_t slash = folder.rfind('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : folder.substr(0, slash);
    std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    auto state_folder = util::open_state_folder(parent, true);
    if (!state_folder) return;
    auto traces = util::open_state_subfolder((*state_folder)->get(), name, true);
    if (!traces) return;
    const int at = traces->get();
    if (line.size() <= k_max_line_bytes) {
        bool may_write = true;
        struct stat st;
        if (::fstatat(at, month.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
            if (size + line.size() > k_month_file_limit) {
                // YYYY-MM.jsonl -> YYYY-MM.1.jsonl, replacing an earlier roll-over.
                std::string rolled = month.substr(0, month.size() - 5) + "1.jsonl";
                may_write = ::renameat(at, month.c_str(), at, rolled.c_str()) == 0;
            }
        }
        if (may_write) append_all(at, month, line);
    }
    prune_at(at);
}

void log_event(UsageLogger& logger, std::string_view ev, std::initializer_list<Field> fields) {
    log_event(logger, ev, std::span<const Field>(fields.begin(), fields.size()));
}

std::string path_field(const UsageLogger& logger, std::string_view path) {
    // A path need not be UTF-8 (its bytes are hashed as they are); the log stays valid JSON.
    if (logger.trace_paths.load(std::memory_order_relaxed))
        return util::json_string(util::lossy_utf8(path));
    return util::json_string(util::path_hash(path));
}

namespace {

// The value of a top-level member `key` of a JSON object when it is the literal true or false.
// Strings are walked with their escapes and nesting is counted, so white space, member order and
// the same name inside a string or a nested object change nothing.
std::optional<bool> top_level_bool(std::string_view json, std::string_view key) {
    int depth = 0;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < json.size() &&
               (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
            ++i;
    };
    while (i < json.size()) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            ++depth;
            ++i;
        } else if (c == '}' || c == ']') {
            --depth;
            ++i;
        } else if (c == '"') {
            const std::size_t start = ++i;
            while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
            if (i >= json.size()) return std::nullopt;
            const std::string_view name = json.substr(start, i - start);
            ++i;
            skip_space();
            if (depth != 1 || i >= json.size() || json[i] != ':' || name != key) continue;
            ++i;
            skip_space();
            if (json.substr(i).starts_with("true")) return true;
            if (json.substr(i).starts_with("false")) return false;
            return std::nullopt;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

}  // namespace

void apply_usage_flags(UsageLogger& logger, std::string_view settings) {
    const char* env = std::getenv("KIV_TRACE");
    bool off_by_env = env && std::string_view(env) == "0";
    logger.enabled.store(!off_by_env && top_level_bool(settings, "trace") != false);
    logger.trace_paths.store(top_level_bool(settings, "trace_paths") == true);
}

bool publish_logger(std::shared_ptr<UsageLogger> logger) {
    return logger_slot().set(std::move(logger));
}

std::shared_ptr<UsageLogger> published_logger() {
    const auto* p = logger_slot().get();
    return p ? *p : nullptr;
}

std::vector<TraceFile> list_trace_files(std::string_view folder) {
    std::vector<TraceFile> out;
    util::FileFd fd = open_folder_no_follow(folder);
    if (fd.get() < 0) return out;
    for (auto& e : list_at(fd.get())) out.push_back({join(folder, e.name), e.size});
    return out;
}

void prune_traces(std::string_view folder) {
    util::FileFd fd = open_folder_no_follow(folder);
    if (fd.get() >= 0) prune_at(fd.get());
}

std::optional<Field> event_field(const UsageLogger& logger, std::string_view key,
                                 std::string_view value) {
    if (key == "t" || key == "v" || key == "vis" || key == "ev") return std::nullopt;
    if (key.size() > 16 || value.size() > 256) return std::nullopt;
    if (key == "p") return Field{std::string(key), path_field(logger, value)};
    return Field{std::string(key), util::json_string(value)};
}

std::optional<std::string> mark_field(std::string_view key, std::string_view value) {
    if (key == "t" || key.size() > 16 || value.size() > 1024) return std::nullopt;
    std::string out = util::json_string(key);
    out += ':';
    // A path value keeps its bytes (they need not be UTF-8); the mark stays valid JSON.
    util::append_json_string(out, util::lossy_utf8(value));
    return out;
}

void push_mark(MarkRing& ring, std::string_view fields) {
    std::string mark = fmt::format("{{\"at_ns\":{}", wall_clock_ns());
    if (!fields.empty()) {
        mark += ',';
        mark += fields;
    }
    mark += '}';
    auto guard = ring.lock.lock();
    if (guard.poisoned()) return;
    if (ring.marks.size() >= k_mark_ring_size) ring.marks.pop_front();
    ring.marks.push_back(std::move(mark));
}

std::string marks_joined(MarkRing& ring) {
    std::vector<std::string> copy;
    {
        auto guard = ring.lock.lock();
        copy.assign(ring.marks.begin(), ring.marks.end());
    }
    std::string out;
    for (const auto& m : copy) {
        if (!out.empty()) out += ',';
        out += m;
    }
    return out;
}

// --- Timings ------------------------------------------------------------------------------

namespace {

struct TimingsList {
    util::Mutex lock;
    std::vector<std::pair<std::string, double>> entries;
};

TimingsList& timings_list() {
    static auto* list = new TimingsList;
    return *list;
}

std::atomic<std::int64_t> g_start_ns{-1};

std::int64_t monotonic_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void fix_start_instant() {
    std::int64_t expected = -1;
    g_start_ns.compare_exchange_strong(expected, monotonic_ns());
}

double ms_since_start() {
    fix_start_instant();
    std::int64_t diff = monotonic_ns() - g_start_ns.load();
    return diff <= 0 ? 0.0 : static_cast<double>(diff) / 1e6;
}

void mark_timing(std::string_view label) {
    double ms = ms_since_start();
    {
        auto& list = timings_list();
        auto guard = list.lock.lock();
        if (!guard.poisoned()) list.entries.emplace_back(std::string(label), ms);
    }
    const char* env = std::getenv("KIV_TIMINGS");
    if (env && std::string_view(env) == "1") {
        std::string text = fmt::format("kiv: timing {} {:.1f}ms\n", label, ms);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

std::vector<std::pair<std::string, double>> timings() {
    auto& list = timings_list();
    auto guard = list.lock.lock();
    return list.entries;
}

std::string timings_json() {
    std::string out = "{";
    for (const auto& [label, ms] : timings()) {
        if (out.size() > 1) out += ',';
        util::append_json_string(out, label);
        out += fmt::format(":{:.1f}", ms);
    }
    out += '}';
    return out;
}

// --- Panic hook ---------------------------------------------------------------------------

namespace {

std::atomic<util::PanicHook> g_previous_hook{nullptr};

void usage_panic_hook(std::string_view message, std::string_view location) {
    if (auto logger = published_logger()) {
        std::string msg = util::lossy_utf8(fmt::format("{} at {}", message, location));
        log_event(
            *logger, "panic",
            {Field{"msg", util::json_string(msg)},
             Field{"thread", util::json_string(util::lossy_utf8(util::current_thread_name()))}});
    }
    if (auto previous = g_previous_hook.load()) previous(message, location);
}

}  // namespace

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_hook.store(util::set_panic_hook(usage_panic_hook)); });
}

}  // namespace kiv::trace
