#include "shell/shell.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>

#include "convert/conversions.h"
#include "kind/kind.h"
#include "server/meta.h"
#include "server/state.h"
#include "shell/commands.h"
#include "text/service.h"
#include "trace/usage_log.h"
#include "util/encode.h"
#include "util/path.h"
#include "util/state.h"
#include "util/thread.h"
#include "web/page.h"

namespace kiv::shell {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

void say(std::string line) {
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::uint16_t port_of(std::string_view base_url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!base_url.starts_with(prefix)) return 0;
    base_url.remove_prefix(prefix.size());
    unsigned v = 0;
    std::size_t i = 0;
    for (; i < base_url.size() && base_url[i] >= '0' && base_url[i] <= '9' && v < 65536; ++i)
        v = v * 10 + unsigned(base_url[i] - '0');
    return i > 0 && v < 65536 ? std::uint16_t(v) : 0;
}

bool is_shown(const ShellWindow& w) {
    return !w.hidden_since;
}

// The file `path` went to window `id`: its page has it now, or once it has loaded.
void note_handed(ShellState& s, WindowId id, const std::string& path, bool new_window) {
    auto it = s.open_windows.find(id);
    if (it == s.open_windows.end()) return;
    auto& w = it->second;
    auto now = s.backend->now();
    std::erase_if(w.handed,
                  [&](const auto& h) { return h.since && now - *h.since >= k_handed_grace; });
    std::optional<std::chrono::steady_clock::time_point> since;
    if (w.page_ready && w.pending_scripts.empty() && s.backend->page_loaded(id)) since = now;
    w.handed.push_back(ShellWindow::Handed{path, new_window, since});
}

void mru_front(ShellState& s, WindowId id) {
    std::erase(s.mru, id);
    s.mru.insert(s.mru.begin(), id);
}

void forget_window(ShellState& s, WindowId id) {
    s.open_windows.erase(id);
    std::erase(s.mru, id);
    s.backend->destroy_window(id);
}

std::string trim(std::string_view t) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!t.empty() && ws(t.front())) t.remove_prefix(1);
    while (!t.empty() && ws(t.back())) t.remove_suffix(1);
    return std::string(t);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

using web::theme_background;

// The Markdown preload may not hold the loop longer than this; the page then asks itself.
constexpr std::chrono::milliseconds k_md_preload_wait{1000};

std::optional<std::string> preload_md(server::ServerState& st, const std::string& path) {
    if (!st.convert) return std::nullopt;
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = done->get_future();
    auto started =
        util::spawn_thread("kiv-preload", [svc = st.convert, path, token = st.token, done] {
            std::optional<std::string> out;
            try {
                auto r = convert::prewarm_md(*svc, path, token);
                if (r) out = std::string(**r);
            } catch (...) {
            }
            done->set_value(std::move(out));
        });
    if (!started) return std::nullopt;
    if (answer.wait_for(k_md_preload_wait) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace

std::vector<std::string> parse_chords(std::string_view keys) {
    std::vector<std::string> out;
    while (true) {
        auto comma = keys.find(',');
        std::string piece = trim(keys.substr(0, comma));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        keys.remove_prefix(comma + 1);
    }
    return out;
}

ShellState make_shell_state(ShellOptions options, Backend& backend) {
    ShellState s;
    s.backend = &backend;
    s.proxy = backend.make_proxy();
    s.base_url = std::move(options.base_url);
    s.port = port_of(s.base_url);
    s.target = std::move(options.target);
    s.initial_path = std::move(options.initial_path);
    s.more_paths = std::move(options.more_paths);
    s.state_dir = std::move(options.state_dir);
    s.state = std::move(options.state);
    s.no_focus = options.no_focus;
    s.on_top = options.on_top;
    return s;
}

Result<void> gui_main(ShellOptions options, Backend& backend) {
    auto handoffs = std::move(options.handoffs);
    auto socket = std::move(options.socket);
    ShellState s = make_shell_state(std::move(options), backend);

    SavedWindows saved = read_saved_windows(s);

    // The single instance: claimed by the run step, else here. A hand-off that arrives before the
    // loop runs waits in its queue.
    instance::PostHandoff to_loop = [proxy = backend.make_proxy()](instance::Handoff h) {
        proxy->post(std::move(h));
    };
    bool bound = false;
    if (handoffs) {
        s.bound_socket = socket;
        bound = socket.has_value();
        handoffs->attach(std::move(to_loop));
    } else if (auto claimed = instance::start_single_instance(std::move(to_loop))) {
        s.bound_socket = *claimed;
        bound = true;
    }

    // Streams are kept while a tab, a saved window or a closed-tab list may name them, or their
    // writer runs; finished ones a day old go. Only the single instance cleans, so a second
    // viewer (--new) keeps the first one's.
    if (auto dir = instance::stream_folder()) {
        s.stream_dir = *dir;
        std::vector<std::string> keep = s.more_paths;
        if (s.initial_path) keep.push_back(*s.initial_path);
        for (const auto& w : saved.windows) keep.insert(keep.end(), w.tabs.begin(), w.tabs.end());
        if (bound) instance::remove_old_streams(s.stream_dir, std::time(nullptr), keep);
        hold_streams(s, keep);
    }

    bool menu_dump = false;
    if (const char* v = std::getenv("KIV_MENU_DUMP")) menu_dump = std::string_view(v) == "1";
    if (const char* keys = std::getenv("KIV_KEYS"); keys && util::is_valid_utf8(keys))
        s.pending_chords = parse_chords(keys);

    build_menu_bar(s, menu_dump);

    if (saved.restore)
        if (auto r = restore_windows(s, saved); !r) return r;

    if (!s.initial_path) {
        if (s.open_windows.empty()) {
            auto built = build_window(s, s.target, true, std::nullopt);
            if (!built) return fail(built.error());
        }
    } else if (s.open_windows.empty()) {
        auto built = build_window(s, *s.initial_path, false, std::nullopt);
        if (!built) return fail(built.error());
    } else {
        handoff(s, *s.initial_path, false);
    }
    // Every further file named (a desktop's "Open With" on several) becomes a tab of the front
    // window, in order.
    for (const auto& p : s.more_paths) handoff(s, p, false);

    backend.run([&s](const LoopEvent& ev, ControlFlow& flow) { handle_event(s, ev, flow); });
    return {};
}

void handle_event(ShellState& s, const LoopEvent& event, ControlFlow& flow) {
    flow = ControlFlow::wait;
    auto native = Overload{
        [&](const CloseRequestEvent& e) { close_window(s, e.window); },
        [&](const FocusEvent& e) {
            if (!e.gained) return;
            mru_front(s, e.window);
            if (auto it = s.open_windows.find(e.window); it != s.open_windows.end())
                sync_menu(s, it->second.view_state);
        },
        [&](const OpenUrlsEvent& e) {
            for (auto& url : e.urls)
                if (auto path = file_url_path(url)) handoff(s, *path, false);
        },
        [&](const ReopenEvent& e) {
            if (e.has_visible_windows) return;
            auto [id, how] = open_in_window(s, s.target);
            if (how == OpenHow::failed) return;
            if (how == OpenHow::reused)
                run_js(s, id, fmt::format("window.__kivOpen({})", util::js_path_string(s.target)));
            focus_window(s, id);
        },
        [&](const WebProcessEndedEvent& e) { web_process_ended(s, e); },
        [&](const WindowGoneEvent& e) { window_gone(s, e.window); },
        [&](const DesktopThemeEvent&) {
            // Pages that follow the system take the desktop's new preference; the menu bar
            // follows once they say what they show.
            std::string script = desktop_theme_script(s.backend->system_dark(), false);
            for (auto& [id, w] : s.open_windows) run_js(s, id, script);
        },
        [&](const LoopEndEvent& e) {
            // Every way out comes here once (quit, SIGTERM, SIGINT, SIGHUP, a lost display); the
            // process then ends through util::exit_now, which ends helper groups and removes
            // conversion folders. A session that ends (logout) keeps the windows for the next
            // start, as Quit and Keep Windows does; a plain quit follows the setting.
            if (!s.saved) save_windows(s, e.session_ending || quit_keeps_windows());
            s.saved = true;
            if (s.bound_socket) instance::remove_socket_file(*s.bound_socket);
        },
    };
    auto shell = Overload{
        [&](const HandoffEvent& e) { handle_handoff(s, e); },
        [&](const OpenEvent& e) {
            if (!s.open_windows.contains(e.window)) return;
            run_js(s, e.window, preload(s, e.path));
            focus_window(s, e.window);
        },
        [&](const DragEvent& e) {
            auto it = s.open_windows.find(e.window);
            if (it == s.open_windows.end() || !it->second.page_ready) return;
            (void)s.backend->eval_js(e.window, fmt::format("window.__kivDrag && __kivDrag({})",
                                                           e.on ? "true" : "false"));
        },
        [&](const PageLoadedEvent& e) {
            auto it = s.open_windows.find(e.window);
            if (it == s.open_windows.end()) return;
            auto& w = it->second;
            bool hidden = w.hidden_since.has_value();
            bool was_ready = w.page_ready;
            w.page_ready = true;
            std::vector<std::string> keep;
            std::size_t restore_kept = 0;
            for (std::size_t i = 0; i < w.pending_scripts.size(); ++i) {
                if (s.backend->eval_js(e.window, w.pending_scripts[i])) continue;
                if (i < w.restore_scripts) ++restore_kept;
                keep.push_back(std::move(w.pending_scripts[i]));
            }
            w.pending_scripts = std::move(keep);
            w.restore_scripts = restore_kept;
            if (w.pending_scripts.empty() && s.backend->page_loaded(e.window))
                for (auto& h : w.handed)
                    if (!h.since) h.since = s.backend->now();
            if (!was_ready && !hidden && w.behind) {
                // A restored window behind the front one: shown under it, the front kept on top.
                w.behind = false;
                s.backend->set_visible(e.window, true);
                auto front = front_window(s);
                if (front && *front != e.window && s.open_windows.at(*front).page_ready &&
                    !s.no_focus)
                    s.backend->present(*front);
            } else if (!was_ready && !hidden) {
                focus_window(s, e.window);
            }
            // Replayed keys need the page itself: after the 1.5 s fallback on a page still
            // loading they would be lost, so they wait for the load that really finished.
            if (!s.pending_chords.empty() && s.backend->page_loaded(e.window)) {
                auto chords = std::move(s.pending_chords);
                s.pending_chords.clear();
                for (std::size_t i = 0; i < chords.size(); ++i)
                    s.backend->start_timer(k_chord_interval * int(i + 1), ChordEvent{chords[i]});
            }
        },
        [&](const TitleEvent& e) {
            // A view whose web process ended has no title: the window keeps its last one.
            auto it = s.open_windows.find(e.window);
            if (e.text.empty() || it == s.open_windows.end()) return;
            it->second.page_title = e.text;
            s.backend->set_title(e.window, e.text);
        },
        [&](const IpcEvent& e) { handle_shell_message(s, e.window, e.text); },
        [&](const MenuCommandEvent& e) { menu_command(s, e.tag, flow); },
        [&](const ReleaseHiddenEvent&) {
            auto now = s.backend->now();
            std::vector<WindowId> old;
            for (auto& [id, w] : s.open_windows)
                if (w.hidden_since && std::chrono::duration_cast<std::chrono::seconds>(
                                          now - *w.hidden_since) >= k_spare_lifetime)
                    old.push_back(id);
            for (WindowId id : old) forget_window(s, id);
        },
        [&](const ChordEvent& e) { replay_chord(s, e.chord); },
    };
    std::visit(Overload{[&](const ShellEvent& e) { std::visit(shell, e); },
                        [&](const NativeEvent& e) { std::visit(native, e); }},
               event);
}

std::string window_title(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return "KIV";
    return util::lossy_utf8(last) + " — KIV";
}

Result<WindowId> build_window(ShellState& s, const std::string& path, bool default_folder,
                              std::optional<WindowFrame> frame) {
    WindowSpec spec;
    spec.title = window_title(path);
    spec.on_top = s.on_top;
    spec.focus_on_map = !s.no_focus;
    if (s.on_top) {
        spec.content = k_on_top_size;
    } else if (auto f = frame ? frame : cascade_origin(s)) {
        // A saved or remembered frame never builds a window larger than the screen, nor one
        // out of sight.
        WindowFrame fitted = fit_frame(*f, s.backend->displays());
        spec.position = Point{fitted.x, fitted.y};
        spec.content = Size{fitted.w, fitted.h};
    } else {
        spec.content = k_default_size;
    }
    spec.min_content = k_min_size;
    spec.content.w = std::max(spec.content.w, k_min_size.w);
    spec.content.h = std::max(spec.content.h, k_min_size.h);
    spec.background = page_background(s);
    auto id = s.backend->create_window(spec);
    if (!id) return fail("window: " + id.error());
    // The menu bar's colours match the page colour from the first paint, not only once the
    // page says which theme it shows.
    s.backend->set_dark(*id, spec.background != theme_background("light"));
    trace::mark_timing("window built");

    WebViewSpec view;
    view.url = s.base_url + "&p=" + util::percent_encode(path) + (default_folder ? "&d=1" : "");
    bool desktop_dark = s.backend->system_dark();
    view.init_scripts = {std::string(k_init_script), std::string(k_ipc_script),
                         desktop_theme_script(desktop_dark, true)};
    view.port = s.port;
    view.throttle = !s.on_top;
    if (auto r = s.backend->create_webview(*id, view); !r) {
        s.backend->destroy_window(*id);
        return fail("webview: " + r.error());
    }
    trace::mark_timing("webview built");

    s.backend->start_timer(k_page_fallback, PageLoadedEvent{*id});
    ShellWindow w;
    w.desktop_dark = desktop_dark;
    // The file it was built for is its tab until the page reports its own list: a quit, or a web
    // process that ends, before then keeps it.
    if (!default_folder) w.tabs = {path};
    s.open_windows[*id] = std::move(w);
    mru_front(s, *id);
    return *id;
}

namespace {

// The "theme" member of settings.json, without a JSON parser: the page writes it as "theme":"x".
std::string saved_theme(const std::optional<std::string>& state_dir) {
    if (!state_dir) return {};
    std::string text = util::read_settings(state_dir);
    for (std::string_view t : {"night", "light", "mono"})
        if (text.find(fmt::format("\"theme\":\"{}\"", t)) != std::string::npos)
            return std::string(t);
    return {};
}

}  // namespace

std::string desktop_theme_script(bool dark, bool start) {
    std::string_view theme = dark ? "night" : "light";
    if (start) return fmt::format("window.__kivDesktop=\"{}\";", theme);
    return fmt::format("window.__kivDesktopTheme && __kivDesktopTheme(\"{}\")", theme);
}

std::string page_background(ShellState& s) {
    std::string theme = s.shown_theme;
    if (theme.empty()) theme = saved_theme(s.state_dir);
    if (theme.empty()) theme = s.backend->system_dark() ? "night" : "light";
    return std::string(theme_background(theme));
}

void web_process_ended(ShellState& s, const WebProcessEndedEvent& e) {
    auto it = s.open_windows.find(e.window);
    if (it == s.open_windows.end()) return;
    auto& w = it->second;
    // The windows as they are now, before anything reloads: a web process that brings the whole
    // viewer down with it must not take the user's windows too.
    save_windows(s, true);
    // The error needs no web process: one that ends behind it changes nothing.
    if (w.error_page) return;
    auto now = s.backend->now();
    std::erase_if(w.crashes, [&](auto t) { return now - t > k_crash_span; });
    w.crashes.push_back(now);
    if (w.crashes.size() > k_crash_reloads) {
        say(
            fmt::format("kiv: a window's web process ended ({}) {} times within {} s; its page is "
                        "not loaded again until Reload",
                        e.reason, w.crashes.size(), k_crash_span.count()));
        show_error_page(s, e.window, e.reason);
        return;
    }
    say(fmt::format("kiv: a window's web process ended ({}); its page is loaded again", e.reason));
    reload_window(s, e.window);
}

std::string error_text(std::string_view reason) {
    return fmt::format(
        "This window's page keeps stopping.\n\nIts web process ended ({}) each time the page "
        "loaded, so it is not loaded again on its own. The window's tabs are kept; Reload, or a "
        "file opened here, loads the page again.",
        reason);
}

void show_error_page(ShellState& s, WindowId id, std::string_view reason) {
    auto it = s.open_windows.find(id);
    if (it == s.open_windows.end()) return;
    it->second.error_page = true;
    it->second.page_ready = false;
    // Drawn by the shell, not by a page: a web process that cannot run could not show an error
    // page either, and a dead view takes the keys with it, so the window would neither close,
    // quit nor reload. The view's own title went with its process.
    s.backend->show_error(id, error_text(reason));
    s.backend->set_title(id, "KIV");
}

bool revive_window(ShellState& s, WindowId id) {
    auto it = s.open_windows.find(id);
    if (it == s.open_windows.end() || !it->second.error_page) return false;
    it->second.error_page = false;
    it->second.crashes.clear();
    if (!it->second.page_title.empty()) s.backend->set_title(id, it->second.page_title);
    reload_window(s, id);
    return true;
}

void reload_window(ShellState& s, WindowId id) {
    auto it = s.open_windows.find(id);
    if (it == s.open_windows.end()) return;
    auto& w = it->second;
    // The tabs of an earlier reload that never reached a page are rebuilt by this one.
    auto& pending = w.pending_scripts;
    pending.erase(pending.begin(),
                  pending.begin() + long(std::min(w.restore_scripts, pending.size())));
    std::vector<std::string> scripts;
    // As a restore does: the address opens the active tab, the others come back unloaded.
    std::string first = s.target;
    if (!w.tabs.empty()) {
        if (w.active_tab >= w.tabs.size()) w.active_tab = 0;
        first = w.tabs[w.active_tab];
        w.restoring = w.tabs.size() > 1;
        if (w.restoring)
            scripts = restore_scripts(SavedWindow{w.tabs, WindowFrame{}, w.active_tab});
    }
    w.restore_scripts = scripts.size();
    // Scripts that never ran in the dead page still have to.
    for (auto& script : pending) scripts.push_back(std::move(script));
    // The view's start script says the desktop's preference as it was when the view was built.
    if (bool dark = s.backend->system_dark(); dark != w.desktop_dark)
        scripts.push_back(desktop_theme_script(dark, false));
    w.pending_scripts = std::move(scripts);
    w.page_ready = false;
    s.backend->load_url(
        id, s.base_url + "&p=" + util::percent_encode(first) + (w.tabs.empty() ? "&d=1" : ""));
    s.backend->start_timer(k_page_fallback, PageLoadedEvent{id});
}

std::optional<WindowFrame> cascade_origin(ShellState& s) {
    // Before any window was closed nothing is remembered: a further window then starts from the
    // front one's frame, or it would open centred exactly over it.
    std::optional<WindowFrame> seed = s.last_frame;
    if (auto front = front_window(s); !seed && front) seed = window_frame(s, *front);
    if (!seed) return std::nullopt;
    // Every window the user can see counts, those built and not yet shown too: a launch right
    // after another must not land on the window still loading.
    std::vector<Point> taken;
    for (auto& [id, w] : s.open_windows) {
        if (!is_shown(w)) continue;
        auto pos = s.backend->outer_position(id);
        if (!pos) continue;
        double scale = s.backend->scale_factor(id);
        if (scale <= 0) scale = 1;
        taken.push_back(Point{pos->x / scale, pos->y / scale});
    }
    return place_cascade(*seed, s.backend->displays(), taken);
}

bool spot_taken(std::span<const Point> taken, double x, double y) {
    return std::ranges::any_of(taken, [&](const Point& p) {
        return std::fabs(p.x - x) < k_cascade_near && std::fabs(p.y - y) < k_cascade_near;
    });
}

WindowFrame place_cascade(WindowFrame seed, std::span<const DisplayRect> displays,
                          std::span<const Point> taken) {
    if (displays.empty()) {
        // Nothing known of the screen: straight down the diagonal, a bounded number of steps.
        double x = seed.x, y = seed.y;
        for (int moves = 0; moves < k_cascade_max_moves && spot_taken(taken, x, y); ++moves) {
            x += k_cascade_step;
            y += k_cascade_step;
        }
        return WindowFrame{x, y, seed.w, seed.h};
    }
    // The remembered frame at the size the window will have, pulled inside the work area: the
    // window never opens out of sight, and it is the pulled-in spot that another window may
    // already hold.
    seed.w = std::max(seed.w, k_min_size.w);
    seed.h = std::max(seed.h, k_min_size.h);
    WindowFrame start = fit_frame(seed, displays);
    WorkArea a = work_area(seed, displays);
    // The steps below end where they leave the area, which a value out of range never does.
    if (!std::isfinite(start.x + start.y + start.w + start.h + a.x + a.y + a.w + a.h)) return start;
    double right = a.x + a.w, bottom = a.y + a.h - k_frame_chrome;
    auto fits = [&](double x, double y, double w, double h) {
        return x + w <= right + 0.5 && y + h <= bottom + 0.5;
    };
    // Down and right from the remembered spot while the whole frame stays on the work area.
    for (double x = start.x, y = start.y; fits(x, y, start.w, start.h);
         x += k_cascade_step, y += k_cascade_step)
        if (!spot_taken(taken, x, y)) return WindowFrame{x, y, start.w, start.h};
    // Then again from the area's top-left corner, as desktops do; past the last step that fits,
    // the window gives up what would hang over the edge rather than stand on another window.
    for (double x = a.x, y = a.y;; x += k_cascade_step, y += k_cascade_step) {
        double w = std::min(start.w, right - x), h = std::min(start.h, bottom - y);
        if (w < std::min(start.w, k_min_size.w) || h < std::min(start.h, k_min_size.h)) break;
        if (!spot_taken(taken, x, y)) return WindowFrame{x, y, w, h};
    }
    // Every step holds a window already: the remembered spot.
    return start;
}

std::optional<WindowFrame> window_frame(ShellState& s, WindowId id) {
    auto pos = s.backend->outer_position(id);
    if (!pos) return std::nullopt;
    double scale = s.backend->scale_factor(id);
    if (scale <= 0) scale = 1;
    Size c = s.backend->content_size(id);
    return WindowFrame{pos->x / scale, pos->y / scale, std::round(c.w * scale) / scale,
                       std::round(c.h * scale) / scale};
}

std::optional<WindowId> front_window(const ShellState& s) {
    for (WindowId id : s.mru) {
        auto it = s.open_windows.find(id);
        if (it != s.open_windows.end() && is_shown(it->second)) return id;
    }
    return std::nullopt;
}

void focus_window(ShellState& s, WindowId id) {
    auto it = s.open_windows.find(id);
    if (it == s.open_windows.end()) return;
    it->second.hidden_since.reset();
    // The launch's startup id: the hand-off being handled, else the one the window was built for.
    std::string startup = std::move(s.startup_id);
    s.startup_id.clear();
    if (startup.empty()) startup = std::exchange(it->second.startup_id, {});
    s.backend->set_visible(id, true);
    if (!s.no_focus) {
        // Minimized or hidden windows come back too: a launch that names this window must show
        // it, or the user sees nothing happen.
        if (startup.empty())
            s.backend->present(id);
        else
            s.backend->present_with_startup(id, startup);
        s.backend->focus_webview(id);
    } else if (!startup.empty()) {
        s.backend->complete_startup(startup);
    }
    mru_front(s, id);
}

void close_window(ShellState& s, WindowId id) {
    auto it = s.open_windows.find(id);
    if (it == s.open_windows.end()) return;
    if (auto f = window_frame(s, id)) s.last_frame = f;
    bool other_shown = false, any_hidden = false;
    for (auto& [other, w] : s.open_windows) {
        if (w.hidden_since)
            any_hidden = true;
        else if (other != id)
            other_shown = true;
    }
    // A window showing its error has no page to keep ready: it is not worth keeping as the
    // spare, whose next file would land in no page.
    if (other_shown || any_hidden || it->second.error_page) {
        forget_window(s, id);
        return;
    }
    auto& w = it->second;
    s.backend->set_visible(id, false);
    w.hidden_since = s.backend->now();
    w.tabs.clear();
    w.restoring = false;
    // Nothing meant for the closed window's page may reach the spare's: a page still loading
    // (after its web process ended) is reset once it has loaded.
    w.pending_scripts.clear();
    w.restore_scripts = 0;
    w.handed.clear();
    std::string reset = "window.__kivReset && __kivReset()";
    if (!s.backend->eval_js(id, reset)) {
        w.pending_scripts.push_back(std::move(reset));
        // A change of the desktop's preference that was waiting for the page still has to reach
        // it.
        if (bool dark = s.backend->system_dark(); dark != w.desktop_dark)
            w.pending_scripts.push_back(desktop_theme_script(dark, false));
    }
    s.backend->start_timer(k_release_after, ReleaseHiddenEvent{});
}

void window_gone(ShellState& s, WindowId id) {
    auto it = s.open_windows.find(id);
    if (it == s.open_windows.end()) {
        s.backend->destroy_window(id);
        return;
    }
    // A spare's frame was remembered when it was closed.
    if (is_shown(it->second))
        if (auto f = window_frame(s, id)) s.last_frame = f;
    // A launch still waiting for this window to show is over: the desktop's busy cursor stops.
    if (!it->second.startup_id.empty()) s.backend->complete_startup(it->second.startup_id);
    // A file handed over in the instant the window went, or shown for no more than a glimpse:
    // the launch said it opened, so it opens again where a launch now would.
    std::vector<ShellWindow::Handed> again;
    auto now = s.backend->now();
    for (auto& h : it->second.handed)
        if (!h.since || now - *h.since < k_handed_grace) again.push_back(std::move(h));
    forget_window(s, id);
    for (const auto& h : again) handoff(s, h.path, h.new_window);
}

std::pair<WindowId, OpenHow> open_in_window(ShellState& s, const std::string& path) {
    for (auto& [id, w] : s.open_windows) {
        if (!w.hidden_since) continue;
        if (auto c = cascade_origin(s)) s.backend->move(id, Point{c->x, c->y});
        return {id, OpenHow::reused};
    }
    auto built = build_window(s, path, false, std::nullopt);
    if (!built) {
        say("kiv: " + built.error());
        return {0, OpenHow::failed};
    }
    return {*built, OpenHow::built};
}

std::optional<WindowId> handoff(ShellState& s, const std::string& path, bool new_window) {
    if (s.state && s.state->marks)
        trace::push_mark(*s.state->marks,
                         fmt::format("\"ev\":\"handoff\",\"p\":{}", util::json_string(path)));
    if (!new_window) {
        if (auto w = front_window(s)) {
            run_js(s, *w, preload(s, path));
            // A window showing its error takes the file all the same: its page loads again,
            // with its tabs and this file, which a hand-off reports as opened.
            revive_window(s, *w);
            note_handed(s, *w, path, new_window);
            focus_window(s, *w);
            return w;
        }
    }
    auto [id, how] = open_in_window(s, path);
    switch (how) {
        case OpenHow::failed:
            return std::nullopt;
        case OpenHow::reused:
            run_js(s, id, preload(s, path));
            note_handed(s, id, path, new_window);
            focus_window(s, id);
            return id;
        case OpenHow::built:
            note_handed(s, id, path, new_window);
            if (s.open_windows.at(id).page_ready) focus_window(s, id);
            return id;
    }
    return std::nullopt;
}

void reopen(ShellState& s, const std::string& folder) {
    if (auto front = front_window(s)) {
        focus_window(s, *front);
        return;
    }
    auto [id, how] = open_in_window(s, folder);
    if (how == OpenHow::failed) return;
    if (how == OpenHow::reused) {
        run_js(s, id, fmt::format("window.__kivOpen({})", util::js_path_string(folder)));
        focus_window(s, id);
    }
    // A window built here shows at its first page load, as a hand-off's does.
}

void handle_handoff(ShellState& s, const instance::Handoff& h) {
    s.startup_id = h.startup_id;
    std::optional<WindowId> shown;
    if (h.reopen) {
        reopen(s, h.path);
        shown = front_window(s);
    } else {
        shown = handoff(s, h.path, h.new_window);
        for (const auto& p : h.more_paths) {
            auto w = handoff(s, p, false);
            if (!shown) shown = w;
        }
    }
    if (s.startup_id.empty()) return;
    // Not presented yet: a window still loading takes the id to its first showing; with none,
    // the desktop hears at once that the launch is over (its busy cursor stops).
    std::string id = std::exchange(s.startup_id, {});
    if (shown) {
        auto it = s.open_windows.find(*shown);
        if (it != s.open_windows.end() && !it->second.page_ready) {
            it->second.startup_id = std::move(id);
            return;
        }
    }
    s.backend->complete_startup(id);
}

WorkArea work_area(const WindowFrame& f, std::span<const DisplayRect> displays) {
    // The display that holds the corner, else the one nearest to it.
    const DisplayRect* best = nullptr;
    double best_distance = 0;
    for (const auto& d : displays) {
        double dx = std::max({d.x - f.x, 0.0, f.x - (d.x + d.w)});
        double dy = std::max({d.y - f.y, 0.0, f.y - (d.y + d.h)});
        double distance = dx * dx + dy * dy;
        if (!best || distance < best_distance) {
            best = &d;
            best_distance = distance;
        }
    }
    if (!best) return {};
    if (best->work_w > 0 && best->work_h > 0)
        return WorkArea{best->work_x, best->work_y, best->work_w, best->work_h};
    return WorkArea{best->x, best->y, best->w, best->h};
}

WindowFrame fit_frame(WindowFrame f, std::span<const DisplayRect> displays) {
    if (displays.empty()) return f;
    auto [x, y, w, h] = work_area(f, displays);
    // The content size leaves room for the title bar and the menu bar above it.
    f.w = std::clamp(f.w, k_frame_min_content.w, std::max(k_frame_min_content.w, w));
    f.h =
        std::clamp(f.h, k_frame_min_content.h, std::max(k_frame_min_content.h, h - k_frame_chrome));
    f.x = std::clamp(f.x, x, std::max(x, x + w - f.w));
    f.y = std::clamp(f.y, y, std::max(y, y + h - f.h - k_frame_chrome));
    return f;
}

void hold_streams(ShellState& s, const std::vector<std::string>& paths) {
    if (s.stream_dir.empty()) return;
    for (const auto& p : paths) s.stream_holds.hold(s.stream_dir, p);
}

std::string current_tab_path(const ShellState& s) {
    auto front = front_window(s);
    if (!front) return s.target;
    auto& w = s.open_windows.at(*front);
    if (w.active_tab >= w.tabs.size()) return s.target;
    const std::string& p = w.tabs[w.active_tab];
    struct stat st {};
    if (p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return p;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return p;
    if (slash == 0) return p.size() > 1 ? "/" : p;
    return p.substr(0, slash);
}

void run_js(ShellState& s, WindowId id, std::string script) {
    auto it = s.open_windows.find(id);
    if (it == s.open_windows.end()) return;
    // Behind scripts still waiting: a page that finished loading runs them at its page-loaded,
    // and this one must not overtake them (a file handed over before the tabs are rebuilt).
    if (it->second.page_ready && it->second.pending_scripts.empty() &&
        s.backend->eval_js(id, script))
        return;
    it->second.pending_scripts.push_back(std::move(script));
}

std::string preload(ShellState& s, const std::string& raw_path) {
    // A name that is not valid UTF-8 travels as the page's form of its bytes (lone surrogates);
    // the page asks for everything about it itself, since the answers' keys are text.
    if (!util::is_valid_utf8(raw_path))
        return "window.__kivOpen(" + util::js_path_string(raw_path) + ",{})";
    const std::string& path = raw_path;
    std::string p = util::js_string(path);
    std::vector<std::string> members;
    auto finish = [&] {
        std::string answers = "{";
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i) answers += ",";
            answers += members[i];
        }
        answers += "}";
        return "window.__kivOpen(" + p + "," + answers + ")";
    };
    auto meta = server::api_meta(path);
    if (!meta) return finish();
    // The page will not ask /api/meta for this file, which is what files it in the recent list.
    if (s.state) util::touch_recent(s.state->recent, s.state->state_dir, path, false);
    members.push_back(util::json_string(std::string("meta\0", 5) + path) + ":" + *meta);

    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > k_preload_max_bytes || !s.state)
        return finish();
    auto kind = kind::detect_kind(path);
    if (!kind) return finish();
    // The loop never waits behind another file's index build (a large log can take seconds): the
    // page then asks for the lines itself.
    if (*kind == kind::FileKind::text && !s.state->text->line_indexes->build_busy()) {
        text::LinesQuery q;
        q.path = path;
        q.s = 0;
        q.n = 500;
        q.hl = true;
        if (auto lines = s.state->text->lines(q))
            members.push_back(util::json_string(std::string("lines\0", 6) + path +
                                                std::string("\0"
                                                            "0\0"
                                                            "500",
                                                            6)) +
                              ":" + *lines);
    } else if (*kind == kind::FileKind::markdown) {
        if (auto html = preload_md(*s.state, path))
            members.push_back(util::json_string(std::string("md\0", 3) + path) + ":" +
                              util::json_string(*html));
    }
    return finish();
}

std::uint64_t parse_tab_index(std::string_view line) {
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = std::uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

void handle_shell_message(ShellState& s, WindowId id, std::string_view text) {
    auto it = s.open_windows.find(id);
    bool exists = it != s.open_windows.end();
    if (text == "close") {
        close_window(s, id);
        return;
    }
    if (text == "print") {
        if (exists) s.backend->print(id);
        return;
    }
    if (text == "keys:frame" || text == "keys:page") {
        if (exists) s.backend->set_frame_keys(id, text == "keys:frame");
        return;
    }
    if (text.starts_with("print-html:")) {
        if (exists) s.backend->print_html(id, std::string(text.substr(11)));
        return;
    }
    if (text.starts_with("state:")) {
        std::string_view state = text.substr(6);
        if (exists) {
            it->second.view_state = std::string(state);
            // The theme shown decides, also while the setting follows the system; a page that
            // does not say what it shows leaves it to the setting.
            std::optional<bool> dark;
            std::string_view theme, shown;
            std::string_view rest = state;
            while (true) {
                auto semi = rest.find(';');
                std::string_view part = rest.substr(0, semi);
                if (part.starts_with("theme=") && !theme.data()) theme = part.substr(6);
                if (part.starts_with("shown=") && !shown.data()) shown = part.substr(6);
                if (semi == std::string_view::npos) break;
                rest.remove_prefix(semi + 1);
            }
            std::string_view decide = shown.data() ? shown : theme;
            if (decide == "mono" || decide == "night")
                dark = true;
            else if (decide == "light")
                dark = false;
            if (decide == "mono" || decide == "night" || decide == "light") {
                s.shown_theme = std::string(decide);
                s.backend->set_background(id, std::string(theme_background(decide)));
            }
            s.backend->set_dark(id, dark);
        }
        if (exists && front_window(s) == id) sync_menu(s, state);
        return;
    }
    if (text.starts_with("tabs:")) {
        std::string_view t = text.substr(5);
        auto nl = t.find('\n');
        std::uint64_t active = parse_tab_index(t.substr(0, nl));
        std::vector<std::string> tabs;
        while (nl != std::string_view::npos) {
            t.remove_prefix(nl + 1);
            nl = t.find('\n');
            std::string_view line = t.substr(0, nl);
            // The page sends each path's bytes percent-encoded: a name need not be UTF-8.
            if (!line.empty()) tabs.push_back(util::decode_query_bytes(line));
        }
        // A restored window's page reports its first tab before it has rebuilt the others: the
        // saved list stands until it says "restored".
        // A stream shown once stays held: its tab may be reopened from the closed-tab list.
        hold_streams(s, tabs);
        if (exists && !it->second.restoring) {
            it->second.tabs = std::move(tabs);
            it->second.active_tab = active;
        }
        refresh_recent_menu(s);
        return;
    }
    if (text == "reload") {
        // The error's button: the user asks for the page again, with a fresh count.
        revive_window(s, id);
        return;
    }
    if (text == "restored") {
        if (exists) it->second.restoring = false;
        return;
    }
}

std::optional<std::string> file_url_path(std::string_view url) {
    constexpr std::string_view scheme = "file:";
    if (url.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
    url.remove_prefix(scheme.size());
    if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        auto slash = url.find('/');
        std::string_view host = url.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        if (slash == std::string_view::npos) return std::nullopt;
        url.remove_prefix(slash);
    }
    if (!url.starts_with("/")) return std::nullopt;
    std::string out;
    while (!url.empty()) {
        url.remove_prefix(1);
        auto slash = url.find('/');
        std::string_view seg = url.substr(0, slash);
        out += "/";
        out += percent_decode(seg);
        if (slash == std::string_view::npos) break;
        url.remove_prefix(slash);
    }
    return out;
}

bool navigation_allowed(std::string_view uri, std::uint16_t port) {
    for (std::string_view ok : {"about:", "blob:", "data:"})
        if (uri.starts_with(ok)) return true;
    std::string origin = fmt::format("http://127.0.0.1:{}", port);
    if (!uri.starts_with(origin)) return false;
    uri.remove_prefix(origin.size());
    return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

}  // namespace kiv::shell
