// Launches handed to the running viewer (several files, a reopen, the desktop's startup id), the
// fitting of saved frames onto the screen, a restore of many tabs, and the stream files' end.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/commands.h"
#include "shell/fake/fake_backend.h"
#include "shell/fake/shell_harness.h"
#include "shell/shell.h"
#include "util/encode.h"
#include "util/path.h"
#include "util/test_env.h"
#include "util/test_temp_dir.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;

struct Harness : ShellHarness {
    WindowId shown_window() {
        WindowId id = build();
        load(id);
        fake.calls.clear();
        return id;
    }
    std::vector<std::string> calls_with(std::string_view word) {
        std::vector<std::string> out;
        for (auto& c : fake.calls)
            if (c.find(word) != std::string::npos) out.push_back(c);
        return out;
    }
};

instance::Handoff launch(std::vector<std::string> paths, std::string startup = "",
                         bool reopen = false) {
    instance::Handoff h;
    h.path = paths.front();
    h.more_paths.assign(paths.begin() + 1, paths.end());
    h.startup_id = std::move(startup);
    h.reopen = reopen;
    return h;
}

TEST(LaunchHandoff, EveryFileBecomesATabInOrderAndTheWindowRisesWithTheStartupId) {
    Harness h;
    WindowId w = h.shown_window();
    h.post(launch({"/d/one.txt", "/d/two.txt", "/d/three.txt"}, "launch-1_TIME99"));
    auto& evaluated = h.fake.windows.at(w).evaluated;
    ASSERT_EQ(evaluated.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(evaluated[i].starts_with("window.__kivOpen(\"/d/" +
                                             std::string(i == 0   ? "one"
                                                         : i == 1 ? "two"
                                                                  : "three") +
                                             ".txt\""))
            << evaluated[i];
    // Presented once with the launch's id; later tabs of the same launch present plainly.
    EXPECT_EQ(
        h.calls_with("present"),
        (std::vector<std::string>{"present 1 startup launch-1_TIME99", "present 1", "present 1"}));
    EXPECT_TRUE(h.calls_with("startup complete").empty());
}

TEST(LaunchHandoff, ReopenRaisesTheFrontWindowOrOpensTheFolder) {
    Harness h;
    WindowId w = h.shown_window();
    h.post(launch({"/elsewhere"}, "r_TIME5", true));
    EXPECT_EQ(h.calls_with("present"), std::vector<std::string>{"present 1 startup r_TIME5"});
    EXPECT_EQ(h.fake.windows.size(), 1u);
    EXPECT_TRUE(h.fake.windows.at(w).evaluated.empty());  // nothing opened in it

    // No window shown: a new one on the launcher's folder, presented with the id once loaded.
    Harness none;
    none.post(launch({"/work/folder"}, "r_TIME6", true));
    ASSERT_EQ(none.fake.windows.size(), 1u);
    auto& [id, win] = *none.fake.windows.begin();
    EXPECT_TRUE(win.webview->url.ends_with("&p=/work/folder")) << win.webview->url;
    EXPECT_FALSE(win.visible);
    EXPECT_TRUE(none.calls_with("startup").empty());
    none.load(id);
    EXPECT_TRUE(win.visible);
    EXPECT_EQ(none.calls_with("present"), std::vector<std::string>{"present 1 startup r_TIME6"});
}

// Minimize or Hide KIV leaves the window iconic: every launch that names it brings it back, a
// plain `kiv` and a file alike, with the launch's id.
TEST(LaunchHandoff, AMinimizedWindowIsPresentedToo) {
    Harness h;
    WindowId w = h.shown_window();
    h.fake.windows.at(w).minimized = true;
    h.post(launch({"/d/a.txt"}, "min_TIME7"));
    h.post(launch({"/elsewhere"}, "min_TIME8", true));
    h.post(launch({"/d/b.txt"}));
    EXPECT_EQ(h.calls_with("present"),
              (std::vector<std::string>{"present 1 startup min_TIME7",
                                        "present 1 startup min_TIME8", "present 1"}));
    EXPECT_TRUE(h.calls_with("startup complete").empty());
}

TEST(LaunchHandoff, StartupCompletedWhenNothingIsPresented) {
    Harness h;
    h.s.no_focus = true;
    h.shown_window();
    h.post(launch({"/d/a.txt"}, "quiet_TIME1"));
    EXPECT_EQ(h.calls_with("startup"), std::vector<std::string>{"startup complete quiet_TIME1"});
    // Without an id nothing is said.
    h.fake.calls.clear();
    h.post(launch({"/d/b.txt"}));
    EXPECT_TRUE(h.calls_with("startup").empty());
}

// A name that is not valid UTF-8 reaches the page as its bytes, each byte of the ill-formed
// part a lone surrogate in a script that stays valid text, with no preloaded answers (their
// keys are text); a new window's address carries the bytes percent-encoded. The page's tabs
// come back the same way, are saved as those bytes and restored as them.
TEST(LaunchHandoff, NameNotValidUtf8ReachesThePageAsItsBytes) {
    util::TempDir tmp;
    std::string raw = tmp.path() + "/bad-\xff\xfe.txt";
    std::ofstream(raw) << "hidden\n";
    Harness h;
    WindowId w = h.shown_window();
    h.post(instance::Handoff{raw, false, {}, "", false});
    auto& evaluated = h.fake.windows.at(w).evaluated;
    ASSERT_EQ(evaluated.size(), 1u);
    EXPECT_TRUE(util::is_valid_utf8(evaluated[0]));
    EXPECT_EQ(evaluated[0], "window.__kivOpen(\"" + tmp.path() + "/bad-\\udcff\\udcfe.txt\",{})");

    h.post(instance::Handoff{raw, true, {}, "", false});
    bool addressed = false;
    for (auto& [id, fw] : h.fake.windows)
        if (fw.webview && fw.webview->url.ends_with("&p=" + util::percent_encode(raw)))
            addressed = true;
    EXPECT_TRUE(addressed) << "a new window's address holds the bytes";

    handle_shell_message(h.s, w, "tabs:0\n" + util::percent_encode(raw) + "\n%2Fd%2F%C3%A9t%C3%A9");
    EXPECT_EQ(h.s.open_windows.at(w).tabs, (std::vector<std::string>{raw, "/d/\xC3\xA9t\xC3\xA9"}));
    SavedWindows out;
    out.windows.push_back(SavedWindow{h.s.open_windows.at(w).tabs, {1, 2, 3, 4}, 0});
    const std::string text = windows_file_text(out);
    EXPECT_TRUE(util::is_valid_utf8(text));
    EXPECT_EQ(parse_windows_text(text).windows.at(0).tabs,
              (std::vector<std::string>{raw, "/d/\xC3\xA9t\xC3\xA9"}))
        << "the saved tabs hold the bytes";
}

// Another program destroys a window (not a close through the window manager): the window is
// dropped as a closed one is, with its frame remembered, never kept or reused as the spare, and
// nothing touches it afterwards; the next launch, a file or a plain `kiv`, shows a window.
TEST(WindowGone, DroppedAsOnCloseAndTheNextLaunchShowsAWindow) {
    enum class Was { only, one_of_two, spare };
    for (Was was : {Was::only, Was::one_of_two, Was::spare}) {
        for (bool reopen : {false, true}) {
            SCOPED_TRACE(fmt::format("case {} reopen {}", int(was), reopen));
            Harness h;
            WindowId a = h.build("/d/a.txt");
            h.load(a);
            h.post(IpcEvent{a, "tabs:0\n%2Fd%2Fa.txt"});
            h.fake.windows.at(a).position = Point{100, 50};
            h.fake.windows.at(a).content = Size{900, 600};
            std::optional<WindowId> other;
            if (was == Was::one_of_two) {
                other = h.build("/d/o.txt");
                h.load(*other);
                h.native(FocusEvent{a, true});  // the destroyed one is the front window
            }
            if (was == Was::spare) {
                h.native(CloseRequestEvent{a});
                ASSERT_TRUE(h.s.open_windows.at(a).hidden_since);
                // Moved after its close (a cascade): its frame was remembered at the close.
                h.fake.windows.at(a).position = Point{300, 200};
            }
            h.fake.vanish(a);
            h.native(WindowGoneEvent{a});
            EXPECT_FALSE(h.s.open_windows.contains(a));
            EXPECT_EQ(std::count(h.s.mru.begin(), h.s.mru.end(), a), 0);
            EXPECT_FALSE(h.fake.windows.contains(a)) << "the backend's memory of it let go";
            EXPECT_EQ(h.s.last_frame, (WindowFrame{100, 50, 900, 600}));
            EXPECT_EQ(front_window(h.s), other);

            h.post(launch({"/d/b.txt"}, "", reopen));
            std::optional<WindowId> shown = front_window(h.s);
            if (was == Was::one_of_two) {
                // The other window takes the launch.
                EXPECT_EQ(shown, other);
            } else {
                // A new window, on the file or on the launcher's folder, shown once loaded.
                ASSERT_EQ(h.fake.windows.size(), 1u);
                auto& [id, win] = *h.fake.windows.begin();
                EXPECT_NE(id, a);
                EXPECT_TRUE(win.webview->url.ends_with("&p=/d/b.txt")) << win.webview->url;
                h.load(id);
                EXPECT_TRUE(win.visible);
                shown = front_window(h.s);
                EXPECT_EQ(shown, id);
            }
            EXPECT_EQ(h.fake.touched_gone, std::vector<std::string>{});
            // A late event for the gone window (its view's last title, a page message) is
            // ignored.
            h.post(TitleEvent{a, "late"});
            h.post(IpcEvent{a, "tabs:0\n%2Fd%2Fa.txt"});
            h.post(PageLoadedEvent{a});
            h.native(WindowGoneEvent{a});
            EXPECT_FALSE(h.s.open_windows.contains(a));
            EXPECT_EQ(h.fake.touched_gone, std::vector<std::string>{});
        }
    }
}

// A file handed over as another program destroys the window, or shown in it for no more than a
// glimpse, opens again in a new window; one the page has shown for a while goes with the window,
// as the window's other tabs do, and so does the file a window was first built for.
TEST(WindowGone, AFileHandedJustBeforeOpensAgainInANewWindow) {
    struct Case {
        const char* name;
        bool page_loaded;                 // the page had loaded when the file was handed
        std::chrono::milliseconds shown;  // how long its page had the file
        bool again;
    };
    const Case cases[] = {
        {"a ready page, gone at once", true, 0ms, true},
        {"a ready page, gone within the grace", true, k_handed_grace - 1ms, true},
        {"a ready page, gone after the grace", true, k_handed_grace, false},
        {"a page still loading", false, k_handed_grace * 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        WindowId a = h.build("/d/first.txt");
        if (c.page_loaded) h.load(a);
        h.post(launch({"/d/r.txt", "/d/s.txt"}));
        h.fake.clock += c.shown;
        h.fake.vanish(a);
        h.native(WindowGoneEvent{a});
        EXPECT_FALSE(h.s.open_windows.contains(a));
        if (!c.again) {
            EXPECT_TRUE(h.s.open_windows.empty());
            continue;
        }
        // Both files of the launch, in one new window: the first in its address, the second
        // opened in it once its page has loaded.
        ASSERT_EQ(h.s.open_windows.size(), 1u);
        auto& [id, win] = *h.fake.windows.begin();
        EXPECT_TRUE(win.webview->url.ends_with("&p=/d/r.txt")) << win.webview->url;
        h.load(id);
        ASSERT_EQ(win.evaluated.size(), 1u);
        EXPECT_TRUE(win.evaluated[0].starts_with("window.__kivOpen(\"/d/s.txt\""))
            << win.evaluated[0];
        EXPECT_TRUE(win.visible);
        EXPECT_EQ(h.fake.touched_gone, std::vector<std::string>{});
    }
}

TEST(FitFrame, SavedFramesStayInsideTheWorkArea) {
    // A 1600x1000 screen with a 30 px panel on top; a second one to its right.
    std::vector<DisplayRect> screens{{0, 0, 1600, 1000, 0, 30, 1600, 970},
                                     {1600, 0, 1280, 1024, 1600, 0, 1280, 1024}};
    struct Case {
        WindowFrame in, out;
    };
    const Case cases[] = {
        {{100, 100, 800, 600}, {100, 100, 800, 600}},                 // fits: unchanged
        {{0, 0, 16384, 16384}, {0, 30, 1600, 970 - k_frame_chrome}},  // the damaged file's frame
        {{-5000, -5000, 800, 600}, {0, 30, 800, 600}},                // off to the top left
        {{1500, 900, 800, 600}, {800, 30 + 970 - 600 - k_frame_chrome, 800, 600}},
        {{9000, 100, 800, 600}, {2880 - 800, 100, 800, 600}},  // past the second screen
        {{200, 200, 1, 1}, {200, 200, k_frame_min_content.w, k_frame_min_content.h}},
    };
    for (const auto& c : cases) {
        WindowFrame f = fit_frame(c.in, screens);
        EXPECT_EQ(f, c.out) << c.in.x << "," << c.in.y << " " << c.in.w << "x" << c.in.h << " -> "
                            << f.x << "," << f.y << " " << f.w << "x" << f.h;
    }
    // A display without a work area is used whole.
    EXPECT_EQ(fit_frame({0, 0, 5000, 5000}, std::vector<DisplayRect>{{0, 0, 1000, 800}}),
              (WindowFrame{0, 0, 1000, 800 - k_frame_chrome}));
}

TEST(Restore, ManyTabsComeBackUnloadedAndAQuitMeanwhileKeepsThemAll) {
    util::TempDir tmp;
    Harness h;
    h.s.state_dir = tmp.path();
    h.fake.screens = {{0, 0, 1600, 1000, 0, 0, 1600, 1000}};
    SavedWindows saved;
    saved.restore = true;
    for (int wi = 0; wi < 3; ++wi) {
        SavedWindow sw;
        sw.frame = {0, 0, 1e308, 1e308};  // clamped on reading to 16384: still too big
        sw.active_tab = 500;
        for (int t = 0; t < 1000; ++t) sw.tabs.push_back(fmt::format("/d/w{}/t{}.txt", wi, t));
        saved.windows.push_back(std::move(sw));
    }
    saved.windows[0].frame = parse_windows_text("window 0 0 1e308 1e308 0\n").windows[0].frame;
    ASSERT_TRUE(restore_windows(h.s, saved));
    ASSERT_EQ(h.fake.windows.size(), 3u);
    for (auto& [id, w] : h.fake.windows) {
        EXPECT_LE(w.spec.content.w, 1600);
        EXPECT_LE(w.spec.content.h, 1000);
        // The page address opens the active tab; one script brings back the other 999.
        EXPECT_TRUE(w.webview->url.ends_with("/t500.txt")) << w.webview->url;
        auto& pending = h.s.open_windows.at(id).pending_scripts;
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_TRUE(pending[0].starts_with("window.__kivRestore && __kivRestore([\"/d/w"));
        EXPECT_TRUE(pending[0].ends_with("],500)"));
    }
    // The page of the front window reports only its first tab before it has rebuilt the rest.
    WindowId front = h.s.mru.front();
    handle_shell_message(h.s, front, "tabs:0\n%2Fd%2Fw0%2Ft500.txt");
    save_windows(h.s, true);
    auto written = read_windows_file(tmp.path());
    ASSERT_EQ(written.windows.size(), 3u);
    for (auto& w : written.windows) {
        EXPECT_EQ(w.tabs.size(), 1000u);
        EXPECT_EQ(w.active_tab, 500u);
    }
    // Once rebuilt, the page's list is the window's.
    handle_shell_message(h.s, front, "restored");
    handle_shell_message(h.s, front, "tabs:1\n%2Fa\n%2Fb");
    EXPECT_EQ(h.s.open_windows.at(front).tabs, (std::vector<std::string>{"/a", "/b"}));
}

TEST(Restore, TheFrontWindowIsBuiltFirstAndTheOthersShowBehindIt) {
    Harness h;
    SavedWindows saved;
    saved.windows = {SavedWindow{{"/front"}, {10, 10, 800, 600}, 0},
                     SavedWindow{{"/back"}, {40, 40, 800, 600}, 0}};
    ASSERT_TRUE(restore_windows(h.s, saved));
    WindowId front = h.s.mru.front(), back = h.s.mru.back();
    EXPECT_LT(front, back);  // built first: its page starts loading first
    EXPECT_TRUE(h.fake.windows.at(front).webview->url.ends_with("&p=/front"));
    h.load(front);
    h.fake.calls.clear();
    h.load(back);
    // Shown under the front window, which is raised again; the use order is the file's.
    EXPECT_TRUE(h.fake.windows.at(back).visible);
    EXPECT_EQ(h.calls_with("present"), std::vector<std::string>{fmt::format("present {}", front)});
    EXPECT_EQ(h.s.mru, (std::vector<WindowId>{front, back}));
}

// Makes `dir/name` last written `age` seconds ago.
std::string aged_file(const std::string& dir, const std::string& name, std::time_t age) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << "x\n";
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
    return p;
}

TEST(Streams, AClosedTabKeepsItsStreamWhileTheViewerRuns) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::string a = aged_file(dir, "stdin.txt", 2 * 86400), b = aged_file(dir, "stdin-2.txt", 60);
    std::string other = aged_file(dir, "stdin-3.txt", 2 * 86400);
    {
        Harness h;
        h.s.stream_dir = dir;
        WindowId w1 = h.shown_window();
        WindowId w2 = *build_window(h.s, "/x", false, std::nullopt);
        handle_shell_message(h.s, w1, "tabs:0\n" + util::percent_encode(a) + "\n%2Fother");
        handle_shell_message(h.s, w2, "tabs:0\n" + util::percent_encode(b));
        // a's tab closes, then both windows: the files stay (a tab may be reopened, and the
        // writer may still be writing).
        handle_shell_message(h.s, w1, "tabs:0\n%2Fother");
        close_window(h.s, w2);
        close_window(h.s, w1);
        EXPECT_TRUE(std::filesystem::exists(a));
        EXPECT_TRUE(std::filesystem::exists(b));
        // A later stream's clean-up passes over what the viewer showed; a day-old stream no
        // one names goes.
        instance::remove_old_streams(dir, std::time(nullptr), {});
        EXPECT_TRUE(std::filesystem::exists(a));
        EXPECT_FALSE(std::filesystem::exists(other));
    }
    // The viewer has ended: the day-old one goes, the young one stays.
    instance::remove_old_streams(dir, std::time(nullptr), {});
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(b));
}

TEST(Streams, AStartKeepsWhatSavedWindowsNameAndWhatIsStillWritten) {
    util::TempDir tmp;
    std::string state = tmp.path() + "/state", cache = tmp.path() + "/cache";
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(cache + "/kiv/stdin");
    util::EnvGuard env;
    env.set("KIV_SOCKET", tmp.path() + "/kiv.sock");
    env.set("XDG_CACHE_HOME", cache);
    std::string dir = *instance::stream_folder();
    std::string saved = aged_file(dir, "stdin.txt", 3 * 86400);
    std::string gone = aged_file(dir, "stdin-2.txt", 3 * 86400);
    std::string young = aged_file(dir, "stdin-3.txt", 3600);
    std::string written = aged_file(dir, "stdin-4.txt", 3 * 86400);
    std::string opened = aged_file(dir, "stdin-5.txt", 3 * 86400);
    int fd = ::open(written.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // as kiv-cli's writer holds it
    std::ofstream(state + "/windows") << "kiv-windows 1\nrestore 1\nwindow 10 10 800 600 0\ntab "
                                      << util::percent_encode(saved) << "\n";
    FakeBackend fake;
    fake.auto_load = true;
    auto o = Harness::base_options();
    o.state_dir = state;
    o.initial_path = opened;
    ASSERT_TRUE(gui_main(o, fake).has_value());
    EXPECT_TRUE(std::filesystem::exists(saved));
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(young));
    EXPECT_TRUE(std::filesystem::exists(written));
    EXPECT_TRUE(std::filesystem::exists(opened));
    ::close(fd);
}

TEST(GuiMainLaunch, EveryNamedFileOpensAtStart) {
    util::TempDir tmp;
    util::EnvGuard env;
    env.set("KIV_SOCKET", tmp.path() + "/kiv.sock");
    env.set("XDG_CACHE_HOME", tmp.path());
    FakeBackend fake;
    fake.auto_load = true;
    auto o = Harness::base_options();
    o.initial_path = "/d/one.txt";
    o.more_paths = {"/d/two.txt", "/d/three.txt"};
    ASSERT_TRUE(gui_main(o, fake).has_value());
    ASSERT_EQ(fake.windows.size(), 1u);
    auto& w = fake.windows.begin()->second;
    EXPECT_TRUE(w.webview->url.ends_with("&p=/d/one.txt"));
    ASSERT_EQ(w.evaluated.size(), 2u);
    EXPECT_TRUE(w.evaluated[0].starts_with("window.__kivOpen(\"/d/two.txt\""));
    EXPECT_TRUE(w.evaluated[1].starts_with("window.__kivOpen(\"/d/three.txt\""));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() + "/kiv/stdin"));
}

}  // namespace
}  // namespace kiv::shell
