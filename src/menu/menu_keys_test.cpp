// Every shortcut the menu shows runs its own command: each chord of the tables is turned into
// the chord text the page's key handler builds (cmds.js: alt, ctrl = Super, meta = Ctrl, shift,
// key) and looked up in the page's KEYMAP, and none is one the desktops keep for themselves.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "menu/menu.h"

namespace kiv::menu {
namespace {

std::map<std::string, std::string> page_keymap() {
    std::ifstream f(std::string(KIV_SOURCE_DIR) + "/src/web/page/cmds.js");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string js = ss.str();
    std::size_t start = js.find("const KEYMAP = {");
    EXPECT_NE(start, std::string::npos);
    std::string body = js.substr(start, js.find("\n};", start) - start);
    std::map<std::string, std::string> out;
    std::regex pair(R"re("([^"]+)": "([a-z-]+)")re");
    for (std::sregex_iterator it(body.begin(), body.end(), pair), end; it != end; ++it)
        out[(*it)[1]] = (*it)[2];
    return out;
}

// The chord text the page builds for a key of the tables pressed with its modifiers.
std::string page_chord(std::string key, std::uint8_t mods) {
    bool shift = mods & k_shift;
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
        key[0] = char(key[0] + 32);
        shift = true;
    } else if (key == "{" || key == "}" || key == "?" || key == "+" || key == "_") {
        shift = true;  // typed with shift on a US layout
    } else if (key == "\xEF\x9C\x80") {
        key = "arrowup";
    } else if (key == "\xEF\x9C\x81") {
        key = "arrowdown";
    } else {
        for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return std::string(mods & k_opt ? "alt+" : "") + (mods & k_ctrl ? "ctrl+" : "") +
           (mods & k_cmd ? "meta+" : "") + (shift ? "shift+" : "") + key;
}

void walk(const MenuNode& menu, std::vector<const MenuNode*>& out) {
    for (const auto& n : menu.items) {
        if (!n.key.empty()) out.push_back(&n);
        walk(n, out);
    }
}

TEST(MenuKeys, EveryShownShortcutRunsItsOwnCommand) {
    auto keymap = page_keymap();
    ASSERT_GT(keymap.size(), 30u);
    MenuNode root = build_main_menu();
    std::vector<const MenuNode*> items;
    walk(root, items);
    // Commands whose chord the page leaves alone, so that the menu's accelerator runs them: the
    // ones the event loop handles, a plain function key, and Alt+Z (read by its physical key).
    const std::set<std::string> to_menu = {"quit",         "quit-keep", "new-window",
                                           "close-window", "sidebar",   "wrap"};
    // Native items the page runs too, so that its own version works in a browser as well: Select
    // All selects a tab's content (the menu item asks the page first).
    const std::map<std::string, std::string> page_also = {{"Select All", "select-all"}};
    std::map<std::string, std::string> seen;
    for (const MenuNode* n : items) {
        std::string chord = page_chord(n->key, n->mods);
        std::string what = n->id.empty() ? n->title : n->id;
        auto [it, fresh] = seen.emplace(chord, what);
        EXPECT_TRUE(fresh) << chord << " shown for both " << it->second << " and " << what;
        auto page = keymap.find(chord);
        if (auto also = page_also.find(what); also != page_also.end()) {
            ASSERT_NE(page, keymap.end()) << chord << " (" << what << ") does nothing in the page";
            EXPECT_EQ(page->second, also->second) << chord;
        } else if (n->kind == Kind::native || to_menu.contains(n->id)) {
            EXPECT_EQ(page, keymap.end())
                << chord << " (" << what << ") is taken by the page for " << page->second;
        } else {
            ASSERT_NE(page, keymap.end()) << chord << " (" << what << ") does nothing in the page";
            EXPECT_EQ(page->second, n->id) << chord;
        }
        // The page and WebKitGTK do not see Super reliably, and the desktops own its chords.
        EXPECT_FALSE(n->mods & k_ctrl) << what << " uses Super";
        EXPECT_TRUE(accelerator_for(n->key, n->mods).has_value()) << what;
    }
    // Full screen is F11, as in every Linux program.
    const MenuNode* full = nullptr;
    for (const MenuNode* n : items)
        if (n->action == "toggleFullScreen:") full = n;
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(page_chord(full->key, full->mods), "f11");
}

TEST(MenuKeys, NoChordTheDesktopsTake) {
    // Global shortcuts of GNOME and KDE in their default settings, as the page writes chords
    // (meta = Ctrl, ctrl = Super).
    const std::set<std::string> taken = {
        "alt+meta+arrowup",
        "alt+meta+arrowdown",
        "alt+meta+arrowleft",
        "alt+meta+arrowright",
        "alt+meta+t",
        "alt+meta+l",
        "alt+meta+d",
        "alt+meta+delete",
        "alt+meta+tab",
        "alt+meta+escape",
        "alt+meta+k",
        "alt+meta+a",
        "alt+tab",
        "alt+f1",
        "alt+f2",
        "alt+f4",
        "alt+f7",
        "alt+f8",
        "alt+f10",
        "alt+ ",
        "meta+f1",
        "meta+f2",
        "meta+f3",
        "meta+f4",
        "alt+meta+shift+r",
        "alt+meta+shift+delete",
        "meta+escape",
    };
    MenuNode root = build_main_menu();
    std::vector<const MenuNode*> items;
    walk(root, items);
    for (const MenuNode* n : items)
        EXPECT_FALSE(taken.contains(page_chord(n->key, n->mods))) << n->title;
    for (const auto& [chord, id] : page_keymap()) {
        EXPECT_FALSE(taken.contains(chord)) << chord << " " << id;
        EXPECT_FALSE(chord.starts_with("ctrl+") || chord.find("+ctrl+") != std::string::npos)
            << chord << " uses Super";
    }
    // Tabs switch as in every Linux tabbed program.
    auto keymap = page_keymap();
    for (auto [chord, id] : {std::pair{"meta+tab", "next-tab"},
                             {"meta+shift+tab", "prev-tab"},
                             {"meta+pagedown", "next-tab"},
                             {"meta+pageup", "prev-tab"}})
        EXPECT_EQ(keymap[chord], id) << chord;
}

TEST(MenuKeys, NamedKeysParseAndMap) {
    for (auto [text, keyval] : {std::pair{"f11", 0xFFC8u},
                                {"f9", 0xFFC6u},
                                {"cmd+home", 0xFF50u},
                                {"cmd+end", 0xFF57u},
                                {"cmd+pagedown", 0xFF56u}}) {
        auto c = parse_chord(text);
        ASSERT_TRUE(c) << text;
        EXPECT_EQ(c->keyval, keyval) << text;
    }
    EXPECT_EQ(accelerator_for("F11", 0)->keyval, 0xFFC8u);
    EXPECT_EQ(accelerator_for("PageUp", k_cmd)->mods, k_cmd);
    EXPECT_EQ(shortcut_text("F11", 0), "F11");
}

}  // namespace
}  // namespace kiv::menu
