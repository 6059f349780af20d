#include "shell/gtk/gtk_backend.h"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "shell/gtk/menu_bar.h"
#include "shell/gtk/print.h"
#include "shell/gtk/x_errors.h"
#include "shell/shell.h"
#include "trace/usage_log.h"
#include "util/cleanup.h"
#include "util/encode.h"
#include "util/state.h"
#include "util/sync.h"
#include "web/page.h"

namespace kiv::shell::gtk {

namespace {

// WebKit's processes make the website data folders, and the network process every folder it
// makes later (caches, storage), with 0777 before the file-creation mask they start with. The
// mask is closed to others from before the web context is made until the first page has
// committed, when the network process that loaded it is running; then the user's own mask is
// back, so that the programs we start (a browser, an archive tool) make files as the user would.
// Our threads that make files meanwhile only make them more private.
std::optional<mode_t> g_user_mask;  // main thread only
void close_mask() {
    if (g_user_mask) return;
    mode_t user = ::umask(077);
    ::umask(user | 077);
    g_user_mask = user;
}
void reopen_mask() {
    if (!g_user_mask) return;
    ::umask(*g_user_mask);
    g_user_mask.reset();
}

// The night page's colour: what a window shows before it knows its theme.
GdkRGBA night_background() {
    GdkRGBA c{0, 0, 0, 1};
    std::string colour(web::theme_background("night"));
    (void)gdk_rgba_parse(&c, colour.c_str());
    return c;
}

class GtkBackend;

// What a signal handler needs: the backend and the window it belongs to.
struct WinRef {
    GtkBackend* backend;
    WindowId id;
};

struct Win {
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;  // the menu bar above the web view
    MenuBarMirror menu;
    WebKitWebView* view = nullptr;
    std::uint16_t port = 0;
    bool own_page = false;  // the view finished loading a page of our origin
    bool dragging = false;
    bool frame_keys = false;  // the focus is inside a frame of the page (set_frame_keys)
    WinRef* ref = nullptr;
    GdkRGBA background = night_background();
    GtkCssProvider* css = nullptr;  // the window's and its box's background
    // The frame's last known top-left corner, kept for the save after the display is gone.
    std::optional<Point> last_position;
    // The window's own place and size (top-left corner, whole window) from its last two
    // configures out of full screen, and the one it left for full screen: while full screen
    // that is the frame to keep, not the screen's.
    struct Placed {
        Point at;
        Size size;
    };
    std::optional<Placed> placed, placed_before, before_full_screen;
    bool full_screen = false;
    // The shell's own error in place of the view (show_error): built at its first use.
    GtkWidget* error = nullptr;
    GtkWidget* error_heading = nullptr;
    GtkWidget* error_body = nullptr;
    GtkWidget* error_button = nullptr;
};

class GtkBackend final : public Backend {
  public:
    explicit GtkBackend(WebKitWebContext* ctx) : ctx_(ctx) {}

    // The queue: any thread pushes, the main loop drains.
    bool push(LoopEvent ev) {
        {
            std::lock_guard guard(lock_);
            if (ended_) return false;
            queue_.push_back(std::move(ev));
        }
        if (!wake_pending_.exchange(true)) g_idle_add(&GtkBackend::on_wake, this);
        return true;
    }

    std::shared_ptr<EventProxy> make_proxy() override {
        struct Proxy : EventProxy {
            GtkBackend* b;
            explicit Proxy(GtkBackend* b) : b(b) {}
            bool post(ShellEvent e) override { return b->push(LoopEvent{std::move(e)}); }
        };
        // The backend lives until the process ends, so a raw pointer is safe for every proxy.
        return std::make_shared<Proxy>(this);
    }

    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }

    void start_timer(std::chrono::milliseconds delay, ShellEvent event) override {
        auto* held = new ShellEvent(std::move(event));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, guint(delay.count()),
            [](gpointer data) -> gboolean {
                auto* e = static_cast<ShellEvent*>(data);
                self_->push(LoopEvent{std::move(*e)});
                return G_SOURCE_REMOVE;
            },
            held, [](gpointer data) { delete static_cast<ShellEvent*>(data); });
    }

    Result<WindowId> create_window(const WindowSpec& spec) override {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!w) return fail("cannot create a window");
        WindowId id = next_id_++;
        gtk_window_set_title(GTK_WINDOW(w), spec.title.c_str());
        Win win;
        win.window = w;
        win.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(w), win.box);
        gtk_widget_show(win.box);
        // The saved and cascaded sizes are the web view's: the menu bar comes on top of them.
        int bar_height = 0;
        if (menu_) {
            win.menu = build_menu_bar(GTK_WINDOW(w), *menu_);
            gtk_box_pack_start(GTK_BOX(win.box), win.menu.bar, FALSE, FALSE, 0);
            gtk_widget_get_preferred_height(win.menu.bar, nullptr, &bar_height);
        }
        gtk_window_set_default_size(GTK_WINDOW(w), saturating_int(spec.content.w),
                                    saturating_int(spec.content.h + bar_height));
        if (spec.min_content.w > 0 && spec.min_content.h > 0) {
            GdkGeometry geometry{};
            geometry.min_width = saturating_int(spec.min_content.w);
            geometry.min_height = saturating_int(spec.min_content.h + bar_height);
            gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        // Until the web view draws, the window shows the page's background, not the toolkit's
        // grey.
        win.css = gtk_css_provider_new();
        for (GtkWidget* wd : {w, win.box})
            gtk_style_context_add_provider(gtk_widget_get_style_context(wd),
                                           GTK_STYLE_PROVIDER(win.css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(win.css);  // the style contexts hold it
        paint_background(win, spec.background);
        // Keys reach the page first; what it leaves WebKit hands back, and only then do the menu
        // accelerators see it.
        g_signal_connect(w, "key-press-event",
                         G_CALLBACK(+[](GtkWidget* wd, GdkEventKey* ev, gpointer) -> gboolean {
                             GtkWindow* win = GTK_WINDOW(wd);
                             if (gtk_window_propagate_key_event(win, ev)) return TRUE;
                             if (gtk_window_activate_key(win, ev)) return TRUE;
                             gtk_bindings_activate_event(G_OBJECT(wd), ev);
                             // Never the default handler: it would hand the key to the web view
                             // a second time.
                             return TRUE;
                         }),
                         nullptr);
        if (spec.position)
            gtk_window_move(GTK_WINDOW(w), saturating_int(spec.position->x),
                            saturating_int(spec.position->y));
        else
            gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
        gtk_window_set_icon_name(GTK_WINDOW(w), "kiv");
        gtk_window_set_focus_on_map(GTK_WINDOW(w), spec.focus_on_map);
        if (spec.on_top) {
            gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
            gtk_window_stick(GTK_WINDOW(w));
        }
        win.ref = new WinRef{this, id};
        g_signal_connect(w, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                             auto* r = static_cast<WinRef*>(d);
                             r->backend->push(LoopEvent{NativeEvent{CloseRequestEvent{r->id}}});
                             return TRUE;  // the shell decides: hide as the spare or destroy
                         }),
                         win.ref);
        // Its X window, whose errors are forgiven once another client has destroyed it.
        g_signal_connect(w, "realize", G_CALLBACK(+[](GtkWidget* wd, gpointer) {
                             GdkWindow* g = gtk_widget_get_window(wd);
                             if (g && GDK_IS_X11_WINDOW(g)) watch_window(gdk_x11_window_get_xid(g));
                         }),
                         nullptr);
        g_signal_connect(w, "unrealize", G_CALLBACK(+[](GtkWidget* wd, gpointer) {
                             GdkWindow* g = gtk_widget_get_window(wd);
                             if (g && GDK_IS_X11_WINDOW(g))
                                 unwatch_window(gdk_x11_window_get_xid(g));
                         }),
                         nullptr);
        // Destroyed by anything but destroy_window (see x_window_destroyed): nothing of it may
        // be touched afterwards.
        g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget* wd, gpointer d) {
                             auto* r = static_cast<WinRef*>(d);
                             r->backend->widget_destroyed(r->id, wd);
                         }),
                         win.ref);
        g_signal_connect(w, "focus-in-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                             auto* r = static_cast<WinRef*>(d);
                             r->backend->push(LoopEvent{NativeEvent{FocusEvent{r->id, true}}});
                             return FALSE;
                         }),
                         win.ref);
        g_signal_connect(
            w, "window-state-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer d) -> gboolean {
                auto* r = static_cast<WinRef*>(d);
                if (auto* x = r->backend->find(r->id)) {
                    bool full = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                    show_full_screen(x->menu, full);
                    if (full && !x->full_screen) x->before_full_screen = own_place(*x, ev->window);
                    x->full_screen = full;
                }
                return FALSE;
            }),
            win.ref);
        g_signal_connect(w, "configure-event",
                         G_CALLBACK(+[](GtkWidget* wd, GdkEventConfigure*, gpointer d) -> gboolean {
                             auto* r = static_cast<WinRef*>(d);
                             if (auto* x = r->backend->find(r->id); x && !r->backend->lost_) {
                                 int px = 0;
                                 int py = 0;
                                 gtk_window_get_position(GTK_WINDOW(wd), &px, &py);
                                 x->last_position = Point(double(px), double(py));
                                 if (!x->full_screen) {
                                     int cw = 0;
                                     int ch = 0;
                                     gtk_window_get_size(GTK_WINDOW(wd), &cw, &ch);
                                     x->placed_before = x->placed;
                                     Win::Placed p;
                                     p.at = *x->last_position;
                                     p.size.w = double(cw);
                                     p.size.h = double(ch);
                                     x->placed = p;
                                 }
                             }
                             return FALSE;
                         }),
                         win.ref);
        g_signal_connect(w, "focus-out-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                             auto* r = static_cast<WinRef*>(d);
                             r->backend->push(LoopEvent{NativeEvent{FocusEvent{r->id, false}}});
                             return FALSE;
                         }),
                         win.ref);
        wins_[id] = win;
        return id;
    }

    Result<void> create_webview(WindowId id, const WebViewSpec& spec) override {
        auto it = wins_.find(id);
        if (it == wins_.end()) return fail("no such window");
        Win& win = it->second;
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        for (auto& script : spec.init_scripts) {
            WebKitUserScript* us = webkit_user_script_new(
                script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, us);
            webkit_user_script_unref(us);
        }
        if (!webkit_user_content_manager_register_script_message_handler(ucm, "ipc")) {
            g_object_unref(ucm);
            return fail("cannot register the ipc message handler");
        }
        g_signal_connect(
            ucm, "script-message-received::ipc",
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer d) {
                auto* ref = static_cast<WinRef*>(d);
                JSCValue* v = webkit_javascript_result_get_js_value(r);
                if (!jsc_value_is_string(v)) return;
                char* text = jsc_value_to_string(v);
                ref->backend->push(LoopEvent{ShellEvent{IpcEvent{ref->id, text ? text : ""}}});
                g_free(text);
            }),
            win.ref);
        GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_,
                                                  "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        if (!view) return fail("cannot create a web view");
        win.view = WEBKIT_WEB_VIEW(view);
        win.port = spec.port;
        webkit_web_view_set_background_color(win.view, &win.background);
        WebKitSettings* settings = webkit_web_view_get_settings(win.view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Script clipboard writes (a sheet's Ctrl+C) are allowed only while the view shows our
        // own page: load_changed turns it on and off.
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        g_signal_connect(
            view, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer d) {
                auto* ref = static_cast<WinRef*>(d);
                if (auto* x = ref->backend->find(ref->id)) x->own_page = false;
                const char* reason = why == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                     : why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                         ? "out of memory"
                                         : "terminated";
                ref->backend->push(LoopEvent{NativeEvent{WebProcessEndedEvent{ref->id, reason}}});
            }),
            win.ref);

        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer d) {
                             auto* ref = static_cast<WinRef*>(d);
                             ref->backend->load_changed(ref->id, v, ev);
                         }),
                         win.ref);
        g_signal_connect(
            view, "notify::title", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer d) {
                auto* ref = static_cast<WinRef*>(d);
                const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(o));
                ref->backend->push(LoopEvent{ShellEvent{TitleEvent{ref->id, t ? t : ""}}});
            }),
            win.ref);
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* dec,
                                        WebKitPolicyDecisionType type, gpointer d) -> gboolean {
                             auto* ref = static_cast<WinRef*>(d);
                             return ref->backend->decide(ref->id, dec, type);
                         }),
                         win.ref);
        g_signal_connect(
            view, "create",
            G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                return nullptr;  // links leave through the page's openurl route
            }),
            nullptr);
        connect_drops(view, win.ref);
        g_signal_connect(view, "key-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer d) -> gboolean {
                             auto* ref = static_cast<WinRef*>(d);
                             return ref->backend->frame_key(ref->id, e);
                         }),
                         win.ref);

        gtk_box_pack_start(GTK_BOX(win.box), view, TRUE, TRUE, 0);
        g_object_set_data(G_OBJECT(win.window), "kiv-view", view);
        gtk_widget_show(view);
        webkit_web_view_load_uri(win.view, spec.url.c_str());
        return {};
    }

    void destroy_window(WindowId id) override {
        gone_.erase(id);
        auto it = wins_.find(id);
        if (it == wins_.end()) return;
        GtkWidget* window = it->second.window;
        // Out of the table first: the destroy handler then knows the destruction is ours.
        // The handlers may still hold the ref for signals already queued; keep it (a few bytes).
        wins_.erase(it);
        gtk_widget_destroy(window);
    }

    // Another X client destroyed a window's X window (not a close through the window manager).
    // Seen before GDK handles the DestroyNotify: GDK would mark the window destroyed and GTK
    // then tear the widget down with its frame clock already gone. Ours is torn down here while
    // GDK still holds it whole, its requests on the dead X window ignored. `serial`: the last of
    // our requests the server had processed when it destroyed the window; the errors of those
    // after it are dropped (x_errors.h). false: not one of ours.
    bool x_window_destroyed(::Window xid, unsigned long serial) {
        for (auto it = wins_.begin(); it != wins_.end(); ++it) {
            GdkWindow* g = gtk_widget_get_window(it->second.window);
            if (!g || !GDK_IS_X11_WINDOW(g) || gdk_x11_window_get_xid(g) != xid) continue;
            GtkWidget* window = it->second.window;
            GdkDisplay* display = gdk_window_get_display(g);
            Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
            window_destroyed(xdisplay, xid, serial);
            forget_gone(it);
            gdk_x11_display_error_trap_push(display);
            gtk_widget_destroy(window);
            gdk_x11_display_error_trap_pop_ignored(display);
            window_let_go(xdisplay, xid);
            return true;
        }
        return false;
    }

    // The widget is being destroyed while it is still ours, by anything but destroy_window (the
    // X window went away unnoticed by the filter): every pointer its record holds is about to
    // dangle.
    void widget_destroyed(WindowId id, GtkWidget* widget) {
        auto it = wins_.find(id);
        if (it != wins_.end() && it->second.window == widget) forget_gone(it);
    }

    // A window destroyed from outside leaves the table, its last place and size kept for the
    // shell's frame memory (from what configure and size allocation last said: the X window
    // cannot be asked any more), and the shell hears of it.
    void forget_gone(std::map<WindowId, Win>::iterator it) {
        WindowId id = it->first;
        Win& w = it->second;
        Gone g;
        g.scale = double(gtk_widget_get_scale_factor(w.window));
        std::optional<Point> at = w.last_position;
        bool kept = w.full_screen && w.before_full_screen;
        if (kept) at = w.before_full_screen->at;
        if (at) g.position = Point{at->x * g.scale, at->y * g.scale};
        int bar = 0;
        if (w.menu.bar) gtk_widget_get_preferred_height(w.menu.bar, nullptr, &bar);
        if (kept)
            g.content = Size{w.before_full_screen->size.w, w.before_full_screen->size.h - bar};
        else if (w.view && gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) > 1)
            g.content = Size{double(gtk_widget_get_allocated_width(GTK_WIDGET(w.view))),
                             double(gtk_widget_get_allocated_height(GTK_WIDGET(w.view)))};
        else if (w.placed)
            g.content = Size{w.placed->size.w, w.placed->size.h - bar};
        gone_[id] = g;
        wins_.erase(it);
        push(LoopEvent{NativeEvent{WindowGoneEvent{id}}});
    }

    static GdkFilterReturn on_x_event(GdkXEvent* xev, GdkEvent*, gpointer) {
        auto* e = static_cast<XEvent*>(xev);
        if (e->type != DestroyNotify || !self_ || self_->wins_.empty()) return GDK_FILTER_CONTINUE;
        return self_->x_window_destroyed(e->xdestroywindow.window, e->xany.serial)
                   ? GDK_FILTER_REMOVE
                   : GDK_FILTER_CONTINUE;
    }

    void set_visible(WindowId id, bool visible) override {
        if (auto* w = find(id)) {
            if (visible)
                gtk_widget_show(w->window);
            else
                gtk_widget_hide(w->window);
        }
    }

    // The window's own place as it goes full screen. The window manager may have sent the
    // screen-sized configure before the state: a place that covers the whole monitor is that
    // one, and the place before it is the window's.
    static std::optional<Win::Placed> own_place(const Win& w, GdkWindow* g) {
        if (!w.placed) return std::nullopt;
        GdkRectangle r{};
        if (GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(g), g))
            gdk_monitor_get_geometry(m, &r);
        const auto& p = *w.placed;
        bool screen = p.at.x == r.x && p.at.y == r.y && p.size.w == r.width && p.size.h == r.height;
        return screen ? w.placed_before : w.placed;
    }

    bool is_minimized(WindowId id) override {
        auto* w = find(id);
        if (!w) return false;
        GdkWindow* g = gtk_widget_get_window(w->window);
        return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
    }

    void present(WindowId id) override {
        if (auto* w = find(id)) {
            to_current_workspace(w->window);
            gtk_window_deiconify(GTK_WINDOW(w->window));
            gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
        }
    }

    void present_with_startup(WindowId id, std::string_view startup_id) override {
        auto* w = find(id);
        if (!w) return complete_startup(startup_id);
        std::string sid(startup_id);
        // GTK takes the id's "_TIME<n>" stamp as the user's time and, on a mapped window, tells
        // the desktop the launch is complete.
        gtk_window_set_startup_id(GTK_WINDOW(w->window), sid.c_str());
        guint32 stamp = GDK_CURRENT_TIME;
        if (auto at = sid.rfind("_TIME"); at != std::string::npos) {
            std::uint64_t v = 0;
            bool digits = at + 5 < sid.size();
            for (std::size_t i = at + 5; i < sid.size() && digits; ++i) {
                digits = sid[i] >= '0' && sid[i] <= '9';
                v = v * 10 + std::uint64_t(sid[i] - '0');
                if (v > 0xffffffffu) digits = false;
            }
            if (digits) stamp = guint32(v);
        }
        to_current_workspace(w->window);
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_window_present_with_time(GTK_WINDOW(w->window), stamp);
    }

    // A window shown for the user comes to the workspace they are on: window managers that keep
    // an application from switching workspaces (openbox) would otherwise leave it where it was,
    // with the file it was just given, out of sight.
    static void to_current_workspace(GtkWidget* window) {
        GdkWindow* g = gtk_widget_get_window(window);
        if (g && GDK_IS_X11_WINDOW(g)) gdk_x11_window_move_to_current_desktop(g);
    }

    void complete_startup(std::string_view startup_id) override {
        gdk_notify_startup_complete_with_id(std::string(startup_id).c_str());
    }

    void focus_webview(WindowId id) override {
        auto* w = find(id);
        if (w && w->error && gtk_widget_get_visible(w->error))
            gtk_widget_grab_focus(w->error_button);
        else if (w && w->view)
            gtk_widget_grab_focus(GTK_WIDGET(w->view));
    }

    void set_title(WindowId id, std::string_view title) override {
        if (auto* w = find(id))
            gtk_window_set_title(GTK_WINDOW(w->window), std::string(title).c_str());
    }

    std::optional<Point> outer_position(WindowId id) override {
        if (auto g = gone_.find(id); g != gone_.end()) return g->second.position;
        auto* w = find(id);
        if (!w) return std::nullopt;
        if (w->full_screen && w->before_full_screen) {
            double s = scale_factor(id);
            return Point{w->before_full_screen->at.x * s, w->before_full_screen->at.y * s};
        }
        // Without the display only what it last told us is left.
        if (lost_) {
            if (!w->last_position) return std::nullopt;
            double s = scale_factor(id);
            return Point{w->last_position->x * s, w->last_position->y * s};
        }
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        double s = scale_factor(id);
        return Point{x * s, y * s};
    }

    double scale_factor(WindowId id) override {
        if (auto g = gone_.find(id); g != gone_.end()) return g->second.scale;
        auto* w = find(id);
        return w ? double(gtk_widget_get_scale_factor(w->window)) : 1.0;
    }

    Size content_size(WindowId id) override {
        if (auto g = gone_.find(id); g != gone_.end()) return g->second.content;
        auto* w = find(id);
        if (!w) return {};
        // The web view's size, without the menu bar: what the windows file keeps.
        bool kept = w->full_screen && w->before_full_screen;
        if (!kept && w->view && gtk_widget_get_mapped(GTK_WIDGET(w->view)))
            return Size{double(gtk_widget_get_allocated_width(GTK_WIDGET(w->view))),
                        double(gtk_widget_get_allocated_height(GTK_WIDGET(w->view)))};
        int cw = 0, ch = 0;
        if (kept) {
            cw = int(w->before_full_screen->size.w);
            ch = int(w->before_full_screen->size.h);
        } else {
            gtk_window_get_size(GTK_WINDOW(w->window), &cw, &ch);
        }
        if (w->menu.bar) {
            int bar = 0;
            gtk_widget_get_preferred_height(w->menu.bar, nullptr, &bar);
            ch -= bar;
        }
        return Size{double(cw), double(ch)};
    }

    bool page_loaded(WindowId id) override {
        auto* w = find(id);
        return w && w->own_page;
    }

    void set_menu(const menu::MenuNode& root) override {
        menu_ = root;
        for (auto& [id, w] : wins_) {
            if (w.menu.bar) {
                update_menu_bar(w.menu, *menu_);
            } else {
                w.menu = build_menu_bar(GTK_WINDOW(w.window), *menu_);
                gtk_box_pack_start(GTK_BOX(w.box), w.menu.bar, FALSE, FALSE, 0);
                gtk_box_reorder_child(GTK_BOX(w.box), w.menu.bar, 0);
            }
        }
    }

    std::vector<DisplayRect> displays() override {
        std::vector<DisplayRect> out;
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return out;
        for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
            GdkRectangle r{}, work{};
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            gdk_monitor_get_geometry(m, &r);  // logical pixels
            gdk_monitor_get_workarea(m, &work);
            out.push_back(DisplayRect{double(r.x), double(r.y), double(r.width), double(r.height),
                                      double(work.x), double(work.y), double(work.width),
                                      double(work.height)});
        }
        return out;
    }

    // A key press made by hand and sent through gtk_main_do_event: it takes the same road as a
    // key typed on the keyboard (window handler, web view, page, then the accelerators).
    bool perform_chord(std::optional<WindowId> id, const menu::Chord& chord) override {
        GtkWidget* target = nullptr;
        if (id)
            if (auto* w = find(*id)) target = w->window;
        if (!target)
            for (auto& [wid, w] : wins_)
                if (gtk_window_is_active(GTK_WINDOW(w.window))) target = w.window;
        if (!target || !gtk_widget_get_realized(target)) return false;
        if (id) gtk_window_present(GTK_WINDOW(target));
        GdkDisplay* display = gtk_widget_get_display(target);
        GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
        ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target)));
        ev->key.send_event = FALSE;
        ev->key.time = GDK_CURRENT_TIME;
        ev->key.state = guint(gdk_modifiers(chord.mods));
        ev->key.keyval = chord.keyval;
        ev->key.string = g_strdup("");
        ev->key.length = 0;
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display),
                                              chord.base_keyval, &keys, &n) &&
            n > 0) {
            ev->key.hardware_keycode = guint16(keys[0].keycode);
            ev->key.group = guint8(keys[0].group);
        }
        g_free(keys);
        if (GdkSeat* seat = gdk_display_get_default_seat(display))
            gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
        gtk_main_do_event(ev);
        gdk_event_free(ev);
        return true;
    }

    void move(WindowId id, Point p) override {
        if (auto* w = find(id)) gtk_window_move(GTK_WINDOW(w->window), int(p.x), int(p.y));
    }

    void set_dark(WindowId id, std::optional<bool> dark) override {
        // GTK 3 keeps the dark preference per screen: the last page to say wins, which in
        // practice is the one the user just changed.
        GtkSettings* s = gtk_settings_get_default();
        if (!s) return;
        g_object_set(s, "gtk-application-prefer-dark-theme", gboolean(dark.value_or(desktop_dark_)),
                     nullptr);
    }

    Result<void> eval_js(WindowId id, std::string_view script) override {
        auto* w = find(id);
        if (!w || !w->view) return fail("no web view");
        if (!w->own_page) return fail("page not loaded");
        webkit_web_view_evaluate_javascript(w->view, script.data(), gssize(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return {};
    }

    void set_frame_keys(WindowId id, bool in_frame) override {
        if (auto* w = find(id)) w->frame_keys = in_frame;
    }

    // A chord pressed while the focus is inside a document frame: the frame runs no script, so
    // the page's handlers never see it; it is handed to the page instead. Copy stays the
    // engine's (the frame's selection), keys without Ctrl or Alt stay the frame's (scrolling),
    // and the shell's own shortcuts (New Window, Quit, Close Window…) go on to the menu, as they
    // do from anywhere else in the window.
    gboolean frame_key(WindowId id, GdkEventKey* e) {
        auto* w = find(id);
        if (!w || !w->frame_keys || !w->own_page) return FALSE;
        bool ctrl = e->state & GDK_CONTROL_MASK, alt = e->state & GDK_MOD1_MASK;
        bool shift = e->state & GDK_SHIFT_MASK;
        if (!ctrl && !alt) return FALSE;
        guint base = e->keyval;
        GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(e->window));
        (void)gdk_keymap_translate_keyboard_state(keymap, e->hardware_keycode, GdkModifierType(0),
                                                  e->group, &base, nullptr, nullptr, nullptr);
        if (ctrl && !alt && (base == GDK_KEY_c || base == GDK_KEY_Insert)) return FALSE;
        std::uint8_t mods = (ctrl ? menu::k_cmd : 0) | (alt ? menu::k_opt : 0) |
                            (shift ? menu::k_shift : 0) |
                            ((e->state & GDK_SUPER_MASK) ? menu::k_ctrl : 0);
        if (menu::is_shell_shortcut(gdk_keyval_to_lower(base), mods)) return FALSE;
        std::string key;
        switch (e->keyval) {
            case GDK_KEY_Tab:
            case GDK_KEY_ISO_Left_Tab:
                key = "Tab";
                break;
            case GDK_KEY_Page_Up:
                key = "PageUp";
                break;
            case GDK_KEY_Page_Down:
                key = "PageDown";
                break;
            case GDK_KEY_Home:
                key = "Home";
                break;
            case GDK_KEY_End:
                key = "End";
                break;
            case GDK_KEY_Up:
                key = "ArrowUp";
                break;
            case GDK_KEY_Down:
                key = "ArrowDown";
                break;
            case GDK_KEY_Left:
                key = "ArrowLeft";
                break;
            case GDK_KEY_Right:
                key = "ArrowRight";
                break;
            default: {
                gunichar c = gdk_keyval_to_unicode(e->keyval);
                if (c < 0x20 || c >= 0x7f) return FALSE;
                key = std::string(1, char(c));
            }
        }
        // The physical key, which the page reads for Alt chords ("Digit2", "KeyZ").
        std::string code = key == "Tab" ? "Tab" : "";
        gunichar b = gdk_keyval_to_unicode(base);
        if (b >= 'a' && b <= 'z') code = fmt::format("Key{}", char(b - 'a' + 'A'));
        if (b >= '0' && b <= '9') code = fmt::format("Digit{}", char(b));
        std::string script = fmt::format(
            "window.__kivFrameKey && __kivFrameKey({{key:{},code:\"{}\",ctrl:{},alt:{},shift:{}}})",
            util::js_string(key), code, ctrl, alt, shift);
        webkit_web_view_evaluate_javascript(w->view, script.data(), gssize(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return TRUE;
    }

    void print(WindowId id) override {
        auto* w = find(id);
        if (w && w->view) printer_.print_view(GTK_WINDOW(w->window), w->view);
    }

    void print_html(WindowId id, const std::string& html) override {
        auto* w = find(id);
        if (!w || !w->view) return;
        printer_.print_html(GTK_WINDOW(w->window), ctx_, html,
                            fmt::format("http://127.0.0.1:{}/", w->port));
    }

    void load_url(WindowId id, const std::string& url) override {
        auto* w = find(id);
        if (!w || !w->view) return;
        w->own_page = false;
        if (w->error && gtk_widget_get_visible(w->error)) {
            gtk_widget_hide(w->error);
            gtk_widget_show(GTK_WIDGET(w->view));
            gtk_widget_grab_focus(GTK_WIDGET(w->view));
        }
        webkit_web_view_load_uri(w->view, url.c_str());
    }

    // Plain widgets below the menu bar: they need no web process, and with the view hidden the
    // keys reach the menu's accelerators (Ctrl+Q, Ctrl+Shift+W, Ctrl+R).
    void show_error(WindowId id, const std::string& text) override {
        auto* w = find(id);
        if (!w) return;
        w->own_page = false;
        if (!w->error) {
            w->error = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
            gtk_widget_set_halign(w->error, GTK_ALIGN_CENTER);
            gtk_widget_set_valign(w->error, GTK_ALIGN_CENTER);
            gtk_container_set_border_width(GTK_CONTAINER(w->error), 48);
            w->error_heading = gtk_label_new(nullptr);
            w->error_body = gtk_label_new(nullptr);
            for (GtkWidget* l : {w->error_heading, w->error_body}) {
                gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
                gtk_label_set_max_width_chars(GTK_LABEL(l), 64);
                gtk_label_set_xalign(GTK_LABEL(l), 0);
                gtk_box_pack_start(GTK_BOX(w->error), l, FALSE, FALSE, 0);
            }
            w->error_button = gtk_button_new_with_label("Reload");
            gtk_widget_set_halign(w->error_button, GTK_ALIGN_START);
            gtk_box_pack_start(GTK_BOX(w->error), w->error_button, FALSE, FALSE, 0);
            g_signal_connect(w->error_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                                 auto* r = static_cast<WinRef*>(d);
                                 r->backend->push(LoopEvent{ShellEvent{IpcEvent{r->id, "reload"}}});
                             }),
                             w->ref);
            // F5 as a browser's Reload; Ctrl+R is the menu's.
            g_signal_connect(w->error_button, "key-press-event",
                             G_CALLBACK(+[](GtkWidget* b, GdkEventKey* e, gpointer) -> gboolean {
                                 if (e->keyval != GDK_KEY_F5) return FALSE;
                                 gtk_button_clicked(GTK_BUTTON(b));
                                 return TRUE;
                             }),
                             nullptr);
            gtk_box_pack_start(GTK_BOX(w->box), w->error, TRUE, TRUE, 0);
        }
        // The first paragraph is the heading.
        std::string_view all = text;
        auto cut = all.find("\n\n");
        std::string heading(all.substr(0, cut));
        std::string body(cut == std::string_view::npos ? "" : all.substr(cut + 2));
        gchar* escaped = g_markup_escape_text(heading.c_str(), -1);
        std::string markup = fmt::format("<span size=\"large\" weight=\"bold\">{}</span>", escaped);
        g_free(escaped);
        gtk_label_set_markup(GTK_LABEL(w->error_heading), markup.c_str());
        gtk_label_set_text(GTK_LABEL(w->error_body), body.c_str());
        if (w->view) gtk_widget_hide(GTK_WIDGET(w->view));
        gtk_widget_show_all(w->error);
        gtk_widget_grab_focus(w->error_button);
    }

    // The page's colour behind the web view and the menu bar.
    static void paint_background(Win& win, const std::string& colour) {
        if (colour.empty() || !gdk_rgba_parse(&win.background, colour.c_str())) return;
        std::string rule = fmt::format("window, box {{ background-color: {}; }}", colour);
        gtk_css_provider_load_from_data(win.css, rule.c_str(), -1, nullptr);
        if (win.view) webkit_web_view_set_background_color(win.view, &win.background);
    }

    void set_background(WindowId id, const std::string& colour) override {
        if (auto* w = find(id)) paint_background(*w, colour);
    }

    bool system_dark() override { return desktop_dark_; }

    // The desktop's light or dark preference comes from what kiv never writes: the desktop
    // portal's colour scheme when it states one, else the toolkit's dark preference as the
    // desktop set it before our first window (from then on that setting is ours, matched to the
    // theme shown, and the web engine's colour scheme follows it), the theme's name or GTK_THEME.
    // Both the portal and the theme name tell their changes; nothing is polled.
    void watch_desktop() {
        if (GtkSettings* s = gtk_settings_get_default()) {
            gboolean v = FALSE;
            g_object_get(s, "gtk-application-prefer-dark-theme", &v, nullptr);
            desktop_prefers_dark_ = v != FALSE;
            g_signal_connect(s, "notify::gtk-theme-name",
                             G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                                 static_cast<GtkBackend*>(self)->desktop_changed();
                             }),
                             this);
        }
        watch_portal();
        desktop_dark_ = read_desktop_dark();
    }

    bool read_desktop_dark() const {
        if (portal_scheme_ == 1) return true;
        if (portal_scheme_ == 2) return false;
        std::string theme;
        if (GtkSettings* s = gtk_settings_get_default()) {
            gchar* name = nullptr;
            g_object_get(s, "gtk-theme-name", &name, nullptr);
            theme = name ? name : "";
            g_free(name);
        }
        if (const char* forced = std::getenv("GTK_THEME"); forced && *forced) theme = forced;
        for (auto& c : theme) c = char(std::tolower(static_cast<unsigned char>(c)));
        return desktop_prefers_dark_ || theme.ends_with("-dark") || theme.ends_with(":dark");
    }

    void desktop_changed() {
        bool dark = read_desktop_dark();
        if (dark == desktop_dark_) return;
        desktop_dark_ = dark;
        push(LoopEvent{NativeEvent{DesktopThemeEvent{}}});
    }

    static constexpr const char* k_portal = "org.freedesktop.portal.Desktop";
    static constexpr const char* k_portal_object = "/org/freedesktop/portal/desktop";
    static constexpr const char* k_portal_settings = "org.freedesktop.portal.Settings";

    void watch_portal() {
        // No session bus to join, no bus started for us (GIO would launch one on X11).
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") &&
            !(runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS)))
            return;
        // Held for the life of the process, as the backend is.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return;
        g_dbus_connection_signal_subscribe(
            bus, k_portal, k_portal_settings, "SettingChanged", k_portal_object,
            "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* args, gpointer data) {
                if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(ssv)"))) return;
                const gchar* ns = nullptr;
                const gchar* key = nullptr;
                GVariant* value = nullptr;
                g_variant_get(args, "(&s&sv)", &ns, &key, &value);
                auto* self = static_cast<GtkBackend*>(data);
                if (std::string_view(key) == "color-scheme" && self->take_scheme(value)) {
                    self->portal_told_ = true;
                    self->desktop_changed();
                }
                g_variant_unref(value);
            },
            this, nullptr);
        // A portal that runs answers within milliseconds: asked before the first window, which
        // then shows the desktop's colours from its first paint. One that is still to start, or
        // slow to answer on a busy login, is not waited for but asked again, with no time limit
        // (-1 would give up after 25 s): its answer is taken whenever it comes, and pages follow.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, k_portal, k_portal_object, k_portal_settings, "Read", scheme_query(),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 250, nullptr, &error);
        if (reply) {
            (void)take_reply(reply);
            return;
        }
        bool later = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        g_error_free(error);
        if (!later) return;  // no such setting, or a portal that refuses
        g_dbus_connection_call(
            bus, k_portal, k_portal_object, k_portal_settings, "Read", scheme_query(),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                // No portal to start, or none with this setting: the toolkit says.
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
                if (!reply) return;
                auto* self = static_cast<GtkBackend*>(data);
                // A change told since is newer than the value this answer was read from.
                if (self->portal_told_) {
                    g_variant_unref(reply);
                    return;
                }
                if (self->take_reply(reply)) self->desktop_changed();
            },
            this);
    }

    // Read, not ReadOne: every portal version answers it (the value wrapped twice).
    static GVariant* scheme_query() {
        return g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme");
    }

    // Takes (and lets go of) a Read reply; whether it held a colour scheme.
    bool take_reply(GVariant* reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        bool taken = take_scheme(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return taken;
    }

    // 1 prefers dark, 2 prefers light, 0 (no preference) leaves it to the toolkit.
    bool take_scheme(GVariant* value) {
        g_variant_ref(value);
        while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
            GVariant* inner = g_variant_get_variant(value);
            g_variant_unref(value);
            value = inner;
        }
        bool taken = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
        if (taken) portal_scheme_ = g_variant_get_uint32(value);
        g_variant_unref(value);
        return taken;
    }

    void run(std::function<void(const LoopEvent&, ControlFlow&)> handler) override {
        handler_ = std::move(handler);
        // SIGTERM and SIGHUP come from a session that ends (a logout, the terminal closed);
        // SIGINT is the user's own Ctrl-C. A viewer started detached (KIV_DETACHED) or under
        // nohup keeps ignoring SIGHUP, and one started as a shell's background job SIGINT.
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            if (sig != SIGTERM && util::ignored_at_start(sig)) continue;
            g_unix_signal_add(
                sig,
                +[](gpointer data) -> gboolean {
                    if (GPOINTER_TO_INT(data) != SIGINT) self_->session_ending_ = true;
                    gtk_main_quit();
                    return G_SOURCE_CONTINUE;
                },
                GINT_TO_POINTER(sig));
        }
        gtk_main();
        end_loop();
    }

    // The exit handling of the loop: once, from the loop's end or from a lost display.
    void end_loop() {
        {
            std::lock_guard guard(lock_);
            if (ended_) return;
            ended_ = true;
        }
        ControlFlow flow = ControlFlow::exit;
        if (handler_) handler_(LoopEvent{NativeEvent{LoopEndEvent{session_ending_}}}, flow);
    }

    // The X server went away (logout): Xlib ends the process once this returns, so the loop's
    // exit handling runs here, as for SIGTERM, from what is known without the display, and the
    // process ends with success through the same exit as every other way out.
    static int on_display_lost(Display*) {
        if (self_) {
            self_->lost_ = true;
            self_->session_ending_ = true;
            self_->end_loop();
        }
        util::exit_now(0);
    }

    static GtkBackend* self_;
    bool lost_ = false;            // the display connection is gone: no more X calls
    bool session_ending_ = false;  // a signal of the session or a lost display ends the loop

  private:
    Win* find(WindowId id) {
        auto it = wins_.find(id);
        return it == wins_.end() ? nullptr : &it->second;
    }

    static gboolean on_wake(gpointer data) {
        auto* b = static_cast<GtkBackend*>(data);
        b->wake_pending_ = false;
        b->drain();
        return G_SOURCE_REMOVE;
    }

    void drain() {
        if (!handler_) {
            // The loop is not running yet: try again shortly.
            rearm();
            return;
        }
        if (in_handler_) {
            // A nested loop (a dialog) runs inside handle_event: hold the events until it returns.
            rearm();
            return;
        }
        for (;;) {
            LoopEvent ev;
            {
                std::lock_guard guard(lock_);
                if (queue_.empty() || ended_) return;
                ev = std::move(queue_.front());
                queue_.pop_front();
            }
            ControlFlow flow = ControlFlow::wait;
            in_handler_ = true;
            handler_(ev, flow);
            in_handler_ = false;
            if (flow == ControlFlow::exit) {
                gtk_main_quit();
                return;
            }
        }
    }

    void rearm() {
        if (!wake_pending_.exchange(true)) g_timeout_add(10, &GtkBackend::on_wake, this);
    }

    void load_changed(WindowId id, WebKitWebView* v, WebKitLoadEvent ev) {
        auto* w = find(id);
        if (!w) return;
        if (ev == WEBKIT_LOAD_STARTED) {
            w->own_page = false;
            w->frame_keys = false;  // a new page starts with the focus its own
            trace::mark_timing("page start");
        } else if (ev == WEBKIT_LOAD_COMMITTED) {
            reopen_mask();
            const char* uri = webkit_web_view_get_uri(v);
            std::string origin = fmt::format("http://127.0.0.1:{}/", w->port);
            webkit_settings_set_javascript_can_access_clipboard(
                webkit_web_view_get_settings(v),
                uri && std::string_view(uri).starts_with(origin) ? TRUE : FALSE);
        } else if (ev == WEBKIT_LOAD_FINISHED) {
            const char* uri = webkit_web_view_get_uri(v);
            std::string origin = fmt::format("http://127.0.0.1:{}/", w->port);
            w->own_page = uri && std::string_view(uri).starts_with(origin);
            trace::mark_timing("page loaded");
            push(LoopEvent{ShellEvent{PageLoadedEvent{id}}});
        }
    }

    gboolean decide(WindowId id, WebKitPolicyDecision* dec, WebKitPolicyDecisionType type) {
        auto* w = find(id);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(dec);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(dec));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        if (!w || !uri || !navigation_allowed(uri, w->port)) {
            webkit_policy_decision_ignore(dec);
            return TRUE;
        }
        return FALSE;
    }

    static bool offers_uri_list(GdkDragContext* ctx) {
        GdkAtom want = gdk_atom_intern_static_string("text/uri-list");
        for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
            if (GDK_POINTER_TO_ATOM(l->data) == want) return true;
        return false;
    }

    // Only file drops (text/uri-list) are taken; they become drag and open events, and the web
    // view never sees them (it would navigate to the file).
    void connect_drops(GtkWidget* view, WinRef* ref) {
        g_signal_connect(view, "drag-motion",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint time,
                                        gpointer d) -> gboolean {
                             auto* r = static_cast<WinRef*>(d);
                             auto* w = r->backend->find(r->id);
                             if (!w || !offers_uri_list(ctx)) {
                                 gdk_drag_status(ctx, GdkDragAction(0), time);
                                 return TRUE;
                             }
                             if (!w->dragging) {
                                 w->dragging = true;
                                 r->backend->push(LoopEvent{ShellEvent{DragEvent{r->id, true}}});
                             }
                             gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                             return TRUE;
                         }),
                         ref);
        g_signal_connect(view, "drag-leave",
                         G_CALLBACK(+[](GtkWidget* wd, GdkDragContext*, guint, gpointer d) {
                             auto* r = static_cast<WinRef*>(d);
                             if (auto* w = r->backend->find(r->id); w && w->dragging) {
                                 w->dragging = false;
                                 r->backend->push(LoopEvent{ShellEvent{DragEvent{r->id, false}}});
                             }
                             g_signal_stop_emission_by_name(wd, "drag-leave");
                         }),
                         ref);
        g_signal_connect(view, "drag-drop",
                         G_CALLBACK(+[](GtkWidget* wd, GdkDragContext* ctx, gint, gint, guint time,
                                        gpointer) -> gboolean {
                             if (!offers_uri_list(ctx)) {
                                 gtk_drag_finish(ctx, FALSE, FALSE, time);
                                 return TRUE;
                             }
                             gtk_drag_get_data(
                                 wd, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
                             return TRUE;
                         }),
                         ref);
        g_signal_connect(
            view, "drag-data-received",
            G_CALLBACK(+[](GtkWidget* wd, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                           guint, guint time, gpointer d) {
                auto* r = static_cast<WinRef*>(d);
                if (auto* w = r->backend->find(r->id)) w->dragging = false;
                r->backend->push(LoopEvent{ShellEvent{DragEvent{r->id, false}}});
                gchar** uris = gtk_selection_data_get_uris(data);
                if (uris && uris[0]) {
                    if (auto path = file_url_path(uris[0]))
                        r->backend->push(LoopEvent{ShellEvent{OpenEvent{r->id, *path}}});
                }
                g_strfreev(uris);
                gtk_drag_finish(ctx, TRUE, FALSE, time);
                g_signal_stop_emission_by_name(wd, "drag-data-received");
            }),
            ref);
    }

    WebKitWebContext* ctx_;
    std::map<WindowId, Win> wins_;
    // Windows destroyed from outside, until the shell lets them go (destroy_window): their last
    // known place (device pixels), scale and content size.
    struct Gone {
        std::optional<Point> position;
        double scale = 1;
        Size content;
    };
    std::map<WindowId, Gone> gone_;
    WindowId next_id_ = 1;
    std::mutex lock_;
    std::deque<LoopEvent> queue_;
    bool ended_ = false;
    std::atomic<bool> wake_pending_{false};
    bool in_handler_ = false;
    bool desktop_prefers_dark_ = false;  // the toolkit's setting before kiv wrote it
    std::uint32_t portal_scheme_ = 0;    // the portal's colour scheme; 0 no preference
    bool portal_told_ = false;           // a change of it has come as a signal
    bool desktop_dark_ = false;
    std::optional<menu::MenuNode> menu_;
    std::function<void(const LoopEvent&, ControlFlow&)> handler_;
    Printer printer_;
};

GtkBackend* GtkBackend::self_ = nullptr;

// "en_GB.UTF-8@euro" -> "en-GB"; nothing for "C", "POSIX" and names that are not a language.
std::string language_tag(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.size() < 2 || locale == "C" || locale == "POSIX") return {};
    std::string tag(locale);
    for (char& c : tag) {
        if (c == '_')
            c = '-';
        else if (!std::isalnum(static_cast<unsigned char>(c)))
            return {};
    }
    return tag;
}

}  // namespace

Result<std::unique_ptr<Backend>> make_gtk_backend(const std::optional<std::string>& state_dir) {
    // Only the categories that show: the paper GTK's print panel starts with and the page's time
    // of day. Numbers are parsed and written everywhere with the C locale, so LC_NUMERIC (and
    // LC_ALL's other parts) stay "C"; messages stay untranslated, as every error text is.
    gtk_disable_setlocale();
    std::setlocale(LC_PAPER, "");
    const char* time_locale = std::setlocale(LC_TIME, "");
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return fail("window: cannot open display");
    // The state folder and its parents are ours to make, closed to others; the engine would make
    // them open with its own folder inside.
    if (state_dir) (void)util::make_state_dirs(*state_dir + "/webkit/cache");
    close_mask();
    // No page at all (a server that never answers) must not keep the mask closed for good.
    g_timeout_add_seconds(
        30,
        [](gpointer) -> gboolean {
            reopen_mask();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    WebKitWebsiteDataManager* data =
        state_dir ? webkit_website_data_manager_new(
                        "base-data-directory", (*state_dir + "/webkit").c_str(),
                        "base-cache-directory", (*state_dir + "/webkit/cache").c_str(), nullptr)
                  : webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page formats times in the engine's language: the desktop's time locale, as a tag.
    if (std::string tag = language_tag(time_locale ? time_locale : ""); !tag.empty()) {
        const gchar* langs[] = {tag.c_str(), nullptr};
        webkit_web_context_set_preferred_languages(ctx, langs);
    }
    auto backend = std::make_unique<GtkBackend>(ctx);
    GtkBackend::self_ = backend.get();
    backend->watch_desktop();
    // GDK's own handler ends the process with status 1 and no exit handling.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        XSetIOErrorHandler(&GtkBackend::on_display_lost);
        drop_gone_window_errors(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
        gdk_window_add_filter(nullptr, &GtkBackend::on_x_event, nullptr);
    }
    return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace kiv::shell::gtk
