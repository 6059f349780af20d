// The X errors a top-level window leaves behind when another X client destroys it. Until we have
// read its DestroyNotify and torn the widget down, GTK keeps drawing into it, setting its
// properties and moving it; the server answers each such request with an error, and GDK ends
// the process at the first one it has not trapped. These errors are dropped here, before any
// error handler sees them: the ones that name the dead window, and, while it is being let go,
// the ones of resources made from it (a pixmap, a picture, a graphics context). Every other
// error reaches GDK as before.
#pragma once

#include <X11/Xlib.h>

namespace kiv::shell::gtk {

// Hooks the errors of `display`; once, before the first window.
void drop_gone_window_errors(Display* display);

// One of our top-level X windows, from its realization until it is unrealized.
void watch_window(::Window xid);
void unwatch_window(::Window xid);

// Another client destroyed `xid`: its DestroyNotify said the server had processed our requests
// up to `serial`, so every later one may have raced the destruction.
void window_destroyed(Display* display, ::Window xid, unsigned long serial);
// The widget of a destroyed window is torn down: requests from here on no longer reach it, and
// their errors are judged as any other.
void window_let_go(Display* display, ::Window xid);

}  // namespace kiv::shell::gtk
