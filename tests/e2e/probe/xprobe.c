/* A small X11 probe for the whole-program tests of the real window:
 *   xprobe list          one line per top-level client window:
 *                        {"id":N,"title":"...","mapped":b,"x":X,"y":Y,"w":W,"h":H}
 *   xprobe shot ID FILE  saves the window's pixels as PNG and prints
 *                        {"w":W,"h":H,"colors":N,"dark":F,"top":F} (distinct colours in a
 *                        sample grid, share of pixels darker than #303030, the same share in
 *                        the top 16 rows: a menu bar)
 *   xprobe screen        the screen's size {"w":W,"h":H}
 *   xprobe close ID      asks the window to close, as a window manager's close button does
 *   xprobe clipboard [SELECTION [TARGET]]
 *                        prints a selection (CLIPBOARD by default) in a target (UTF8_STRING by
 *                        default, or text/html …); exit 1 when nobody owns it, the owner has no
 *                        such target or does not answer within 5 s
 * It uses Xlib and gdk-pixbuf only, which GTK brings along. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void json_str(const char* s) {
    putchar('"');
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        if (*p == '"' || *p == '\\')
            printf("\\%c", *p);
        else if (*p < 0x20)
            printf("\\u%04x", *p);
        else
            putchar(*p);
    }
    putchar('"');
}

static long window_pid(Display* d, Window w) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = NULL;
    long pid = 0;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
        if (n == 1 && format == 32) pid = (long)*(unsigned long*)data;
        XFree(data);
    }
    return pid;
}

static void close_window(Display* d, Window w) {
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
}

static char* window_title(Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False),
         utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = NULL;
    if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
        char* out = strdup((char*)data);
        XFree(data);
        return out;
    }
    char* name = NULL;
    if (XFetchName(d, w, &name) && name) {
        char* out = strdup(name);
        XFree(name);
        return out;
    }
    return NULL;
}

/* A text property of any type (the startup id is UTF8_STRING), or NULL. */
static char* text_property(Display* d, Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = NULL;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType,
                           &type, &format, &n, &after, &data) != Success ||
        !data)
        return NULL;
    char* out = format == 8 ? strndup((char*)data, n) : NULL;
    XFree(data);
    return out;
}

/* A window may go away between the tree query and the look at it (GTK makes and drops popup
 * windows at any time): that window is skipped instead of ending the probe. */
static int skip_vanished(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

/* Client windows: top-level windows with a title (Xvfb runs no window manager). */
static void print_window(Display* d, Window root, Window w, char* title) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    printf("{\"id\":%lu,\"pid\":%ld,\"title\":", (unsigned long)w, window_pid(d, w));
    json_str(title);
    printf(",\"mapped\":%s,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d",
           a.map_state == IsViewable ? "true" : "false", x, y, a.width, a.height);
    /* The desktop's startup id the window was shown for, and its class (the desktop entry's
     * StartupWMClass). */
    char* startup = text_property(d, w, "_NET_STARTUP_ID");
    printf(",\"startup\":");
    json_str(startup ? startup : "");
    char* cls = text_property(d, w, "WM_CLASS");
    printf(",\"class\":");
    json_str(cls ? cls : ""); /* the instance part, before the first NUL */
    printf("}\n");
    free(startup);
    free(cls);
}

/* Under a window manager a client window sits inside the manager's frame: the first window with
 * a title below the frame, a few levels down at most. */
static int print_framed(Display* d, Window root, Window w, int depth) {
    Window r, parent, *kids = NULL;
    unsigned int n = 0;
    if (depth > 3 || !XQueryTree(d, w, &r, &parent, &kids, &n)) return 0;
    int found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) {
        char* title = window_title(d, kids[i]);
        if (title) {
            print_window(d, root, kids[i], title);
            free(title);
            found = 1;
        } else
            found = print_framed(d, root, kids[i], depth + 1);
    }
    if (kids) XFree(kids);
    return found;
}

static void list(Display* d) {
    Window root = DefaultRootWindow(d), r, parent, *kids = NULL;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        char* title = window_title(d, kids[i]);
        if (!title) {
            print_framed(d, root, kids[i], 1);
            continue;
        }
        print_window(d, root, kids[i], title);
        free(title);
    }
    if (kids) XFree(kids);
}

static int shot(Display* d, Window w, const char* file) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return 1;
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 1;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    unsigned long dark = 0, top_dark = 0;
    int top = a.height < 16 ? a.height : 16;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long v = XGetPixel(img, x, y);
            guchar* o = px + y * stride + x * 3;
            o[0] = (v & img->red_mask) >> 16;
            o[1] = (v & img->green_mask) >> 8;
            o[2] = v & img->blue_mask;
            if (o[0] < 0x30 && o[1] < 0x30 && o[2] < 0x30) {
                ++dark;
                if (y < top) ++top_dark;
            }
        }
    /* Distinct colours on a 64 x 64 grid: a blank window has one or two. */
    static unsigned int seen[4096];
    int colors = 0;
    for (int gy = 0; gy < 64; ++gy)
        for (int gx = 0; gx < 64; ++gx) {
            guchar* o = px + (gy * a.height / 64) * stride + (gx * a.width / 64) * 3;
            unsigned int c = (o[0] << 16) | (o[1] << 8) | o[2];
            int found = 0;
            for (int k = 0; k < colors; ++k)
                if (seen[k] == c) found = 1;
            if (!found && colors < 4096) seen[colors++] = c;
        }
    GError* err = NULL;
    int ok = gdk_pixbuf_save(pb, file, "png", &err, NULL);
    printf("{\"w\":%d,\"h\":%d,\"colors\":%d,\"dark\":%.3f,\"top\":%.3f}\n", a.width, a.height,
           colors, (double)dark / ((double)a.width * a.height),
           top ? (double)top_dark / ((double)a.width * top) : 0.0);
    XDestroyImage(img);
    g_object_unref(pb);
    return ok ? 0 : 1;
}

static int clipboard(Display* d, const char* selection, const char* target) {
    Atom clip = XInternAtom(d, selection, False), as = XInternAtom(d, target, False);
    Atom prop = XInternAtom(d, "XPROBE_CLIP", False);
    if (XGetSelectionOwner(d, clip) == None) return 1;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d, clip, as, prop, w, CurrentTime);
    XFlush(d);
    for (int waited = 0; waited < 500; ++waited) {
        XEvent ev;
        if (XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
            if (ev.xselection.property == None) return 1;
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = NULL;
            if (XGetWindowProperty(d, w, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format,
                                   &n, &after, &data) != Success)
                return 1;
            if (data) fwrite(data, 1, n, stdout);
            XFree(data);
            return 0;
        }
        struct timespec t = {0, 10 * 1000 * 1000};
        nanosleep(&t, NULL);
    }
    return 1;
}

int main(int argc, char** argv) {
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "xprobe: cannot open display\n");
        return 2;
    }
    int rc = 0;
    if (argc >= 2 && strcmp(argv[1], "list") == 0) {
        XSetErrorHandler(skip_vanished);
        list(d);
    } else if (argc >= 4 && strcmp(argv[1], "shot") == 0)
        rc = shot(d, (Window)strtoul(argv[2], NULL, 10), argv[3]);
    else if (argc >= 3 && strcmp(argv[1], "close") == 0)
        close_window(d, (Window)strtoul(argv[2], NULL, 10));
    else if (argc >= 2 && strcmp(argv[1], "clipboard") == 0)
        rc = clipboard(d, argc >= 3 ? argv[2] : "CLIPBOARD", argc >= 4 ? argv[3] : "UTF8_STRING");
    else if (argc >= 2 && strcmp(argv[1], "screen") == 0)
        printf("{\"w\":%d,\"h\":%d}\n", DisplayWidth(d, DefaultScreen(d)),
               DisplayHeight(d, DefaultScreen(d)));
    else {
        fprintf(stderr,
                "usage: xprobe list | shot ID FILE | screen | close ID | clipboard [SELECTION "
                "[TARGET]]\n");
        rc = 2;
    }
    XCloseDisplay(d);
    return rc;
}
