/* A stand-in for the desktop portal's Settings interface on the session bus, for the window
 * tests: owns org.freedesktop.portal.Desktop, answers Read and ReadOne for
 * org.freedesktop.appearance color-scheme with the scheme given as its argument, prints "ready"
 * once the name is its own, and for each number read from stdin sets the scheme and emits
 * SettingChanged. It ends when stdin closes. It uses GIO only, which GTK brings along. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

static guint32 scheme = 0;
static GDBusConnection* bus = NULL;

static const gchar xml[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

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
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
}

static gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer u) {
    (void)cond, (void)u;
    gchar* line = NULL;
    if (g_io_channel_read_line(ch, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) exit(0);
    scheme = (guint32)atoi(line);
    g_free(line);
    g_dbus_connection_emit_signal(bus, NULL, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  NULL);
    g_dbus_connection_flush_sync(bus, NULL, NULL);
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
