// The windows file: the open windows, their frames and tabs, written at every exit and read at
// every start. A restore happens only when the file says so, and only once: gui_main disarms the
// file as soon as it has read it.
//
// Numbers are read with from_chars and written with fmt, never through the locale (GTK's start
// may have set one). Every file error is silent: a damaged file restores nothing, a malformed line
// is skipped. A hand-edited file cannot hand the toolkit absurd values: non-finite and
// out-of-range numbers make their line malformed, and sizes and positions are clamped.
//
// Thread-safety: pure functions and plain values, except the file reads and writes, which go
// through util/state's atomic replacement and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/frame.h"

namespace kiv::shell {

struct SavedWindow {
    std::vector<std::string> tabs;  // paths in tab order
    WindowFrame frame;
    std::uint64_t active_tab = 0;
    bool operator==(const SavedWindow&) const = default;
};

struct SavedWindows {
    bool restore = false;
    std::optional<WindowFrame> last;   // the seed of the next window's cascade
    std::vector<SavedWindow> windows;  // front window first
    bool operator==(const SavedWindows&) const = default;
};

// Clamps applied to every frame read or written.
inline constexpr double k_frame_max_position = 32767;
inline constexpr double k_frame_min_size = 1;
inline constexpr double k_frame_max_size = 16384;
// A file holding more than this is cut: the further windows, and their tabs, are ignored.
inline constexpr std::size_t k_saved_windows_max = 100;
inline constexpr std::size_t k_saved_tabs_max = 1000;

// Words of a line, split at runs of Unicode white space.
class Words {
  public:
    explicit Words(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next();

  private:
    std::string_view rest_;
};

// The next four words as a frame: decimal floating-point numbers (one optional leading "+", an
// optional "-", fraction and exponent). None when a word is missing, malformed, not finite or out
// of the double range. Positions are clamped to +-32767 and sizes to 1..16384.
std::optional<WindowFrame> parse_frame(Words& words);

// The file's text read into a record (read_windows_file without the file): invalid UTF-8 gives
// the empty record.
SavedWindows parse_windows_text(std::string_view text);
// The text write_windows_file writes.
std::string windows_file_text(const SavedWindows& saved);

// The file "windows" in the state folder; the empty record when it cannot be read.
SavedWindows read_windows_file(const std::string& state_dir);
// Replaces "windows" through a temporary file (util::replace_state_file); nothing without a folder;
// failures are ignored.
void write_windows_file(const std::optional<std::string>& state_dir, const SavedWindows& saved);

// The system's keep-windows-on-quit preference. Linux desktops have none: false.
bool quit_keeps_windows();

// A display's rectangle in logical pixels.
struct DisplayRect {
    double x = 0, y = 0, w = 0, h = 0;
    // The work area (without panels and docks); all zero: the whole display.
    double work_x = 0, work_y = 0, work_w = 0, work_h = 0;
};
// Whether a saved frame's top-left corner lies on a display: x0 - 8 <= x < x0 + w - 40 and
// y0 - 8 <= y < y0 + h - 40 for one of them.
bool frame_on_displays(const WindowFrame& frame, std::span<const DisplayRect> displays);

// The script that rebuilds a restored window's tabs around its active one, which the window's page
// address opened: the others come back unloaded (they load when first shown), and the page then
// says "restored".
std::vector<std::string> restore_scripts(const SavedWindow& window);

// A frame value for the toolkit: rounded, clamped, never beyond the int range.
int saturating_int(double value);

}  // namespace kiv::shell
