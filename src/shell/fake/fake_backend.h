// A recording Backend for unit tests: windows are records, every call is logged as a line of text,
// posted events and due timers wait in `queue` until a test drains them, and the clock only moves
// when a test advances it.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "shell/backend.h"

namespace kiv::shell {

class FakeBackend : public Backend {
  public:
    struct Window {
        WindowSpec spec;
        std::optional<WebViewSpec> webview;
        bool visible = false;
        bool minimized = false;
        std::optional<Point> position;  // logical; none: the shell cannot tell
        Size content;
        std::optional<bool> dark;
        std::string title;
        bool loaded = false;                 // the page of our own origin finished loading
        std::vector<std::string> evaluated;  // scripts run in it, in order
        std::optional<std::string> error;    // the shell's error shown in place of the view
        bool gone = false;                   // destroyed from outside (vanish)
    };

    std::map<WindowId, Window> windows;
    std::vector<std::string> calls;  // "create 1", "visible 1 1", "present 1", ...
    std::deque<ShellEvent> queue;    // posted events and fired timers, oldest first
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    double scale = 1;
    bool fail_window = false;
    bool fail_webview = false;
    bool loop_ended = false;
    bool desktop_dark = false;
    bool auto_load = false;  // every page finishes loading as soon as the loop runs

    // Another program destroys the window: it stays readable (place, scale, content size) until
    // destroy_window, as the real backend's memory of it does; any other call for it is noted in
    // `touched_gone`.
    void vanish(WindowId id);
    std::vector<std::string> touched_gone;  // "present 2", ... calls made for a vanished window

    // Moves the clock, queueing every timer that comes due, in due order.
    void advance(std::chrono::milliseconds by);
    // Pending timers (due time, event).
    std::vector<std::pair<std::chrono::steady_clock::time_point, ShellEvent>> timers;

    std::shared_ptr<EventProxy> make_proxy() override;
    std::chrono::steady_clock::time_point now() override { return clock; }
    void start_timer(std::chrono::milliseconds delay, ShellEvent event) override;
    Result<WindowId> create_window(const WindowSpec& spec) override;
    Result<void> create_webview(WindowId id, const WebViewSpec& spec) override;
    void destroy_window(WindowId id) override;
    void set_visible(WindowId id, bool visible) override;
    bool is_minimized(WindowId id) override;
    void present(WindowId id) override;
    void present_with_startup(WindowId id, std::string_view startup_id) override;
    void complete_startup(std::string_view startup_id) override;
    void focus_webview(WindowId id) override;
    void set_title(WindowId id, std::string_view title) override;
    std::optional<Point> outer_position(WindowId id) override;
    double scale_factor(WindowId id) override { return scale; }
    Size content_size(WindowId id) override;
    void move(WindowId id, Point top_left) override;
    void set_dark(WindowId id, std::optional<bool> dark) override;
    Result<void> eval_js(WindowId id, std::string_view script) override;
    void print(WindowId id) override;
    void print_html(WindowId id, const std::string& html) override;
    void set_frame_keys(WindowId id, bool in_frame) override;
    void load_url(WindowId id, const std::string& url) override;
    void show_error(WindowId id, const std::string& text) override;
    bool system_dark() override { return desktop_dark; }
    void set_background(WindowId id, const std::string& colour) override {
        if (windows.contains(id)) live(id, "background").spec.background = colour;
    }
    void run(std::function<void(const LoopEvent&, ControlFlow&)> handler) override;
    void set_menu(const menu::MenuNode& root) override;
    bool page_loaded(WindowId id) override { return windows.contains(id) && windows.at(id).loaded; }
    std::vector<DisplayRect> displays() override { return screens; }
    bool perform_chord(std::optional<WindowId> id, const menu::Chord& chord) override;

    std::optional<menu::MenuNode> menu;  // the last tree handed over
    int menu_updates = 0;
    std::vector<DisplayRect> screens{{0, 0, 1920, 1080}};

  private:
    // The window for a call `what` that acts on it; a vanished one is noted.
    Window& live(WindowId id, std::string_view what);

    std::mutex lock_;  // guards queue against proxies posting from other threads
    WindowId next_id_ = 1;
    friend class FakeProxy;
};

}  // namespace kiv::shell
