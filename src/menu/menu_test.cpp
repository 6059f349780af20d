/*
 * Checks the menu module against its tables and against the page source. The ids and tags are
 * matched to the CMDS table read from cmds.js, then shortcut text, the dump format, Open Recent
 * rebuilding, view-state syncing, chord parsing, KIV_KEYS splitting, accelerators and shell chords
 * are each checked against expected values. The two helpers find items in a freshly built tree, by
 * title across the whole tree or by id among command items only.
 */
#include "menu/menu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace kiv::menu {
namespace {

// Searches depth first and tests a node's own title before its children, so a submenu whose title
// matches wins over anything inside it; null when no title matches.
const MenuNode* find_item(const MenuNode& menu, std::string_view title) {
    for (const auto& n : menu.items) {
        if (n.title == title) return &n;
        if (const MenuNode* r = find_item(n, title)) return r;
    }
    return nullptr;
}

// Goes through command_items, so only command and alternate items can match; native items and
// submenus are never found by id.
const MenuNode* find_id(MenuNode& root, std::string_view id) {
    for (MenuNode* n : command_items(root))
        if (n->id == id) return n;
    return nullptr;
}

TEST(MenuTables, TagsFollowTheIdListAndAgreeWithThePage) {
    auto ids = menu_command_ids();
    // The id list has a fixed length, and an item's tag must equal its index in that list.
    ASSERT_EQ(ids.size(), 42u);
    MenuNode root = build_main_menu();
    auto items = command_items(root);
    ASSERT_EQ(items.size(), ids.size());  // depth first, menu-bar order
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i]->id, ids[i]);
        EXPECT_EQ(items[i]->tag, i);
        EXPECT_EQ(items[i]->action, "kivCommand:");
    }
    EXPECT_EQ(command_id_for_tag(6), "open-quickly");
    // Tags run 0 to 41, so 42 is one past the end and has no id.
    EXPECT_EQ(command_id_for_tag(42), std::nullopt);
    EXPECT_EQ(tag_for_id("select-tab-1"), std::nullopt);

    // The page runs every menu id except the four the event loop handles itself, and Select All.
    std::ifstream f(std::string(KIV_SOURCE_DIR) + "/src/web/page/cmds.js");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string js = ss.str();
    // The table body runs from its opening line to the first "\n};" after it; a missing table
    // fails here before substr uses npos.
    std::size_t start = js.find("const CMDS = {");
    ASSERT_NE(start, std::string::npos);
    std::string body = js.substr(start, js.find("\n};", start) - start);
    std::set<std::string> page;
    // Matches only keys at the start of a line indented by exactly two spaces, so deeper-nested
    // keys inside an entry are not counted as commands.
    std::regex key(R"re(\n  "([a-z-]+)":)re");
    for (std::sregex_iterator it(body.begin(), body.end(), key), end; it != end; ++it)
        page.insert((*it)[1]);
    std::set<std::string> menu_ids;
    for (auto id : ids)
        if (!is_native_command(id)) menu_ids.insert(std::string(id));
    // Select All is a native item that asks the page first; the page runs it under its own name.
    EXPECT_EQ(page.erase("select-all"), 1u);
    EXPECT_EQ(page, menu_ids);
    // 42 ids minus the four that is_native_command claims leaves 38.
    EXPECT_EQ(menu_ids.size(), 38u);
}

// Symbols come in the order control, option, shift, command. An upper-case key adds shift, so "Z"
// with option gives ⌥⇧z. "+" and "?" keep their character and gain no shift, unlike "{", "}" and
// "_".
TEST(MenuTables, ShortcutText) {
    struct Case {
        std::string_view key;
        std::uint8_t mods;
        std::string_view text;
    } cases[] = {
        {"", k_cmd, ""},
        {"q", k_cmd, "⌘q"},
        {"O", k_cmd, "⇧⌘o"},  // upper case: shift before command
        {"q", k_cmd | k_opt, "⌥⌘q"},
        {"s", k_cmd | k_ctrl, "⌃⌘s"},
        {"f", k_cmd | k_ctrl, "⌃⌘f"},
        {"z", k_opt, "⌥z"},
        {"Z", k_opt, "⌥⇧z"},  // no command: shift at the end of the symbols
        {"{", k_cmd, "⇧⌘["},
        {"}", k_cmd, "⇧⌘]"},
        {"_", k_cmd, "⇧⌘-"},
        {"\xEF\x9C\x80", k_cmd, "⌘↑"},
        {"\xEF\x9C\x81", k_cmd | k_opt, "⌥⌘↓"},
        {"+", k_cmd, "⌘+"},
        {"?", k_cmd, "⌘?"},
        {"x", k_ctrl | k_opt | k_shift | k_cmd, "⌃⌥⇧⌘x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortcut_text(c.key, c.mods), c.text) << c.key << " " << int(c.mods);
}

// Submenu lines have neither shortcut nor action, so their title is followed by two tabs, as in
// "File\t\t\n".
TEST(MenuTables, DumpLinesAndIndentation) {
    MenuNode root = build_main_menu();
    std::string out;
    dump_menu(root, 0, out);
    EXPECT_NE(out.find("File\t\t\n  New Window\t⌘n\tkivCommand:\n"), std::string::npos);
    EXPECT_NE(out.find("\n  Open Quickly…\t⇧⌘o\tkivCommand:\n"), std::string::npos);
    EXPECT_NE(out.find("\n  Open Recent\t\t\n    No Recent Files\t\t\n"), std::string::npos);
    EXPECT_NE(out.find("\n  Find\t\t\n    Find…\t⌘f\tkivCommand:\n"), std::string::npos);
    EXPECT_NE(out.find("\n  Cut\t⌘x\tcut:\n"), std::string::npos);
    EXPECT_NE(
        out.find("\n  Quit KIV\t⌘q\tkivCommand:\n  Quit and Keep Windows\t⌥⌘q\tkivCommand:\n"),
        std::string::npos);
    EXPECT_TRUE(out.starts_with("KIV\t\t\n  About KIV\t\torderFrontStandardAboutPanel:\n"));
    // No separators, and the items without meaning on Linux are gone.
    EXPECT_EQ(out.find("\n\n"), std::string::npos);
    EXPECT_EQ(out.find("Services"), std::string::npos);
    EXPECT_EQ(out.find("Hide Others"), std::string::npos);
    EXPECT_EQ(out.find("Show All"), std::string::npos);
    const MenuNode* oq = find_item(root, "Open Quickly…");
    ASSERT_NE(oq, nullptr);
    EXPECT_EQ(oq->tag, tag_for_id("open-quickly"));
}

// A fresh tree has only the disabled placeholder item.
TEST(MenuTables, OpenRecent) {
    MenuNode root = build_main_menu();
    MenuNode* recent = find_open_recent(root);
    ASSERT_NE(recent, nullptr);
    ASSERT_EQ(recent->items.size(), 1u);
    EXPECT_EQ(recent->items[0].title, "No Recent Files");
    EXPECT_FALSE(recent->items[0].enabled);

    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) paths.push_back("/home/me/f" + std::to_string(i) + ".txt");
    // A trailing slash still yields the last directory name, the root path has no last component
    // and is kept whole, and a byte of invalid UTF-8 becomes U+FFFD in both title and tooltip.
    paths[1] = "/home/me/dir/";
    paths[2] = "/";
    paths[3] = "/home/me/bad\xFF.txt";
    rebuild_recent_menu(*recent, paths);
    // Of the 20 paths only the first 15 are kept, tagged 10000 to 10014 by position.
    ASSERT_EQ(recent->items.size(), 15u);
    EXPECT_EQ(recent->items[0].title, "f0.txt");
    EXPECT_EQ(recent->items[0].tooltip, "/home/me/f0.txt");
    EXPECT_EQ(recent->items[0].tag, 10000u);
    EXPECT_EQ(recent->items[14].tag, 10014u);
    EXPECT_EQ(recent->items[14].title, "f14.txt");
    EXPECT_TRUE(recent->items[14].enabled);
    EXPECT_EQ(recent->items[1].title, "dir");
    EXPECT_EQ(recent->items[2].title, "/");
    EXPECT_EQ(recent->items[3].title, "bad\uFFFD.txt");
    EXPECT_EQ(recent->items[3].tooltip, "/home/me/bad\uFFFD.txt");
    // An empty list brings back the single placeholder item.
    rebuild_recent_menu(*recent, {});
    EXPECT_EQ(recent->items.size(), 1u);
}

TEST(MenuTables, SyncMenuState) {
    MenuNode root = build_main_menu();
    // sidebar=1 makes the title "Hide Sidebar", while status=0 and hex=0 give the "Show" titles;
    // only wrap and the named theme end up checked.
    EXPECT_TRUE(sync_menu_state(root, "sidebar=1;status=0;theme=mono;hex=0;wrap=1;outline=0"));
    EXPECT_EQ(find_id(root, "sidebar")->title, "Hide Sidebar");
    EXPECT_EQ(find_id(root, "status")->title, "Show Status Bar");
    EXPECT_EQ(find_id(root, "hex")->title, "Show as Hex");
    std::set<std::string> checked;
    for (MenuNode* n : command_items(root))
        if (n->checked) checked.insert(n->id);
    EXPECT_EQ(checked, (std::set<std::string>{"wrap", "theme-mono"}));
    // Field order does not matter, and the omitted status, hex and outline fields count as off,
    // which they already were, so nothing changes.
    EXPECT_FALSE(sync_menu_state(root, "theme=mono;sidebar=1;wrap=1"));  // nothing changes

    // Missing fields count as off; values other than exactly "1" too.
    EXPECT_TRUE(sync_menu_state(root, "sidebar=11;hex=1;theme=night;status=1;outline=1"));
    EXPECT_EQ(find_id(root, "sidebar")->title, "Show Sidebar");
    EXPECT_EQ(find_id(root, "hex")->title, "Show as Text");
    EXPECT_EQ(find_id(root, "status")->title, "Hide Status Bar");
    EXPECT_FALSE(find_id(root, "wrap")->checked);
    EXPECT_TRUE(find_id(root, "outline")->checked);
    EXPECT_TRUE(find_id(root, "theme-night")->checked);
    EXPECT_FALSE(find_id(root, "theme-mono")->checked);
    // An empty state turns everything off, including every theme check.
    sync_menu_state(root, "");
    EXPECT_FALSE(find_id(root, "theme-night")->checked);
    EXPECT_TRUE(find_id(root, "wrap")->checkable);
    // Sidebar shows its state through its title and carries no check mark.
    EXPECT_FALSE(find_id(root, "sidebar")->checkable);
}

TEST(MenuChords, Parse) {
    struct Case {
        std::string_view text;
        std::uint8_t mods;
        std::string_view key, chars;
        std::uint16_t mac;
        std::uint32_t keyval;
    } cases[] = {
        {"cmd+shift+o", k_cmd | k_shift, "o", "O", 31, 'O'},
        {"cmd++", k_cmd, "+", "+", 24, '+'},
        {"cmd+plus", k_cmd, "+", "+", 24, '+'},
        {"++", 0, "+", "+", 24, '+'},
        {"cmd+shift++", k_cmd | k_shift, "+", "+", 24, '+'},
        {"cmd+comma", k_cmd, ",", ",", 43, ','},
        {"cmd+t", k_cmd, "t", "t", 17, 't'},
        {"opt+cmd+q", k_cmd | k_opt, "q", "q", 12, 'q'},
        {"alt+ctrl+cmd+s", k_cmd | k_opt | k_ctrl, "s", "s", 1, 's'},
        {"cmd+shift+/", k_cmd | k_shift, "/", "?", 44, '?'},
        {"cmd+shift+]", k_cmd | k_shift, "]", "}", 30, '}'},
        {"shift+2", k_shift, "2", "@", 19, '@'},
        {"cmd+a+b", k_cmd, "b", "b", 11, 'b'},  // the last key wins
        {"cmd+up", k_cmd, "up", "\xEF\x9C\x80", 126, 0xFF52},
        {"opt+cmd+down", k_cmd | k_opt, "down", "\xEF\x9C\x81", 125, 0xFF54},
        {"ctrl+tab", k_ctrl, "tab", "\t", 48, 0xFF09},
        {"ctrl+shift+tab", k_ctrl | k_shift, "tab", "\t", 48, 0xFE20},
        {"esc", 0, "esc", "\x1B", 53, 0xFF1B},
        {"space", 0, "space", " ", 49, ' '},
    };
    for (const auto& c : cases) {
        auto ch = parse_chord(c.text);
        ASSERT_TRUE(ch) << c.text;
        EXPECT_EQ(ch->mods, c.mods) << c.text;
        EXPECT_EQ(ch->key, c.key) << c.text;
        EXPECT_EQ(ch->characters, c.chars) << c.text;
        EXPECT_EQ(ch->mac_key_code, c.mac) << c.text;
        EXPECT_EQ(ch->keyval, c.keyval) << c.text;
    }
    // Each of these texts must yield nothing; upper-case key names such as "cmd+O" are rejected
    // rather than read as shift.
    for (std::string_view bad : {"cmd+return", "", "cmd+", "cmd", "cmd+O", "cmd+shift+f1", "cmd+é"})
        EXPECT_FALSE(parse_chord(bad)) << bad;
}

TEST(MenuChords, SplitKeysVariable) {
    // No-break space and ideographic space are trimmed as white space, and the empty piece between
    // the two commas is dropped.
    EXPECT_EQ(split_chords(" cmd+t ,, cmd+shift+o,\u00A0opt+cmd+q\u3000, "),
              (std::vector<std::string>{"cmd+t", "cmd+shift+o", "opt+cmd+q"}));
    // A single invalid byte anywhere empties the whole result, valid pieces included.
    EXPECT_TRUE(split_chords("cmd+t,\xFF").empty());
    EXPECT_TRUE(split_chords("").empty());
}

TEST(MenuTables, Accelerators) {
    struct Case {
        std::string_view key;
        std::uint8_t mods;
        std::uint32_t keyval;
        std::uint8_t out_mods;
    } cases[] = {
        {"O", k_cmd, 'o', k_cmd | k_shift},
        {"q", k_cmd | k_opt, 'q', k_cmd | k_opt},
        {"{", k_cmd, '{', k_cmd},
        {"?", k_cmd, '?', k_cmd},
        {"\xEF\x9C\x80", k_cmd, 0xFF52, k_cmd},
        {",", k_cmd, ',', k_cmd},
    };
    for (const auto& c : cases) {
        auto a = accelerator_for(c.key, c.mods);
        ASSERT_TRUE(a) << c.key;
        EXPECT_EQ(a->keyval, c.keyval) << c.key;
        EXPECT_EQ(a->mods, c.out_mods) << c.key;
    }
    EXPECT_FALSE(accelerator_for("", k_cmd));
}

// The chords the shell keeps for itself, and some that go to the page.
TEST(MenuTables, ShellShortcuts) {
    struct Case {
        std::uint32_t keyval;
        std::uint8_t mods;
        bool shell;
    } cases[] = {
        {'n', k_cmd, true},             // New Window
        {'q', k_cmd, true},             // Quit
        {'q', k_cmd | k_opt, true},     // Quit and Keep Windows
        {'w', k_cmd | k_shift, true},   // Close Window
        {'a', k_cmd, true},             // Select All
        {'m', k_cmd, true},             // Minimize
        {'w', k_cmd, false},            // Close Tab
        {'f', k_cmd, false},            // Find…
        {'n', k_cmd | k_shift, false},  // nothing
        {0xFF56, k_cmd, false},         // Page Down: Show Next Tab
        {'q', k_opt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_shell_shortcut(c.keyval, c.mods), c.shell) << c.keyval << " " << int(c.mods);
}

}  // namespace
}  // namespace kiv::menu
