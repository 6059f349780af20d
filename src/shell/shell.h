// The event loop's logic above the Backend seam: ShellState, handle_event, the window table with
// its most-recently-used order, cascade and hidden spare, and the page bridge (script queue,
// preload, page messages). Everything here runs on the main thread; other threads only post
// ShellEvents through proxies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instance/single_instance.h"
#include "menu/menu.h"
#include "shell/backend.h"
#include "shell/frame.h"
#include "shell/saved_windows.h"
#include "util/result.h"

namespace kiv::server {
struct ServerState;
}

namespace kiv::shell {

// What the run step hands to the GUI loop.
struct ShellOptions {
    std::string base_url;  // "http://127.0.0.1:{port}/?t={token}"
    std::string target;    // the resolved target
    std::optional<std::string> initial_path;
    std::vector<std::string> more_paths;  // further PATHs: tabs after initial_path, in order
    std::optional<std::string> state_dir;
    std::shared_ptr<server::ServerState> state;
    bool no_focus = false;
    bool on_top = false;
    // The instance the run step claimed before the slow start: its socket and the hand-offs
    // taken meanwhile. Without them gui_main claims the instance itself.
    std::optional<std::string> socket;
    std::shared_ptr<instance::HandoffInbox> handoffs;
};

inline constexpr Size k_default_size{1180, 800};
// What fit_frame keeps: a content size of at least this, and this much height for the title bar
// and the menu bar above the content.
inline constexpr Size k_frame_min_content{100, 100};
inline constexpr double k_frame_chrome = 64;
inline constexpr Size k_on_top_size{560, 380};
// The smallest web view at which the page's header, tab strip, view and status bar still work.
inline constexpr Size k_min_size{480, 320};
inline constexpr double k_cascade_step = 22;
inline constexpr int k_cascade_max_moves = 20;
// A window whose corner is nearer than this, across and down, to a spot stands on it.
inline constexpr double k_cascade_near = 4;
inline constexpr std::chrono::milliseconds k_page_fallback{1500};
inline constexpr std::chrono::seconds k_release_after{601};
inline constexpr std::chrono::seconds k_spare_lifetime{600};
inline constexpr std::chrono::milliseconds k_chord_interval{400};
inline constexpr std::uint64_t k_preload_max_bytes = 65536;
// A web process that ends this many times within the span is not restarted again on its own:
// the window shows its error page instead.
inline constexpr std::size_t k_crash_reloads = 3;
inline constexpr std::chrono::seconds k_crash_span{30};
// A file handed to a window that another program destroys before its page has shown the file
// this long opens again, as a new launch of it would.
inline constexpr std::chrono::seconds k_handed_grace{3};

// Defines __kivOpen before the page's own script; hand-overs that come first wait in __kivQ.
inline constexpr std::string_view k_init_script =
    "window.__kivQ=[];window.__kivOpen=function(p,pre){if(window.kivOpenTab)kivOpenTab(p,pre);"
    "else window.__kivQ.push([p,pre])};";
// The page posts through window.ipc on every engine; WebKitGTK offers a message handler instead.
inline constexpr std::string_view k_ipc_script =
    "window.ipc=Object.freeze({postMessage:function(m){"
    "window.webkit.messageHandlers.ipc.postMessage(String(m))}});";

struct ShellWindow {
    std::vector<std::string> pending_scripts;
    std::vector<std::string> tabs;
    std::uint64_t active_tab = 0;
    std::string view_state;
    std::optional<std::chrono::steady_clock::time_point> hidden_since;
    bool page_ready = false;
    // Restored and not yet rebuilt by its page: `tabs` holds the saved list until the page says
    // "restored", so a quit meanwhile loses no tab.
    bool restoring = false;
    // Restored behind the front window: shown at its first page load without being raised.
    bool behind = false;
    // The desktop's startup id of the launch that built this window: presented with it.
    std::string startup_id;
    // How many of pending_scripts, from the front, rebuild its tabs after a reload: the next
    // reload replaces them, so tabs come back once however often the page ends before it loads.
    std::size_t restore_scripts = 0;
    // When its web process ended lately (within k_crash_span), for the reload limit.
    std::vector<std::chrono::steady_clock::time_point> crashes;
    // The page's last title: the window's again when its page comes back from the error, as the
    // view reports a title only when it changes.
    std::string page_title;
    // The shell's own error shows in place of the page until the user asks for the page again
    // (Reload, or a file handed to the window).
    bool error_page = false;
    // Files handed to the window lately, each with the time its page took it (none while the
    // page is still to load); older than k_handed_grace they are forgotten.
    struct Handed {
        std::string path;
        bool new_window = false;  // asked for a window of its own
        std::optional<std::chrono::steady_clock::time_point> since;
    };
    std::vector<Handed> handed;
    // The desktop's dark preference as the view's document-start script tells each load of its
    // page; a later change reaches the page by script, and again after each load.
    bool desktop_dark = false;
};

struct ShellState {
    Backend* backend = nullptr;
    std::optional<WindowFrame> last_frame;
    std::shared_ptr<EventProxy> proxy;
    std::string base_url;
    std::string target;
    std::optional<std::string> initial_path;
    std::vector<std::string> more_paths;
    std::optional<std::string> state_dir;
    std::shared_ptr<server::ServerState> state;
    bool no_focus = false;
    bool on_top = false;
    // The startup id of the hand-off being handled; the window it shows is presented with it.
    std::string startup_id;
    // The folder of piped streams (instance::stream_folder); empty when it cannot be had.
    std::string stream_dir;
    instance::StreamHolds stream_holds;
    std::vector<WindowId> mru;
    // The menu tree the backend mirrors; none until the menu bar is built.
    std::optional<menu::MenuNode> menus;
    std::map<WindowId, ShellWindow> open_windows;
    bool saved = false;
    std::vector<std::string> pending_chords;
    std::optional<std::string> bound_socket;
    // The port the web views may navigate to, from base_url.
    std::uint16_t port = 0;
    // The theme a page shows ("night", "light", "mono"), from its last state: message; empty
    // before any page has said.
    std::string shown_theme;
};

// The whole GUI life: binds the single-instance socket, opens the first window and runs the loop
// until quit. Returns only an error text ("window: {}", "webview: {}") when the first window cannot
// be built; otherwise success after the loop's exit handling.
Result<void> gui_main(ShellOptions options, Backend& backend);

// State for `options` on `backend`, without a socket or windows (gui_main and tests).
ShellState make_shell_state(ShellOptions options, Backend& backend);

// One event; sets `flow` to wait first.
void handle_event(ShellState& s, const LoopEvent& event, ControlFlow& flow);

// The script that tells a page the desktop's light or dark preference, at its start (`start`)
// or as a change.
std::string desktop_theme_script(bool dark, bool start);

// The page's background colour for a new window: the theme a page showed last, else the saved
// theme setting, else the desktop's dark or light preference.
std::string page_background(ShellState& s);

// Loads the window's page again with its tabs, after its web process ended.
void reload_window(ShellState& s, WindowId id);
// A window's web process ended: the windows are saved, then the page is loaded again, at most
// k_crash_reloads times within k_crash_span; after that the window shows its error.
void web_process_ended(ShellState& s, const WebProcessEndedEvent& e);
// What a window whose web process keeps ending shows, drawn by the shell beside a Reload button.
std::string error_text(std::string_view reason);
void show_error_page(ShellState& s, WindowId id, std::string_view reason);
// A window showing its error loads its page again with a fresh count (Reload, or a file handed
// to it); false for any other window.
bool revive_window(ShellState& s, WindowId id);

// KIV_KEYS split at "," with white space trimmed and empty pieces dropped.
std::vector<std::string> parse_chords(std::string_view keys);

// Windows.
std::string window_title(std::string_view path);
Result<WindowId> build_window(ShellState& s, const std::string& path, bool default_folder,
                              std::optional<WindowFrame> frame);
// Where a window without a frame of its own goes: place_cascade from the last closed window's
// frame, else the front window's, past every shown window; none when there is neither (the
// window is centred).
std::optional<WindowFrame> cascade_origin(ShellState& s);
// The cascade's rule, given the frame it starts from and the corners of the windows already
// there (points). The frame, never smaller than the page's smallest size, is pulled into the
// work area of its display, then steps 22 points down and right until no window stands on its
// corner; a step that would leave the work area starts again from the area's top-left corner,
// where the steps past the last whole one shrink the window to what still fits (never below the
// page's smallest size). With every spot taken it stays at the first. Without displays: at most
// 20 steps from the frame as given.
WindowFrame place_cascade(WindowFrame seed, std::span<const DisplayRect> displays,
                          std::span<const Point> taken);
// Whether a window's corner already stands within k_cascade_near of (x, y).
bool spot_taken(std::span<const Point> taken, double x, double y);
std::optional<WindowFrame> window_frame(ShellState& s, WindowId id);
std::optional<WindowId> front_window(const ShellState& s);
void focus_window(ShellState& s, WindowId id);
void close_window(ShellState& s, WindowId id);
// A window destroyed from outside (WindowGoneEvent): dropped as a closed one is, never kept as
// the spare, and nothing is asked of it but its last frame. The files handed to it that its page
// has not shown for k_handed_grace are handed over again.
void window_gone(ShellState& s, WindowId id);
enum class OpenHow { reused, built, failed };
std::pair<WindowId, OpenHow> open_in_window(ShellState& s, const std::string& path);
// The window the path went to (none when no window could be built).
std::optional<WindowId> handoff(ShellState& s, const std::string& path, bool new_window);
// A launch handed over by the launcher or kiv-cli: its paths, each a tab, or a reopen; the window
// it shows is presented with the launch's startup id, which is otherwise completed at once.
void handle_handoff(ShellState& s, const instance::Handoff& h);
// `kiv` without a path while the viewer runs: the front window shown and raised, else `folder`
// in a new window (the hidden spare when there is one).
void reopen(ShellState& s, const std::string& folder);
struct WorkArea {
    double x = 0, y = 0, w = 0, h = 0;
};
// The work area of the display that holds the frame's corner (the nearest display when none
// does); the whole display when it tells no work area; all zero without displays.
WorkArea work_area(const WindowFrame& frame, std::span<const DisplayRect> displays);
// A frame fitted into the work area of the display that holds its corner (the nearest display
// when none does): at most the area's size, moved so the whole frame lies on it.
WindowFrame fit_frame(WindowFrame frame, std::span<const DisplayRect> displays);
// Holds the stream files among `paths` for the rest of the session (instance::StreamHolds).
void hold_streams(ShellState& s, const std::vector<std::string>& paths);
std::string current_tab_path(const ShellState& s);

// The page bridge.
void run_js(ShellState& s, WindowId id, std::string script);
// "window.__kivOpen(P,{answers})" with the metadata and, for a small text or Markdown file, its
// first lines or its HTML.
std::string preload(ShellState& s, const std::string& path);
void handle_shell_message(ShellState& s, WindowId id, std::string_view text);
// The active index of a "tabs:" message's first line: optional "+" and decimal digits, else 0.
std::uint64_t parse_tab_index(std::string_view line);
// The file path of a file URL opened from the desktop, none when the host is not local.
std::optional<std::string> file_url_path(std::string_view url);
// Whether a web view may navigate to `uri`: http://127.0.0.1:port exactly, about:, blob:, data:.
bool navigation_allowed(std::string_view uri, std::uint16_t port);

}  // namespace kiv::shell
