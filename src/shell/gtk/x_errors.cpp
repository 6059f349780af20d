#include "shell/gtk/x_errors.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

// Xlib's own view of the connection: its per-error hook, which runs before whichever error
// handler is installed, and the queue of events read but not yet handed out. (Its min and max
// macros would hide the standard library's.)
#include <X11/Xlibint.h>
#include <X11/extensions/render.h>
#undef min
#undef max

namespace kiv::shell::gtk {

namespace {

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

// A window of ours that another client destroyed: our requests from `from` on may have reached
// it dead, until `until`, where our teardown of it ended (none while it goes on).
struct Gone {
    ::Window xid = 0;
    unsigned long from = 0;
    std::optional<unsigned long> until;
};

struct State {
    // The hook runs on whichever thread reads the connection, with the connection locked; the
    // main thread never calls Xlib while it holds this lock.
    std::mutex lock;
    Display* display = nullptr;
    std::vector<::Window> watched;
    std::vector<Gone> gone;
    // Whether another client has ever destroyed one of our windows.
    bool any_gone = false;
    int render_bad_picture = -1;
    WireToError previous[256] = {};
};

// Never destroyed: an error may still be read while the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

// Each entry is a window another client destroyed: a handful is plenty.
constexpr std::size_t k_gone_kept = 16;

// What a request on a window that is no more, or on a resource that could not be made from it,
// is answered with.
bool of_a_gone_window(const State& s, int code) {
    return code == BadWindow || code == BadDrawable || code == BadPixmap || code == BadMatch ||
           code == BadGC || code == s.render_bad_picture;
}

bool watched(const State& s, XID id) {
    return std::find(s.watched.begin(), s.watched.end(), id) != s.watched.end();
}

void mark_gone(State& s, ::Window xid, unsigned long from) {
    s.any_gone = true;
    for (auto& g : s.gone)
        if (g.xid == xid) {
            g.from = std::min(g.from, from);
            return;
        }
    s.gone.push_back(Gone{xid, from, std::nullopt});
}

bool drop(State& s, Display* dpy, const XErrorEvent& e) {
    if (dpy != s.display || !of_a_gone_window(s, e.error_code)) return false;
    // A graphics context asked for on a window that was already dead was never made, and the
    // drawing library keeps it for reuse: its errors can come after the window was let go.
    // Only such a context is unknown to the server, so once a window went, none is fatal.
    if (e.error_code == BadGC && s.any_gone) return true;
    for (const auto& g : s.gone) {
        if (e.resourceid == g.xid) return true;
        if (e.serial >= g.from && (!g.until || e.serial < *g.until)) return true;
    }
    // The server says one of our windows is no more: before we let it go, only another client
    // destroys it. Its DestroyNotify is on its way.
    if ((e.error_code == BadWindow || e.error_code == BadDrawable) && watched(s, e.resourceid)) {
        mark_gone(s, ::Window(e.resourceid), e.serial);
        return true;
    }
    // An error about something else (a picture of the window, a pixmap made from it) can come
    // first; the DestroyNotify then waits in the queue already, read before this error.
    for (_XQEvent* q = dpy->head; q; q = q->next) {
        const XEvent& ev = q->event;
        if (ev.type != DestroyNotify || !watched(s, ev.xdestroywindow.window)) continue;
        if (e.serial <= ev.xany.serial) continue;
        mark_gone(s, ev.xdestroywindow.window, ev.xany.serial + 1);
        return true;
    }
    return false;
}

Bool on_wire_error(Display* dpy, XErrorEvent* e, xError* wire) {
    State& s = state();
    {
        std::lock_guard guard(s.lock);
        if (drop(s, dpy, *e)) return False;
    }
    WireToError next = s.previous[e->error_code & 0xff];
    return next ? next(dpy, e, wire) : True;
}

// Forgets the leftovers of windows whose every racing request the server has answered.
void prune(State& s, unsigned long processed) {
    std::erase_if(s.gone, [&](const Gone& g) { return g.until && processed >= *g.until; });
    while (s.gone.size() > k_gone_kept) {
        auto closed = std::find_if(s.gone.begin(), s.gone.end(), [](auto& g) { return g.until; });
        if (closed == s.gone.end()) break;
        s.gone.erase(closed);
    }
}

}  // namespace

void drop_gone_window_errors(Display* display) {
    State& s = state();
    if (s.display) return;
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(display, "RENDER", &opcode, &event, &error))
        s.render_bad_picture = error + BadPicture;
    s.display = display;
    // GDK puts its own handler in place for as long as one of its traps is pushed, so a handler
    // of ours would miss the errors read meanwhile; this hook sees every one first.
    for (int code : {BadWindow, BadDrawable, BadPixmap, BadMatch, BadGC, s.render_bad_picture})
        if (code > 0 && code < 256)
            s.previous[code] = XESetWireToError(display, code, &on_wire_error);
}

void watch_window(::Window xid) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!watched(s, xid)) s.watched.push_back(xid);
}

void unwatch_window(::Window xid) {
    State& s = state();
    std::lock_guard guard(s.lock);
    std::erase(s.watched, xid);
}

void window_destroyed(Display* display, ::Window xid, unsigned long serial) {
    unsigned long processed = XLastKnownRequestProcessed(display);
    State& s = state();
    std::lock_guard guard(s.lock);
    prune(s, processed);
    mark_gone(s, xid, serial + 1);
}

void window_let_go(Display* display, ::Window xid) {
    unsigned long next = XNextRequest(display);
    State& s = state();
    std::lock_guard guard(s.lock);
    std::erase(s.watched, xid);
    for (auto& g : s.gone)
        if (g.xid == xid) g.until = next;
}

}  // namespace kiv::shell::gtk
