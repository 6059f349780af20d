// Menu commands, saved windows and chords on the recording fake.
#include "shell/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "shell/fake/fake_backend.h"
#include "util/encode.h"
#include "util/test_temp_dir.h"

namespace kiv::shell {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::uint64_t tag(std::string_view id) {
    return *menu::tag_for_id(id);
}

struct Desk {
    util::TempDir tmp;
    std::string dir = tmp.path();
    FakeBackend fake;
    ShellState s;
    Desk() {
        fs::create_directories(dir + "/state");
        fs::create_directories(dir + "/docs/sub");
        std::ofstream(dir + "/docs/a.txt") << "a\n";
        ShellOptions o;
        o.base_url = "http://127.0.0.1:1/?t=tok";  // port 1: the usage marks go nowhere
        o.target = dir;
        o.state_dir = dir + "/state";
        s = make_shell_state(std::move(o), fake);
    }
    std::string windows_file() { return slurp(dir + "/state/windows"); }
    void event(LoopEvent e, ControlFlow* out = nullptr) {
        ControlFlow flow = ControlFlow::wait;
        handle_event(s, e, flow);
        if (out) *out = flow;
    }
    ControlFlow command(std::string_view id) {
        ControlFlow flow = ControlFlow::wait;
        event(LoopEvent{ShellEvent{MenuCommandEvent{tag(id)}}}, &flow);
        return flow;
    }
    WindowId window(const std::vector<std::string>& tabs, std::uint64_t active, WindowFrame f) {
        auto id = build_window(s, tabs.at(0), false, f);
        EXPECT_TRUE(id);
        fake.windows.at(*id).loaded = true;
        event(LoopEvent{ShellEvent{PageLoadedEvent{*id}}});
        std::string msg = "tabs:" + std::to_string(active);
        for (auto& t : tabs) msg += "\n" + util::percent_encode(t);
        event(LoopEvent{ShellEvent{IpcEvent{*id, msg}}});
        return *id;
    }
};

TEST(MenuCommand, QuitSavesOnceAndEndsTheLoop) {
    for (bool keep : {false, true}) {
        Desk d;
        WindowId a =
            d.window({d.dir + "/docs/a.txt", d.dir + "/docs/b c.md"}, 1, {100, 50, 800, 600});
        WindowId b = d.window({d.dir + "/docs"}, 0, {300, 200, 640, 480});
        d.window({d.dir + "/docs/c"}, 0, {0, 0, 500, 500});
        d.event(LoopEvent{NativeEvent{CloseRequestEvent{b}}});  // closed while others show: gone
        d.event(LoopEvent{NativeEvent{FocusEvent{a, true}}});
        EXPECT_EQ(d.command(keep ? "quit-keep" : "quit"), ControlFlow::exit);
        EXPECT_TRUE(d.s.saved);
        std::string file = d.windows_file();
        EXPECT_EQ(file,
                  fmt::format("kiv-windows 1\nrestore {}\nlast 100 50 800 600\n"
                              "window 100 50 800 600 1\ntab {}/docs/a.txt\ntab {}/docs/b%20c.md\n"
                              "window 0 0 500 500 0\ntab {}/docs/c\n",
                              keep ? 1 : 0, d.dir, d.dir, d.dir));
        // The end of the loop does not write a second time.
        fs::remove(d.dir + "/state/windows");
        d.event(LoopEvent{NativeEvent{LoopEndEvent{}}});
        EXPECT_FALSE(fs::exists(d.dir + "/state/windows"));
    }
}

TEST(MenuCommand, LoopEndSavesWhenNoQuitDid) {
    Desk d;
    WindowId only = d.window({d.dir + "/docs/a.txt"}, 0, {10, 20, 500, 400});
    d.event(LoopEvent{NativeEvent{CloseRequestEvent{only}}});  // hidden as the spare
    d.event(LoopEvent{NativeEvent{LoopEndEvent{}}});
    // The spare is not saved; its frame is remembered as the last one.
    EXPECT_EQ(d.windows_file(), "kiv-windows 1\nrestore 0\nlast 10 20 500 400\n");
}

// A session that ends (logout, SIGTERM or SIGHUP) keeps the windows for the next start, as Quit
// and Keep Windows does; a plain quit does not.
TEST(MenuCommand, ASessionEndKeepsTheWindows) {
    for (bool session : {false, true}) {
        Desk d;
        d.window({d.dir + "/docs/a.txt"}, 0, {10, 20, 500, 400});
        d.event(LoopEvent{NativeEvent{LoopEndEvent{session}}});
        EXPECT_EQ(d.windows_file(), fmt::format("kiv-windows 1\nrestore {}\nlast 10 20 500 400\n"
                                                "window 10 20 500 400 0\ntab {}/docs/a.txt\n",
                                                session ? 1 : 0, d.dir));
    }
}

// A window that another program destroyed is left out of the saved windows as a closed one is;
// with none left, its frame is the last one.
TEST(MenuCommand, AWindowDestroyedFromOutsideIsNotSaved) {
    Desk d;
    d.window({d.dir + "/docs/a.txt"}, 0, {100, 50, 800, 600});
    WindowId b = d.window({d.dir + "/docs/b.txt", d.dir + "/docs"}, 1, {300, 200, 640, 480});
    d.fake.vanish(b);
    d.event(LoopEvent{NativeEvent{WindowGoneEvent{b}}});
    EXPECT_EQ(d.command("quit-keep"), ControlFlow::exit);
    EXPECT_EQ(d.windows_file(), fmt::format("kiv-windows 1\nrestore 1\nlast 100 50 800 600\n"
                                            "window 100 50 800 600 0\ntab {}/docs/a.txt\n",
                                            d.dir));

    Desk only;
    WindowId c = only.window({only.dir + "/docs/a.txt"}, 0, {10, 20, 500, 400});
    only.fake.vanish(c);
    only.event(LoopEvent{NativeEvent{WindowGoneEvent{c}}});
    only.event(LoopEvent{NativeEvent{LoopEndEvent{true}}});
    EXPECT_EQ(only.windows_file(), "kiv-windows 1\nrestore 1\nlast 10 20 500 400\n");
    EXPECT_EQ(d.fake.touched_gone, std::vector<std::string>{});
    EXPECT_EQ(only.fake.touched_gone, std::vector<std::string>{});
}

TEST(MenuCommand, NewWindowOpensTheFolderOfTheCurrentTab) {
    Desk d;
    WindowId a = d.window({d.dir + "/docs/a.txt", d.dir + "/docs/sub"}, 1, {100, 50, 800, 600});
    EXPECT_EQ(d.command("new-window"), ControlFlow::wait);
    ASSERT_EQ(d.fake.windows.size(), 2u);
    WindowId b = d.s.mru.front();
    EXPECT_NE(a, b);
    EXPECT_TRUE(d.fake.windows.at(b).webview->url.ends_with("&p=" + d.dir + "/docs/sub"));
    // Built, not shown until its page has loaded.
    EXPECT_FALSE(d.fake.windows.at(b).visible);

    // The tab is a file: its folder.
    d.event(LoopEvent{ShellEvent{IpcEvent{a, "tabs:0\n" + d.dir + "/docs/a.txt"}}});
    d.event(LoopEvent{NativeEvent{FocusEvent{a, true}}});
    d.command("new-window");
    EXPECT_TRUE(d.fake.windows.at(d.s.mru.front()).webview->url.ends_with("&p=" + d.dir + "/docs"));
}

TEST(MenuCommand, PageCommandsGoToTheFrontWindowOrAWindowOnTheTarget) {
    Desk d;
    d.command("find");  // no window: one is built on the start target
    ASSERT_EQ(d.fake.windows.size(), 1u);
    WindowId w = d.fake.windows.begin()->first;
    EXPECT_TRUE(d.fake.windows.at(w).webview->url.ends_with("&p=" + d.dir));
    EXPECT_EQ(d.s.open_windows.at(w).pending_scripts,
              std::vector<std::string>{"window.__kivCmd && __kivCmd(\"find\")"});
    d.fake.windows.at(w).loaded = true;
    d.event(LoopEvent{ShellEvent{PageLoadedEvent{w}}});
    EXPECT_EQ(d.fake.windows.at(w).evaluated,
              std::vector<std::string>{"window.__kivCmd && __kivCmd(\"find\")"});
    d.command("zoom-in");
    EXPECT_EQ(d.fake.windows.at(w).evaluated.back(), "window.__kivCmd && __kivCmd(\"zoom-in\")");
    EXPECT_EQ(d.fake.windows.size(), 1u);

    // Tags beyond the list, and recent entries that are gone, do nothing.
    auto before = d.fake.calls.size();
    ControlFlow flow = ControlFlow::wait;
    menu_command(d.s, 42, flow);
    menu_command(d.s, 10000, flow);
    EXPECT_EQ(d.fake.calls.size(), before);
    EXPECT_EQ(flow, ControlFlow::wait);

    d.command("close-window");
    EXPECT_TRUE(d.s.open_windows.at(w).hidden_since);  // the only window: kept as the spare
}

TEST(MenuCommand, OpenRecentHandsOffTheEntry) {
    Desk d;
    std::ofstream(d.dir + "/state/recent") << d.dir << "/docs/gone.txt\n"
                                           << d.dir << "/docs/a.txt\n";
    build_menu_bar(d.s, false);
    ASSERT_TRUE(d.fake.menu);
    auto* recent = menu::find_open_recent(*d.fake.menu);
    ASSERT_EQ(recent->items.size(), 1u);  // the missing file is not listed
    EXPECT_EQ(recent->items[0].title, "a.txt");
    WindowId w = d.window({d.dir + "/docs"}, 0, {0, 0, 400, 300});
    ControlFlow flow = ControlFlow::wait;
    menu_command(d.s, 10000, flow);
    ASSERT_FALSE(d.fake.windows.at(w).evaluated.empty());
    EXPECT_TRUE(d.fake.windows.at(w).evaluated.back().starts_with("window.__kivOpen(\"" + d.dir +
                                                                  "/docs/a.txt\",{"));
    menu_command(d.s, 10001, flow);  // beyond the list: nothing
    EXPECT_EQ(d.fake.windows.size(), 1u);

    // A tabs message rebuilds Open Recent from the file.
    std::ofstream(d.dir + "/state/recent") << d.dir << "/docs/sub\n" << d.dir << "/docs/a.txt\n";
    int updates = d.fake.menu_updates;
    d.event(LoopEvent{ShellEvent{IpcEvent{w, "tabs:0"}}});
    EXPECT_EQ(d.fake.menu_updates, updates + 1);
    EXPECT_EQ(menu::find_open_recent(*d.fake.menu)->items.size(), 2u);

    // A name that is not UTF-8 is listed as text and handed over as its bytes.
    const std::string latin1 = d.dir + "/docs/\xe9t\xe9.txt";
    std::ofstream(latin1) << "x";
    std::ofstream(d.dir + "/state/recent") << latin1 << "\n";
    d.event(LoopEvent{ShellEvent{IpcEvent{w, "tabs:0"}}});
    recent = menu::find_open_recent(*d.fake.menu);
    ASSERT_EQ(recent->items.size(), 1u);
    EXPECT_EQ(recent->items[0].title, "\xEF\xBF\xBDt\xEF\xBF\xBD.txt");
    menu_command(d.s, 10000, flow);
    EXPECT_EQ(d.fake.windows.at(w).evaluated.back(),
              "window.__kivOpen(\"" + d.dir + "/docs/\\udce9t\\udce9.txt\",{})");
}

TEST(MenuCommand, ViewStateMarksFollowTheFrontWindow) {
    Desk d;
    build_menu_bar(d.s, false);
    WindowId a = d.window({d.dir + "/docs/a.txt"}, 0, {0, 0, 400, 300});
    WindowId b = d.window({d.dir + "/docs"}, 0, {30, 30, 400, 300});
    auto title = [&](std::string_view id) {
        for (auto* n : menu::command_items(*d.fake.menu))
            if (n->id == id) return n->title;
        return std::string();
    };
    d.event(LoopEvent{ShellEvent{IpcEvent{a, "state:sidebar=1;theme=mono"}}});
    EXPECT_EQ(title("sidebar"), "Show Sidebar");  // a is not the front window
    d.event(LoopEvent{ShellEvent{IpcEvent{b, "state:sidebar=0;hex=1"}}});
    EXPECT_EQ(title("hex"), "Show as Text");
    d.event(LoopEvent{NativeEvent{FocusEvent{a, true}}});
    EXPECT_EQ(title("sidebar"), "Hide Sidebar");
    EXPECT_EQ(title("hex"), "Show as Hex");
}

TEST(SavedWindowsAtStart, DisarmedThenRestoredInOrder) {
    Desk d;
    std::ofstream(d.dir + "/state/windows") << "kiv-windows 1\nrestore 1\nlast 5 6 700 500\n"
                                            << "window 100 100 800 600 1\ntab /p/a\ntab /p/b\n"
                                            << "window 5000 100 640 480 0\ntab /q/c\n"
                                            << "window 1 1 300 300 0\n";  // no tabs: not rebuilt
    SavedWindows saved = read_saved_windows(d.s);
    EXPECT_EQ(d.windows_file(), "kiv-windows 1\nrestore 0\nlast 5 6 700 500\n");
    EXPECT_EQ(d.s.last_frame, (WindowFrame{5, 6, 700, 500}));
    ASSERT_TRUE(restore_windows(d.s, saved));
    ASSERT_EQ(d.fake.windows.size(), 2u);
    WindowId first = d.s.mru.front();  // the file's first window stays at the front of mru
    auto& f = d.fake.windows.at(first);
    // The page address opens the saved active tab; the page rebuilds the others around it.
    EXPECT_TRUE(f.webview->url.ends_with("&p=/p/b"));
    EXPECT_EQ(f.spec.position, (Point{100, 100}));
    EXPECT_EQ(f.spec.content, (Size{800, 600}));
    EXPECT_EQ(
        d.s.open_windows.at(first).pending_scripts,
        (std::vector<std::string>{"window.__kivRestore && __kivRestore([\"/p/a\",\"/p/b\"],1)"}));
    EXPECT_EQ(d.s.open_windows.at(first).tabs, (std::vector<std::string>{"/p/a", "/p/b"}));
    auto& off = d.fake.windows.at(d.s.mru.back());
    EXPECT_TRUE(off.webview->url.ends_with("&p=/q/c"));
    EXPECT_TRUE(d.s.open_windows.at(d.s.mru.back()).pending_scripts.empty());
    // Off every display: moved back onto the nearest, its size kept.
    EXPECT_EQ(off.spec.position, (Point{1920 - 640, 100}));
    EXPECT_EQ(off.spec.content, (Size{640, 480}));

    // A restore that cannot build its window ends the start with the error.
    Desk e;
    e.fake.fail_window = true;
    EXPECT_EQ(restore_windows(e.s, saved).error(), "window: no display");
}

TEST(SavedWindowsAtStart, WindowsSavedOnOneSpotComeBackApart) {
    Desk d;
    // Three windows stacked by an earlier run, and one saved elsewhere that keeps its spot.
    std::ofstream(d.dir + "/state/windows") << "kiv-windows 1\nrestore 1\n"
                                            << "window 276 111 1100 825 0\ntab /p/a\n"
                                            << "window 276 111 1100 825 0\ntab /p/b\n"
                                            << "window 278 112 1100 825 0\ntab /p/c\n"
                                            << "window 40 30 600 400 0\ntab /p/d\n";
    SavedWindows saved = read_saved_windows(d.s);
    ASSERT_TRUE(restore_windows(d.s, saved));
    std::map<std::string, Point> at;
    for (auto& [id, w] : d.fake.windows)
        at[w.webview->url.substr(w.webview->url.rfind('/'))] = *w.spec.position;
    EXPECT_EQ(at["/a"], (Point{276, 111}));
    EXPECT_EQ(at["/d"], (Point{40, 30}));
    std::set<std::pair<double, double>> spots;
    for (auto& [name, p] : at) {
        EXPECT_TRUE(spots.insert({p.x, p.y}).second) << name;
        for (auto& [other, q] : at) {
            if (other != name) {
                EXPECT_FALSE(std::fabs(p.x - q.x) < 4 && std::fabs(p.y - q.y) < 4) << name << other;
            }
        }
    }
}

TEST(Chords, ReplayedIntoTheFrontWindow) {
    Desk d;
    WindowId w = d.window({d.dir + "/docs"}, 0, {0, 0, 400, 300});
    d.fake.calls.clear();
    d.event(LoopEvent{ShellEvent{ChordEvent{"cmd+shift+o"}}});
    EXPECT_EQ(d.fake.calls, (std::vector<std::string>{fmt::format("focus-view {}", w),
                                                      fmt::format("key {} 3 79", w)}));
    EXPECT_FALSE(replay_chord(d.s, "cmd+return"));
}

TEST(Chords, WaitForThePageItselfThenReplayOnce) {
    Desk d;
    d.s.pending_chords = {"cmd+t", "cmd+q"};
    auto id = build_window(d.s, d.dir, false, std::nullopt);
    ASSERT_TRUE(id);
    d.fake.timers.clear();
    d.event(LoopEvent{ShellEvent{PageLoadedEvent{*id}}});  // the 1.5 s fallback: page not there
    EXPECT_TRUE(d.fake.timers.empty());
    d.fake.windows.at(*id).loaded = true;
    d.event(LoopEvent{ShellEvent{PageLoadedEvent{*id}}});
    ASSERT_EQ(d.fake.timers.size(), 2u);
    EXPECT_EQ(d.fake.timers[1].first - d.fake.timers[0].first, std::chrono::milliseconds(400));
    EXPECT_TRUE(d.s.pending_chords.empty());
    d.event(LoopEvent{ShellEvent{PageLoadedEvent{*id}}});
    EXPECT_EQ(d.fake.timers.size(), 2u);
}

TEST(MenuMark, AddressAndRequest) {
    EXPECT_EQ(menu_mark_address("http://127.0.0.1:4000/?t=tok", "quit"),
              "http://127.0.0.1:4000/api/mark?t=tok&ev=cmd&id=quit&via=menu");

    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ls, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    std::string got;
    std::thread server([&] {
        int c = ::accept(ls, nullptr, nullptr);
        char buf[1024];
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, std::size_t(n));
        }
        ::send(c, "HTTP/1.1 204 No Content\r\n\r\n", 27, MSG_NOSIGNAL);
        ::close(c);
    });
    send_menu_mark(menu_mark_address(fmt::format("http://127.0.0.1:{}/?t=tok", port), "quit"));
    server.join();
    ::close(ls);
    EXPECT_EQ(got, fmt::format("GET /api/mark?t=tok&ev=cmd&id=quit&via=menu HTTP/1.1\r\n"
                               "Host: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                               port));
    send_menu_mark("ftp://x/");  // not http: nothing
    send_menu_mark("http://nohost");
}

}  // namespace
}  // namespace kiv::shell
