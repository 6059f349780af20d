#include "legacy/refine.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "legacy/legacy.h"
#include "util/encode.h"
#include "util/path.h"
#include "util/spawn.h"
#include "util/state.h"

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

// One profile, so one conversion at a time in this process.
std::mutex g_run_lock;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string absolute(std::string path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

// The per-user temporary folder: $TMPDIR, else $XDG_RUNTIME_DIR, else /tmp/kiv-<uid> made 0700
// and checked to be ours.
Result<std::string> temp_root() {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        std::string v = env_text(name);
        if (!v.empty() && v.find('\0') == std::string::npos) return absolute(v);
    }
    std::string dir = fmt::format("/tmp/kiv-{}", ::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail(fmt::format("doc: temporary folder: {} is not a private folder", dir));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
    return dir;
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

struct Removal {
    std::string dir;
    ~Removal() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

enum class Ending { exited, timed_out, output_over };

struct RunOutcome {
    Ending ending = Ending::exited;
    int status = 0;
    std::string out;
    std::string err;
};

Result<RunOutcome> run_group(const std::vector<std::string>& args, const ConverterCall& call,
                             const std::string& outdir) {
    // A group of its own, so that the helpers it starts end with it.
    auto child = util::spawn({.argv = args,
                              .capture_out = true,
                              .capture_err = true,
                              .keep = k_message_keep,
                              .own_group = true});
    if (!child) return fail("doc: soffice unavailable: " + child.error());

    RunOutcome r;
    auto over = [&] { return folder_bytes(outdir) > call.output_limit; };
    switch (child->watch(util::Child::Clock::now() + call.time_limit, over, k_tick)) {
        case util::Child::Watch::exited:
            break;
        case util::Child::Watch::deadline:
            r.ending = Ending::timed_out;
            break;
        case util::Child::Watch::stopped:
            r.ending = Ending::output_over;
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

std::string failure_text(const RunOutcome& r) {
    std::string err = util::lossy_utf8(r.err);
    std::string_view t = util::trim_white_space(err);
    if (!t.empty()) return std::string(t);
    std::string out = util::lossy_utf8(r.out);
    t = util::trim_white_space(out);
    if (!t.empty()) return std::string(t);
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return "no HTML written";
    std::string status = util::wait_status_text(r.status);
    return status.empty() ? "no HTML written" : status;
}

}  // namespace

std::optional<std::string> find_converter() {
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
    call.profile_dir = absolute(state ? *state : *root) + "/soffice-profile";
    return call;
}

Result<std::string> convert_with(const ConverterCall& call, std::string_view path) {
    auto c = util::to_c_path(path);
    if (!c) return fail("doc: " + c.error());
    std::string source = absolute(*c);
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

    std::string tmpl = call.temp_root + "/kiv-convert-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return fail(fmt::format("doc: temporary folder: {}", util::os_error_text(errno)));
    Removal removal{tmpl};
    const std::string& outdir = tmpl;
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
    Result<RunOutcome> run = [&] {
        std::lock_guard lock(g_run_lock);
        return run_group(args, call, outdir);
    }();
    if (!run) return fail(std::move(run.error()));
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
    return util::lossy_utf8(*bytes);
}

Result<std::string> doc_job(const std::string& path) {
    if (!textutil_available()) return convert_legacy_doc(path);
    auto call = default_converter_call();
    if (!call) return fail(std::move(call.error()));
    return convert_with(*call, path);
}

}  // namespace kiv::legacy
