// The menu bar as a neutral model: the static menu tables, command ids and tags, the Open Recent
// submenu, the check marks and titles that follow a window's view state, the text dump of
// KIV_MENU_DUMP and the key chords of KIV_KEYS. Nothing here touches a toolkit: the shell's
// backend mirrors the tree into native menus (one menu bar per window on Linux) and turns the
// parsed chords into key events.
//
// Modifiers keep the menu tables' meaning (command, shift, option, control) everywhere in this
// module and in the dump, so the dump reads like the tables. The backend maps them once, as the
// page does: Command is Ctrl, Option is Alt, Control is Super.
//
// Thread-safety: pure functions and plain values; a tree is used on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::menu {

// Modifier bits of the tables.
inline constexpr std::uint8_t k_cmd = 1;
inline constexpr std::uint8_t k_shift = 2;
inline constexpr std::uint8_t k_opt = 4;
inline constexpr std::uint8_t k_ctrl = 8;

enum class Kind : std::uint8_t {
    command = 0,    // a viewer command: id, title, key
    native = 1,     // a toolkit action: title, selector name, key
    alternate = 2,  // a command shown in place of the item before it while its modifiers are held
    separator = 3,
    submenu = 4,      // title, item table
    services = 5,     // the system's Services menu (no meaning on Linux; not in the tables)
    open_recent = 6,  // the Open Recent submenu
};

// One static item. t1, t2, t3 by kind: command and alternate: id, title, key; native: title,
// selector, key; submenu: title and `sub`.
struct MenuItemSpec {
    Kind kind;
    std::uint8_t mods;
    std::string_view t1, t2, t3;
    std::span<const MenuItemSpec> sub = {};
};

struct MenuSpec {
    std::string_view title;
    std::span<const MenuItemSpec> items;
};

// The seven menus in menu-bar order.
std::span<const MenuSpec> menu_specs();

// The action every command item sends, named as the dump shows it.
inline constexpr std::string_view k_command_action = "kivCommand:";
// Open Recent items carry k_recent_tag_base + their position.
inline constexpr std::uint64_t k_recent_tag_base = 10000;
inline constexpr std::size_t k_recent_shown = 15;

// The ids of every command and alternate item, depth first, in menu-bar order (42 ids). A
// command item's tag is its id's position here.
std::span<const std::string_view> menu_command_ids();
std::optional<std::string_view> command_id_for_tag(std::uint64_t tag);
std::optional<std::uint64_t> tag_for_id(std::string_view id);
// The commands the event loop carries out itself; every other id goes to the page.
bool is_native_command(std::string_view id);

// One node of the built menu tree. The root is the main menu; its items are the seven menus.
struct MenuNode {
    Kind kind = Kind::submenu;
    std::string title;
    std::string key;  // key equivalent as the tables write it ("O" means shift held)
    std::uint8_t mods = 0;
    std::string action;     // k_command_action, a native selector, or empty
    std::string id;         // command id of command and alternate items
    std::uint64_t tag = 0;  // command tag, or k_recent_tag_base + position for recent items
    bool enabled = true;
    bool checkable = false;  // carries a check mark (wrap, outline, the themes)
    bool checked = false;
    std::string tooltip;
    std::vector<MenuNode> items;  // a submenu's items (Kind::submenu and Kind::open_recent)
};

// The whole menu bar from the tables, with an empty Open Recent submenu ("No Recent Files").
MenuNode build_main_menu();

// The Open Recent submenu inside `root`, or null.
MenuNode* find_open_recent(MenuNode& root);
// Every command and alternate item with its id, in build order.
std::vector<MenuNode*> command_items(MenuNode& root);

// Replaces the items of the Open Recent submenu: the first 15 paths (newest first), titled by
// their last component (the whole path without one; invalid UTF-8 replaced), the full path as
// tooltip; with no paths one disabled item "No Recent Files".
void rebuild_recent_menu(MenuNode& recent, std::span<const std::string> paths);

// Sets titles and check marks from a view state text ("sidebar=1;theme=mono;..."). Answers
// whether anything changed.
bool sync_menu_state(MenuNode& root, std::string_view view_state);

// The shortcut as the dump writes it: modifier symbols in the order control, option, shift,
// command, then the key (an upper-case letter lower-cased with shift added; "{", "}", "_" as
// "[", "]", "-" with shift; U+F700 and U+F701 as arrows). Empty without a key.
std::string shortcut_text(std::string_view key, std::uint8_t mods);

// One line per item that is not a separator: two spaces per depth, the title, a tab, the
// shortcut, a tab, the action, a newline; then a submenu's items at depth + 1.
void dump_menu(const MenuNode& menu, int depth, std::string& out);

// A key equivalent as a Linux accelerator: X keysym (GDK keyval) and table modifier bits, shift
// added for upper-case letters. Nothing for a key with no keysym.
struct Accelerator {
    std::uint32_t keyval;
    std::uint8_t mods;
};
std::optional<Accelerator> accelerator_for(std::string_view key, std::uint8_t mods);

// Whether `keyval` (the unshifted key's keysym) with the table modifiers `mods` is the shortcut
// of an item the shell carries out itself: a native command (New Window, Quit, Close Window…)
// or a toolkit action (Select All, Minimize…). Such a chord belongs to the menu wherever the
// focus is; the page never sees it.
bool is_shell_shortcut(std::uint32_t keyval, std::uint8_t mods);

// The menu handler: one process-wide slot that every item's activation calls with its tag
// (gui_main fills it with a poster of menu-command events). Empty: activations do nothing.
// Thread-safe.
void set_menu_handler(std::function<void(std::uint64_t)> handler);
void menu_action(std::uint64_t tag);

// A parsed KIV_KEYS chord.
struct Chord {
    std::uint8_t mods = 0;
    std::string key;         // the ChordKey name
    std::string characters;  // what the key types with these modifiers (UTF-8)
    std::uint16_t mac_key_code = 0;
    std::uint32_t keyval = 0;       // X keysym of the typed character or key (GDK keyval)
    std::uint32_t base_keyval = 0;  // keysym of the unshifted key, to find its hardware key
};

// "cmd+shift+o", "cmd++", "cmd+plus", "opt+cmd+q" ...; nothing for a key the table lacks.
std::optional<Chord> parse_chord(std::string_view text);

// KIV_KEYS split at ",", each piece trimmed of white space, empty pieces dropped; nothing when
// the text is not valid UTF-8.
std::vector<std::string> split_chords(std::string_view text);

}  // namespace kiv::menu
