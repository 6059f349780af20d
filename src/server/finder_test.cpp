#include "server/finder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/encode.h"
#include "util/test_temp_dir.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A folder of stand-in programs and of documents to hand them.
class Desk : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ + "/bin");
        fs::create_directories(dir_ + "/docs/a folder");
        write(dir_ + "/docs/a.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        write(dir_ + "/docs/b.7Z", std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8));
        write(dir_ + "/docs/t.txt", "text\n");
    }

    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A stand-in that records its arguments, each followed by a NUL byte (the record appears
    // whole), then runs `tail`.
    std::string tool(const std::string& name, const std::string& tail) {
        std::string p = dir_ + "/bin/" + name;
        write(p, "#!/bin/sh\nprintf '%s\\000' \"$@\" > \"" + p + ".part\"\nmv \"" + p +
                     ".part\" \"" + p + ".args\"\n" + tail + "\n");
        ::chmod(p.c_str(), 0755);
        fs::remove(p + ".args");
        return p;
    }
    std::string args(const std::string& name) { return slurp(dir_ + "/bin/" + name + ".args"); }
    bool ran(const std::string& name) { return fs::exists(dir_ + "/bin/" + name + ".args"); }
    // The arguments of a stand-in GIO started detached, once it has written them.
    std::string awaited_args(const std::string& name) {
        auto until = std::chrono::steady_clock::now() + 60s;
        while (!ran(name) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return ran(name) ? args(name) : "(never ran)";
    }

    // A desktop in the folder dir_/name whose folder handlers are `apps` (desktop id, stand-in
    // program), the first the default: the entries and their index under data/applications, the
    // choice in config/mimeapps.list.
    std::string desktop(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& apps) {
        std::string xdg = dir_ + "/" + name;
        fs::create_directories(xdg + "/data/applications");
        fs::create_directories(xdg + "/config");
        for (const auto& [id, program] : apps)
            write(xdg + "/data/applications/" + id,
                  "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=\"" +
                      tool(program, "exit 0") + "\" %F\nMimeType=inode/directory;\n");
        std::string ids;
        for (const auto& app : apps) ids += app.first + ";";
        write(xdg + "/data/applications/mimeinfo.cache",
              "[MIME Cache]\ninode/directory=" + ids + "\n");
        if (!apps.empty())
            write(xdg + "/config/mimeapps.list",
                  "[Default Applications]\ninode/directory=" + apps.front().first + "\n");
        return xdg;
    }

    // reveal_in_finder in a child process that reads the desktop `xdg` (GIO reads the desktop's
    // folders once in a process): the error text, "" when it succeeded.
    static std::string reveal(const std::string& path, const DesktopTools& t,
                              const std::string& xdg) {
        int fds[2];
        if (::pipe(fds) != 0) return "(no pipe)";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            ::setenv("XDG_DATA_HOME", (xdg + "/data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (xdg + "/config").c_str(), 1);
            ::setenv("XDG_DATA_DIRS", (xdg + "/none").c_str(), 1);
            ::setenv("XDG_CONFIG_DIRS", (xdg + "/none").c_str(), 1);
            ::unsetenv("XDG_CURRENT_DESKTOP");
            auto r = reveal_in_finder(path, t);
            std::string text = r ? "" : r.error();
            bool sent = ::write(fds[1], text.data(), text.size()) == ssize_t(text.size());
            ::_exit(sent ? 0 : 1);
        }
        ::close(fds[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "(child failed)";
    }

    DesktopTools tools(const std::string& roller_tail = "exit 0") {
        DesktopTools t;
        // Every stand-in ends at once, but a busy machine may take seconds to start one, and one
        // still running when the wait ends counts as having taken the request.
        t.wait = std::chrono::minutes(1);
        t.gdbus = tool("gdbus", "exit 1");  // no file manager on the bus
        t.gio = tool("gio", "exit 0");
        t.archive_tools = {{"file-roller", tool("file-roller", roller_tail), {"--extract-here"}},
                           {"ark", tool("ark", "exit 0"), {"--batch", "--autodestination"}}};
        return t;
    }

    util::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

std::string nul_joined(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p + std::string(1, '\0');
    return out;
}

TEST_F(Desk, ExtractHandsTheArchiveToTheFirstTool) {
    // Spaces, quotes, a comma, a newline and a byte that is not UTF-8: one argument, unchanged.
    std::string odd = dir_ + "/docs/it's \"a\", b\n\xFF.zip";
    fs::copy_file(dir_ + "/docs/a.zip", odd);
    DesktopTools t = tools();
    ASSERT_TRUE(extract_archive(odd, t));
    EXPECT_EQ(args("file-roller"), nul_joined({"--extract-here", odd}));
    EXPECT_FALSE(ran("ark"));

    // 7z is not refused: the Linux tools open it.
    ASSERT_TRUE(extract_archive(dir_ + "/docs/b.7Z", t));
    EXPECT_EQ(args("file-roller"), nul_joined({"--extract-here", dir_ + "/docs/b.7Z"}));

    t.archive_tools.erase(t.archive_tools.begin());
    ASSERT_TRUE(extract_archive(dir_ + "/docs/a.zip", t));
    EXPECT_EQ(args("ark"), nul_joined({"--batch", "--autodestination", dir_ + "/docs/a.zip"}));
}

TEST_F(Desk, ExtractErrors) {
    DesktopTools t = tools();
    std::string zip = dir_ + "/docs/a.zip";
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"docs/a.zip", "extract: not a file: docs/a.zip"},
        {"", "extract: not a file: "},
        {dir_ + "/docs/a folder", "extract: not a file: " + dir_ + "/docs/a folder"},
        {dir_ + "/docs/missing.zip", "extract: not a file: " + dir_ + "/docs/missing.zip"},
        {dir_ + "/docs/bad\xFF.zip", "extract: not a file: " + dir_ + "/docs/bad\uFFFD.zip"},
        {zip + std::string(1, '\0') + "x",
         "extract: not a file: " + zip + std::string(1, '\0') + "x"},
        {dir_ + "/docs/t.txt", "extract: not an archive"},
    };
    for (const auto& c : cases) {
        auto r = extract_archive(c.path, t);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(ran("file-roller"));

    EXPECT_EQ(extract_archive(zip, tools("exit 3")).error(),
              "extract: file-roller exited with exit status: 3");
    EXPECT_EQ(extract_archive(zip, tools("kill -9 $$")).error(),
              "extract: file-roller exited with signal: 9");
    t.archive_tools.clear();
    EXPECT_EQ(extract_archive(zip, t).error(),
              "extract: no archive tool is installed (file-roller, ark or engrampa)");
    t.archive_tools = {{"engrampa", dir_ + "/bin/gone", {"--extract-here"}}};
    EXPECT_EQ(extract_archive(zip, t).error(), "extract: " + util::os_error_text(ENOENT));
}

TEST_F(Desk, ExtractReturnsWhileTheToolStillRuns) {
    // The stand-in waits on a FIFO that only the test writes to: it runs until released.
    std::string fifo = dir_ + "/release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    DesktopTools t = tools("echo $$ > \"" + dir_ + "/pid\"\nread x < \"" + fifo + "\"\nexit 0");
    t.wait = 100ms;
    ASSERT_TRUE(extract_archive(dir_ + "/docs/a.zip", t));

    int fd = ::open(fifo.c_str(), O_WRONLY);  // returns once the stand-in has opened its end
    ASSERT_GE(fd, 0);
    pid_t pid = std::stoi(slurp(dir_ + "/pid"));
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
    // The detached reaper collects it: no zombie stays behind.
    std::string proc = "/proc/" + std::to_string(pid);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (fs::exists(proc) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(fs::exists(proc));
}

TEST_F(Desk, RevealOverTheBusElseTheFolder) {
    std::string odd = dir_ + "/docs/it's [a], b\n\xFF.txt";
    write(odd, "x");
    DesktopTools t = tools();
    t.gdbus = tool("gdbus", "exit 0");
    ASSERT_TRUE(reveal_in_finder(odd, t));
    EXPECT_EQ(args("gdbus"),
              nul_joined({"call", "--session", "--timeout", "10", "--dest",
                          "org.freedesktop.FileManager1", "--object-path",
                          "/org/freedesktop/FileManager1", "--method",
                          "org.freedesktop.FileManager1.ShowItems",
                          "['file://" + dir_ + "/docs/it%27s%20%5Ba%5D%2C%20b%0A%FF.txt']", ""}));
    EXPECT_FALSE(ran("gio"));

    // D-Bus failing: the folder holding the file is opened by the desktop's folder handler.
    std::string xdg = desktop("files", {{"org.example.Files.desktop", "files"}});
    t = tools();
    EXPECT_EQ(reveal(odd, t, xdg), "");
    EXPECT_EQ(args("gio"), nul_joined({"open", dir_ + "/docs"}));
    // No gdbus at all: the same.
    t.gdbus = dir_ + "/bin/none";
    EXPECT_EQ(reveal(dir_ + "/docs/a folder", t, xdg), "");
    EXPECT_EQ(args("gio"), nul_joined({"open", dir_ + "/docs"}));
    EXPECT_FALSE(ran("files"));
}

// Where KIV is (or was made) the desktop's folder handler, a reveal without a file manager on
// the bus never opens the folder in KIV itself: the next folder handler is launched.
TEST_F(Desk, RevealPassesOverKiv) {
    std::string folder = dir_ + "/docs/it's [a], b\n\xFF";
    fs::create_directories(folder);
    write(folder + "/t.txt", "x");
    DesktopTools t = tools();
    // KIV's entry, an entry under another name whose command is kiv-cli, then a file manager.
    std::string xdg = desktop("kiv-first", {{"kiv.desktop", "viewer"},
                                            {"kiv-old.desktop", "kiv-cli"},
                                            {"org.example.Files.desktop", "files"}});
    EXPECT_EQ(reveal(folder + "/t.txt", t, xdg), "");
    EXPECT_EQ(awaited_args("files"), nul_joined({folder}));
    EXPECT_FALSE(ran("gio"));
    EXPECT_FALSE(ran("viewer"));
    EXPECT_FALSE(ran("kiv-cli"));

    // Only KIV: said, and nothing is started.
    xdg = desktop("kiv-only", {{"kiv-old.desktop", "kiv-cli"}, {"kiv.desktop", "viewer"}});
    EXPECT_EQ(reveal(folder + "/t.txt", t, xdg), "reveal: no file manager is installed");
    EXPECT_FALSE(ran("gio"));
    EXPECT_FALSE(ran("viewer"));
    EXPECT_FALSE(ran("kiv-cli"));
}

TEST_F(Desk, RevealErrors) {
    DesktopTools t = tools();
    EXPECT_EQ(reveal_in_finder("docs/t.txt", t).error(),
              "reveal: not an absolute path: docs/t.txt");
    EXPECT_EQ(reveal_in_finder("rel\xFF", t).error(), "reveal: not an absolute path: rel\uFFFD");
    EXPECT_EQ(reveal_in_finder(std::string("/a\0b", 4), t).error(),
              "reveal: file name contained an unexpected NUL byte");
    EXPECT_FALSE(ran("gdbus"));
    std::string file = dir_ + "/docs/t.txt";
    // Nothing opens folders: said plainly, not as gio's exit status.
    EXPECT_EQ(reveal(file, t, desktop("empty", {})), "reveal: no file manager is installed");
    EXPECT_FALSE(ran("gio"));
    std::string xdg = desktop("files", {{"org.example.Files.desktop", "files"}});
    t.gio = tool("gio", "exit 3");
    EXPECT_EQ(reveal(file, t, xdg), "reveal: gio open exited with exit status: 3");
    t.gio = tool("gio", "kill -15 $$");
    EXPECT_EQ(reveal(file, t, xdg), "reveal: gio open exited with signal: 15");
    t.gio = dir_ + "/bin/none";
    EXPECT_EQ(reveal(file, t, xdg), "reveal: " + util::os_error_text(ENOENT));
}

TEST(DesktopTools, LookedUpByAbsolutePathInTheToolFolder) {
    util::TempDir tmp;
    const std::string& dir = tmp.path();
    for (const char* name : {"ark", "engrampa", "gio"}) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0755);
    }
    std::ofstream(dir + "/file-roller") << "not executable";
    ::setenv("KIV_TOOLS_DIR", dir.c_str(), 1);
    DesktopTools t = installed_desktop_tools();
    ::unsetenv("KIV_TOOLS_DIR");
    EXPECT_EQ(t.gio, dir + "/gio");
    EXPECT_EQ(t.gdbus, dir + "/gdbus");  // not there: never the system's, it fails to start
    ASSERT_EQ(t.archive_tools.size(), 2u);
    EXPECT_EQ(t.archive_tools[0].name, "ark");
    EXPECT_EQ(t.archive_tools[0].path, dir + "/ark");
    EXPECT_EQ(t.archive_tools[1].path, dir + "/engrampa");
    EXPECT_EQ(t.wait, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace kiv::server
