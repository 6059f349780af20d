#include "legacy/refine.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "legacy/legacy.h"
#include "util/cleanup.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/fingerprint.h"
#include "util/path.h"
#include "util/spawn.h"
#include "util/state.h"
#include "util/temp_folder.h"

namespace kiv::legacy {
namespace {

// Where distributions and LibreOffice's own packages put the program.
constexpr std::string_view k_locations[] = {
    "/usr/bin/soffice",
    "/usr/local/bin/soffice",
    "/usr/lib/libreoffice/program/soffice",
    "/opt/libreoffice/program/soffice",
};
// Messages of the converter kept for an error text; the rest is read and dropped.
constexpr std::size_t k_message_keep = 64 << 10;
constexpr std::chrono::milliseconds k_tick{100};

// One profile, so one conversion at a time in this process; the profile's lock file keeps other
// processes off it too (LibreOffice hands a second call on a busy profile to the first instance,
// which then fails both).
std::mutex g_run_lock;
constexpr std::string_view k_folder_prefix = "kiv-convert-";
// Seconds after which a conversion folder nobody holds is a leftover: a conversion waits at most
// the time limit for the profile and runs at most the time limit.
constexpr time_t k_stale_age = 180;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The per-user temporary folder, with this module's prefix on its error.
Result<std::string> temp_root() {
    auto root = util::temp_folder();
    if (!root) return fail("doc: " + root.error());
    return root;
}

// Bytes of the regular files directly inside `dir` (links not followed).
std::uint64_t folder_bytes(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::uint64_t total = 0;
    while (dirent* e = ::readdir(d)) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(d);
    return total;
}

std::string limit_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
    return fmt::format("{} ms", ms.count());
}

// The extension the converter sees: letters and digits of the real one, at most 16.
std::string safe_extension(std::string_view path) {
    std::string ext = util::lower_extension(path);
    if (ext.size() > 16) return {};
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
    return ext;
}

// The private output folder of one conversion. It holds a lock on itself while it lives, so a
// kiv starting meanwhile (remove_stale_conversions) leaves it alone, and it is registered to go
// if the program ends first.
class PrivateFolder {
  public:
    static Result<PrivateFolder> make(const std::string& root) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string dir = fmt::format("{}/{}XXXXXX", root, k_folder_prefix);
            if (!::mkdtemp(dir.data()))
                return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
            int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
            PrivateFolder f(std::move(dir), fd);
            // A kiv starting right between mkdtemp and the lock may have taken the folder for
            // stale and removed it: then make another.
            struct stat st {};
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0)
                return f;
        }
        return fail("doc: temporary folder: removed while it was being made");
    }
    PrivateFolder(PrivateFolder&& o) noexcept
        : dir_(std::move(o.dir_)), fd_(std::exchange(o.fd_, -1)) {}
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder() {
        if (fd_ < 0) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        util::drop_folder(dir_);
        ::close(fd_);
    }
    const std::string& path() const { return dir_; }

  private:
    PrivateFolder(std::string dir, int fd) : dir_(std::move(dir)), fd_(fd) {
        util::keep_folder(dir_);
    }
    std::string dir_;
    int fd_;
};

// The profile's lock file, held for one conversion. Another process's conversion is waited for
// until `deadline`.
class ProfileLock {
  public:
    static Result<ProfileLock> take(const std::string& profile_dir,
                                    std::chrono::steady_clock::time_point deadline) {
        std::string name = profile_dir + ".lock";
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) return fail(fmt::format("doc: profile lock: {}", util::os_error_text(errno)));
        ProfileLock lock(fd);
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return fail(fmt::format("doc: profile lock: {}", util::os_error_text(errno)));
            if (std::chrono::steady_clock::now() >= deadline)
                return fail("doc: the LibreOffice profile stayed busy in another kiv process");
            std::this_thread::sleep_for(k_tick);
        }
    }
    ProfileLock(ProfileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ProfileLock& operator=(ProfileLock&&) = delete;
    ~ProfileLock() {
        if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
    }

  private:
    explicit ProfileLock(int fd) : fd_(fd) {}
    int fd_;
};

enum class Ending { exited, timed_out, output_over, changed };

struct RunOutcome {
    Ending ending = Ending::exited;
    int status = 0;
    std::string out;
    std::string err;
};

// `changed` tells whether the document is no longer the version being converted.
Result<RunOutcome> run_group(const std::vector<std::string>& args, const ConverterCall& call,
                             const std::string& outdir, const std::function<bool()>& changed) {
    // A group of its own, so that the helpers it starts end with it.
    auto child = util::spawn({.argv = args,
                              .capture_out = true,
                              .capture_err = true,
                              .keep = k_message_keep,
                              .own_group = true});
    if (!child) return fail("doc: soffice unavailable: " + child.error());

    RunOutcome r;
    // A document written while it is converted (an editor saving it) may hold the converter
    // until its time limit on a half-written file, for a version nobody will see: it ends at
    // once and the new version is converted in its turn.
    bool gone = false;
    auto stop = [&] {
        if (folder_bytes(outdir) > call.output_limit) return true;
        gone = changed();
        return gone;
    };
    switch (child->watch(util::Child::Clock::now() + call.time_limit, stop, k_tick)) {
        case util::Child::Watch::exited:
            break;
        case util::Child::Watch::deadline:
            r.ending = Ending::timed_out;
            break;
        case util::Child::Watch::stopped:
            r.ending = gone ? Ending::changed : Ending::output_over;
            break;
    }
    // The leader is not reaped yet, so its group id cannot have been reused: end whatever of
    // the group is still running, then collect the leader.
    child->kill_group();
    auto status = child->wait();
    r.status = status ? *status : 0;
    r.out = std::move(child->out());
    r.err = std::move(child->err());
    return r;
}

// Lines LibreOffice's launcher writes on every run where no Java is installed, and its progress
// line: none of them says why a conversion failed.
bool is_launcher_noise(std::string_view line) {
    line = util::trim_white_space(line);
    constexpr std::string_view k_noise[] = {
        "Warning: failed to launch javaldx",
        "javaldx: ",
        "Warning: could not find a Java Runtime Environment",
        "Please ensure that a JVM and the package libreoffice-java-common",
        "is installed.",
        "If it is already installed then try removing",
        "convert ",
    };
    for (std::string_view n : k_noise)
        if (line.starts_with(n)) return true;
    return false;
}

std::string without_launcher_noise(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (is_launcher_noise(line)) continue;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// What one of the converter's streams says about a failure, as one line: the converter's own
// "Error:" lines when it wrote any (libraries inside it print diagnostics of their own first,
// often with stray bytes of their memory in them), else every line that is not launcher noise up
// to a crash report's stack ("Stack:" and the frames after it); lines joined by "; ", tabs made
// spaces and other control characters left out.
std::string reason_in(std::string_view stream) {
    const std::string text = without_launcher_noise(util::lossy_utf8(stream));
    std::vector<std::string_view> lines, said;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = util::trim_white_space(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("Stack:")) break;
        if (line.empty()) continue;
        lines.push_back(line);
        if (line.starts_with("Error:")) said.push_back(line);
    }
    std::string out;
    for (std::string_view line : said.empty() ? lines : said) {
        if (!out.empty()) out += "; ";
        for (char c : line) {
            const auto b = static_cast<unsigned char>(c);
            if (c == '\t')
                out += ' ';
            else if (b >= 0x20 && b != 0x7F)
                out += c;
        }
    }
    return std::string(util::trim_white_space(out));
}

std::string failure_text(const RunOutcome& r) {
    if (std::string err = reason_in(r.err); !err.empty()) return err;
    if (std::string out = reason_in(r.out); !out.empty()) return out;
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return "no HTML written";
    std::string status = util::wait_status_text(r.status);
    return status.empty() ? "no HTML written" : status;
}

}  // namespace

std::optional<std::string> find_converter() {
    // A test setting: this program and no other (a stand-in that behaves like soffice).
    if (const char* chosen = std::getenv("KIV_SOFFICE"); chosen && *chosen) {
        if (chosen[0] == '/' && exists(chosen)) return std::string(chosen);
        return std::nullopt;
    }
    for (std::string_view p : k_locations)
        if (exists(std::string(p))) return std::string(p);
    // LibreOffice's own packages install into /opt/libreoffice<version>.
    if (DIR* d = ::opendir("/opt")) {
        std::optional<std::string> found;
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (!name.starts_with("libreoffice")) continue;
            std::string p = fmt::format("/opt/{}/program/soffice", name);
            if (exists(p) && (!found || p > *found)) found = p;  // the newest version
        }
        ::closedir(d);
        if (found) return found;
    }
    return std::nullopt;
}

bool textutil_available() {
    // KIV_NO_TEXTUTIL is the switch's first name, still honoured.
    for (const char* name : {"KIV_NO_LIBREOFFICE", "KIV_NO_TEXTUTIL"})
        if (const char* no = std::getenv(name); no && std::string_view(no) == "1") return false;
    return find_converter().has_value();
}

Result<ConverterCall> default_converter_call() {
    ConverterCall call;
    auto program = find_converter();
    if (!program) return fail("doc: soffice unavailable: " + util::os_error_text(ENOENT));
    call.program = std::move(*program);
    auto root = temp_root();
    if (!root) return fail(std::move(root.error()));
    call.temp_root = *root;
    util::StateDir state = util::state_dir();
    call.profile_dir = util::absolute_path(state ? *state : *root) + "/soffice-profile";
    return call;
}

namespace {

// The converter fetches a document's linked pictures from wherever they point (a tracking
// address, a server on the local network) while it loads the document, unless its profile
// blocks the links of documents outside its trusted locations, which the private folder never
// is. The setting is put into the private profile before every run (the converter keeps it when
// it writes the file back); a profile that cannot take it runs nothing.
constexpr std::string_view k_block_links_item =
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop "
    "oor:name=\"BlockUntrustedRefererLinks\" oor:op=\"fuse\"><value>true</value></prop></item>";

Result<void> block_outside_links(const std::string& profile_dir) {
    auto failed = [](int err) {
        return fail(fmt::format("doc: profile settings: {}", util::os_error_text(err)));
    };
    const std::string dir = profile_dir + "/user", path = dir + "/registrymodifications.xcu";
    std::string text;
    if (int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (16 << 20);
        char buf[65536];
        for (ssize_t n; ok && (n = ::read(fd, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (!ok) return failed(S_ISDIR(st.st_mode) ? EISDIR : EIO);
    } else if (errno != ENOENT) {
        return failed(errno);
    }
    if (text.find(k_block_links_item) != std::string::npos) return {};
    const std::size_t end = text.rfind("</oor:items>");
    if (end == std::string::npos)
        text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items "
            "xmlns:oor=\"http://openoffice.org/2001/registry\" "
            "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
            std::string(k_block_links_item) + "\n</oor:items>\n";
    else
        text.insert(end, std::string(k_block_links_item) + "\n");
    // Written afresh and renamed over the old file, never through a link, as every state file.
    auto written =
        util::replace_state_file(dir, "registrymodifications.xcu", text, util::next_state_ticket());
    if (!written) {
        if (!written.error().refusal.empty())
            return fail(fmt::format("doc: profile settings: {}", written.error().refusal));
        return failed(written.error().err);
    }
    return {};
}

// The pictures the converter writes beside its page are dropped with the private folder, and a
// linked one is never fetched: each picture tag would show as a broken image (and ask the
// local server for a file it has not got). It becomes the own readers' placeholder instead.
std::string pictures_as_placeholders(std::string html) {
    constexpr std::string_view placeholder = "<span class=\"noimg\">[image]</span>";
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    std::string out;
    std::size_t done = 0, i = 0;
    while ((i = html.find('<', i)) != std::string::npos) {
        std::size_t name_end = i + 4;
        if (name_end >= html.size() || lower(html[i + 1]) != 'i' || lower(html[i + 2]) != 'm' ||
            lower(html[i + 3]) != 'g' ||
            std::string_view(" \t\n\r\f/>").find(html[name_end]) == std::string_view::npos) {
            ++i;
            continue;
        }
        // The tag ends at the first '>' outside a quoted attribute value.
        char quote = 0;
        std::size_t end = name_end;
        for (; end < html.size(); ++end) {
            char c = html[end];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (end == html.size()) break;
        out.append(html, done, i - done);
        out += placeholder;
        done = i = end + 1;
    }
    if (done == 0) return html;
    out.append(html, done, std::string::npos);
    return out;
}

}  // namespace

Result<std::string> convert_with(const ConverterCall& call, std::string_view path) {
    auto c = util::to_c_path(path);
    if (!c) return fail("doc: " + c.error());
    std::string source = util::absolute_path(*c);
    std::string ext = safe_extension(path);
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // An RTFD package: the converter reads its RTF text.
        source += "/TXT.rtf";
        struct stat inner {};
        if (::stat(source.c_str(), &inner) != 0 || !S_ISREG(inner.st_mode))
            return fail("rtfd: package has no TXT.rtf");
        ext = "rtf";
    }

    // The converter would block in its open of a named pipe or device; it only gets files.
    if (auto file = util::open_regular(source); !file) return fail("doc: " + file.error());
    // The version converted: the converter is ended once the file is another.
    auto version = util::stat_fingerprint(source);
    if (!version) return fail("doc: " + version.error());
    auto changed = [&] { return !util::check_fingerprint(source, *version); };

    auto folder = PrivateFolder::make(call.temp_root);
    if (!folder) return fail(std::move(folder.error()));
    const std::string& outdir = folder->path();
    // The converter sees a link of a plain name inside the private folder: no option or URL
    // can be read into the document's own name, and nothing lands beside the document.
    std::string input = outdir + (ext.empty() ? "/document" : "/document." + ext);
    if (::symlink(source.c_str(), input.c_str()) != 0)
        return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
    // The converter fills the profile folder itself; a folder that cannot be made here shows
    // up as its own failure.
    (void)util::make_state_dirs(call.profile_dir);

    std::vector<std::string> args{
        call.program,   "-env:UserInstallation=file://" + util::percent_encode(call.profile_dir),
        "--headless",   "--norestore",
        "--convert-to", "html",
        "--outdir",     outdir,
        input};
    Result<RunOutcome> run = [&]() -> Result<RunOutcome> {
        std::lock_guard lock(g_run_lock);
        auto deadline = std::chrono::steady_clock::now() + call.time_limit;
        auto profile = ProfileLock::take(call.profile_dir, deadline);
        if (!profile) return fail(std::move(profile.error()));
        if (auto blocked = block_outside_links(call.profile_dir); !blocked)
            return fail(std::move(blocked.error()));
        // (The turn may have come after the file moved on.)
        if (changed()) return RunOutcome{Ending::changed};
        return run_group(args, call, outdir, changed);
    }();
    if (!run) return fail(std::move(run.error()));
    if (run->ending == Ending::changed) return fail(std::string(util::k_changed_text));
    if (run->ending == Ending::timed_out)
        return fail(fmt::format("doc: converter timed out after {}", limit_text(call.time_limit)));
    const std::string over = fmt::format("doc: converter output over {} bytes", call.output_limit);
    if (run->ending == Ending::output_over) return fail(over);
    if (!(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0))
        return fail("doc: soffice failed: " + failure_text(*run));

    std::string html_path = outdir + "/document.html";
    struct stat hs {};
    if (::lstat(html_path.c_str(), &hs) != 0 || !S_ISREG(hs.st_mode))
        return fail("doc: soffice failed: " + failure_text(*run));
    if (static_cast<std::uint64_t>(hs.st_size) > call.output_limit) return fail(over);
    auto bytes = read_file_capped(html_path, "doc", call.output_limit);
    if (!bytes)
        return fail(bytes.error().find("over the") != std::string::npos ? over : bytes.error());
    return pictures_as_placeholders(util::lossy_utf8(*bytes));
}

Result<std::string> refine_with(const ConverterCall& call, std::string_view path) {
    // The own reader first: it takes milliseconds and knows what the converter cannot say.
    auto quick = convert_legacy_doc(path);
    // Without the password the converter cannot open the file either (and may wait for one);
    // an empty file would only cost it a start-up.
    if (!quick && (quick.error().find("password-protected") != std::string::npos ||
                   quick.error() == empty_file_text(path)))
        return quick;
    auto full = convert_with(call, path);
    // A file that the own reader refuses and the converter turns into a blank page (an empty
    // .doc) is better explained by the refusal.
    if (!quick && full && !html_has_text(*full)) return quick;
    return full;
}

Result<std::string> doc_job(const std::string& path) {
    if (!textutil_available()) return convert_legacy_doc(path);
    auto call = default_converter_call();
    if (!call) return fail(std::move(call.error()));
    return refine_with(*call, path);
}

bool html_has_text(std::string_view html) {
    // The body only: the head holds the title and the style sheet.
    std::size_t body = html.find("<body");
    if (body == std::string_view::npos) body = html.find("<BODY");
    if (body != std::string_view::npos) html.remove_prefix(body);
    std::size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            std::size_t end = html.find('>', i);
            if (end == std::string_view::npos) return false;
            i = end + 1;
            continue;
        }
        if (c == '&') {
            std::size_t end = html.find(';', i);
            if (end != std::string_view::npos && end - i <= 8) {
                std::string_view entity = html.substr(i, end - i + 1);
                if (entity == "&nbsp;" || entity == "&#160;" || entity == "&#xa0;" ||
                    entity == "&#xA0;") {
                    i = end + 1;
                    continue;
                }
            }
            return true;
        }
        std::size_t ws = util::white_space_length(html.substr(i));
        if (ws > 0) {
            i += ws;
            continue;
        }
        return true;
    }
    return false;
}

void remove_stale_conversions(const std::string& temp_root) {
    auto c = util::to_c_path(temp_root);
    if (!c) return;
    int root = ::open(c->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return;
    DIR* d = ::fdopendir(root);
    if (!d) {
        ::close(root);
        return;
    }
    std::vector<std::string> stale;
    const time_t now = ::time(nullptr);
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.starts_with(k_folder_prefix)) continue;
        struct stat st {};
        if (::fstatat(root, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        // A folder younger than any conversion can last may still be in its first moments (or
        // belong to a kiv that takes no folder lock); it is left for the next start.
        if (st.st_mtime > now - k_stale_age) continue;
        int fd = ::openat(root, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A conversion running in some process holds its folder's lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) stale.emplace_back(name);
        ::close(fd);
    }
    ::closedir(d);
    for (const auto& name : stale) {
        std::error_code ec;
        std::filesystem::remove_all(temp_root + "/" + name, ec);
    }
}

void remove_stale_conversions() {
    if (auto root = temp_root()) remove_stale_conversions(*root);
}

}  // namespace kiv::legacy
