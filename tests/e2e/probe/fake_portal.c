/* A stand-in for the desktop portal's Settings interface on the session bus, for the window
 * tests: owns org.freedesktop.portal.Desktop, answers Read and ReadOne for
 * org.freedesktop.appearance color-scheme with the scheme given as its first argument, prints
 * "ready" once the name is its own, and for each number read from stdin sets the scheme and emits
 * SettingChanged. It ends when stdin closes. It uses GIO only, which GTK brings along.
 *
 * A second argument delays each answer by that many milliseconds, as a portal busy at login does;
 * the answer holds the scheme as it was when asked. With a third, the scheme changes to it (and
 * SettingChanged is emitted) just before the first late answer goes, so that answer is older than
 * the signal before it. "read" is printed as each question comes, "answered" as each answer goes.
 */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

static guint32 scheme = 0;
static guint delay_ms = 0;
static gint change_to = -1; /* the scheme set before the first late answer; -1 none */
static GDBusConnection* bus = NULL;

static const gchar xml[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

static void emit_scheme(void) {
    g_dbus_connection_emit_signal(bus, NULL, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  NULL);
    g_dbus_connection_flush_sync(bus, NULL, NULL);
}

static void answer(GDBusMethodInvocation* inv, GVariant* reply) {
    g_dbus_method_invocation_return_value(inv, reply);
    g_variant_unref(reply);
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    printf("answered\n");
    fflush(stdout);
}

struct late {
    GDBusMethodInvocation* inv;
    GVariant* reply;
};

static gboolean answer_late(gpointer data) {
    struct late* l = data;
    if (change_to >= 0) {
        scheme = (guint32)change_to;
        change_to = -1;
        emit_scheme();
    }
    answer(l->inv, l->reply);
    g_free(l);
    return G_SOURCE_REMOVE;
}

static void call(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer u) {
    (void)c, (void)sender, (void)path, (void)iface, (void)u;
    const gchar *ns, *key;
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (g_strcmp0(ns, "org.freedesktop.appearance") || g_strcmp0(key, "color-scheme")) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound",
                                                   "Requested setting not found");
        return;
    }
    GVariant* v = g_variant_new_uint32(scheme);
    /* Read wraps the value once more, as the real portal does. */
    if (!g_strcmp0(method, "Read")) v = g_variant_new_variant(v);
    GVariant* reply = g_variant_ref_sink(g_variant_new("(v)", v));
    printf("read\n");
    fflush(stdout);
    if (!delay_ms) {
        answer(inv, reply);
        return;
    }
    struct late* l = g_new(struct late, 1);
    l->inv = inv;
    l->reply = reply;
    g_timeout_add(delay_ms, answer_late, l);
}

static gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer u) {
    (void)cond, (void)u;
    gchar* line = NULL;
    if (g_io_channel_read_line(ch, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) exit(0);
    scheme = (guint32)atoi(line);
    g_free(line);
    emit_scheme();
    return TRUE;
}

static void acquired(GDBusConnection* c, const gchar* name, gpointer u) {
    (void)c, (void)name, (void)u;
    printf("ready\n");
    fflush(stdout);
}

static void lost(GDBusConnection* c, const gchar* name, gpointer u) {
    (void)c, (void)name, (void)u;
    fprintf(stderr, "fake_portal: the name is taken\n");
    exit(1);
}

int main(int argc, char** argv) {
    if (argc > 1) scheme = (guint32)atoi(argv[1]);
    if (argc > 2) delay_ms = (guint)atoi(argv[2]);
    if (argc > 3) change_to = atoi(argv[3]);
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
    if (!bus) {
        fprintf(stderr, "fake_portal: no session bus\n");
        return 2;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, NULL);
    static const GDBusInterfaceVTable vtable = {call, NULL, NULL, {0}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                      &vtable, NULL, NULL, NULL);
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 acquired, lost, NULL, NULL);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, NULL);
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
