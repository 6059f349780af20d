#include "shell/gtk/print.h"

#include <fmt/format.h>
#include <gtk/gtkunixprint.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kiv::shell::gtk {

namespace {

// Printed pages keep this much white around the text until the user picks other margins.
constexpr double k_print_margin_mm = 14;

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void destroy_owner(gpointer owner) {
    if (owner) gtk_widget_destroy(GTK_WIDGET(owner));
}

// The document under the window's own rules: pictures, styles and media from the viewer's
// server (or inline) only, so printing a document never asks another host for anything its
// window would not load either. The policy goes first, after the doctype that keeps the
// document's layout mode.
std::string under_policy(std::string_view html, std::string_view origin) {
    std::string policy = fmt::format(
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "img-src {0} data: blob:; style-src {0} 'unsafe-inline'; font-src {0}; "
        "media-src {0}; base-uri 'none'; form-action 'none'\">",
        origin);
    constexpr std::string_view doctype = "<!doctype html>";
    bool has_doctype = html.size() >= doctype.size() &&
                       g_ascii_strncasecmp(html.data(), doctype.data(), doctype.size()) == 0;
    std::string out;
    out.reserve(html.size() + policy.size());
    if (has_doctype) {
        out.append(html.substr(0, doctype.size()));
        html.remove_prefix(doctype.size());
    }
    out += policy;
    out.append(html);
    return out;
}

}  // namespace

Printer::~Printer() {
    if (settings_) g_object_unref(settings_);
    if (setup_) g_object_unref(setup_);
}

void Printer::print_view(GtkWindow* parent, WebKitWebView* view) {
    print(parent, view, nullptr);
}

void Printer::print_html(GtkWindow* parent, WebKitWebContext* ctx, const std::string& html,
                         const std::string& base_uri) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
    g_object_unref(settings);
    // Off screen, yet realized: WebKit lays out and prints only a view that has a window.
    GtkWidget* owner = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(owner), 800, 600);
    gtk_container_add(GTK_CONTAINER(owner), GTK_WIDGET(view));
    gtk_widget_show_all(owner);
    // The document's own load is the only navigation: a refresh or a link leads nowhere.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* dec,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         if (g_object_get_data(G_OBJECT(v), "kiv-loaded")) {
                             webkit_policy_decision_ignore(dec);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);
    // The window asked for the print may close while the document loads: then the panel has
    // no parent.
    struct Job {
        Printer* printer;
        gpointer parent;
    };
    auto* job = new Job{this, parent};
    if (parent) g_object_add_weak_pointer(G_OBJECT(parent), &job->parent);
    g_object_set_data_full(
        G_OBJECT(view), "kiv-job", job, +[](gpointer p) {
            auto* j = static_cast<Job*>(p);
            if (j->parent) g_object_remove_weak_pointer(G_OBJECT(j->parent), &j->parent);
            delete j;
        });
    g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer owner) {
            if (ev == WEBKIT_LOAD_COMMITTED)
                g_object_set_data(G_OBJECT(v), "kiv-loaded", GINT_TO_POINTER(1));
            if (ev != WEBKIT_LOAD_FINISHED) return;
            auto* j = static_cast<Job*>(g_object_get_data(G_OBJECT(v), "kiv-job"));
            // Once: a later load (none is allowed) prints nothing more.
            g_signal_handlers_disconnect_matched(v, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                 owner);
            j->printer->print(static_cast<GtkWindow*>(j->parent), v, GTK_WIDGET(owner));
        }),
        owner);
    std::string_view origin = base_uri;
    if (origin.ends_with('/')) origin.remove_suffix(1);
    webkit_web_view_load_html(view, under_policy(html, origin).c_str(), base_uri.c_str());
}

void Printer::print(GtkWindow* parent, WebKitWebView* view, GtkWidget* owner) {
    if (!setup_) {
        // The desktop's default paper (from the locale) with real margins: WebKitGTK lays
        // the page out inside the setup's margins and ignores the page's own @page margins.
        setup_ = gtk_page_setup_new();
        for (auto set : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin,
                         gtk_page_setup_set_left_margin, gtk_page_setup_set_right_margin})
            set(setup_, k_print_margin_mm, GTK_UNIT_MM);
    }
    if (!settings_) settings_ = gtk_print_settings_new();
    // Scripted printing straight into a PDF file, without the panel.
    if (const char* file = std::getenv("KIV_PRINT_FILE"); file && *file) {
        GtkPrintSettings* settings = gtk_print_settings_copy(settings_);
        gtk_print_settings_set_printer(settings, "Print to File");
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
        if (uri) gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
        g_free(uri);
        start(view, settings, setup_, owner);
        g_object_unref(settings);
        return;
    }
    // A panel of our own that is not modal: the loop keeps serving hand-offs while it is
    // open, and the chosen printer, settings and paper are kept for the next print.
    GtkWidget* dialog = gtk_print_unix_dialog_new("Print", parent);
    auto* dlg = GTK_PRINT_UNIX_DIALOG(dialog);
    gtk_print_unix_dialog_set_settings(dlg, settings_);
    gtk_print_unix_dialog_set_page_setup(dlg, setup_);
    gtk_print_unix_dialog_set_embed_page_setup(dlg, TRUE);
    gtk_print_unix_dialog_set_manual_capabilities(
        dlg,
        GtkPrintCapabilities(GTK_PRINT_CAPABILITY_GENERATE_PDF | GTK_PRINT_CAPABILITY_PAGE_SET |
                             GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                             GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_SCALE));
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    g_object_set_data_full(G_OBJECT(dialog), "kiv-view", g_object_ref(view), g_object_unref);
    // The print view (if any) lives as long as the panel, unless a print takes it over.
    if (owner) g_object_set_data_full(G_OBJECT(dialog), "kiv-owner", owner, destroy_owner);
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* self = static_cast<Printer*>(data);
            auto* dl = GTK_PRINT_UNIX_DIALOG(d);
            if (response == GTK_RESPONSE_OK) {
                auto* owner =
                    static_cast<GtkWidget*>(g_object_steal_data(G_OBJECT(d), "kiv-owner"));
                GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(dl);
                if (GtkPrinter* p = gtk_print_unix_dialog_get_selected_printer(dl))
                    gtk_print_settings_set_printer(settings, gtk_printer_get_name(p));
                GtkPageSetup* setup = gtk_print_unix_dialog_get_page_setup(dl);
                self->keep_choice(settings, setup);
                auto* view =
                    static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(d), "kiv-view"));
                self->start(view, settings, setup, owner);
                g_object_unref(settings);
            }
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        this);
    gtk_widget_show(dialog);
}

void Printer::keep_choice(GtkPrintSettings* settings, GtkPageSetup* setup) {
    if (settings_) g_object_unref(settings_);
    settings_ = gtk_print_settings_copy(settings);
    if (setup_) g_object_unref(setup_);
    setup_ = gtk_page_setup_copy(setup);
}

void Printer::start(WebKitWebView* view, GtkPrintSettings* settings, GtkPageSetup* setup,
                    GtkWidget* owner) {
    WebKitPrintOperation* op = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(op, settings);
    webkit_print_operation_set_page_setup(op, setup);
    g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* e, gpointer) {
                         say(fmt::format("kiv: print: {}\n", e ? e->message : "failed"));
                     }),
                     nullptr);
    // "finished" follows "failed" too: the operation and the print view end there.
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer owner) {
                         g_object_unref(o);
                         destroy_owner(owner);
                     }),
                     owner);
    webkit_print_operation_print(op);
}

}  // namespace kiv::shell::gtk
