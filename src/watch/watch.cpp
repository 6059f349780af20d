#include "watch/watch.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "util/encode.h"
#include "util/file.h"
#include "util/fingerprint.h"
#include "util/panic.h"
#include "util/path.h"
#include "watch/watcher.h"

namespace kiv::watch {

// ---- poll targets and the channel -------------------------------------------------------------

Result<std::optional<WatchTarget>> watch_target_param(const std::string* path_value,
                                                      const std::string* version_value) {
    if (path_value == nullptr || path_value->empty()) return std::optional<WatchTarget>{};
    const std::string& path = *path_value;
    if (path.front() != '/') return fail("watch: not an absolute path: " + path);
    // Only an existing path is checked for its type: a file that does not exist (yet, or any
    // more) is a fine thing to wait for.
    auto c_path = util::to_c_path(path);
    struct stat st {};
    if (c_path && stat(c_path->c_str(), &st) == 0) {
        auto checked = util::stat_file_or_dir(path);
        if (!checked) return fail(checked.error());
    }
    return std::optional<WatchTarget>{
        WatchTarget{path, version_value ? *version_value : std::string()}};
}

bool WatchSender::send(WatchRequest& request) {
    // Moved only when it is taken: a refused request stays with the caller to be answered.
    return ch_ && ch_->send(std::move(request));
}

WatchReceiver::~WatchReceiver() {
    // Polls that were sent but never taken are dropped unanswered here (their connections close);
    // that happens only when the watcher thread could not start.
    if (ch_) ch_->close_receiver();
}

std::deque<WatchRequest> WatchReceiver::take_all() {
    return ch_->take_all();
}

std::deque<WatchRequest> WatchReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
    return ch_->take_all_until(deadline);
}

WatchChannel make_watch_channel() {
    auto ch = std::make_shared<detail::Channel>();
    return WatchChannel{WatchSender(ch), WatchReceiver(ch)};
}

// ---- answers ----------------------------------------------------------------------------------

namespace {

struct Stamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    __int128 mtime = 0, ctime = 0;
};

bool parse_hex_u64(std::string_view s, std::uint64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        if (v > (~std::uint64_t{0} >> 4)) return false;
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    out = v;
    return true;
}

bool parse_dec_i128(std::string_view s, __int128& out) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    // Accumulate negatively so that the smallest value fits too.
    const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        int d = c - '0';
        if (v < (min + d) / 10) return false;
        v = v * 10 - d;
    }
    if (!neg) {
        if (v == min) return false;
        v = -v;
    }
    out = v;
    return true;
}

// A VersionStamp: exactly five "."-separated fields, three hexadecimal and two decimal.
std::optional<Stamp> parse_stamp(std::string_view text) {
    std::string_view f[5];
    for (int i = 0; i < 5; ++i) {
        auto dot = text.find('.');
        if (i < 4) {
            if (dot == std::string_view::npos) return std::nullopt;
            f[i] = text.substr(0, dot);
            text.remove_prefix(dot + 1);
        } else {
            if (dot != std::string_view::npos) return std::nullopt;
            f[i] = text;
        }
    }
    Stamp s;
    if (!parse_hex_u64(f[0], s.dev) || !parse_hex_u64(f[1], s.ino) ||
        !parse_hex_u64(f[2], s.size) || !parse_dec_i128(f[3], s.mtime) ||
        !parse_dec_i128(f[4], s.ctime))
        return std::nullopt;
    return s;
}

bool stat_path(const std::string& path, struct stat& st) {
    auto c_path = util::to_c_path(path);
    return c_path && stat(c_path->c_str(), &st) == 0;
}

// The error number of a failed status read of `path` (0 when it succeeds).
int stat_error(const std::string& path, struct stat& st) {
    auto c_path = util::to_c_path(path);
    if (!c_path) return EINVAL;
    return stat(c_path->c_str(), &st) == 0 ? 0 : errno;
}

// The denied answer, naming the place that is closed to us (its bytes beside it when they are
// not UTF-8), as the routes' 403 does.
std::string denied_answer(std::string_view closed) {
    std::string out = R"({"v":"denied","denied":true,"closed":)";
    util::append_json_string(out, util::lossy_utf8(closed));
    util::append_exact_member(out, "xclosed", closed);
    out += '}';
    return out;
}

}  // namespace

std::optional<std::string> watch_answer(const std::string& path, const std::string& version,
                                        const SettleEntry& entry, Instant t, bool is_folder,
                                        const MetaFn& meta) {
    // Burst gate: writes less than 10 ms apart are one burst; answer it when it pauses, but no
    // later than 200 ms after it began. The window stays young for 250 ms.
    bool recent = entry.last_change && t < *entry.last_change + k_settle_quiet;
    bool young = false;
    if (!entry.window_start) {
        if (recent) return std::nullopt;
    } else {
        if (recent && t < *entry.window_start + k_burst_limit) return std::nullopt;
        young = t < *entry.window_start + k_window;
    }

    struct stat st {};
    const int err = stat_error(path, st);
    // A path we may not read (its folder closed to us) is still there: it is not called gone,
    // and is answered again once it can be read.
    if (err == EACCES || err == EPERM) {
        if (version == k_denied_version) return std::nullopt;
        return denied_answer(util::closed_place(path));
    }
    if (err != 0 || st.st_nlink == 0) {
        // A file missing in a young window is most likely being saved by rename: wait.
        if (version == "gone" || young) return std::nullopt;
        return std::string(R"({"v":"gone","gone":true})");
    }
    const bool readable_kind = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
    util::fold_package_folder(path, st);
    std::string stamp = util::version_stamp(st);
    if (stamp == version) return std::nullopt;
    // Its status reads, but it may not be opened (a folder: listed), its own mode closed to us:
    // denied as well, and held there until it opens. Asked only once its stamp moved (a mode
    // change moves it) or while the page holds "denied" (once a pass, at most a second apart).
    if (readable_kind && util::read_refusal(path) != 0) {
        if (version == k_denied_version) return std::nullopt;
        return denied_answer(path);
    }

    bool grew = false;
    if (auto page = parse_stamp(version)) {
        auto now = parse_stamp(stamp);
        // An emptied file that is not rewritten yet: wait for the rewrite or the window's end.
        if (page->size != 0 && now->size == 0 && !is_folder && young) return std::nullopt;
        grew = page->dev == now->dev && page->ino == now->ino && page->size < now->size;
    }

    std::string out = R"({"v":)";
    util::append_json_string(out, stamp);
    out += R"(,"grew":)";
    out += grew ? "true" : "false";
    if (!is_folder && meta) {
        if (auto m = meta(path)) {
            out += R"(,"meta":)";
            out += *m;
        }
    }
    out += '}';
    return out;
}

std::optional<std::string> parent_folder(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos || p == "/") return std::nullopt;
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return std::string(parent);
}

// ---- the watcher ------------------------------------------------------------------------------

bool Watcher::PathLess::operator()(const std::string& a, const std::string& b) const {
    return util::compare_paths(a, b) < 0;
}

Instant Watcher::next_wake(Instant now) const {
    Instant wake = now + std::chrono::seconds(1);
    for (auto& p : pending_) wake = std::min(wake, p.deadline);
    auto due = [&](Instant at) {
        if (!last_pass_ || at > *last_pass_) wake = std::min(wake, at);
    };
    for (auto& [path, e] : settle_) {
        if (e.last_change) due(*e.last_change + k_settle_quiet);
        if (e.window_start) due(*e.window_start + k_window);
    }
    return wake;
}

void Watcher::intake(WatchRequest request, Instant t) {
    // A newer poll of the same page replaces its older one.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].request.client == request.client) {
            WatchReply old = std::move(pending_[i].request.reply);
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
            old(200, R"({"replaced":true})");
            break;
        }
    }
    if (pending_.size() > k_max_pending - 1) {
        request.reply(429,
                      R"({"error":)" + util::json_string("watch: too many open watches") + "}");
        return;
    }
    struct timespec wall {};
    clock_gettime(CLOCK_REALTIME, &wall);
    const __int128 wall_ns = static_cast<__int128>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
    auto take_target = [&](const WatchTarget& target) {
        watch_path(target.path);
        SettleEntry& e = entry(target.path);
        struct stat st {};
        bool seen = stat_path(target.path, st);
        // A package read from its Index.zip is being saved when that file is.
        std::optional<std::string> zip;
        if (seen) zip = util::package_index_zip(target.path, st);
        if (zip) {
            index_zips_.insert_or_assign(target.path, *zip);
            watch_path(*zip);
            seen = stat_path(*zip, st);
        } else {
            index_zips_.erase(target.path);
        }
        if (seen && st.st_nlink != 0) {
            __int128 mtime_ns =
                static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            const __int128 age = wall_ns - mtime_ns;
            // Modified less than 10 ms ago (or in the future): the file is being written now.
            if (age <= 9'999'999) {
                if (!e.window_start) e.window_start = t;
                e.last_change = t;
            } else if (S_ISREG(st.st_mode) && st.st_size == 0 && !e.window_start &&
                       age < std::chrono::nanoseconds(k_window).count()) {
                // Emptied a moment ago, before this poll came (an editor saving in place): its
                // window runs from that change, so the empty state waits for the rewrite as it
                // does for a poll that saw the change.
                e.window_start = t - std::chrono::nanoseconds(static_cast<std::int64_t>(age));
            }
        }
    };
    if (request.file) take_target(*request.file);
    if (request.folder) take_target(*request.folder);
    if (request.file) {
        if (auto parent = parent_folder(request.file->path)) watch_path(*parent);
    }
    pending_.push_back(PendingWatch{std::move(request), t + k_poll_limit});
}

void Watcher::pass(const std::vector<std::string>& changed, std::deque<WatchRequest> incoming,
                   Instant t) {
    last_pass_ = t;
    auto mark = [&](SettleEntry& e) {
        if (!e.window_start) e.window_start = t;
        e.last_change = t;
    };
    // Changes.
    for (auto& path : changed) {
        mark(entry(path));
        for (auto& [package, zip] : index_zips_)
            if (util::paths_equal(zip, path)) mark(entry(package));
    }
    // Intake.
    while (!incoming.empty()) {
        WatchRequest r = std::move(incoming.front());
        incoming.pop_front();
        intake(std::move(r), t);
    }
    // A change seen on a folder counts as a change of every watched path directly inside it.
    std::vector<std::string> changed_now;
    for (auto& [path, e] : settle_)
        if (e.last_change == t) changed_now.push_back(path);
    for (auto& folder : changed_now) {
        for (auto& [path, e] : settle_) {
            if (util::paths_equal(path, folder)) continue;
            auto parent = parent_folder(path);
            if (parent && util::paths_equal(*parent, folder)) mark(e);
        }
    }

    // Answers.
    static const SettleEntry k_empty;
    std::vector<std::string> answered;
    for (std::size_t i = 0; i < pending_.size();) {
        PendingWatch& pw = pending_[i];
        auto answer_of = [&](const WatchTarget& target, bool is_folder) {
            auto it = settle_.find(target.path);
            return watch_answer(target.path, target.version,
                                it == settle_.end() ? k_empty : it->second, t, is_folder, meta_);
        };
        std::optional<std::string> file_answer, folder_answer;
        if (pw.request.file) file_answer = answer_of(*pw.request.file, false);
        if (pw.request.folder) folder_answer = answer_of(*pw.request.folder, true);

        std::optional<std::pair<std::uint16_t, std::string>> reply;
        if (file_answer || folder_answer) {
            std::string body = "{";
            if (file_answer) {
                body += R"("p":)" + *file_answer;
                answered.push_back(pw.request.file->path);
            }
            if (folder_answer) {
                if (file_answer) body += ',';
                body += R"("d":)" + *folder_answer;
                answered.push_back(pw.request.folder->path);
            }
            body += '}';
            reply.emplace(200, std::move(body));
        } else if (t >= pw.deadline) {
            reply.emplace(200, R"({"timeout":true})");
        }
        if (!reply) {
            ++i;
            continue;
        }
        WatchReply callback = std::move(pw.request.reply);
        if (i + 1 != pending_.size()) pending_[i] = std::move(pending_.back());
        pending_.pop_back();
        callback(reply->first, std::move(reply->second));
    }
    for (auto& path : answered) {
        auto it = settle_.find(path);
        if (it == settle_.end()) continue;
        it->second.window_start = t;
        it->second.last_change.reset();
    }

    // Settle, and re-arm watches whose path now names another inode, vanished or came back.
    for (auto& [path, e] : settle_) {
        bool settled = !e.last_change || *e.last_change + k_settle_quiet <= t;
        if (!settled) continue;
        if (!e.window_start || *e.window_start + k_window <= t) {
            e.window_start.reset();
            e.last_change.reset();
        }
        struct stat st {};
        bool exists = stat_path(path, st);
        auto inode = kernel_.watched_inode(path);
        if ((inode && (!exists || *inode != static_cast<std::uint64_t>(st.st_ino))) ||
            (!inode && exists)) {
            kernel_.unwatch(path);
            kernel_.watch(path);
        }
    }

    // Reconcile: keep only what the pending polls need.
    std::set<std::string, PathLess> needed;
    for (auto& pw : pending_) {
        if (pw.request.file) {
            needed.insert(pw.request.file->path);
        }
        if (pw.request.folder) needed.insert(pw.request.folder->path);
        if (pw.request.file) {
            if (auto parent = parent_folder(pw.request.file->path)) needed.insert(*parent);
        }
    }
    std::erase_if(index_zips_, [&](const auto& kv) { return !needed.contains(kv.first); });
    for (auto& [package, zip] : index_zips_) needed.insert(zip);
    std::erase_if(settle_, [&](const auto& kv) { return !needed.contains(kv.first); });
    for (auto& path : kernel_.paths())
        if (!needed.contains(path)) kernel_.unwatch(path);
}

[[noreturn]] void watch_thread(WatchReceiver rx, WatchKq kq, MetaFn meta) {
    Watcher watcher(kq, std::move(meta));
    for (;;) {
        // A failure inside one pass (a reply callback, the metadata function) must not end live
        // reload for every page: report it and go on with the next pass.
        try {
            Instant now = Clock::now();
            Instant wake = watcher.next_wake(now);
            std::vector<std::string> changed;
            std::deque<WatchRequest> incoming;
            if (kq.valid()) {
                changed = watcher.kernel().wait(std::max(wake - now, Clock::duration::zero()));
                incoming = rx.take_all();
            } else {
                incoming = rx.wait_until(wake);
            }
            watcher.pass(changed, std::move(incoming), Clock::now());
        } catch (...) {
            util::report_current_exception();
        }
    }
}

}  // namespace kiv::watch
