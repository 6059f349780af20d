#include "util/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "util/encode.h"
#include "util/test_env.h"
#include "util/test_temp_dir.h"

namespace kiv::util {
namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names in `dir` that end in ".tmp", sorted.
std::vector<std::string> temp_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StateDir, EnvironmentOrder) {
    struct Case {
        const char* kiv;
        const char* xdg;
        const char* home;
        std::optional<std::string> dir;
    } cases[] = {
        {"/s", "/x", "/h", "/s"},
        {"/s", nullptr, nullptr, "/s"},
        {"", "/x", "/h", "/x/kiv"},
        {nullptr, "/x", "/h", "/x/kiv"},
        {nullptr, "rel", "/h", "/h/.local/state/kiv"},
        {nullptr, nullptr, "/h/", "/h/.local/state/kiv"},
        {nullptr, nullptr, nullptr, std::nullopt},
        {nullptr, "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EnvGuard env;
        env.set("KIV_STATE_DIR", c.kiv);
        env.set("XDG_STATE_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(state_dir(), c.dir) << (c.kiv ? c.kiv : "-") << " " << (c.xdg ? c.xdg : "-");
    }
}

TEST(IsBalancedJsonObject, Table) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {"  {\"a\":1}\n", true},
        {"\xC2\xA0{}\xE3\x80\x80", true},  // U+00A0 and U+3000 are white space too
        {"{", false},
        {"}", false},
        {"", false},
        {"[]", false},
        {"{\"a\":\"}\"}", true},
        {"{\"a\":\"\\\"}\"}", true},
        {"{\"a\":\"\\\\\"}", true},
        {"{\"a\":\"\\\\\"}\"}", false},
        {"{\"a\":{]}", true},
        {"{]", false},
        {"{}{}", true},
        {"{}}", false},
        {"{\"a\":\"x}", false},
        {"{[}", false},
        {"x{}", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_balanced_json_object(c.text), c.ok) << c.text;
}

TEST(Settings, WithoutStateDirectory) {
    EXPECT_EQ(read_settings(std::nullopt), "{}");
    auto saved = save_settings(std::nullopt, "{}");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "settings: no state directory ($HOME unset)");
}

TEST(Settings, SaveCreatesFolderAndReadsBackExactly) {
    TempDir tmp;
    std::string dir = tmp.path("a/b/state");
    EXPECT_EQ(read_settings(dir), "{}");
    ASSERT_TRUE(save_settings(dir, " {\"theme\":\"dark\"}\n").has_value());
    EXPECT_EQ(read_settings(dir), " {\"theme\":\"dark\"}\n");
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
    ASSERT_TRUE(save_settings(dir, "{}").has_value());
    EXPECT_EQ(read_file(dir + "/settings.json"), "{}");
}

// What it keeps (the files viewed, the usage log) is for its user alone, whatever the umask:
// every folder it makes on the way is closed to others, as the desktop's own state folders are.
TEST(StateFolder, TheFoldersItMakesAreClosedToOthers) {
    TempDir tmp;
    std::string dir = tmp.path("home/.local/state/kiv");
    mode_t old = ::umask(022);
    ASSERT_TRUE(save_settings(dir, "{}").has_value());
    auto folder = open_state_folder(dir, false);
    ASSERT_TRUE(folder);
    auto traces = open_state_subfolder((*folder)->get(), "traces", true);
    ::umask(old);
    ASSERT_TRUE(traces);
    for (std::string made : {"home", "home/.local", "home/.local/state", "home/.local/state/kiv",
                             "home/.local/state/kiv/traces"}) {
        struct stat st {};
        ASSERT_EQ(::stat(tmp.path(made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
}

// A state folder that is already there open to others (made by the user, a dotfile manager or
// an older build) stays as it is, but every file written into it is its user's alone, whatever
// the umask: the recent list and the saved windows name the files viewed. A file an older build
// left readable by others is replaced by a closed one.
TEST(StateFile, EveryFileIsItsUsersAloneWhateverTheUmaskAndTheFolder) {
    for (mode_t mask : {022, 0, 027, 077, 0277}) {
        TempDir tmp;
        const std::string dir = tmp.path("state");
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        write_file(dir + "/recent", "/old\n");
        ASSERT_EQ(::chmod((dir + "/recent").c_str(), 0644), 0);
        const std::string viewed = tmp.write("viewed.txt", "x");
        RecentList recent;
        mode_t old = ::umask(mask);
        auto saved = save_settings(dir, "{\"theme\":\"night\"}");
        touch_recent(recent, dir, viewed, false);
        auto windows = replace_state_file(dir, "windows", "tab a\n", next_state_ticket());
        ::umask(old);
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_TRUE(windows);
        for (const char* name : {"settings.json", "recent", "windows"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name << " under umask 0" << std::oct << mask;
        }
        EXPECT_EQ(read_file(dir + "/recent"), viewed + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "the folder keeps the mode it was made with";
        EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
    }
}

TEST(Settings, MalformedFilesReadAsEmptyObject) {
    TempDir tmp;
    for (std::string bad : {"[]", "{", "{\"a\":\"\xff\"}", ""}) {
        write_file(tmp.path("settings.json"), bad);
        EXPECT_EQ(read_settings(tmp.path()), "{}") << bad;
    }
}

TEST(Settings, SaveErrors) {
    TempDir tmp;
    write_file(tmp.path("file"), "x");
    std::string under_file = tmp.path("file/state");
    auto no_dir = save_settings(under_file, "{}");
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error(), "settings: " + under_file + ": " + os_error_text(ENOTDIR));

    // A folder where an old fixed temporary name was blocks nothing: each write has its own.
    fs::create_directories(tmp.path("blocked/settings.tmp"));
    EXPECT_TRUE(save_settings(tmp.path("blocked"), "{}").has_value());

    fs::create_directories(tmp.path("norename/settings.json/inside"));
    auto no_rename = save_settings(tmp.path("norename"), "{}");
    ASSERT_FALSE(no_rename.has_value());
    EXPECT_EQ(no_rename.error(), "settings: write: " + os_error_text(EISDIR));
}

TEST(Settings, AFullDiskLeavesTheOldFileAndNoTmp) {
    TempDir tmp;
    ASSERT_TRUE(save_settings(tmp.path(), "{\"a\":1}").has_value());
    std::expected<void, std::string> saved;
    {
        // Writes past 4 bytes fail as on a full disk: a short write, then EFBIG.
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old;
        lim.rlim_cur = 4;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        saved = save_settings(tmp.path(), "{\"theme\":\"light\"}");
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_signal);
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "settings: write: " + os_error_text(EFBIG));
    EXPECT_EQ(temp_files(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(read_file(tmp.path("settings.json")), "{\"a\":1}");
}

std::string rendered(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& e : entries) out += e + "\n";
    return out;
}

TEST(Recent, TouchOrderCapAndFile) {
    TempDir tmp;
    std::string dir = tmp.path("state");
    RecentList recent;
    for (int i = 1; i <= 21; ++i) touch_recent(recent, dir, fmt::format("/f{}", i), false);
    auto entries = recent_entries(recent);
    ASSERT_EQ(entries.size(), 20u);
    EXPECT_EQ(entries.front(), "/f21");
    EXPECT_EQ(entries.back(), "/f2");  // the oldest fell off
    EXPECT_EQ(read_file(dir + "/recent"), rendered(entries));
    EXPECT_FALSE(fs::exists(dir + "/recent.tmp"));

    // Opened again: moves to the top, the older copy is gone.
    touch_recent(recent, dir, "/f5", false);
    entries = recent_entries(recent);
    EXPECT_EQ(entries.front(), "/f5");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "/f5"), 1);
    EXPECT_EQ(entries.size(), 20u);
    EXPECT_EQ(read_file(dir + "/recent"), rendered(entries));

    // A name that is not UTF-8 is kept as its bytes, apart from a valid name it was made into.
    touch_recent(recent, dir, "/bad\xEF\xBF\xBD", false);
    touch_recent(recent, dir, "/bad\xff", false);
    entries = recent_entries(recent);
    EXPECT_EQ(entries[0], "/bad\xff");
    EXPECT_EQ(entries[1], "/bad\xEF\xBF\xBD");
    EXPECT_EQ(read_file(dir + "/recent"), rendered(entries));
}

TEST(Recent, UnchangedCases) {
    TempDir tmp;
    std::string dir = tmp.path("state");
    RecentList recent;
    touch_recent(recent, dir, "/a", false);
    // The same file again rewrites nothing: a deleted file stays deleted.
    fs::remove(dir + "/recent");
    touch_recent(recent, dir, "/a", false);
    EXPECT_FALSE(fs::exists(dir + "/recent"));
    // A folder and a peek change nothing.
    touch_recent(recent, dir, tmp.path(), false);
    touch_recent(recent, dir, "/b", true);
    // A path with a line break would read back as two entries after a restart.
    for (const char* broken : {"/c\n/etc/passwd", "/c\r", "\n"})
        touch_recent(recent, dir, broken, false);
    EXPECT_EQ(recent_entries(recent), std::vector<std::string>{"/a"});
    EXPECT_FALSE(fs::exists(dir + "/recent"));
    // Without a state directory only memory changes.
    touch_recent(recent, std::nullopt, "/c", false);
    EXPECT_EQ(recent_entries(recent), (std::vector<std::string>{"/c", "/a"}));
}

TEST(Recent, ClearWritesEmptyFileWithoutMakingFolder) {
    TempDir tmp;
    RecentList recent;
    touch_recent(recent, tmp.path(), "/a", false);
    clear_recent(recent, tmp.path());
    EXPECT_TRUE(recent_entries(recent).empty());
    EXPECT_EQ(read_file(tmp.path("recent")), "");
    clear_recent(recent, tmp.path("missing"));
    EXPECT_FALSE(fs::exists(tmp.path("missing")));
}

// Links planted in the state folder (one others could once write, or a stale link) are never
// followed: the files they point at keep their bytes.
TEST(StateFile, PlantedLinksAreNotFollowed) {
    TempDir tmp;
    std::string dir = tmp.path("state");
    ASSERT_EQ(make_state_dirs(dir), 0);
    std::string victim = tmp.path("victim");
    write_file(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), (dir + "/settings.tmp").c_str()), 0);
    ASSERT_TRUE(save_settings(dir, "{\"a\":1}"));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir + "/settings.json"));
    EXPECT_EQ(read_file(dir + "/settings.json"), "{\"a\":1}");

    // The clearing replaces a link in place of "recent" instead of writing through it.
    RecentList recent;
    touch_recent(recent, dir, "/a", false);
    EXPECT_EQ(read_file(dir + "/recent"), "/a\n");
    fs::remove(dir + "/recent");
    ASSERT_EQ(::symlink(victim.c_str(), (dir + "/recent").c_str()), 0);
    clear_recent(recent, dir);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir + "/recent"));
    EXPECT_EQ(read_file(dir + "/recent"), "");
}

TEST(StateDir, AFolderOthersCanWriteTurnsStateOff) {
    TempDir tmp;
    std::string dir = tmp.path("shared");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EnvGuard env;
    env.set("KIV_STATE_DIR", dir.c_str());
    EXPECT_EQ(state_dir(), dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(state_dir_problem(dir), "writable by others");
    EXPECT_EQ(state_dir(), std::nullopt);
    // A file in its place is no folder of ours either; a missing one will be made by us.
    write_file(tmp.path("file"), "x");
    EXPECT_EQ(state_dir_problem(tmp.path("file")), "not a folder");
    EXPECT_EQ(state_dir_problem(tmp.path("missing")), std::nullopt);
    // The write path checks again: a folder that turned shared is refused with its reason.
    auto saved = save_settings(dir, "{}");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), fmt::format("settings: {}: writable by others", dir));
    EXPECT_FALSE(fs::exists(dir + "/settings.json"));
    // So is the save of a server whose folder was refused at start (it holds no folder): the
    // reason, not a missing HOME.
    saved = save_settings(std::nullopt, "{}");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), fmt::format("settings: {}: writable by others", dir));
    // Owned by someone else (only root can set that up).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_EQ(state_dir(), std::nullopt);
    }
}

TEST(Recent, StartupLoadAndMenuLoad) {
    TempDir tmp;
    std::string content;
    std::vector<std::string> existing;
    for (int i = 0; i < 25; ++i) {
        std::string p = tmp.path(fmt::format("f{}", i));
        write_file(p, "");
        existing.push_back(p);
        content += p + "\r\n";
    }
    write_file(tmp.path("recent"), content + tmp.path("gone") + "\n\n");
    auto startup = read_recent_startup(tmp.path());
    ASSERT_EQ(startup.size(), 20u);
    EXPECT_EQ(startup.front(), existing.front());  // no "\r" left
    EXPECT_EQ(startup.back(), existing[19]);
    EXPECT_EQ(load_recent(tmp.path()), existing);  // all 25 that exist, in file order

    write_file(tmp.path("recent"), "/a\n\n/b");
    EXPECT_EQ(read_recent_startup(tmp.path()), (std::deque<std::string>{"/a", "", "/b"}));
    // Lines are paths' bytes: one that is not UTF-8 names its own file.
    const std::string latin1 = tmp.path("\xe9t\xe9");
    write_file(latin1, "");
    write_file(tmp.path("recent"),
               "/a\n" + latin1 + "\n" + tmp.path("\xEF\xBF\xBDt\xEF\xBF\xBD") + "\n");
    EXPECT_EQ(read_recent_startup(tmp.path()),
              (std::deque<std::string>{"/a", latin1, tmp.path("\xEF\xBF\xBDt\xEF\xBF\xBD")}));
    EXPECT_EQ(load_recent(tmp.path()), std::vector<std::string>{latin1});
    EXPECT_TRUE(read_recent_startup(std::nullopt).empty());
    EXPECT_TRUE(load_recent(std::nullopt).empty());
}

// Many request threads opening and clearing at once: every state of the file is a whole list
// (never a mixture of two writes), and once they are done the file holds the newest list.
TEST(Recent, ConcurrentWritersNeverLeaveOlderContent) {
    TempDir tmp;
    std::string dir = tmp.path("state");
    RecentList recent;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto text = read_state_file(dir, "recent");
            if (!text) continue;
            int lines = 0;
            for (char c : *text) lines += c == '\n';
            bool whole = text->empty() || text->back() == '\n';
            if (!whole || lines > 20 || text->find("/p") != (text->empty() ? std::string::npos : 0))
                ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if ((i + t) % 97 == 0)
                    clear_recent(recent, dir);
                else
                    touch_recent(recent, dir, fmt::format("/p{}-{}", t, (i * 7) % 45), false);
            }
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(read_file(dir + "/recent"), rendered(recent_entries(recent)));
}

TEST(Settings, ConcurrentSavesLeaveOneWholeText) {
    TempDir tmp;
    std::vector<std::string> texts;
    for (int t = 0; t < 4; ++t)
        texts.push_back(fmt::format("{{\"w\":\"{}\"}}", std::string(1000 + 3000 * t, 'a' + t)));
    std::set<std::string> allowed(texts.begin(), texts.end());
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto text = read_state_file(tmp.path(), "settings.json");
            if (text && !allowed.contains(*text)) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) ASSERT_TRUE(save_settings(tmp.path(), texts[t]));
        });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_TRUE(allowed.contains(read_settings(tmp.path())));
}

// A page loaded or asking while another saves: the file is replaced under the reader, who must
// find the old settings or the new ones, never none.
TEST(Settings, AReaderBesideSavesAlwaysFindsThem) {
    TempDir tmp;
    const std::vector<std::string> texts{"{\"theme\":\"mono\"}", "{\"theme\":\"night\"}"};
    ASSERT_TRUE(save_settings(tmp.path(), texts[0]));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string text = read_settings(tmp.path());
            if (text != texts[0] && text != texts[1]) ++missing;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) ASSERT_TRUE(save_settings(tmp.path(), texts[t]));
        });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
}

TEST(StateFile, OlderTicketNeverReplacesNewer) {
    TempDir tmp;
    std::uint64_t older = next_state_ticket();
    std::uint64_t newer = next_state_ticket();
    ASSERT_TRUE(replace_state_file(tmp.path(), "windows", "new", newer));
    ASSERT_TRUE(replace_state_file(tmp.path(), "windows", "old", older));
    EXPECT_EQ(read_file(tmp.path("windows")), "new");
    ASSERT_TRUE(replace_state_file(tmp.path(), "windows", "", older, false));
    EXPECT_EQ(read_file(tmp.path("windows")), "new");
    EXPECT_EQ(temp_files(tmp.path()), std::vector<std::string>{});
}

// The state folder swapped for a link after it was opened (its parent is one others can
// write): every later write still lands in the folder that was checked, none in the link's
// target, and reads come from there too.
TEST(StateFolder, ASwapAfterTheOpenIsNotFollowed) {
    TempDir tmp;
    std::string dir = tmp.path("state");
    ASSERT_TRUE(save_settings(dir, "{\"n\":1}"));
    std::string planted = tmp.path("planted");
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
    write_file(planted + "/settings.json", "{\"planted\":1}");
    fs::rename(dir, tmp.path("moved"));
    ASSERT_EQ(::symlink(planted.c_str(), dir.c_str()), 0);

    ASSERT_TRUE(save_settings(dir, "{\"n\":2}"));
    RecentList recent;
    touch_recent(recent, dir, "/a", false);
    ASSERT_TRUE(replace_state_file(dir, "windows", "w", next_state_ticket()));
    EXPECT_EQ(read_file(tmp.path("moved/settings.json")), "{\"n\":2}");
    EXPECT_EQ(read_file(tmp.path("moved/recent")), "/a\n");
    EXPECT_EQ(read_file(tmp.path("moved/windows")), "w");
    EXPECT_EQ(read_settings(dir), "{\"n\":2}");
    EXPECT_EQ(read_file(planted + "/settings.json"), "{\"planted\":1}");
    EXPECT_FALSE(fs::exists(planted + "/recent"));
    EXPECT_FALSE(fs::exists(planted + "/windows"));
}

// A state folder that is a link (a dotfile manager's) holds the state in the folder it names,
// judged as that folder; the link changed after the open is not followed. One deleted while the
// viewer runs is made again on the next write.
TEST(StateFolder, ALinkLeadsToTheFolderItNamesOnce) {
    TempDir tmp;
    std::string real = tmp.path("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    std::string link = tmp.path("link");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    EnvGuard env;
    env.set("KIV_STATE_DIR", link.c_str());
    EXPECT_EQ(state_dir_problem(link), std::nullopt);
    EXPECT_EQ(state_dir(), link);
    ASSERT_TRUE(save_settings(link, "{\"n\":1}"));
    EXPECT_EQ(read_file(real + "/settings.json"), "{\"n\":1}");
    EXPECT_EQ(read_settings(link), "{\"n\":1}");

    std::string other = tmp.path("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    ASSERT_TRUE(save_settings(link, "{\"n\":2}"));
    EXPECT_EQ(read_file(real + "/settings.json"), "{\"n\":2}");
    EXPECT_FALSE(fs::exists(other + "/settings.json"));

    struct Case {
        const char* name;
        mode_t mode;  // of the folder the link names; 0: none there
        std::optional<std::string_view> problem;
    } cases[] = {
        {"shared", 0777, "writable by others"},
        {"missing", 0, "a symbolic link to no folder"},
    };
    for (const Case& c : cases) {
        std::string target = tmp.path(std::string(c.name) + "-target");
        std::string named = tmp.path(c.name);
        if (c.mode) {
            ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        }
        ASSERT_EQ(::symlink(target.c_str(), named.c_str()), 0);
        EXPECT_EQ(state_dir_problem(named), c.problem) << c.name;
        auto saved = save_settings(named, "{}");
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error(), fmt::format("settings: {}: {}", named, *c.problem));
        EXPECT_FALSE(fs::exists(target + "/settings.json")) << c.name;
    }

    std::string dir = tmp.path("state");
    ASSERT_TRUE(save_settings(dir, "{\"n\":1}"));
    fs::remove_all(dir);
    ASSERT_TRUE(save_settings(dir, "{\"n\":2}"));
    EXPECT_EQ(read_file(dir + "/settings.json"), "{\"n\":2}");
}

// The folder renamed and another put in its place after it was opened: the state still goes to
// the held folder, so it is not reported off.
TEST(StateFolder, AReplacedFolderIsNotReportedOffWhileSavesGoOn) {
    TempDir tmp;
    std::string dir = tmp.path("state");
    EnvGuard env;
    env.set("KIV_STATE_DIR", dir.c_str());
    ASSERT_TRUE(save_settings(dir, "{\"n\":1}"));
    fs::rename(dir, tmp.path("moved"));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(state_dir_problem(dir), std::nullopt);
    EXPECT_EQ(state_dir(), dir);
    ASSERT_TRUE(save_settings(dir, "{\"n\":2}"));
    EXPECT_EQ(read_file(tmp.path("moved/settings.json")), "{\"n\":2}");
    // The held folder itself turned shared: refused, and said so.
    ASSERT_EQ(::chmod(tmp.path("moved").c_str(), 0777), 0);
    EXPECT_EQ(state_dir_problem(dir), "writable by others");
    EXPECT_EQ(state_dir(), std::nullopt);
}

// "recent" planted as a second name of another file: clearing the list replaces the name and
// leaves the other file's bytes; reading refuses such a file.
TEST(StateFile, AHardLinkIsNeverWrittenThroughNorRead) {
    TempDir tmp;
    std::string dir = tmp.path("state");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::string victim = tmp.path("victim");
    write_file(victim, "/precious\n");
    ASSERT_EQ(::link(victim.c_str(), (dir + "/recent").c_str()), 0);
    EXPECT_EQ(read_state_file(dir, "recent"), std::nullopt);
    EXPECT_TRUE(read_recent_startup(dir).empty());
    RecentList recent;
    clear_recent(recent, dir);
    EXPECT_EQ(read_file(victim), "/precious\n");
    EXPECT_EQ(read_file(dir + "/recent"), "");
    EXPECT_EQ(fs::hard_link_count(dir + "/recent"), 1u);
}

// Reads take regular files only, never through a link, and never block on a pipe.
TEST(StateFile, ReadRefusesLinksPipesAndFolders) {
    TempDir tmp;
    std::string dir = tmp.path("state");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    write_file(tmp.path("outside.json"), "{\"outside\":1}");
    ASSERT_EQ(::symlink(tmp.path("outside.json").c_str(), (dir + "/settings.json").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/recent").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir + "/windows").c_str(), 0700), 0);
    EXPECT_EQ(read_state_file(dir, "settings.json"), std::nullopt);
    EXPECT_EQ(read_settings(dir), "{}");
    EXPECT_EQ(read_state_file(dir, "recent"), std::nullopt);
    EXPECT_EQ(read_state_file(dir, "windows"), std::nullopt);
    write_file(dir + "/plain", "text");
    EXPECT_EQ(read_state_file(dir, "plain"), "text");
}

// Two writers of the same file never share a temporary name (threads of one process, or two
// processes), so neither can remove or rename the other's half-written file.
TEST(StateFile, EachWriteHasItsOwnTemporaryName) {
    std::vector<std::string> names[2];
    {
        std::jthread a([&] {
            for (int i = 0; i < 500; ++i) names[0].push_back(state_temp_name("settings.json"));
        });
        for (int i = 0; i < 500; ++i) names[1].push_back(state_temp_name("settings.json"));
    }
    std::set<std::string> all(names[0].begin(), names[0].end());
    all.insert(names[1].begin(), names[1].end());
    EXPECT_EQ(all.size(), 1000u);
    EXPECT_TRUE(names[0][0].starts_with("settings.")) << names[0][0];
    EXPECT_TRUE(names[0][0].ends_with(".tmp")) << names[0][0];

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string name = state_temp_name("settings.json");
        (void)!::write(pipe_fds[1], name.data(), name.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buf[256];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_FALSE(all.contains(std::string(buf, static_cast<std::size_t>(n))));

    // Another viewer's write in progress, under the temporary name an earlier version used for
    // every write: ours neither removes it nor renames it into place.
    TempDir tmp;
    write_file(tmp.path("settings.tmp"), "{\"half");
    ASSERT_TRUE(save_settings(tmp.path(), "{\"ours\":1}"));
    EXPECT_EQ(read_file(tmp.path("settings.tmp")), "{\"half");
    EXPECT_EQ(read_file(tmp.path("settings.json")), "{\"ours\":1}");
    EXPECT_EQ(temp_files(tmp.path()), std::vector<std::string>{"settings.tmp"});
}

// A writer that died mid-write leaves its uniquely named file: the next process to open the folder
// removes it once it is an hour old, and leaves a live writer's file, the old fixed name and
// other files alone. A recent file of a process id not running here may be a writer in another
// PID namespace (a container, another machine on a shared home) saving right now: it stays.
TEST(StateFile, ADeadWritersOldTemporaryFileIsRemoved) {
    TempDir tmp;
    pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string old_name = fmt::format("settings.{}.3.00000000deadbeef.tmp", dead);
    const std::string fresh_name = fmt::format("windows.{}.0.00000000deadbeef.tmp", dead);
    const std::string live_name = fmt::format("recent.{}.0.0123456789abcdef.tmp", ::getppid());
    for (const auto& name : {old_name, fresh_name, live_name, std::string("settings.tmp"),
                             std::string("notes.1.2.tmp")})
        write_file(tmp.path(name), "{\"half");
    // Last written an hour and a minute ago, and a minute short of the hour.
    const struct timespec old_times[2] = {{::time(nullptr) - 3660, 0}, {::time(nullptr) - 3660, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.path(old_name).c_str(), old_times, 0), 0);
    const struct timespec recent_times[2] = {{::time(nullptr) - 3540, 0},
                                             {::time(nullptr) - 3540, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.path(fresh_name).c_str(), recent_times, 0), 0);
    // A folder of its own, so that this process opens it afresh.
    ASSERT_TRUE(save_settings(tmp.path(), "{}"));
    EXPECT_EQ(temp_files(tmp.path()),
              (std::vector<std::string>{"notes.1.2.tmp", live_name, "settings.tmp", fresh_name}));
}

}  // namespace
}  // namespace kiv::util
