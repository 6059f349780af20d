// What reaches the event loop: the program's own ShellEvents, posted through a proxy from any
// thread, and the window shell's native events (close button, focus, opened files, reopen, the end
// of the loop). Both are handled one at a time, in order, on the main thread by handle_event.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "instance/single_instance.h"

namespace kiv::shell {

// The window shell's id of one native window; never reused within a process.
using WindowId = std::uint64_t;

// ShellEvents, in tag order.
using HandoffEvent = instance::Handoff;  // 0: from the single-instance listener
struct OpenEvent {                       // 1: a file dropped on a window
    WindowId window = 0;
    std::string path;
};
struct DragEvent {  // 2: files entering (on) or leaving / dropped (off)
    WindowId window = 0;
    bool on = false;
};
struct PageLoadedEvent {  // 3: a load of the window's page finished, or the 1.5 s fallback
    WindowId window = 0;
};
struct TitleEvent {  // 4: the page's document title changed
    WindowId window = 0;
    std::string text;
};
struct IpcEvent {  // 5: a message the page posted through window.ipc
    WindowId window = 0;
    std::string text;
};
struct MenuCommandEvent {  // 6: a menu item was chosen
    std::uint64_t tag = 0;
};
struct ReleaseHiddenEvent {};  // 7: a spare may have been hidden long enough
struct ChordEvent {            // 8: one KIV_KEYS chord to replay
    std::string chord;
};

using ShellEvent = std::variant<HandoffEvent, OpenEvent, DragEvent, PageLoadedEvent, TitleEvent,
                                IpcEvent, MenuCommandEvent, ReleaseHiddenEvent, ChordEvent>;

// Native events.
struct CloseRequestEvent {
    WindowId window = 0;
};
struct FocusEvent {
    WindowId window = 0;
    bool gained = false;
};
struct OpenUrlsEvent {  // files opened from the desktop: file URLs
    std::vector<std::string> urls;
};
struct ReopenEvent {
    bool has_visible_windows = false;
};
struct LoopEndEvent {
    // The desktop session ends (SIGTERM, SIGHUP, the display lost), not the user's quit.
    bool session_ending = false;
};
struct WebProcessEndedEvent {  // the web process behind a window's view crashed or was killed
    WindowId window = 0;
    std::string reason;
};
// The native window was destroyed from outside (another X client destroyed it, not a close
// through the window manager). The backend no longer touches it; until destroy_window it still
// answers the window's last known place, scale and content size.
struct WindowGoneEvent {
    WindowId window = 0;
};

// The desktop's light or dark preference changed (Backend::system_dark says which it is now).
struct DesktopThemeEvent {};

using NativeEvent =
    std::variant<CloseRequestEvent, FocusEvent, OpenUrlsEvent, ReopenEvent, LoopEndEvent,
                 WebProcessEndedEvent, WindowGoneEvent, DesktopThemeEvent>;

using LoopEvent = std::variant<ShellEvent, NativeEvent>;

enum class ControlFlow { wait, exit };

}  // namespace kiv::shell
