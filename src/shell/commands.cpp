#include "shell/commands.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "util/encode.h"
#include "util/state.h"
#include "util/thread.h"

namespace kiv::shell {

namespace {

void say(const std::string& line) {
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}

std::optional<WindowFrame> front_frame(ShellState& s) {
    auto front = front_window(s);
    if (!front) return std::nullopt;
    return window_frame(s, *front);
}

}  // namespace

SavedWindows read_saved_windows(ShellState& s) {
    if (!s.state_dir) return {};
    SavedWindows saved = read_windows_file(*s.state_dir);
    // One shot: a viewer that crashes while restoring must not restore again.
    if (saved.restore) write_windows_file(s.state_dir, SavedWindows{false, saved.last, {}});
    s.last_frame = saved.last;
    return saved;
}

void build_menu_bar(ShellState& s, bool dump) {
    menu::set_menu_handler([proxy = s.backend->make_proxy()](std::uint64_t tag) {
        proxy->post(MenuCommandEvent{tag});
    });
    s.menus = menu::build_main_menu();
    if (menu::MenuNode* recent = menu::find_open_recent(*s.menus))
        menu::rebuild_recent_menu(*recent, util::load_recent(s.state_dir));
    s.backend->set_menu(*s.menus);
    if (dump) {
        std::string out;
        menu::dump_menu(*s.menus, 0, out);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
}

Result<void> restore_windows(ShellState& s, const SavedWindows& saved) {
    // The front window first, so that its page is the first to load; the others show behind it
    // as their pages load (PageLoadedEvent), and the use order stays the file's.
    std::vector<WindowId> built;
    std::vector<Point> taken;
    for (const auto& sw : saved.windows) {
        if (sw.tabs.empty()) continue;
        // The page address opens the saved active tab; the others come back as tabs that load
        // when first shown, so a window of a thousand tabs shows at once. A frame that lies off
        // every display, or is larger than one, is fitted onto the nearest (build_window).
        std::uint64_t active = sw.active_tab < sw.tabs.size() ? sw.active_tab : 0;
        // Windows saved on one spot (stacked by an earlier run, or fitted onto the same edge)
        // come back a cascade step apart, or all but the front one would be hidden under it.
        WindowFrame frame = fit_frame(sw.frame, s.backend->displays());
        if (spot_taken(taken, frame.x, frame.y))
            frame = place_cascade(frame, s.backend->displays(), taken);
        taken.push_back(Point{frame.x, frame.y});
        auto id = build_window(s, sw.tabs[active], false, frame);
        if (!id) return fail(id.error());
        auto& w = s.open_windows.at(*id);
        w.tabs = sw.tabs;
        w.active_tab = active;
        w.restoring = sw.tabs.size() > 1;
        w.behind = !built.empty();
        if (w.restoring) {
            for (auto& script : restore_scripts(sw)) run_js(s, *id, std::move(script));
            // A reload before the page has run them rebuilds the tabs in their place.
            w.restore_scripts = w.pending_scripts.size();
        }
        built.push_back(*id);
    }
    std::erase_if(s.mru, [&](WindowId id) {
        return std::find(built.begin(), built.end(), id) != built.end();
    });
    s.mru.insert(s.mru.begin(), built.begin(), built.end());
    return {};
}

void save_windows(ShellState& s, bool restore) {
    SavedWindows out;
    out.restore = restore;
    for (WindowId id : s.mru) {
        auto it = s.open_windows.find(id);
        if (it == s.open_windows.end() || it->second.hidden_since || it->second.tabs.empty())
            continue;
        auto frame = window_frame(s, id);
        if (!frame) continue;
        out.windows.push_back(SavedWindow{it->second.tabs, *frame, it->second.active_tab});
    }
    out.last = front_frame(s);
    if (!out.last) out.last = s.last_frame;
    write_windows_file(s.state_dir, out);
}

std::string menu_mark_address(std::string_view base_url, std::string_view id) {
    std::string url(base_url);
    if (auto q = url.find("/?"); q != std::string::npos) url.replace(q, 2, "/api/mark?");
    return url + "&ev=cmd&id=" + std::string(id) + "&via=menu";
}

void send_menu_mark(const std::string& address) {
    constexpr std::string_view scheme = "http://";
    if (!address.starts_with(scheme)) return;
    std::string_view rest = std::string_view(address).substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return;
    std::string host(rest.substr(0, slash));
    std::string path(rest.substr(slash + 1));
    std::string name = host, port = "80";
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), port.c_str(), &hints, &found) != 0) return;
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return;
    std::string req =
        "GET /" + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    std::string_view left = req;
    while (!left.empty()) {
        ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(std::size_t(n));
    }
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

void menu_command(ShellState& s, std::uint64_t tag, ControlFlow& flow) {
    if (tag >= menu::k_recent_tag_base) {
        auto recent = util::load_recent(s.state_dir);
        std::uint64_t i = tag - menu::k_recent_tag_base;
        if (i < recent.size()) handoff(s, recent[i], false);
        return;
    }
    auto id = menu::command_id_for_tag(tag);
    if (!id) return;
    if (menu::is_native_command(*id)) {
        // Logged before it acts, without waiting: a quit may end before the request is done.
        (void)util::spawn_thread("kiv-menu-mark",
                                 [a = menu_mark_address(s.base_url, *id)] { send_menu_mark(a); });
        if (*id == "quit" || *id == "quit-keep") {
            save_windows(s, *id == "quit-keep" || quit_keeps_windows());
            s.saved = true;
            flow = ControlFlow::exit;
        } else if (*id == "new-window") {
            std::string folder = current_tab_path(s);
            auto [w, how] = open_in_window(s, folder);
            if (how == OpenHow::reused) {
                run_js(s, w, "window.__kivOpen(" + util::js_path_string(folder) + ")");
                focus_window(s, w);
            } else if (how == OpenHow::built && s.open_windows.at(w).page_ready) {
                focus_window(s, w);
            }
        } else if (*id == "close-window") {
            if (auto front = front_window(s)) close_window(s, *front);
        }
        return;
    }
    auto front = front_window(s);
    if (!front) {
        auto [w, how] = open_in_window(s, s.target);
        if (how == OpenHow::failed) return;
        if (how == OpenHow::reused || s.open_windows.at(w).page_ready) focus_window(s, w);
        front = w;
    }
    // A window showing its error has no page to run a command: Reload loads it again, and the
    // rest would only wait there for a page the user did not ask for.
    if (s.open_windows.at(*front).error_page) {
        if (*id == "reload") revive_window(s, *front);
        return;
    }
    run_js(s, *front, "window.__kivCmd && __kivCmd(" + util::js_string(*id) + ")");
}

void sync_menu(ShellState& s, std::string_view view_state) {
    if (!s.menus) return;
    if (menu::sync_menu_state(*s.menus, view_state)) s.backend->set_menu(*s.menus);
}

void refresh_recent_menu(ShellState& s) {
    if (!s.menus) return;
    if (menu::MenuNode* recent = menu::find_open_recent(*s.menus)) {
        menu::rebuild_recent_menu(*recent, util::load_recent(s.state_dir));
        s.backend->set_menu(*s.menus);
    }
}

bool replay_chord(ShellState& s, std::string_view chord) {
    auto front = front_window(s);
    if (front) s.backend->focus_webview(*front);
    auto parsed = menu::parse_chord(chord);
    if (!parsed || !s.backend->perform_chord(front, *parsed)) {
        say(fmt::format("kiv: KIV_KEYS: unknown chord {}", chord));
        return false;
    }
    return true;
}

}  // namespace kiv::shell
