// The window as a desktop program, on the recording fake: its smallest size, the colour it shows
// before the page draws, the theme the menu bar follows, and a page whose web process ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "menu/menu.h"
#include "shell/commands.h"
#include "shell/fake/fake_backend.h"
#include "shell/fake/shell_harness.h"
#include "shell/shell.h"
#include "util/test_temp_dir.h"

namespace kiv::shell {
namespace {

struct Win : ShellHarness {
    explicit Win(std::optional<std::string> state_dir = std::nullopt)
        : ShellHarness(with_state(std::move(state_dir))) {}
    static ShellOptions with_state(std::optional<std::string> state_dir) {
        ShellOptions o = base_options();
        o.state_dir = std::move(state_dir);
        return o;
    }
    WindowId build(std::optional<WindowFrame> frame = std::nullopt) {
        return ShellHarness::build("/home/me/a.txt", frame);
    }
};

TEST(WindowSize, NeverBelowTheSizeThePageNeeds) {
    Win h;
    for (auto [frame, want] : {std::pair{WindowFrame{0, 0, 314, 25}, Size{480, 320}},
                               {WindowFrame{0, 0, 300, 900}, Size{480, 900}},
                               {WindowFrame{0, 0, 1000, 100}, Size{1000, 320}},
                               {WindowFrame{0, 0, 800, 600}, Size{800, 600}}}) {
        WindowId id = h.build(frame);
        EXPECT_EQ(h.fake.windows.at(id).spec.content, want) << frame.w << "x" << frame.h;
        EXPECT_EQ(h.fake.windows.at(id).spec.min_content, k_min_size);
    }
    // The cascade from a remembered tiny frame, too.
    h.s.last_frame = WindowFrame{10, 10, 100, 50};
    EXPECT_EQ(h.fake.windows.at(h.build()).spec.content, (Size{480, 320}));
}

TEST(WindowBackground, ThePageColourBeforeItDraws) {
    util::TempDir dir("kiv-window-bg");
    auto settings = [&](const char* text) { std::ofstream(dir.path() + "/settings.json") << text; };
    struct Case {
        const char* settings;
        bool desktop_dark;
        const char* colour;
    } cases[] = {
        {nullptr, false, "#f6f7f9"},
        {nullptr, true, "#15161e"},
        {R"({"theme":"system","zoom":"100"})", true, "#15161e"},
        {R"({"theme":"system"})", false, "#f6f7f9"},
        {R"({"sidebar":"auto","theme":"light"})", true, "#f6f7f9"},
        {R"({"theme":"night"})", false, "#15161e"},
        {R"({"theme":"mono"})", false, "#000000"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir.path() + "/settings.json");
        if (c.settings) settings(c.settings);
        Win h(dir.path());
        h.fake.desktop_dark = c.desktop_dark;
        WindowId id = h.build();
        EXPECT_EQ(h.fake.windows.at(id).spec.background, c.colour)
            << (c.settings ? c.settings : "no settings") << " dark desktop " << c.desktop_dark;
        // The toolkit's colours (the menu bar) match from the start.
        EXPECT_EQ(h.fake.windows.at(id).dark, std::string(c.colour) != "#f6f7f9") << c.colour;
    }
    // Once a page said what it shows, new windows take that.
    Win h;
    WindowId a = h.build();
    EXPECT_EQ(h.fake.windows.at(a).spec.background, "#f6f7f9");
    h.post(IpcEvent{a, "state:sidebar=0;theme=system;hex=0;shown=mono"});
    EXPECT_EQ(h.fake.windows.at(h.build()).spec.background, "#000000");
}

TEST(WindowTheme, TheMenuBarFollowsTheThemeShown) {
    Win h;
    WindowId a = h.build();
    struct Case {
        const char* msg;
        std::optional<bool> dark;
    } cases[] = {
        // Following the system, the theme button shows light on a dark desktop: light.
        {"state:sidebar=0;theme=system;hex=0;wrap=0;outline=1;shown=light", false},
        {"state:theme=system;shown=night", true},
        {"state:theme=light;shown=mono", true},
        // A page that does not say what it shows: the setting decides.
        {"state:theme=night", true},
        {"state:theme=system", std::nullopt},
        {"state:theme=system;shown=", std::nullopt},
    };
    for (const auto& c : cases) {
        h.post(IpcEvent{a, c.msg});
        EXPECT_EQ(h.fake.windows.at(a).dark, c.dark) << c.msg;
    }
    // The colour behind the menu bar follows too.
    h.post(IpcEvent{a, "state:theme=system;shown=light"});
    EXPECT_EQ(h.fake.windows.at(a).spec.background, "#f6f7f9");
    h.post(IpcEvent{a, "state:theme=system;shown=mono"});
    EXPECT_EQ(h.fake.windows.at(a).spec.background, "#000000");
}

// The page learns what the desktop prefers from the shell, never from the toolkit setting the
// shell matches to the theme shown: at the start of each load and on every change.
TEST(WindowTheme, PagesAreToldTheDesktopsPreference) {
    Win h;
    const std::string to_night = R"(window.__kivDesktopTheme && __kivDesktopTheme("night"))";
    const std::string to_light = R"(window.__kivDesktopTheme && __kivDesktopTheme("light"))";
    auto said_at_start = [&](WindowId id) { return h.fake.windows.at(id).webview->init_scripts; };
    auto ran = [&](WindowId id) { return h.fake.windows.at(id).evaluated; };
    auto count = [](const std::vector<std::string>& v, const std::string& x) {
        return std::count(v.begin(), v.end(), x);
    };

    WindowId a = h.build();
    EXPECT_EQ(said_at_start(a).back(), R"(window.__kivDesktop="light";)");
    h.load(a);
    // The page shows Night: the menu bar goes dark, the desktop stays light for new pages.
    h.post(IpcEvent{a, "state:theme=night;shown=night"});
    EXPECT_EQ(h.fake.windows.at(a).dark, std::optional<bool>(true));
    WindowId b = h.build();
    EXPECT_EQ(said_at_start(b).back(), R"(window.__kivDesktop="light";)");

    // The desktop turns dark: the loaded page hears at once, the loading one once it has loaded.
    h.fake.desktop_dark = true;
    h.native(DesktopThemeEvent{});
    EXPECT_EQ(count(ran(a), to_night), 1);
    EXPECT_EQ(count(ran(b), to_night), 0);
    h.load(b);
    EXPECT_EQ(count(ran(b), to_night), 1);
    WindowId c = h.build();
    EXPECT_EQ(said_at_start(c).back(), R"(window.__kivDesktop="night";)");

    // A page loaded again runs its start script again, with the preference of its first load:
    // the change follows it.
    h.native(WebProcessEndedEvent{a, "crashed"});
    h.load(a);
    EXPECT_EQ(count(ran(a), to_night), 2);
    h.load(c);
    h.native(WebProcessEndedEvent{c, "crashed"});
    h.load(c);
    EXPECT_EQ(count(ran(c), to_night), 0);

    // Back to light, then a page that was still loading is closed as the spare.
    h.fake.desktop_dark = false;
    h.fake.windows.at(c).loaded = false;
    h.native(DesktopThemeEvent{});
    h.native(CloseRequestEvent{a});
    h.native(CloseRequestEvent{b});
    h.native(CloseRequestEvent{c});
    h.load(c);
    EXPECT_EQ(count(ran(c), to_light), 1);
}

TEST(WebProcess, AnEndedPageIsLoadedAgainWithItsTabs) {
    Win h;
    WindowId a = h.build();
    h.fake.windows.at(a).loaded = true;
    h.post(PageLoadedEvent{a});
    h.post(IpcEvent{a, "tabs:1\n/home/me/a.txt\n/home/me/b%20c.txt"});
    h.fake.calls.clear();

    h.native(WebProcessEndedEvent{a, "crashed"});
    auto& w = h.fake.windows.at(a);
    EXPECT_EQ(h.fake.calls, std::vector<std::string>{"load " + std::to_string(a)});
    EXPECT_EQ(w.webview->url, "http://127.0.0.1:4000/?t=tok&p=/home/me/b%20c.txt");
    EXPECT_FALSE(h.s.open_windows.at(a).page_ready);

    // A hand-off meanwhile waits for the new page instead of vanishing into the dead one.
    std::size_t before = w.evaluated.size();
    h.post(HandoffEvent{"/home/me/c.txt", false});
    EXPECT_EQ(w.evaluated.size(), before);
    w.loaded = true;
    h.post(PageLoadedEvent{a});
    std::vector<std::string> ran(w.evaluated.begin() + long(before), w.evaluated.end());
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0],
              "window.__kivRestore && __kivRestore([\"/home/me/a.txt\",\"/home/me/b c.txt\"],1)");
    EXPECT_NE(ran[1].find("/home/me/c.txt"), std::string::npos) << ran[1];
    EXPECT_TRUE(h.s.open_windows.at(a).pending_scripts.empty());

    // A window whose page has not reported its tabs yet comes back with the file it was built
    // for; one without tabs (the spare) gets the default folder page; a gone window nothing.
    WindowId b = h.build();
    h.native(WebProcessEndedEvent{b, "out of memory"});
    EXPECT_EQ(h.fake.windows.at(b).webview->url, "http://127.0.0.1:4000/?t=tok&p=/home/me/a.txt");
    h.s.open_windows.at(b).tabs.clear();
    h.native(WebProcessEndedEvent{b, "out of memory"});
    EXPECT_TRUE(h.fake.windows.at(b).webview->url.ends_with("&p=/home/me&d=1"));
    h.fake.calls.clear();
    h.native(WebProcessEndedEvent{999, "crashed"});
    EXPECT_TRUE(h.fake.calls.empty());
}

// A web process that ends at every load is restarted a few times, then the window shows the
// shell's own error until the user asks for the page again; the windows are saved before every
// reload.
TEST(WebProcess, OneThatKeepsEndingStopsAtTheErrorPage) {
    util::TempDir tmp;
    Win h(tmp.path());
    WindowId a = h.build(WindowFrame{0, 0, 800, 600});
    h.load(a);
    h.post(IpcEvent{a, "tabs:0\n/home/me/a.txt\n/home/me/b.txt"});
    h.post(TitleEvent{a, "a.txt — KIV"});
    auto saved = [&] {
        std::ifstream in(tmp.path() + "/windows");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto& w = h.fake.windows.at(a);
    for (std::size_t i = 0; i < k_crash_reloads; ++i) {
        std::filesystem::remove(tmp.path() + "/windows");
        h.native(WebProcessEndedEvent{a, "crashed"});
        EXPECT_TRUE(w.webview->url.starts_with("http://127.0.0.1:4000/")) << i;
        EXPECT_NE(saved().find("restore 1\n"), std::string::npos) << saved();
        EXPECT_NE(saved().find("tab /home/me/b.txt\n"), std::string::npos) << saved();
        h.fake.advance(std::chrono::seconds(5));
    }
    h.fake.calls.clear();
    h.native(WebProcessEndedEvent{a, "crashed"});
    EXPECT_EQ(h.fake.calls, std::vector<std::string>{"error " + std::to_string(a)});
    EXPECT_EQ(w.error, error_text("crashed"));
    EXPECT_EQ(w.title, "KIV");
    // It stays there; the view's empty title after its end does not replace the window's.
    h.fake.calls.clear();
    h.native(WebProcessEndedEvent{a, "crashed"});
    h.post(TitleEvent{a, ""});
    EXPECT_TRUE(h.fake.calls.empty());
    EXPECT_EQ(w.title, "KIV");

    // Reload: the page with its tabs again, under its title, and a fresh count.
    h.post(IpcEvent{a, "reload"});
    EXPECT_FALSE(w.error);
    EXPECT_EQ(w.title, "a.txt — KIV");
    EXPECT_EQ(w.webview->url, "http://127.0.0.1:4000/?t=tok&p=/home/me/a.txt");
    for (std::size_t i = 0; i < k_crash_reloads; ++i) {
        h.native(WebProcessEndedEvent{a, "crashed"});
        EXPECT_TRUE(w.webview->url.starts_with("http://")) << i;
    }

    // Ends spread wider than the span never add up.
    WindowId b = h.build();
    for (int i = 0; i < 10; ++i) {
        h.fake.advance(k_crash_span + std::chrono::seconds(1));
        h.native(WebProcessEndedEvent{b, "crashed"});
        EXPECT_TRUE(h.fake.windows.at(b).webview->url.starts_with("http://")) << i;
    }
}

// A window showing its error still does what a window does: the menu's Reload loads its page,
// a file handed to it loads the page with that file, and Close Window closes it for good.
TEST(WebProcess, AWindowShowingItsErrorStillReloadsTakesFilesAndCloses) {
    Win h;
    WindowId a = h.build();
    h.load(a);
    h.post(IpcEvent{a, "tabs:0\n/home/me/a.txt"});
    auto& w = h.fake.windows.at(a);
    auto showing_error = [&] { return h.s.open_windows.at(a).error_page; };
    auto stop = [&] {
        for (std::size_t i = 0; i <= k_crash_reloads; ++i)
            h.native(WebProcessEndedEvent{a, "crashed"});
        ASSERT_TRUE(showing_error());
    };
    auto menu = [&](std::string_view id) { h.post(MenuCommandEvent{*menu::tag_for_id(id)}); };

    stop();
    menu("find");  // no page to run it: nothing waits for one
    EXPECT_TRUE(showing_error());
    menu("reload");
    EXPECT_FALSE(showing_error());
    EXPECT_EQ(w.webview->url, "http://127.0.0.1:4000/?t=tok&p=/home/me/a.txt");
    h.load(a);
    for (const auto& script : w.evaluated) EXPECT_EQ(script.find("find"), std::string::npos);

    // A hand-off: the page loads again and the file opens in it, so the window shows what the
    // hand-off reported as opened.
    stop();
    h.fake.calls.clear();
    h.post(HandoffEvent{"/home/me/b.txt", false});
    EXPECT_FALSE(showing_error());
    EXPECT_EQ(h.fake.calls.front(), "load " + std::to_string(a));
    EXPECT_TRUE(w.visible);
    std::size_t before = w.evaluated.size();
    h.load(a);
    ASSERT_EQ(w.evaluated.size(), before + 1);
    EXPECT_TRUE(w.evaluated.back().starts_with("window.__kivOpen(\"/home/me/b.txt\""))
        << w.evaluated.back();

    // Close Window: gone, not kept as a spare without a page; the next file gets a new window.
    stop();
    h.post(MenuCommandEvent{*menu::tag_for_id("close-window")});
    EXPECT_FALSE(h.s.open_windows.contains(a));
    EXPECT_FALSE(h.fake.windows.contains(a));
    auto shown = handoff(h.s, "/home/me/c.txt", false);
    ASSERT_TRUE(shown);
    EXPECT_NE(*shown, a);
    EXPECT_TRUE(h.fake.windows.at(*shown).webview->url.ends_with("&p=/home/me/c.txt"));
}

// Each reload rebuilds the window's tabs: however often the page ends before it has loaded, the
// tabs come back once, followed by the files that arrived meanwhile.
TEST(WebProcess, TabsComeBackOnceAfterManyReloads) {
    Win h;
    WindowId a = h.build();
    h.load(a);
    h.post(IpcEvent{a, "tabs:2\n/home/me/a.txt\n/home/me/b.txt\n/home/me/c.txt"});
    auto& w = h.fake.windows.at(a);
    h.native(WebProcessEndedEvent{a, "crashed"});
    h.fake.advance(k_page_fallback);  // the fallback for a page that has not loaded
    h.drain();
    for (std::size_t i = 0; i < k_crash_reloads; ++i) h.native(WebProcessEndedEvent{a, "crashed"});
    h.post(HandoffEvent{"/home/me/x.txt", false});
    h.post(IpcEvent{a, "reload"});
    std::size_t before = w.evaluated.size();
    h.load(a);
    std::vector<std::string> ran(w.evaluated.begin() + long(before), w.evaluated.end());
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0],
              "window.__kivRestore && "
              "__kivRestore([\"/home/me/a.txt\",\"/home/me/b.txt\",\"/home/me/c.txt\"],2)");
    EXPECT_TRUE(ran[1].starts_with("window.__kivOpen(\"/home/me/x.txt\"")) << ran[1];

    // A file handed over after the fallback, once the page has loaded but before the loop has
    // heard so, waits behind the tabs to rebuild.
    h.native(WebProcessEndedEvent{a, "crashed"});
    h.fake.advance(k_page_fallback);
    h.drain();
    w.loaded = true;
    before = w.evaluated.size();
    h.post(HandoffEvent{"/home/me/y.txt", false});
    h.post(PageLoadedEvent{a});
    ran.assign(w.evaluated.begin() + long(before), w.evaluated.end());
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_TRUE(ran[0].starts_with("window.__kivRestore")) << ran[0];
    EXPECT_TRUE(ran[1].starts_with("window.__kivOpen(\"/home/me/y.txt\"")) << ran[1];

    // Closed while its page loads again: the spare's page is reset, the old tabs not rebuilt.
    h.native(WebProcessEndedEvent{a, "crashed"});
    h.native(CloseRequestEvent{a});
    ASSERT_TRUE(h.s.open_windows.at(a).hidden_since);
    before = w.evaluated.size();
    h.load(a);
    EXPECT_EQ(std::vector<std::string>(w.evaluated.begin() + long(before), w.evaluated.end()),
              std::vector<std::string>{"window.__kivReset && __kivReset()"});

    // A restored window whose page ends before it has rebuilt the tabs: rebuilt once.
    ASSERT_TRUE(restore_windows(
        h.s, SavedWindows{true, std::nullopt, {{{"/home/me/r.txt", "/home/me/s.txt"}, {}, 1}}}));
    WindowId r = h.s.mru.front();
    h.native(WebProcessEndedEvent{r, "crashed"});
    h.load(r);
    EXPECT_EQ(h.fake.windows.at(r).evaluated,
              std::vector<std::string>{"window.__kivRestore && "
                                       "__kivRestore([\"/home/me/r.txt\",\"/home/me/s.txt\"],1)"});
}

}  // namespace
}  // namespace kiv::shell
