#include "shell/gtk/menu_bar.h"

#include <webkit2/webkit2.h>

#include <string>

namespace kiv::shell::gtk {

namespace {

struct NativeRef {
    GtkWindow* window;
    std::string selector;
};

void on_command(GtkMenuItem*, gpointer tag) {
    menu::menu_action(GPOINTER_TO_UINT(tag));
}

bool has_state(GtkWindow* w, GdkWindowState flag) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return g && (gdk_window_get_state(g) & flag);
}

// Every shown toplevel with a web view: the viewer's own windows.
template <class F>
void each_viewer_window(F f) {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (g_object_get_data(G_OBJECT(w), "kiv-view") && gtk_widget_get_visible(GTK_WIDGET(w)))
            f(w);
    }
    g_list_free(all);
}

// The toolkit actions of the tables, in their Linux form.
void on_native(GtkMenuItem*, gpointer data) {
    auto* ref = static_cast<NativeRef*>(data);
    GtkWindow* w = ref->window;
    const std::string& sel = ref->selector;
    auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(w), "kiv-view"));
    auto edit = [&](const char* command) {
        if (view) webkit_web_view_execute_editing_command(view, command);
    };
    if (sel == "cut:")
        edit(WEBKIT_EDITING_COMMAND_CUT);
    else if (sel == "copy:")
        edit(WEBKIT_EDITING_COMMAND_COPY);
    else if (sel == "paste:")
        edit(WEBKIT_EDITING_COMMAND_PASTE);
    else if (sel == "selectAll:" && view)
        // The page selects what a tab shows (a text tab's lines, never the tab bar); a page
        // that does not answer gets the engine's own Select All.
        webkit_web_view_evaluate_javascript(
            view, "!!(window.__kivSelectAll && __kivSelectAll())", -1, nullptr, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer) {
                auto* v = WEBKIT_WEB_VIEW(src);
                JSCValue* taken = webkit_web_view_evaluate_javascript_finish(v, res, nullptr);
                if (!taken || !jsc_value_to_boolean(taken))
                    webkit_web_view_execute_editing_command(v, WEBKIT_EDITING_COMMAND_SELECT_ALL);
                if (taken) g_object_unref(taken);
            },
            nullptr);
    else if (sel == "performMiniaturize:")
        gtk_window_iconify(w);
    else if (sel == "hide:")
        each_viewer_window([](GtkWindow* x) { gtk_window_iconify(x); });
    else if (sel == "arrangeInFront:")
        each_viewer_window([](GtkWindow* x) { gtk_window_present(x); });
    else if (sel == "performZoom:") {
        if (has_state(w, GDK_WINDOW_STATE_MAXIMIZED))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
    } else if (sel == "toggleFullScreen:") {
        if (has_state(w, GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(w);
        else
            gtk_window_fullscreen(w);
    } else if (sel == "orderFrontStandardAboutPanel:") {
        gtk_show_about_dialog(w, "program-name", "KIV", "comments", "A fast document viewer",
                              "logo-icon-name", "kiv", nullptr);
    }
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const menu::MenuNode& n) {
    auto a = menu::accelerator_for(n.key, n.mods);
    if (!a || !accel) return;
    gtk_widget_add_accelerator(item, "activate", accel, a->keyval, gdk_modifiers(a->mods),
                               GTK_ACCEL_VISIBLE);
}

void fill_recent(GtkWidget* submenu, const menu::MenuNode& recent) {
    GList* old = gtk_container_get_children(GTK_CONTAINER(submenu));
    for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(old);
    for (const auto& n : recent.items) {
        GtkWidget* item = gtk_menu_item_new_with_label(n.title.c_str());
        gtk_widget_set_sensitive(item, n.enabled);
        if (!n.tooltip.empty()) gtk_widget_set_tooltip_text(item, n.tooltip.c_str());
        if (n.enabled)
            g_signal_connect(item, "activate", G_CALLBACK(on_command),
                             GUINT_TO_POINTER(guint(n.tag)));
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item);
    }
    gtk_widget_show_all(submenu);
}

void fill(GtkWindow* window, GtkWidget* shell, const menu::MenuNode& menu, MenuBarMirror& m) {
    for (const auto& n : menu.items) {
        GtkWidget* item = nullptr;
        switch (n.kind) {
            case menu::Kind::separator:
                item = gtk_separator_menu_item_new();
                break;
            case menu::Kind::command:
            case menu::Kind::alternate:
                item = n.checkable ? gtk_check_menu_item_new_with_label(n.title.c_str())
                                   : gtk_menu_item_new_with_label(n.title.c_str());
                if (n.checkable)
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n.checked);
                gtk_widget_set_sensitive(item, n.enabled);
                g_signal_connect(item, "activate", G_CALLBACK(on_command),
                                 GUINT_TO_POINTER(guint(n.tag)));
                add_accelerator(item, m.accel, n);
                m.commands[n.tag] = item;
                break;
            case menu::Kind::native:
                item = gtk_menu_item_new_with_label(n.title.c_str());
                g_signal_connect_data(
                    item, "activate", G_CALLBACK(on_native), new NativeRef{window, n.action},
                    +[](gpointer d, GClosure*) { delete static_cast<NativeRef*>(d); },
                    GConnectFlags(0));
                add_accelerator(item, m.accel, n);
                if (n.action == "toggleFullScreen:") m.full_screen = item;
                break;
            case menu::Kind::submenu:
            case menu::Kind::open_recent: {
                item = gtk_menu_item_new_with_label(n.title.c_str());
                GtkWidget* sub = gtk_menu_new();
                if (m.accel) gtk_menu_set_accel_group(GTK_MENU(sub), m.accel);
                if (n.kind == menu::Kind::open_recent) {
                    fill_recent(sub, n);
                    m.recent = sub;
                } else {
                    fill(window, sub, n, m);
                }
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
                break;
            }
            case menu::Kind::services:
                break;
        }
        if (item) gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    }
}

}  // namespace

GdkModifierType gdk_modifiers(std::uint8_t mods) {
    guint out = 0;
    if (mods & menu::k_cmd) out |= GDK_CONTROL_MASK;
    if (mods & menu::k_opt) out |= GDK_MOD1_MASK;
    if (mods & menu::k_ctrl) out |= GDK_SUPER_MASK;
    if (mods & menu::k_shift) out |= GDK_SHIFT_MASK;
    return GdkModifierType(out);
}

MenuBarMirror build_menu_bar(GtkWindow* window, const menu::MenuNode& root) {
    MenuBarMirror m;
    m.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, m.accel);
    g_object_unref(m.accel);  // the window holds it
    m.bar = gtk_menu_bar_new();
    fill(window, m.bar, root, m);
    gtk_widget_show_all(m.bar);
    return m;
}

void show_full_screen(MenuBarMirror& m, bool on) {
    if (m.full_screen)
        gtk_menu_item_set_label(GTK_MENU_ITEM(m.full_screen),
                                on ? "Exit Full Screen" : "Enter Full Screen");
}

void update_menu_bar(MenuBarMirror& m, menu::MenuNode& tree) {
    for (const menu::MenuNode* n : menu::command_items(tree)) {
        auto it = m.commands.find(n->tag);
        if (it == m.commands.end()) continue;
        GtkWidget* item = it->second;
        if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
            !label || n->title != label)
            gtk_menu_item_set_label(GTK_MENU_ITEM(item), n->title.c_str());
        if (n->checkable && GTK_IS_CHECK_MENU_ITEM(item)) {
            // Setting the mark emits "activate", which must not run the command.
            auto fn = reinterpret_cast<gpointer>(on_command);
            g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n->checked);
            g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn,
                                              nullptr);
        }
    }
    if (m.recent)
        if (menu::MenuNode* r = menu::find_open_recent(tree)) fill_recent(m.recent, *r);
}

}  // namespace kiv::shell::gtk
