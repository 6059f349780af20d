#include "server/finder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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
    // A stand-in that records its arguments, each followed by a NUL byte, then runs `tail`.
    std::string tool(const std::string& name, const std::string& tail) {
        std::string p = dir_ + "/bin/" + name;
        write(p, "#!/bin/sh\nprintf '%s\\000' \"$@\" > \"" + p + ".args\"\n" + tail + "\n");
        ::chmod(p.c_str(), 0755);
        return p;
    }
    std::string args(const std::string& name) { return slurp(dir_ + "/bin/" + name + ".args"); }
    bool ran(const std::string& name) { return fs::exists(dir_ + "/bin/" + name + ".args"); }

    DesktopTools tools(const std::string& roller_tail = "exit 0") {
        DesktopTools t;
        t.gdbus = tool("gdbus", "exit 1");  // no file manager on the bus
        // A folder handler is known.
        t.gio = tool("gio",
                     "[ \"$1\" = mime ] && echo 'Default application for \"inode/directory\": "
                     "org.example.Files.desktop'\nexit 0");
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
    auto until = std::chrono::steady_clock::now() + 10s;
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

    // D-Bus failing: the folder holding the file is opened instead.
    t = tools();
    ASSERT_TRUE(reveal_in_finder(odd, t));
    EXPECT_EQ(args("gio"), nul_joined({"open", dir_ + "/docs"}));
    // No gdbus at all: the same.
    t.gdbus = dir_ + "/bin/none";
    ASSERT_TRUE(reveal_in_finder(dir_ + "/docs/a folder", t));
    EXPECT_EQ(args("gio"), nul_joined({"open", dir_ + "/docs"}));
}

TEST_F(Desk, RevealErrors) {
    DesktopTools t = tools();
    EXPECT_EQ(reveal_in_finder("docs/t.txt", t).error(),
              "reveal: not an absolute path: docs/t.txt");
    EXPECT_EQ(reveal_in_finder("rel\xFF", t).error(), "reveal: not an absolute path: rel\uFFFD");
    EXPECT_EQ(reveal_in_finder(std::string("/a\0b", 4), t).error(),
              "reveal: file name contained an unexpected NUL byte");
    EXPECT_FALSE(ran("gdbus"));
    // gio knows no folder handler: said plainly, not as gio's exit status.
    t.gio = tool("gio",
                 "[ \"$1\" = mime ] && echo 'No default applications for \"inode/directory\"' "
                 "&& exit 0\nexit 2");
    EXPECT_EQ(reveal_in_finder(dir_ + "/docs/t.txt", t).error(),
              "reveal: no file manager is installed");
    t.gio = tool("gio", "exit 3");
    EXPECT_EQ(reveal_in_finder(dir_ + "/docs/t.txt", t).error(),
              "reveal: gio open exited with exit status: 3");
    t.gio = tool("gio", "kill -15 $$");
    EXPECT_EQ(reveal_in_finder(dir_ + "/docs/t.txt", t).error(),
              "reveal: gio open exited with signal: 15");
    t.gio = dir_ + "/bin/none";
    EXPECT_EQ(reveal_in_finder(dir_ + "/docs/t.txt", t).error(),
              "reveal: " + util::os_error_text(ENOENT));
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

namespace kiv::server {
namespace {

// Where KIV is (or was made) the desktop's folder handler, a reveal without a file manager on
// the bus never opens the folder in KIV itself: the next folder handler is launched.
TEST(RevealFolderHandler, KivItselfIsPassedOver) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/data/applications");
    fs::create_directories(dir + "/docs");
    std::ofstream(dir + "/docs/t.txt") << "x\n";
    std::ofstream(dir + "/data/applications/kiv.desktop")
        << "[Desktop Entry]\nType=Application\nName=KIV\nExec=kiv %F\n";
    std::ofstream(dir + "/data/applications/kiv-old.desktop")
        << "[Desktop Entry]\nType=Application\nName=Old\nExec=/opt/kiv/bin/kiv-cli %F\n";
    std::ofstream(dir + "/data/applications/org.example.Files.desktop")
        << "[Desktop Entry]\nType=Application\nName=Files\nExec=files %U\n";
    auto gio = [&](std::string listing) {
        std::string p = dir + "/bin/gio";
        std::ofstream(p) << "#!/bin/sh\nif [ \"$1\" = mime ]; then printf '" << listing
                         << "'; exit 0; fi\nprintf '%s\\000' \"$@\" > \"" << p << ".args\"\n";
        ::chmod(p.c_str(), 0755);
        fs::remove(p + ".args");
        return p;
    };
    auto args = [&] { return slurp(dir + "/bin/gio.args"); };
    const char* old_data = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir + "/none").c_str(), 1);
    DesktopTools t;
    t.gdbus = dir + "/bin/none";  // no file manager on the bus
    std::string file = dir + "/docs/t.txt";

    t.gio =
        gio("Default application for \"inode/directory\": kiv.desktop\\nRegistered "
            "applications:\\n\\tkiv.desktop\\n\\tkiv-old.desktop\\n\\torg.example.Files."
            "desktop\\n");
    ASSERT_TRUE(reveal_in_finder(file, t));
    EXPECT_EQ(args(), nul_joined({"launch", dir + "/data/applications/org.example.Files.desktop",
                                  dir + "/docs"}));

    // Another default: the desktop's own choice, as before.
    t.gio = gio("Default application for \"inode/directory\": org.example.Files.desktop\\n");
    ASSERT_TRUE(reveal_in_finder(file, t));
    EXPECT_EQ(args(), nul_joined({"open", dir + "/docs"}));

    // Only KIV: said, and nothing is started.
    t.gio =
        gio("Default application for \"inode/directory\": kiv-old.desktop\\nRegistered "
            "applications:\\n\\tkiv.desktop\\n");
    EXPECT_EQ(reveal_in_finder(file, t).error(), "reveal: no file manager is installed");
    EXPECT_FALSE(fs::exists(dir + "/bin/gio.args"));

    if (old_data)
        ::setenv("XDG_DATA_HOME", old_data, 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace kiv::server
