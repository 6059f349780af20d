#include "shell/fake/fake_backend.h"

#include <fmt/format.h>

#include <algorithm>

namespace kiv::shell {

class FakeProxy : public EventProxy {
  public:
    explicit FakeProxy(FakeBackend& b) : b_(b) {}
    bool post(ShellEvent event) override {
        std::lock_guard guard(b_.lock_);
        if (b_.loop_ended) return false;
        b_.queue.push_back(std::move(event));
        return true;
    }

  private:
    FakeBackend& b_;
};

std::shared_ptr<EventProxy> FakeBackend::make_proxy() {
    return std::make_shared<FakeProxy>(*this);
}

void FakeBackend::start_timer(std::chrono::milliseconds delay, ShellEvent event) {
    timers.emplace_back(clock + delay, std::move(event));
}

void FakeBackend::advance(std::chrono::milliseconds by) {
    auto until = clock + by;
    for (;;) {
        auto due = std::min_element(timers.begin(), timers.end(),
                                    [](auto& a, auto& b) { return a.first < b.first; });
        if (due == timers.end() || due->first > until) break;
        clock = due->first;
        queue.push_back(std::move(due->second));
        timers.erase(due);
    }
    clock = until;
}

Result<WindowId> FakeBackend::create_window(const WindowSpec& spec) {
    if (fail_window) return fail("no display");
    WindowId id = next_id_++;
    Window w;
    w.spec = spec;
    w.position = spec.position;
    w.content = spec.content;
    w.title = spec.title;
    windows[id] = std::move(w);
    calls.push_back(fmt::format("create {}", id));
    return id;
}

Result<void> FakeBackend::create_webview(WindowId id, const WebViewSpec& spec) {
    if (fail_webview) return fail("no web process");
    live(id, "webview").webview = spec;
    calls.push_back(fmt::format("webview {}", id));
    if (auto_load) {
        windows.at(id).loaded = true;
        std::lock_guard guard(lock_);
        queue.push_back(PageLoadedEvent{id});
    }
    return {};
}

void FakeBackend::vanish(WindowId id) {
    windows.at(id).gone = true;
    calls.push_back(fmt::format("gone {}", id));
}

FakeBackend::Window& FakeBackend::live(WindowId id, std::string_view what) {
    auto& w = windows.at(id);
    if (w.gone) touched_gone.push_back(fmt::format("{} {}", what, id));
    return w;
}

void FakeBackend::destroy_window(WindowId id) {
    windows.erase(id);
    calls.push_back(fmt::format("destroy {}", id));
}

void FakeBackend::set_visible(WindowId id, bool visible) {
    live(id, "visible").visible = visible;
    calls.push_back(fmt::format("visible {} {}", id, visible ? 1 : 0));
}

bool FakeBackend::is_minimized(WindowId id) {
    return live(id, "minimized").minimized;
}

void FakeBackend::present(WindowId id) {
    if (windows.contains(id)) live(id, "present");
    calls.push_back(fmt::format("present {}", id));
}

void FakeBackend::present_with_startup(WindowId id, std::string_view startup_id) {
    if (windows.contains(id)) live(id, "present");
    calls.push_back(fmt::format("present {} startup {}", id, startup_id));
}

void FakeBackend::complete_startup(std::string_view startup_id) {
    calls.push_back(fmt::format("startup complete {}", startup_id));
}

void FakeBackend::focus_webview(WindowId id) {
    if (windows.contains(id)) live(id, "focus-view");
    calls.push_back(fmt::format("focus-view {}", id));
}

void FakeBackend::set_title(WindowId id, std::string_view title) {
    live(id, "title").title = std::string(title);
}

std::optional<Point> FakeBackend::outer_position(WindowId id) {
    auto& p = windows.at(id).position;
    if (!p) return std::nullopt;
    return Point{p->x * scale, p->y * scale};
}

Size FakeBackend::content_size(WindowId id) {
    return windows.at(id).content;
}

void FakeBackend::move(WindowId id, Point top_left) {
    live(id, "move").position = top_left;
    calls.push_back(fmt::format("move {} {} {}", id, top_left.x, top_left.y));
}

void FakeBackend::set_dark(WindowId id, std::optional<bool> dark) {
    live(id, "dark").dark = dark;
}

Result<void> FakeBackend::eval_js(WindowId id, std::string_view script) {
    auto& w = live(id, "eval");
    if (w.gone) return fail("no web view");
    if (!w.loaded) return fail("page not loaded");
    w.evaluated.emplace_back(script);
    return {};
}

void FakeBackend::load_url(WindowId id, const std::string& url) {
    if (auto it = windows.find(id); it != windows.end()) {
        live(id, "load");
        it->second.loaded = false;
        it->second.error.reset();
        if (it->second.webview) it->second.webview->url = url;
    }
    calls.push_back(fmt::format("load {}", id));
}

void FakeBackend::show_error(WindowId id, const std::string& text) {
    if (auto it = windows.find(id); it != windows.end()) {
        live(id, "error");
        it->second.loaded = false;
        it->second.error = text;
    }
    calls.push_back(fmt::format("error {}", id));
}

void FakeBackend::print(WindowId id) {
    if (windows.contains(id)) live(id, "print");
    calls.push_back(fmt::format("print {}", id));
}

void FakeBackend::set_frame_keys(WindowId id, bool in_frame) {
    if (windows.contains(id)) live(id, "frame-keys");
    calls.push_back(fmt::format("frame-keys {} {}", id, in_frame));
}

void FakeBackend::print_html(WindowId id, const std::string& html) {
    if (windows.contains(id)) live(id, "print-html");
    calls.push_back(fmt::format("print-html {} {}", id, html));
}

void FakeBackend::run(std::function<void(const LoopEvent&, ControlFlow&)> handler) {
    ControlFlow flow = ControlFlow::wait;
    while (flow == ControlFlow::wait) {
        ShellEvent ev;
        {
            std::lock_guard guard(lock_);
            if (queue.empty()) break;
            ev = std::move(queue.front());
            queue.pop_front();
        }
        handler(LoopEvent{std::move(ev)}, flow);
    }
    {
        std::lock_guard guard(lock_);
        loop_ended = true;
    }
    handler(LoopEvent{NativeEvent{LoopEndEvent{}}}, flow);
}

void FakeBackend::set_menu(const menu::MenuNode& root) {
    menu = root;
    ++menu_updates;
}

bool FakeBackend::perform_chord(std::optional<WindowId> id, const menu::Chord& chord) {
    calls.push_back(fmt::format("key {} {} {}", id.value_or(0), chord.mods, chord.keyval));
    return true;
}

}  // namespace kiv::shell
