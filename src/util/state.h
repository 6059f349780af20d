// The per-user state folder and its small files: settings.json, the recent list and the atomic
// replacement that every state file (settings.json, recent, windows) goes through.
//
// Thread-safety: every function may be called from any thread. Writes of one state file are
// serialised inside this module, and each write carries a ticket taken when its content was
// decided: a write that would put older content over newer content is skipped, so two request
// threads saving at once can never leave the older text (or a mixture) in place.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/sync.h"

namespace kiv::util {

using StateDir = std::optional<std::string>;

// KIV_STATE_DIR when set and not empty (used unchanged); else $XDG_STATE_HOME/kiv when that is
// an absolute path; else $HOME/.local/state/kiv when HOME is set and not empty; else nothing.
// A folder that fails state_dir_is_safe gives nothing as well (state is off), and standard
// error says so once per process.
StateDir state_dir();

// True when `dir` is missing (it will be made by us) or is a folder of the effective user that
// no one else can write (neither others nor a group other than ours).
bool state_dir_is_safe(std::string_view dir);

// A cheap shape test for settings texts: after trimming Unicode white space the text starts
// with "{" and ends with "}", and brackets outside strings balance (kinds are not matched).
bool is_balanced_json_object(std::string_view text);

// --- Atomic replacement -------------------------------------------------------------------

// Orders writes of state files; take one when the content to write is decided (under the lock
// that guards that content, if any).
std::uint64_t next_state_ticket();

struct StateWriteError {
    bool making_dir;  // true: creating the folder failed; false: writing or renaming failed
    int err;          // errno
};

// Replaces dir/name with `content`: creates dir with missing parents (0777 before the umask),
// writes dir/<name without extension>.tmp (removed first and created new, never through a
// link) and renames it over dir/name. A folder that fails state_dir_is_safe after it is made
// fails as a folder error (EACCES). When a write with a
// newer ticket has already been done for this file, nothing is written and the result is
// success (the newer content stays).
std::expected<void, StateWriteError> replace_state_file(std::string_view dir, std::string_view name,
                                                        std::string_view content,
                                                        std::uint64_t ticket);

// Writes dir/name directly (no ".tmp", no folder creation), under the same ordering rule.
std::expected<void, StateWriteError> write_state_file_directly(std::string_view dir,
                                                               std::string_view name,
                                                               std::string_view content,
                                                               std::uint64_t ticket);

// Makes `dir` and its missing parents (0777 before the umask); 0 or errno (ENOTDIR when a
// component is a file).
int make_state_dirs(std::string_view dir);

// Reads dir/name whole; nothing when it is missing, unreadable or larger than 16 MiB.
std::optional<std::string> read_state_file(std::string_view dir, std::string_view name);

// --- Settings -----------------------------------------------------------------------------

inline constexpr std::string_view k_no_state_dir_text =
    "settings: no state directory ($HOME unset)";

// settings.json exactly as read, or "{}" without a folder, without a readable file, for invalid
// UTF-8 and for a text that fails is_balanced_json_object.
std::string read_settings(const StateDir& dir);

// Saves an already accepted settings text (the route checks size and shape). Errors:
// k_no_state_dir_text, "settings: {folder}: {os error}", "settings: write: {os error}".
Result<void> save_settings(const StateDir& dir, std::string_view text);

// --- Recent list --------------------------------------------------------------------------

inline constexpr std::size_t k_recent_max = 20;

// The in-memory recent list of the server: most recent first, at most k_recent_max entries.
struct RecentList {
    Mutex lock;
    std::deque<std::string> entries;  // guarded by `lock`
};

// The start-up load: the first 20 lines of "recent" (empty lines kept, existence not checked);
// empty on any failure, invalid UTF-8 included.
std::deque<std::string> read_recent_startup(const StateDir& dir);

// Records that `path` was opened (the metadata route calls it after a successful answer).
// Nothing changes for a folder, for peek, for a path holding a line feed or carriage return
// (the file is one path a line), or when `path` is already first; otherwise the path
// (as lossy UTF-8) moves to the top, the list is cut to 20 and "recent" is replaced. File
// errors are ignored; a poisoned list lock leaves everything unchanged.
void touch_recent(RecentList& recent, const StateDir& dir, std::string_view path, bool peek);

// Empties the list (unless its lock is poisoned) and writes an empty "recent" directly (without
// creating the folder); errors are ignored.
void clear_recent(RecentList& recent, const StateDir& dir);

// A copy of the in-memory entries, most recent first (empty when the lock is poisoned).
std::vector<std::string> recent_entries(RecentList& recent);

// For the Open Recent menu: every line of "recent" whose path exists, in file order, no limit.
std::vector<std::string> load_recent(const StateDir& dir);

}  // namespace kiv::util
