#include "menu/menu.h"

#include <array>
#include <mutex>

#include "util/path.h"

namespace kiv::menu {

namespace {

using enum Kind;

constexpr std::string_view k_up = "\xEF\x9C\x80";    // U+F700
constexpr std::string_view k_down = "\xEF\x9C\x81";  // U+F701

constexpr MenuItemSpec sep{separator, 0, {}, {}, {}};

// The app menu. Services, Hide Others and Show All have no meaning on a Linux desktop and are
// left out; the separator that framed Services goes with it.
constexpr MenuItemSpec k_app[] = {
    {native, 0, "About KIV", "orderFrontStandardAboutPanel:", ""},
    sep,
    {command, k_cmd, "settings", "Settings…", ","},
    sep,
    {native, k_cmd, "Hide KIV", "hide:", "h"},
    sep,
    {command, k_cmd, "quit", "Quit KIV", "q"},
    {alternate, k_cmd | k_opt, "quit-keep", "Quit and Keep Windows", "q"},
};

constexpr MenuItemSpec k_file[] = {
    {command, k_cmd, "new-window", "New Window", "n"},
    {command, k_cmd, "new-tab", "New Tab", "t"},
    {command, k_cmd, "open", "Open…", "o"},
    {command, k_cmd, "open-quickly", "Open Quickly…", "O"},
    {open_recent, 0, {}, {}, {}},
    sep,
    {command, k_cmd, "close-tab", "Close Tab", "w"},
    {command, k_cmd, "close-window", "Close Window", "W"},
    {command, k_cmd, "reopen-tab", "Reopen Closed Tab", "T"},
    sep,
    {command, k_cmd | k_opt, "reveal", "Show in Folder", "r"},
    {command, k_cmd | k_opt, "copy-path", "Copy Path", "c"},
    {command, k_cmd, "reload", "Reload from Disk", "r"},
    sep,
    {command, k_cmd, "extract", "Extract Archive", "E"},
    {command, k_cmd, "print", "Print…", "p"},
};

constexpr MenuItemSpec k_find[] = {
    {command, k_cmd, "find", "Find…", "f"},
    {command, k_cmd, "find-next", "Find Next", "g"},
    {command, k_cmd, "find-prev", "Find Previous", "G"},
    {command, k_cmd, "find-selection", "Use Selection for Find", "e"},
};

constexpr MenuItemSpec k_edit[] = {
    {native, k_cmd, "Cut", "cut:", "x"},
    {native, k_cmd, "Copy", "copy:", "c"},
    {native, k_cmd, "Paste", "paste:", "v"},
    {native, k_cmd, "Select All", "selectAll:", "a"},
    sep,
    {submenu, 0, "Find", {}, {}, k_find},
};

constexpr MenuItemSpec k_theme[] = {
    {command, 0, "theme-system", "Follow System", ""},
    {command, 0, "theme-night", "Night", ""},
    {command, 0, "theme-light", "Light", ""},
    {command, 0, "theme-mono", "Mono", ""},
};

constexpr MenuItemSpec k_view[] = {
    // No Super chords: the desktops take them, and WebKitGTK does not tell the page about Super.
    {command, 0, "sidebar", "Show Sidebar", "F9"},
    {command, k_cmd, "status", "Show Status Bar", "/"},
    sep,
    {command, k_opt, "wrap", "Wrap Long Lines", "z"},
    {command, k_cmd, "outline", "Show Outline", "L"},
    {command, k_cmd, "hex", "Show as Hex", "X"},
    {command, k_cmd | k_opt, "thumbs", "Page Thumbnails", "2"},
    {command, k_cmd, "info", "Show Info", "i"},
    sep,
    {submenu, 0, "Theme", {}, {}, k_theme},
    sep,
    {command, k_cmd, "zoom-actual", "Actual Size", "0"},
    {command, k_cmd, "zoom-in", "Zoom In", "+"},
    {command, k_cmd, "zoom-out", "Zoom Out", "-"},
    sep,
    {native, 0, "Enter Full Screen", "toggleFullScreen:", "F11"},
};

constexpr MenuItemSpec k_go[] = {
    {command, k_cmd, "prev-file", "Previous File", "["},
    {command, k_cmd, "next-file", "Next File", "]"},
    {command, k_cmd, "up", "Enclosing Folder", k_up},
    {command, k_cmd, "goto-line", "Go to Line…", "l"},
    sep,
    // Ctrl+Alt+Up/Down switch workspaces on GNOME and KDE.
    {command, k_cmd, "top", "Top", "Home"},
    {command, k_cmd, "bottom", "Bottom", "End"},
};

constexpr MenuItemSpec k_window[] = {
    {native, k_cmd, "Minimize", "performMiniaturize:", "m"},
    {native, 0, "Zoom", "performZoom:", ""},
    sep,
    {command, k_cmd, "prev-tab", "Show Previous Tab", "PageUp"},
    {command, k_cmd, "next-tab", "Show Next Tab", "PageDown"},
    sep,
    {native, 0, "Bring All to Front", "arrangeInFront:", ""},
};

constexpr MenuItemSpec k_help[] = {
    {command, k_cmd, "keys", "KIV Keyboard Shortcuts", "?"},
};

constexpr MenuSpec k_menus[] = {
    {"KIV", k_app}, {"File", k_file},     {"Edit", k_edit}, {"View", k_view},
    {"Go", k_go},   {"Window", k_window}, {"Help", k_help},
};

constexpr std::string_view k_ids[] = {
    "settings",       "quit",      "quit-keep",    "new-window",  "new-tab",     "open",
    "open-quickly",   "close-tab", "close-window", "reopen-tab",  "reveal",      "copy-path",
    "reload",         "extract",   "print",        "find",        "find-next",   "find-prev",
    "find-selection", "sidebar",   "status",       "wrap",        "outline",     "hex",
    "thumbs",         "info",      "theme-system", "theme-night", "theme-light", "theme-mono",
    "zoom-actual",    "zoom-in",   "zoom-out",     "prev-file",   "next-file",   "up",
    "goto-line",      "top",       "bottom",       "prev-tab",    "next-tab",    "keys",
};

bool is_checkable(std::string_view id) {
    return id == "wrap" || id == "outline" || id.starts_with("theme-");
}

void build_items(std::span<const MenuItemSpec> specs, MenuNode& menu) {
    for (const auto& s : specs) {
        MenuNode n;
        n.kind = s.kind;
        n.mods = s.mods;
        switch (s.kind) {
            case command:
            case alternate:
                n.id = std::string(s.t1);
                n.title = std::string(s.t2);
                n.key = std::string(s.t3);
                n.action = std::string(k_command_action);
                n.tag = tag_for_id(s.t1).value_or(0);
                n.checkable = is_checkable(s.t1);
                break;
            case native:
                n.title = std::string(s.t1);
                n.action = std::string(s.t2);
                n.key = std::string(s.t3);
                break;
            case submenu:
                n.title = std::string(s.t1);
                build_items(s.sub, n);
                break;
            case open_recent:
                n.title = "Open Recent";
                rebuild_recent_menu(n, {});
                break;
            case separator:
            case services:
                break;
        }
        menu.items.push_back(std::move(n));
    }
}

// The text after the key of one "key=value" field of a view state, or nothing.
std::optional<std::string_view> state_field(std::string_view state, std::string_view key) {
    while (true) {
        std::size_t end = state.find(';');
        std::string_view part = state.substr(0, end);
        std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
        if (end == std::string_view::npos) return std::nullopt;
        state.remove_prefix(end + 1);
    }
}

void collect_commands(MenuNode& menu, std::vector<MenuNode*>& out) {
    for (auto& n : menu.items) {
        if ((n.kind == command || n.kind == alternate) && !n.id.empty()) out.push_back(&n);
        if (n.kind == submenu) collect_commands(n, out);
    }
}

std::string last_component(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    std::size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") name = path;
    return util::lossy_utf8(name);
}

struct ChordKeyRow {
    std::string_view name;
    std::uint16_t mac;
    std::uint32_t keyval;  // X keysym of the unshifted key
};

constexpr ChordKeyRow k_chord_keys[] = {
    {"a", 0x00, 'a'},        {"b", 0x0B, 'b'},          {"c", 0x08, 'c'},      {"d", 0x02, 'd'},
    {"e", 0x0E, 'e'},        {"f", 0x03, 'f'},          {"g", 0x05, 'g'},      {"h", 0x04, 'h'},
    {"i", 0x22, 'i'},        {"j", 0x26, 'j'},          {"k", 0x28, 'k'},      {"l", 0x25, 'l'},
    {"m", 0x2E, 'm'},        {"n", 0x2D, 'n'},          {"o", 0x1F, 'o'},      {"p", 0x23, 'p'},
    {"q", 0x0C, 'q'},        {"r", 0x0F, 'r'},          {"s", 0x01, 's'},      {"t", 0x11, 't'},
    {"u", 0x20, 'u'},        {"v", 0x09, 'v'},          {"w", 0x0D, 'w'},      {"x", 0x07, 'x'},
    {"y", 0x10, 'y'},        {"z", 0x06, 'z'},          {"0", 0x1D, '0'},      {"1", 0x12, '1'},
    {"2", 0x13, '2'},        {"3", 0x14, '3'},          {"4", 0x15, '4'},      {"5", 0x17, '5'},
    {"6", 0x16, '6'},        {"7", 0x1A, '7'},          {"8", 0x1C, '8'},      {"9", 0x19, '9'},
    {"=", 0x18, '='},        {"+", 0x18, '+'},          {"-", 0x1B, '-'},      {"]", 0x1E, ']'},
    {"[", 0x21, '['},        {"\\", 0x2A, '\\'},        {",", 0x2B, ','},      {"/", 0x2C, '/'},
    {".", 0x2F, '.'},        {"tab", 48, 0xFF09},       {"space", 49, ' '},    {"esc", 53, 0xFF1B},
    {"left", 123, 0xFF51},   {"right", 124, 0xFF53},    {"down", 125, 0xFF54}, {"up", 126, 0xFF52},
    {"f9", 101, 0xFFC6},     {"f11", 103, 0xFFC8},      {"home", 115, 0xFF50}, {"end", 119, 0xFF57},
    {"pageup", 116, 0xFF55}, {"pagedown", 121, 0xFF56},
};

// Named keys of the tables ("F11", "PageDown") and their X keysyms.
struct NamedKey {
    std::string_view name;
    std::uint32_t keyval;
};
constexpr NamedKey k_named_keys[] = {
    {"F9", 0xFFC6},  {"F11", 0xFFC8},    {"Home", 0xFF50},
    {"End", 0xFF57}, {"PageUp", 0xFF55}, {"PageDown", 0xFF56},
};

char shifted(char c) {
    switch (c) {
        case ',':
            return '<';
        case '-':
            return '_';
        case '.':
            return '>';
        case '/':
            return '?';
        case '0':
            return ')';
        case '1':
            return '!';
        case '2':
            return '@';
        case '=':
            return '+';
        case '[':
            return '{';
        case '\\':
            return '|';
        case ']':
            return '}';
        default:
            return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
}

}  // namespace

namespace {
std::mutex g_handler_lock;
std::function<void(std::uint64_t)> g_handler;  // guarded by g_handler_lock
}  // namespace

void set_menu_handler(std::function<void(std::uint64_t)> handler) {
    std::lock_guard g(g_handler_lock);
    g_handler = std::move(handler);
}

void menu_action(std::uint64_t tag) {
    std::lock_guard g(g_handler_lock);
    if (!g_handler) return;
    try {
        g_handler(tag);
    } catch (...) {
        // A failing handler loses one menu action, never the process.
    }
}

std::span<const MenuSpec> menu_specs() {
    return k_menus;
}

std::span<const std::string_view> menu_command_ids() {
    return k_ids;
}

std::optional<std::string_view> command_id_for_tag(std::uint64_t tag) {
    if (tag >= std::size(k_ids)) return std::nullopt;
    return k_ids[tag];
}

std::optional<std::uint64_t> tag_for_id(std::string_view id) {
    for (std::size_t i = 0; i < std::size(k_ids); ++i)
        if (k_ids[i] == id) return i;
    return std::nullopt;
}

bool is_native_command(std::string_view id) {
    return id == "quit" || id == "quit-keep" || id == "new-window" || id == "close-window";
}

MenuNode build_main_menu() {
    MenuNode root;
    for (const auto& m : k_menus) {
        MenuNode menu;
        menu.title = std::string(m.title);
        build_items(m.items, menu);
        root.items.push_back(std::move(menu));
    }
    return root;
}

MenuNode* find_open_recent(MenuNode& root) {
    for (auto& n : root.items) {
        if (n.kind == Kind::open_recent) return &n;
        if (n.kind == Kind::submenu)
            if (MenuNode* r = find_open_recent(n)) return r;
    }
    return nullptr;
}

std::vector<MenuNode*> command_items(MenuNode& root) {
    std::vector<MenuNode*> out;
    collect_commands(root, out);
    return out;
}

void rebuild_recent_menu(MenuNode& recent, std::span<const std::string> paths) {
    recent.items.clear();
    for (std::size_t i = 0; i < paths.size() && i < k_recent_shown; ++i) {
        MenuNode n;
        n.kind = Kind::command;
        n.title = last_component(paths[i]);
        n.action = std::string(k_command_action);
        n.tag = k_recent_tag_base + i;
        n.tooltip = util::lossy_utf8(paths[i]);
        recent.items.push_back(std::move(n));
    }
    if (recent.items.empty()) {
        MenuNode none;
        none.kind = Kind::command;
        none.title = "No Recent Files";
        none.enabled = false;
        recent.items.push_back(std::move(none));
    }
}

bool sync_menu_state(MenuNode& root, std::string_view view_state) {
    auto on = [&](std::string_view key) { return state_field(view_state, key) == "1"; };
    bool changed = false;
    auto set_title = [&](MenuNode& n, std::string_view title) {
        if (n.title != title) n.title = std::string(title), changed = true;
    };
    auto set_check = [&](MenuNode& n, bool c) {
        if (n.checked != c) n.checked = c, changed = true;
    };
    for (MenuNode* n : command_items(root)) {
        const std::string& id = n->id;
        if (id == "sidebar")
            set_title(*n, on("sidebar") ? "Hide Sidebar" : "Show Sidebar");
        else if (id == "status")
            set_title(*n, on("status") ? "Hide Status Bar" : "Show Status Bar");
        else if (id == "hex")
            set_title(*n, on("hex") ? "Show as Text" : "Show as Hex");
        else if (id == "wrap" || id == "outline")
            set_check(*n, on(id));
        else if (id.starts_with("theme-"))
            set_check(*n, state_field(view_state, "theme") == std::string_view(id).substr(6));
    }
    return changed;
}

std::string shortcut_text(std::string_view key, std::uint8_t mods) {
    if (key.empty()) return {};
    bool shift = mods & k_shift;
    std::string k(key);
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
        k = std::string(1, char(key[0] + 32));
        shift = true;
    } else if (key == "{" || key == "}" || key == "_") {
        k = key == "{" ? "[" : key == "}" ? "]" : "-";
        shift = true;
    } else if (key == k_up) {
        k = "↑";
    } else if (key == k_down) {
        k = "↓";
    }
    std::string out;
    if (mods & k_ctrl) out += "⌃";
    if (mods & k_opt) out += "⌥";
    if (shift) out += "⇧";
    if (mods & k_cmd) out += "⌘";
    return out + k;
}

void dump_menu(const MenuNode& menu, int depth, std::string& out) {
    for (const auto& n : menu.items) {
        if (n.kind == Kind::separator) continue;
        for (int i = 0; i < depth; ++i) out += "  ";
        out += n.title;
        out += '\t';
        out += shortcut_text(n.key, n.mods);
        out += '\t';
        out += n.action;
        out += '\n';
        if (n.kind == Kind::submenu || n.kind == Kind::open_recent) dump_menu(n, depth + 1, out);
    }
}

std::optional<Accelerator> accelerator_for(std::string_view key, std::uint8_t mods) {
    if (key.empty()) return std::nullopt;
    if (key == k_up) return Accelerator{0xFF52, mods};
    if (key == k_down) return Accelerator{0xFF54, mods};
    for (const auto& n : k_named_keys)
        if (n.name == key) return Accelerator{n.keyval, mods};
    if (key.size() != 1) return std::nullopt;
    unsigned char c = static_cast<unsigned char>(key[0]);
    if (c >= 'A' && c <= 'Z')
        return Accelerator{std::uint32_t(c + 32), std::uint8_t(mods | k_shift)};
    // Other printable ASCII keysyms equal their character; a shifted symbol ("{", "?", "+")
    // matches the key that types it, shift and all.
    if (c >= 0x20 && c < 0x7F) return Accelerator{c, mods};
    return std::nullopt;
}

namespace {

bool shell_shortcut_in(std::span<const MenuItemSpec> items, std::uint32_t keyval,
                       std::uint8_t mods) {
    for (const auto& it : items) {
        if (it.kind == Kind::submenu && shell_shortcut_in(it.sub, keyval, mods)) return true;
        bool shell =
            it.kind == Kind::native ||
            ((it.kind == Kind::command || it.kind == Kind::alternate) && is_native_command(it.t1));
        if (!shell) continue;
        auto a = accelerator_for(it.t3, it.mods);
        if (a && a->keyval == keyval && a->mods == mods) return true;
    }
    return false;
}

}  // namespace

bool is_shell_shortcut(std::uint32_t keyval, std::uint8_t mods) {
    for (const auto& m : k_menus)
        if (shell_shortcut_in(m.items, keyval, mods)) return true;
    return false;
}

std::optional<Chord> parse_chord(std::string_view text) {
    Chord ch;
    std::string_view body = text;
    bool plus_key = false;
    if (body.ends_with("++")) {
        body.remove_suffix(2);
        plus_key = true;
    }
    std::string_view key;
    bool any = !body.empty() || !plus_key;
    while (any) {
        std::size_t end = body.find('+');
        std::string_view part = body.substr(0, end);
        if (part == "cmd")
            ch.mods |= k_cmd;
        else if (part == "opt" || part == "alt")
            ch.mods |= k_opt;
        else if (part == "ctrl")
            ch.mods |= k_ctrl;
        else if (part == "shift")
            ch.mods |= k_shift;
        else if (part == "plus")
            key = "+";
        else if (part == "comma")
            key = ",";
        else
            key = part;
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    if (plus_key) key = "+";
    const ChordKeyRow* row = nullptr;
    for (const auto& r : k_chord_keys)
        if (r.name == key) row = &r;
    if (!row) return std::nullopt;
    ch.key = std::string(key);
    ch.mac_key_code = row->mac;
    ch.base_keyval = row->keyval;
    ch.keyval = row->keyval;
    bool shift = ch.mods & k_shift;
    std::string_view chars = key;
    char one = 0;
    if (shift && key.size() == 1) {
        one = shifted(key[0]);
        chars = std::string_view(&one, 1);
        ch.keyval = static_cast<unsigned char>(one);
    } else if (key == "up") {
        chars = k_up;
    } else if (key == "down") {
        chars = k_down;
    } else if (key == "left") {
        chars = "\xEF\x9C\x82";
    } else if (key == "right") {
        chars = "\xEF\x9C\x83";
    } else if (key == "tab") {
        chars = "\t";
        if (shift) ch.keyval = 0xFE20;  // ISO_Left_Tab, what X reports for shift+tab
    } else if (key == "esc") {
        chars = "\x1B";
    } else if (key == "space") {
        chars = " ";
    }
    ch.characters = std::string(chars);
    return ch;
}

std::vector<std::string> split_chords(std::string_view text) {
    std::vector<std::string> out;
    if (!util::is_valid_utf8(text)) return out;
    while (true) {
        std::size_t end = text.find(',');
        std::string_view piece = util::trim_white_space(text.substr(0, end));
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace kiv::menu
