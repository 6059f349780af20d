// The event loop's logic on the recording fake: windows, spare, cascade, queue and page messages.
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "convert/conversions.h"
#include "server/state.h"
#include "shell/fake/fake_backend.h"
#include "shell/fake/shell_harness.h"
#include "util/encode.h"
#include "util/test_temp_dir.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;

using Harness = ShellHarness;

TEST(BuildWindow, AddressTitleScriptsAndHiddenStart) {
    Harness h;
    WindowId id = h.build("/home/me/notes.md");
    auto& w = h.fake.windows.at(id);
    EXPECT_EQ(w.title, "notes.md — KIV");
    EXPECT_FALSE(w.visible);
    ASSERT_TRUE(w.webview);
    EXPECT_EQ(w.webview->url, "http://127.0.0.1:4000/?t=tok&p=/home/me/notes.md");
    EXPECT_EQ(w.webview->port, 4000);
    ASSERT_EQ(w.webview->init_scripts.size(), 3u);
    EXPECT_EQ(w.webview->init_scripts[0].size(), 123u);
    EXPECT_EQ(w.spec.content, k_default_size);
    EXPECT_FALSE(w.spec.position);
    EXPECT_EQ(h.s.mru, std::vector<WindowId>{id});

    auto d = build_window(h.s, "/", true, std::nullopt);
    ASSERT_TRUE(d);
    EXPECT_EQ(h.fake.windows.at(*d).title, "KIV");
    EXPECT_TRUE(h.fake.windows.at(*d).webview->url.ends_with("&p=/&d=1"));
    EXPECT_EQ(window_title("/x/\xff"
                           "b"),
              "\xEF\xBF\xBD"
              "b — KIV");
}

TEST(BuildWindow, ErrorsNameTheirSide) {
    Harness h;
    h.fake.fail_window = true;
    EXPECT_EQ(build_window(h.s, "/a", false, std::nullopt).error(), "window: no display");
    h.fake.fail_window = false;
    h.fake.fail_webview = true;
    EXPECT_EQ(build_window(h.s, "/a", false, std::nullopt).error(), "webview: no web process");
    EXPECT_TRUE(h.fake.windows.empty());
    EXPECT_TRUE(h.s.open_windows.empty());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> scripts_of(Harness& h, WindowId id) {
    return h.fake.windows.at(id).evaluated;
}

TEST(PageLoaded, ShownAtFirstLoadOrFallbackQueueFlushedInOrder) {
    Harness h;
    WindowId id = h.build();
    run_js(h.s, id, "one()");
    run_js(h.s, id, "two()");
    EXPECT_EQ(h.s.open_windows.at(id).pending_scripts.size(), 2u);
    EXPECT_FALSE(h.fake.windows.at(id).visible);

    // The fallback comes first while the view still holds no page of ours: shown, scripts kept.
    h.fake.advance(1499ms);
    EXPECT_TRUE(h.fake.queue.empty());
    h.fake.advance(1ms);
    h.drain();
    EXPECT_TRUE(h.fake.windows.at(id).visible);
    EXPECT_TRUE(h.s.open_windows.at(id).page_ready);
    EXPECT_EQ(h.s.open_windows.at(id).pending_scripts.size(), 2u);

    // The real load: flushed in order; later scripts go straight in.
    h.load(id);
    EXPECT_EQ(scripts_of(h, id), (std::vector<std::string>{"one()", "two()"}));
    EXPECT_TRUE(h.s.open_windows.at(id).pending_scripts.empty());
    run_js(h.s, id, "three()");
    EXPECT_EQ(scripts_of(h, id).back(), "three()");
    // A script for a window that is gone is dropped.
    run_js(h.s, 99, "x()");
    EXPECT_FALSE(h.s.open_windows.contains(99));
}

TEST(PageLoaded, HiddenSpareIsNotShownByALoad) {
    Harness h;
    WindowId id = h.build();
    h.load(id);
    close_window(h.s, id);
    int shows = 0;
    h.fake.calls.clear();
    h.post(PageLoadedEvent{id});
    for (auto& c : h.fake.calls) shows += c.starts_with("visible");
    EXPECT_EQ(shows, 0);
}

TEST(Close, LastWindowBecomesTheSpareAndIsReleasedAfter600s) {
    Harness h;
    WindowId a = h.build();
    h.load(a);
    h.post(IpcEvent{a, "tabs:0\n%2Fx"});
    EXPECT_EQ(h.s.open_windows.at(a).tabs, std::vector<std::string>{"/x"});
    h.native(CloseRequestEvent{a});
    auto& w = h.s.open_windows.at(a);
    EXPECT_TRUE(w.hidden_since);
    EXPECT_TRUE(w.tabs.empty());
    EXPECT_FALSE(h.fake.windows.at(a).visible);
    EXPECT_EQ(scripts_of(h, a).back(), "window.__kivReset && __kivReset()");
    EXPECT_FALSE(front_window(h.s));

    // Another release check at 599 s keeps it, at 600 s releases it; the timer fires at 601 s.
    h.fake.advance(599'999ms);
    h.post(ReleaseHiddenEvent{});
    EXPECT_TRUE(h.s.open_windows.contains(a));
    h.fake.advance(1ms);
    h.post(ReleaseHiddenEvent{});
    EXPECT_FALSE(h.s.open_windows.contains(a));
    EXPECT_TRUE(h.s.mru.empty());
    EXPECT_FALSE(h.fake.windows.contains(a));
    h.fake.queue.clear();
    h.fake.advance(1000ms);
    ASSERT_EQ(h.fake.queue.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ReleaseHiddenEvent>(h.fake.queue.front()));
}

TEST(Close, SecondWindowIsDestroyedWhileASpareExists) {
    Harness h;
    WindowId a = h.build(), b = h.build();
    // With another window shown, a close destroys.
    h.native(CloseRequestEvent{a});
    EXPECT_FALSE(h.s.open_windows.contains(a));
    h.native(CloseRequestEvent{b});
    EXPECT_TRUE(h.s.open_windows.at(b).hidden_since);
    WindowId c = h.build();
    h.native(CloseRequestEvent{c});
    EXPECT_FALSE(h.s.open_windows.contains(c));
    EXPECT_TRUE(h.s.open_windows.contains(b));
    // The page's own close message does the same as the close button.
    h.post(IpcEvent{b, "close"});
    EXPECT_FALSE(h.s.open_windows.contains(b));
}

TEST(Close, RemembersTheFrameForTheNextWindow) {
    Harness h;
    WindowId a = h.build();
    h.fake.windows.at(a).position = Point{100, 50};
    h.fake.windows.at(a).content = Size{900, 600};
    close_window(h.s, a);
    ASSERT_TRUE(h.s.last_frame);
    EXPECT_EQ(*h.s.last_frame, (WindowFrame{100, 50, 900, 600}));
}

// Windows at cascade steps 0..n-1 from the last frame; where does the next one go? On the
// 1920x1080 screen 15 steps of the frame fit, so past them the cascade starts again from the top
// left; with nothing known of the screens it stops after 20 steps.
TEST(Cascade, StepsAndTheLimitAtAnyScale) {
    struct Case {
        double scale;
        int occupied;
        Point on_screen;
        double unknown_screen;  // offset from the last frame
    };
    for (Case c :
         {Case{1, 0, {200, 100}, 0}, Case{1, 1, {222, 122}, 22}, Case{1, 3, {266, 166}, 66},
          Case{2, 1, {222, 122}, 22}, Case{2, 5, {310, 210}, 110}, Case{1, 14, {508, 408}, 308},
          Case{1, 15, {0, 0}, 330}, Case{1, 21, {0, 0}, 440}, Case{2, 21, {0, 0}, 440},
          Case{1, 30, {0, 0}, 440}}) {
        for (bool known : {true, false}) {
            Harness h;
            if (!known) h.fake.screens.clear();
            h.fake.scale = c.scale;
            h.s.last_frame = WindowFrame{200, 100, 800, 600};
            for (int i = 0; i < c.occupied; ++i) {
                WindowId id = h.build();
                h.fake.windows.at(id).position = Point{200 + 22.0 * i + 3, 100 + 22.0 * i - 3};
            }
            auto o = cascade_origin(h.s);
            ASSERT_TRUE(o);
            Point want =
                known ? c.on_screen : Point{200 + c.unknown_screen, 100 + c.unknown_screen};
            EXPECT_EQ(*o, (WindowFrame{want.x, want.y, 800, 600}))
                << "scale " << c.scale << ", " << c.occupied << " windows, screen known " << known;
        }
    }
    // A window 4 points away does not collide; one whose position is unknown is passed over.
    Harness h;
    h.s.last_frame = WindowFrame{0, 0, 10, 10};
    WindowId a = h.build();
    h.fake.windows.at(a).position = Point{4, 0};
    WindowId b = h.build();
    h.fake.windows.at(b).position.reset();
    EXPECT_EQ(cascade_origin(h.s)->x, 0);
    // A hidden spare does not count either.
    h.fake.windows.at(a).position = Point{0, 0};
    close_window(h.s, b);
    close_window(h.s, a);
    EXPECT_EQ(cascade_origin(h.s)->x, 0);
}

// Before any window was closed: the second window steps off the first, the third off both.
TEST(Cascade, FromTheFrontWindowWhenNothingIsRemembered) {
    Harness h;
    WindowId a = h.build();
    EXPECT_FALSE(h.fake.windows.at(a).spec.position);  // the first is centred
    h.fake.windows.at(a).position = Point{210, 87};
    h.fake.windows.at(a).content = Size{1000, 700};
    h.load(a);
    std::vector<Point> want{{232, 109}, {254, 131}};
    for (auto at : want) {
        WindowId id = *handoff(h.s, "/nowhere/x.txt", true);
        EXPECT_EQ(h.fake.windows.at(id).spec.position, at);
        EXPECT_EQ(h.fake.windows.at(id).spec.content, (Size{1000, 700}));
        h.load(id);
    }
    // A front window whose place the shell cannot tell leaves the next one centred.
    Harness u;
    u.build();
    EXPECT_FALSE(u.fake.windows.at(u.build()).spec.position);
}

// The cascade's rule on a 1600x1000 screen with a 30-point panel on top (the frame's room ends
// at 1000 - 64 for the title and menu bars) and a second screen to its right.
TEST(Cascade, StaysOnTheWorkAreaAndNeverOnAnotherWindow) {
    const std::vector<DisplayRect> screens{{0, 0, 1600, 1000, 0, 30, 1600, 970},
                                           {1600, 0, 1280, 1024}};
    const double foot = 1000 - k_frame_chrome;
    // Every step of a 500x400 frame on a 600x500 screen holds a window.
    const std::vector<DisplayRect> small{{0, 0, 600, 500}};
    std::vector<Point> full;
    for (int i = 0; i < 6; ++i) full.push_back(Point{22.0 * i, 22.0 * i});
    struct Case {
        const char* name;
        WindowFrame seed;
        std::vector<Point> taken;
        WindowFrame want;
        const std::vector<DisplayRect>* displays = nullptr;
    };
    const Case cases[] = {
        {"near the foot: pulled up onto the screen",
         {276, 136, 1100, 825},
         {},
         {276, foot - 825, 1100, 825}},
        {"near the foot, a window there: the next step leaves, so the top left",
         {276, 136, 1100, 825},
         {{276, foot - 825}},
         {0, 30, 1100, 825}},
        {"near the foot, three windows there: the steps from the top left",
         {276, 136, 1100, 825},
         {{276, foot - 825}, {0, 30}, {22, 52}},
         {44, 74, 1100, 825}},
        {"near the right edge", {1400, 100, 800, 600}, {{800, 100}}, {0, 30, 800, 600}},
        {"near the right edge, one step still fits",
         {700, 100, 800, 600},
         {{700, 100}},
         {722, 122, 800, 600}},
        {"larger than the screen", {0, 0, 5000, 5000}, {}, {0, 30, 1600, foot - 30}},
        {"larger than the screen, a window there: smaller by a step",
         {0, 0, 5000, 5000},
         {{0, 30}},
         {22, 52, 1578, foot - 52}},
        {"larger than the screen, two windows there",
         {0, 0, 5000, 5000},
         {{0, 30}, {22, 52}},
         {44, 74, 1556, foot - 74}},
        {"a tiny frame near the foot: at the page's smallest size, on the screen",
         {276, 990, 100, 50},
         {},
         {276, foot - k_min_size.h, k_min_size.w, k_min_size.h}},
        {"several open windows: the first free step",
         {100, 100, 800, 600},
         {{100, 100}, {122, 122}, {144.5, 143}, {300, 40}},
         {166, 166, 800, 600}},
        {"a window 4 points off is not on the spot",
         {100, 100, 800, 600},
         {{104, 100}, {100, 96}},
         {100, 100, 800, 600}},
        {"the second screen: again from its own top left",
         {1700, 500, 1000, 700},
         {{1700, 1024 - 64 - 700}},
         {1600, 0, 1000, 700}},
        {"every step taken: the remembered spot", {0, 0, 500, 400}, full, {0, 0, 500, 400}, &small},
    };
    for (const auto& c : cases) {
        WindowFrame f = place_cascade(c.seed, c.displays ? *c.displays : screens, c.taken);
        EXPECT_EQ(f, c.want) << c.name << ": " << f.x << "," << f.y << " " << f.w << "x" << f.h;
    }
    // On the small screen the steps past the last whole one shrink the window down to the
    // page's smallest size: five of them before every spot is taken.
    std::vector<Point> taken;
    for (int i = 0;; ++i) {
        WindowFrame f = place_cascade({0, 0, 500, 400}, small, taken);
        if (i == 6) {
            EXPECT_EQ(f, (WindowFrame{0, 0, 500, 400})) << "all taken";
            break;
        }
        EXPECT_EQ(f.x, 22.0 * i);
        EXPECT_LE(f.x + f.w, 600);
        EXPECT_LE(f.y + f.h + k_frame_chrome, 500);
        EXPECT_GE(f.h, k_min_size.h);
        taken.push_back(Point{f.x, f.y});
    }
}

// A frame remembered near the screen's foot, then three further windows: four places, each on
// the screen.
TEST(Cascade, NewWindowsFromAFrameNearTheFootStandApart) {
    Harness h;
    h.fake.screens = {{0, 0, 1600, 1000}};
    h.s.last_frame = WindowFrame{276, 136, 1100, 825};
    WindowId first = h.build();
    h.load(first);
    std::vector<Point> at{*h.fake.windows.at(first).spec.position};
    for (int i = 0; i < 3; ++i) {
        WindowId id = *handoff(h.s, "/nowhere/x.txt", true);
        at.push_back(*h.fake.windows.at(id).spec.position);
        h.load(id);
    }
    EXPECT_EQ(at, (std::vector<Point>{{276, 111}, {0, 0}, {22, 22}, {44, 44}}));
    for (auto& [id, w] : h.fake.windows) {
        EXPECT_LE(w.spec.position->y + w.spec.content.h + k_frame_chrome, 1000);
        EXPECT_LE(w.spec.position->x + w.spec.content.w, 1600);
    }
    // A fifth window with the first one closed takes the first one's spot, the last frame.
    h.native(CloseRequestEvent{first});
    WindowId fifth = *handoff(h.s, "/nowhere/y.txt", true);
    EXPECT_EQ(h.fake.windows.at(fifth).spec.position, (Point{276, 111}));
}

TEST(BuildWindow, GeometryPrecedence) {
    Harness h;
    h.s.last_frame = WindowFrame{10, 20, 700, 500};
    WindowId a = *build_window(h.s, "/a", false, WindowFrame{1, 2, 500, 400});
    EXPECT_EQ(h.fake.windows.at(a).spec.position, (Point{1, 2}));
    EXPECT_EQ(h.fake.windows.at(a).spec.content, (Size{500, 400}));
    WindowId b = h.build();
    EXPECT_EQ(h.fake.windows.at(b).spec.position, (Point{10, 20}));
    EXPECT_EQ(h.fake.windows.at(b).spec.content, (Size{700, 500}));
    h.s.on_top = true;
    WindowId c = *build_window(h.s, "/a", false, WindowFrame{1, 2, 300, 200});
    EXPECT_FALSE(h.fake.windows.at(c).spec.position);
    EXPECT_EQ(h.fake.windows.at(c).spec.content, k_on_top_size);
    EXPECT_TRUE(h.fake.windows.at(c).spec.on_top);
    EXPECT_FALSE(h.fake.windows.at(c).webview->throttle);
    EXPECT_EQ(h.s.mru, (std::vector<WindowId>{c, b, a}));
}

TEST(Handoff, TargetsFrontWindowSpareOrNewWindow) {
    Harness h;
    // No window at all: a new one on the path, shown by its own first load.
    handoff(h.s, "/nowhere/a.txt", false);
    ASSERT_EQ(h.s.open_windows.size(), 1u);
    WindowId a = h.s.mru.front();
    EXPECT_TRUE(h.fake.windows.at(a).webview->url.ends_with("&p=/nowhere/a.txt"));
    EXPECT_FALSE(h.fake.windows.at(a).visible);
    h.load(a);
    EXPECT_TRUE(h.fake.windows.at(a).visible);

    // A front window: the script goes there and the window comes forward.
    h.fake.calls.clear();
    handoff(h.s, "/nowhere/b.txt", false);
    EXPECT_EQ(scripts_of(h, a).back(), "window.__kivOpen(\"/nowhere/b.txt\",{})");
    EXPECT_NE(std::find(h.fake.calls.begin(), h.fake.calls.end(), "present " + std::to_string(a)),
              h.fake.calls.end());

    // The new-window flag: another window.
    handoff(h.s, "/nowhere/c.txt", true);
    EXPECT_EQ(h.s.open_windows.size(), 2u);
    WindowId c = h.s.mru.front();
    EXPECT_NE(c, a);

    // With a spare: reused, moved to the cascade spot, given the script, shown; no new view.
    h.native(CloseRequestEvent{c});
    h.fake.windows.at(a).position = Point{40, 40};
    h.native(CloseRequestEvent{a});
    ASSERT_TRUE(h.s.open_windows.at(a).hidden_since);
    h.fake.calls.clear();
    handoff(h.s, "/nowhere/d.txt", true);
    EXPECT_EQ(h.s.open_windows.size(), 1u);
    EXPECT_FALSE(h.s.open_windows.at(a).hidden_since);
    EXPECT_TRUE(h.fake.windows.at(a).visible);
    EXPECT_EQ(scripts_of(h, a).back(), "window.__kivOpen(\"/nowhere/d.txt\",{})");
    EXPECT_EQ(h.fake.calls.front(), "move " + std::to_string(a) + " 40 40");
    for (auto& call : h.fake.calls) EXPECT_FALSE(call.starts_with("webview")) << call;
}

TEST(Handoff, NoFocusShowsWithoutActivating) {
    Harness h;
    h.s.no_focus = true;
    WindowId a = h.build();
    h.load(a);
    EXPECT_TRUE(h.fake.windows.at(a).visible);
    for (auto& call : h.fake.calls) EXPECT_FALSE(call.starts_with("present")) << call;
    EXPECT_FALSE(h.fake.windows.at(a).spec.focus_on_map);
}

TEST(Events, DropsDragsTitlesAndGoneWindows) {
    Harness h;
    WindowId a = h.build();
    // Not ready: a drag is not queued.
    h.post(DragEvent{a, true});
    EXPECT_TRUE(h.s.open_windows.at(a).pending_scripts.empty());
    h.load(a);
    h.post(DragEvent{a, true});
    h.post(DragEvent{a, false});
    h.post(OpenEvent{a, "/nowhere/dropped.txt"});
    EXPECT_EQ(scripts_of(h, a),
              (std::vector<std::string>{"window.__kivDrag && __kivDrag(true)",
                                        "window.__kivDrag && __kivDrag(false)",
                                        "window.__kivOpen(\"/nowhere/dropped.txt\",{})"}));
    h.post(TitleEvent{a, "x.md — KIV"});
    EXPECT_EQ(h.fake.windows.at(a).title, "x.md — KIV");
    // Every event for a window that does not exist is passed over.
    for (ShellEvent e : std::vector<ShellEvent>{
             OpenEvent{77, "/a"}, DragEvent{77, true}, PageLoadedEvent{77}, TitleEvent{77, "t"},
             IpcEvent{77, "close"}, IpcEvent{77, "tabs:1\n/a"}, IpcEvent{77, "state:theme=night"},
             IpcEvent{77, "print"}})
        h.post(e);
    h.native(CloseRequestEvent{77});
    h.native(FocusEvent{77, true});
    EXPECT_EQ(h.s.open_windows.size(), 1u);
    EXPECT_EQ(h.fake.windows.size(), 1u);
}

TEST(Events, FocusOrdersTheFrontWindow) {
    Harness h;
    WindowId a = h.build(), b = h.build();
    EXPECT_EQ(front_window(h.s), b);
    h.native(FocusEvent{a, true});
    EXPECT_EQ(front_window(h.s), a);
    h.native(FocusEvent{b, false});
    EXPECT_EQ(front_window(h.s), a);
}

TEST(Events, OpenedFileUrlsAndReopen) {
    Harness h;
    h.native(OpenUrlsEvent{{"file://localhost/tmp/a%20b.txt", "file://10.0.0.1/tmp/x",
                            "file://evil/tmp/y", "http://localhost/z"}});
    ASSERT_EQ(h.s.open_windows.size(), 1u);
    WindowId a = h.s.mru.front();
    EXPECT_TRUE(h.fake.windows.at(a).webview->url.ends_with("&p=/tmp/a%20b.txt"));

    // Reopen with nothing visible: the spare opens the target.
    h.load(a);
    h.native(CloseRequestEvent{a});
    h.native(ReopenEvent{true});
    EXPECT_TRUE(h.s.open_windows.at(a).hidden_since);
    h.native(ReopenEvent{false});
    EXPECT_FALSE(h.s.open_windows.at(a).hidden_since);
    EXPECT_EQ(scripts_of(h, a).back(), "window.__kivOpen(\"/home/me\")");
}

TEST(FileUrl, Paths) {
    struct Case {
        const char* url;
        std::optional<std::string> path;
    };
    for (auto& c :
         {Case{"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
          Case{"file://localhost/tmp/a%20b.txt", "/tmp/a b.txt"},
          Case{"FILE:///x/%E2%82%AC?q#f", "/x/\xE2\x82\xAC"}, Case{"file:///a%2Fb", "/a/b"},
          Case{"file:///", "/"}, Case{"file://127.0.0.1/etc", std::nullopt},
          Case{"file://example.com/etc", std::nullopt}, Case{"file:relative", std::nullopt},
          Case{"file://localhost", std::nullopt}, Case{"https:///etc", std::nullopt}})
        EXPECT_EQ(file_url_path(c.url), c.path) << c.url;
}

TEST(Navigation, OnlyOurOwnOriginAndInertSchemes) {
    struct Case {
        const char* uri;
        bool ok;
    };
    for (auto& c :
         {Case{"http://127.0.0.1:4000/?t=x&p=/a", true}, Case{"http://127.0.0.1:4000", true},
          Case{"http://127.0.0.1:4000#top", true}, Case{"about:blank", true},
          Case{"blob:http://127.0.0.1:4000/1-2", true}, Case{"data:text/html,x", true},
          Case{"http://127.0.0.1:4000@evil.com/", false},
          Case{"http://127.0.0.1:4000.evil.com/", false}, Case{"http://127.0.0.1:40001/", false},
          Case{"http://127.0.0.1:400/", false}, Case{"http://user@127.0.0.1:4000/", false},
          Case{"https://127.0.0.1:4000/", false}, Case{"http://localhost:4000/", false},
          Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false}, Case{"", false}})
        EXPECT_EQ(navigation_allowed(c.uri, 4000), c.ok) << c.uri;
}

TEST(ShellMessage, TabsStateAndEverythingElse) {
    Harness h;
    WindowId a = h.build();
    auto& w = h.s.open_windows.at(a);
    struct Tabs {
        const char* msg;
        std::vector<std::string> tabs;
        std::uint64_t active;
    };
    for (auto& c :
         {Tabs{"tabs:", {}, 0}, Tabs{"tabs:2\n/a\n\n/b%20c", {"/a", "/b c"}, 2},
          Tabs{"tabs:x1\n/a", {"/a"}, 0}, Tabs{"tabs:+3", {}, 3}, Tabs{"tabs:-1\n/a", {"/a"}, 0},
          Tabs{"tabs:+", {}, 0}, Tabs{"tabs:18446744073709551616\n/a", {"/a"}, 0},
          Tabs{"tabs:18446744073709551615", {}, UINT64_MAX},
          Tabs{"tabs:0\n%FF+x", {"\xFF x"}, 0}}) {
        h.post(IpcEvent{a, c.msg});
        EXPECT_EQ(w.tabs, c.tabs) << c.msg;
        EXPECT_EQ(w.active_tab, c.active) << c.msg;
    }
    struct Theme {
        const char* msg;
        std::optional<bool> dark;
    };
    for (auto& c :
         {Theme{"state:sidebar=1;theme=night;hex=0", true}, Theme{"state:theme=light", false},
          Theme{"state:theme=mono", true}, Theme{"state:theme=system", std::nullopt},
          Theme{"state:theme=;theme=night", std::nullopt}, Theme{"state:", std::nullopt}}) {
        h.post(IpcEvent{a, c.msg});
        EXPECT_EQ(h.fake.windows.at(a).dark, c.dark) << c.msg;
        EXPECT_EQ("state:" + w.view_state, c.msg);
    }
    // Near misses, noise and huge texts change nothing.
    w.tabs = {"/kept"};
    h.fake.calls.clear();
    for (std::string m : {std::string("closed"), std::string("print me"), std::string("clos"),
                          std::string(""), std::string("TABS:1"), std::string("{\"tabs\":1}"),
                          std::string("\xff\xfe"), std::string(1 << 20, 'x')})
        h.post(IpcEvent{a, m});
    EXPECT_EQ(w.tabs, std::vector<std::string>{"/kept"});
    EXPECT_TRUE(h.fake.calls.empty());
    h.post(IpcEvent{a, "print"});
    h.post(IpcEvent{a, "print-html:<p>a</p>"});
    h.post(IpcEvent{a, "keys:frame"});
    h.post(IpcEvent{a, "keys:page"});
    std::string n = std::to_string(a);
    EXPECT_EQ(h.fake.calls, (std::vector<std::string>{"print " + n, "print-html " + n + " <p>a</p>",
                                                      "frame-keys " + n + " true",
                                                      "frame-keys " + n + " false"}));
}

TEST(Chords, SplitAndReplayedOnceAfterTheFirstLoad) {
    EXPECT_EQ(parse_chords(" ,cmd+t, ,, cmd+w "), (std::vector<std::string>{"cmd+t", "cmd+w"}));
    EXPECT_TRUE(parse_chords("").empty());
    Harness h;
    h.s.pending_chords = {"cmd+t", "cmd+w"};
    WindowId a = h.build();
    h.load(a);
    EXPECT_TRUE(h.s.pending_chords.empty());
    h.fake.advance(399ms);
    EXPECT_TRUE(h.fake.queue.empty());
    h.fake.advance(1ms);
    ASSERT_EQ(h.fake.queue.size(), 1u);
    EXPECT_EQ(std::get<ChordEvent>(h.fake.queue.front()).chord, "cmd+t");
    h.fake.advance(400ms);
    ASSERT_EQ(h.fake.queue.size(), 2u);
    EXPECT_EQ(std::get<ChordEvent>(h.fake.queue.back()).chord, "cmd+w");
}

TEST(CurrentTab, FolderOfTheActiveTab) {
    Harness h;
    util::TempDir tmp;
    std::string dir = tmp.path();
    write_file(dir + "/n.md", "x");
    EXPECT_EQ(current_tab_path(h.s), "/home/me");
    WindowId a = h.build();
    h.post(IpcEvent{
        a, "tabs:1\n" + util::percent_encode(dir) + "\n" + util::percent_encode(dir + "/n.md")});
    EXPECT_EQ(current_tab_path(h.s), dir);
    h.post(IpcEvent{a, "tabs:0\n" + util::percent_encode(dir)});
    EXPECT_EQ(current_tab_path(h.s), dir);
    h.post(IpcEvent{a, "tabs:5\n/a"});
    EXPECT_EQ(current_tab_path(h.s), "/home/me");
}

struct PreloadHarness : Harness {
    PreloadHarness() {
        s.state = std::make_shared<server::ServerState>();
        s.state->token = "tok";
        s.state->convert = convert::ConvertService::start();
    }
    // The keys of the answers object, in order, with NUL shown as "|".
    std::vector<std::string> keys(const std::string& path) {
        std::string script = preload(s, path);
        std::string head = "window.__kivOpen(" + util::js_string(path) + ",";
        EXPECT_TRUE(script.starts_with(head)) << script;
        std::vector<std::string> out;
        std::size_t at = head.size();
        // Members start with "{" or ","; keys are JSON strings.
        while (at < script.size() && (script[at] == '{' || script[at] == ',')) {
            if (script[at + 1] != '"') break;
            std::size_t end = script.find('"', at + 2);
            std::string key = script.substr(at + 2, end - at - 2);
            std::size_t pos;
            while ((pos = key.find("\\u0000")) != std::string::npos) key.replace(pos, 6, "|");
            out.push_back(key);
            // Skip the value: find the next member start at nesting depth 0.
            int depth = 0;
            bool in_str = false;
            std::size_t i = end + 2;
            for (; i < script.size(); ++i) {
                char ch = script[i];
                if (in_str) {
                    if (ch == '\\')
                        ++i;
                    else if (ch == '"')
                        in_str = false;
                } else if (ch == '"')
                    in_str = true;
                else if (ch == '{' || ch == '[')
                    ++depth;
                else if (ch == '}' || ch == ']') {
                    if (depth == 0) break;
                    --depth;
                } else if (ch == ',' && depth == 0)
                    break;
            }
            at = i;
        }
        return out;
    }
};

TEST(Preload, MembersBySizeAndKind) {
    PreloadHarness h;
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::string line(63, 'a');
    line += "\n";
    std::string small(65536, 'a');
    for (std::size_t i = 63; i < small.size(); i += 64) small[i] = '\n';
    write_file(dir + "/at.txt", small);
    write_file(dir + "/over.txt", small + "a");
    std::string md = "# Title\n\n";
    while (md.size() < 10000) md += "Some *text* and $x^2$.\n\n";
    write_file(dir + "/notes.md", md);
    write_file(dir + "/doc.pdf", "%PDF-1.4\n%%EOF\n");
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

    EXPECT_EQ(
        h.keys(dir + "/at.txt"),
        (std::vector<std::string>{"meta|" + dir + "/at.txt", "lines|" + dir + "/at.txt|0|500"}));
    EXPECT_EQ(h.keys(dir + "/over.txt"), std::vector<std::string>{"meta|" + dir + "/over.txt"});
    EXPECT_EQ(h.keys(dir + "/notes.md"),
              (std::vector<std::string>{"meta|" + dir + "/notes.md", "md|" + dir + "/notes.md"}));
    EXPECT_EQ(h.keys(dir), std::vector<std::string>{"meta|" + dir});
    EXPECT_EQ(h.keys(dir + "/doc.pdf"), std::vector<std::string>{"meta|" + dir + "/doc.pdf"});
    // A FIFO is never opened for reading (it would block the loop).
    EXPECT_LE(h.keys(dir + "/fifo").size(), 1u);
    for (std::string gone : {dir + "/missing.txt", std::string("/a\0b", 4)})
        EXPECT_EQ(preload(h.s, gone), "window.__kivOpen(" + util::js_string(gone) + ",{})");

    // Another file's index build holds the lock: no lines rather than a wait.
    {
        auto busy = h.s.state->text->line_indexes->lock_build();
        EXPECT_EQ(h.keys(dir + "/at.txt"), std::vector<std::string>{"meta|" + dir + "/at.txt"});
    }

    // The lines answer is the highlighted first window of the file.
    std::string script = preload(h.s, dir + "/at.txt");
    EXPECT_NE(script.find("\"total\":1024"), std::string::npos) << script.substr(0, 400);
}

TEST(GuiMain, FirstWindowOnTheTargetSocketRemovedAtExit) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::string sock = dir + "/kiv.sock";
    ::setenv("KIV_SOCKET", sock.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);  // the stream folder, cleaned at start
    {
        FakeBackend fake;
        auto o = Harness::base_options();
        ASSERT_TRUE(gui_main(o, fake).has_value());
        ASSERT_EQ(fake.windows.size(), 1u);
        EXPECT_TRUE(fake.windows.begin()->second.webview->url.ends_with("&p=/home/me&d=1"));
        EXPECT_FALSE(std::filesystem::exists(sock));
    }
    {
        FakeBackend fake;
        auto o = Harness::base_options();
        o.initial_path = "/home/me/a.txt";
        ASSERT_TRUE(gui_main(o, fake).has_value());
        EXPECT_TRUE(fake.windows.begin()->second.webview->url.ends_with("&p=/home/me/a.txt"));
    }
    {
        FakeBackend fake;
        fake.fail_window = true;
        EXPECT_EQ(gui_main(Harness::base_options(), fake).error(), "window: no display");
    }
    ::unsetenv("KIV_SOCKET");
    ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace kiv::shell
