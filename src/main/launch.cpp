/*
 * Reads the viewer's command line into one of three outcomes: options naming paths, an immediate
 * exit with its texts, or a usage report. parse_launch scans left to right and returns at the
 * first help, version, report or unknown flag, so later arguments are never examined.
 * parse_command_line prints an exit's texts and ends the process there; base_folder supplies the
 * default target and, elsewhere, the folder relative paths are joined to.
 */
#include "main/launch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/path.h"
#include "util/sync.h"

namespace kiv::app {

const char* const k_usage_text =
    "usage: kiv [--new] [PATH...]         open files as tabs (a folder: browse it)\n"
    "       CMD | kiv                     what CMD writes, live in a tab (also `kiv -`)\n"
    "       kiv --serve [--port N] PATH   headless: print a URL for any browser\n"
    "       kiv --report [DAYS]           summarise this computer's usage log (default 30 days)\n"
    "Open any document (pdf, docx, xlsx, csv, md, code, images, zip, ...) instantly.\n";

namespace {

// Status 2, with the message followed by the whole usage text on standard error.
LaunchExit usage_error(std::string_view message) {
    return LaunchExit{2, "", "kiv: " + std::string(message) + "\n" + k_usage_text};
}

// Decimal digits with one optional leading "+"; nothing for anything else or an overflow.
bool read_unsigned(std::string_view s, std::uint64_t limit, std::uint64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        std::uint64_t d = std::uint64_t(c - '0');
        // v*10+d stays within limit exactly when v <= (limit-d)/10 in integer division: for 65535,
        // "65535" gives 6553 <= 6553 and passes, "65536" gives 6553 > 6552 and fails.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

}  // namespace

LaunchChoice parse_launch(const std::vector<std::string>& args, std::string base) {
    LaunchOptions o;
    o.target = std::move(base);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An argument that is not valid UTF-8 is always a PATH.
        const bool text = util::is_valid_utf8(a);
        // Help and version win over anything typed before them, since earlier flags only set
        // options.
        if (text && (a == "-h" || a == "--help")) return LaunchExit{0, k_usage_text, ""};
        if (text && (a == "-V" || a == "--version")) return LaunchExit{0, "kiv 0.5.0\n", ""};
        if (text && a == "--new") {
            o.new_window = true;
        } else if (text && a == "--serve") {
            o.serve = true;
        } else if (text && a == "--port") {
            if (i + 1 >= args.size()) return usage_error("--port needs a value");
            // The next argument is taken as the value even when it starts with "--".
            const std::string& v = args[++i];
            std::uint64_t port = 0;
            if (!util::is_valid_utf8(v) || !read_unsigned(v, 65535, port))
                return usage_error("--port must be 0-65535");
            o.port = std::uint16_t(port);
        } else if (text && a == "--report") {
            LaunchReport r;
            std::uint64_t days = 0;
            // The day count is optional: a next argument that is not a number in range is ignored,
            // keeping 30, and nothing after --report is examined.
            if (i + 1 < args.size() && read_unsigned(args[i + 1], UINT64_MAX, days)) r.days = days;
            return r;
        } else if (text && a.starts_with("--")) {
            return usage_error("unknown flag " + a);
        } else {
            // Each PATH replaces target, so the last one typed wins.
            o.target = a;
            o.paths.push_back(a);
            o.has_path = true;
        }
    }
    return o;
}

std::string base_folder() {
    std::string cwd;
    // The buffer doubles from 4 KiB up to 1 MiB while getcwd reports ERANGE; any other error gives
    // up at once.
    for (std::size_t size = 4096; size <= (1u << 20); size *= 2) {
        cwd.resize(size);
        if (::getcwd(cwd.data(), size)) {
            // Trims the string to the NUL getcwd wrote.
            cwd.resize(std::char_traits<char>::length(cwd.c_str()));
            break;
        }
        cwd.clear();
        if (errno != ERANGE) break;
    }
    // "/" counts as no useful folder and falls back to HOME.
    if (!cwd.empty() && cwd != "/") return cwd;
    if (const char* home = std::getenv("HOME")) return home;
    return ".";
}

LaunchChoice parse_command_line(int argc, char** argv) {
    // argv + 1 skips the program name.
    LaunchChoice choice =
        parse_launch(std::vector<std::string>(argv + 1, argv + argc), base_folder());
    if (auto* exit = std::get_if<LaunchExit>(&choice)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        util::exit_now(exit->status);
    }
    return choice;
}

}  // namespace kiv::app
