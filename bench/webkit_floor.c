/* The stack's own limit for the hand-off benchmark (bench/handoff.mjs): a bare GTK window with a
 * WebKitGTK web view and nothing of kiv. It loads the address given on the command line, prints
 * "loaded" once the page has loaded, and evaluates every line read from standard input as a
 * script in the page, at once.
 * Usage: bench_webkit_floor URL */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static WebKitWebView* view;

static void on_load(WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
    if (ev == WEBKIT_LOAD_FINISHED) {
        printf("loaded\n");
        fflush(stdout);
    }
}

static gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer data) {
    gchar* line = NULL;
    gsize len = 0;
    GIOStatus st = g_io_channel_read_line(ch, &line, &len, NULL, NULL);
    if (st == G_IO_STATUS_EOF) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (line) {
        webkit_web_view_evaluate_javascript(view, line, -1, NULL, NULL, NULL, NULL, NULL);
        g_free(line);
    }
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_webkit_floor URL\n");
        return 2;
    }
    gtk_disable_setlocale();
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(NULL, NULL)) {
        fprintf(stderr, "bench_webkit_floor: cannot open display\n");
        return 1;
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1180, 800);
    gtk_window_set_title(GTK_WINDOW(win), "floor");
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show_all(win);
    webkit_web_view_load_uri(view, argv[1]);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, NULL);
    gtk_main();
    return 0;
}
