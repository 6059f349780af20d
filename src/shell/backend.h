// The seam between the event loop's logic and the platform: every window, web-view and loop call
// goes through a Backend. Two implementations: the GTK 3 + WebKitGTK one (shell/gtk, a library of
// its own) and a recording fake with a fake clock for the unit tests (shell/fake).
//
// All calls but EventProxy::post are made on the main thread. Coordinates are GTK's logical
// pixels; outer_position reports device pixels together with the scale factor, so the caller
// divides once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menu/menu.h"
#include "shell/events.h"
#include "shell/saved_windows.h"
#include "util/result.h"

namespace kiv::shell {

// A thread-safe handle that posts one ShellEvent into the loop's queue and wakes the loop.
// Posts keep their order. A post after the loop ended is dropped (false).
class EventProxy {
  public:
    virtual ~EventProxy() = default;
    virtual bool post(ShellEvent event) = 0;
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double w = 0;
    double h = 0;
    bool operator==(const Size&) const = default;
};

struct WindowSpec {
    std::string title;
    std::optional<Point> position;  // top-left of the frame; none: centred on the main display
    Size content;                   // content size in logical pixels
    bool on_top = false;            // above other windows, on every workspace
    bool focus_on_map = true;       // false: showing the window leaves the focus where it is
    Size min_content;               // the smallest content the window may be shrunk to
    // The page's background colour ("#rrggbb"), painted behind the web view and the menu bar
    // until the page draws; empty: the toolkit's own.
    std::string background;
};

struct WebViewSpec {
    std::string url;
    // Document-start scripts for the main frame, run in order before the page's own.
    std::vector<std::string> init_scripts;
    std::uint16_t port = 0;  // the one http origin the view may navigate to: 127.0.0.1:port
    bool throttle = true;    // false keeps a page that is out of sight running at full speed
};

class Backend {
  public:
    virtual ~Backend() = default;

    virtual std::shared_ptr<EventProxy> make_proxy() = 0;
    // The uptime clock (monotonic).
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Posts `event` after `delay`, from the loop itself (no thread).
    virtual void start_timer(std::chrono::milliseconds delay, ShellEvent event) = 0;

    // An invisible window. Error: the shell's text.
    virtual Result<WindowId> create_window(const WindowSpec& spec) = 0;
    // The web view filling the window; its callbacks post OpenEvent, DragEvent, PageLoadedEvent,
    // TitleEvent and IpcEvent with the window's id. Error: the web-view host's text.
    virtual Result<void> create_webview(WindowId id, const WebViewSpec& spec) = 0;
    // Closes the window and its web view. For a window already destroyed from outside (posted as
    // WindowGoneEvent) it only lets go of what the backend still remembers of it.
    virtual void destroy_window(WindowId id) = 0;

    virtual void set_visible(WindowId id, bool visible) = 0;
    virtual bool is_minimized(WindowId id) = 0;
    // Key window, front, application activated.
    virtual void present(WindowId id) = 0;
    // present, on behalf of the launch with the desktop's startup id (its "_TIME" stamp is the
    // user's time, so focus-stealing prevention lets the window up), which it completes.
    virtual void present_with_startup(WindowId id, std::string_view startup_id) { present(id); }
    // The launch with this startup id is complete without a window to show for it.
    virtual void complete_startup(std::string_view startup_id) {}
    virtual void focus_webview(WindowId id) = 0;
    virtual void set_title(WindowId id, std::string_view title) = 0;
    // The frame's top-left corner in device pixels, none when the shell cannot tell.
    virtual std::optional<Point> outer_position(WindowId id) = 0;
    virtual double scale_factor(WindowId id) = 0;
    virtual Size content_size(WindowId id) = 0;          // logical pixels
    virtual void move(WindowId id, Point top_left) = 0;  // logical pixels
    // true dark, false light, none: follow the system.
    virtual void set_dark(WindowId id, std::optional<bool> dark) = 0;

    // Evaluates a script in the window's page. Fails (the caller keeps it queued) until the view
    // has finished loading a page of the viewer's own origin; an exception thrown by the script
    // is not a failure.
    virtual Result<void> eval_js(WindowId id, std::string_view script) = 0;
    // The print panel for the web view's page, with the paper and margins of the last print in
    // this process (the desktop's default paper and 14 mm margins at first); returns at once and
    // the loop keeps serving while the panel is open.
    virtual void print(WindowId id) = 0;
    // The same panel for a document the page hands over as HTML (a document frame's content):
    // laid out on its own, with no script run and no link followed.
    virtual void print_html(WindowId id, const std::string& html) = 0;
    // Loads `url` into the window's web view again (after its web process ended), showing the
    // view again in place of an error.
    virtual void load_url(WindowId id, const std::string& url) {}
    // `text` and a Reload button (which posts the ipc message "reload") in place of the web
    // view, drawn by the shell without any web process; the keys go to the menu bar.
    virtual void show_error(WindowId id, const std::string& text) {}
    // The colour behind the web view and the menu bar ("#rrggbb"), when the page's theme changed.
    virtual void set_background(WindowId id, const std::string& colour) {}
    // Whether the keyboard focus is inside one of the page's frames, where the page's own key
    // handlers do not run: chords with Ctrl or Alt then go to the page by script.
    virtual void set_frame_keys(WindowId id, bool in_frame) {}
    // Whether the desktop asks applications for dark colours: the desktop's own preference,
    // never what set_dark made of it. A change posts DesktopThemeEvent.
    virtual bool system_dark() { return false; }

    // Whether the window's view has finished loading a page of the viewer's own origin.
    virtual bool page_loaded(WindowId id) { return true; }
    // The menu bar, mirrored from `root` above the web view of every window (those built later
    // too). Called again after titles, check marks or Open Recent changed. An item's activation
    // goes to menu::menu_action with its tag; native items act on their own window.
    virtual void set_menu(const menu::MenuNode& root) {}
    // The active displays' rectangles and work areas in logical pixels.
    virtual std::vector<DisplayRect> displays() { return {}; }
    // A key press for `chord` sent into the window (the focused one without an id), through the
    // same path as a real key. false when no event could be made.
    virtual bool perform_chord(std::optional<WindowId> id, const menu::Chord& chord) {
        return false;
    }

    // Runs the loop, calling `handler` for every event, one at a time, never re-entered (a nested
    // loop such as a dialog defers events). The handler's ControlFlow::exit ends the loop after a
    // last LoopEndEvent; SIGTERM, SIGINT and SIGHUP end it the same way (SIGTERM and SIGHUP as
    // a session that ends). Returns when the loop has ended.
    virtual void run(std::function<void(const LoopEvent&, ControlFlow&)> handler) = 0;
};

}  // namespace kiv::shell
