// The per-user state folder and its small files: settings.json, the recent list and the atomic
// replacement that every state file (settings.json, recent, windows) goes through.
//
// Thread-safety: every function may be called from any thread. Writes of one state file are
// serialised inside this module, and each write carries a ticket taken when its content was
// decided: a write that would put older content over newer content is skipped, so two request
// threads saving at once can never leave the older text (or a mixture) in place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"
#include "util/result.h"
#include "util/sync.h"

namespace kiv::util {

using StateDir = std::optional<std::string>;

// KIV_STATE_DIR when set and not empty (used unchanged); else $XDG_STATE_HOME/kiv when that is
// an absolute path; else $HOME/.local/state/kiv when HOME is set and not empty; else nothing.
// A folder state_dir_problem refuses gives nothing as well (state is off), and standard
// error says so once per process.
StateDir state_dir();

// The folder state_dir picks from the environment, before any check.
StateDir chosen_state_dir();

// Why `dir` may not hold our state: "not a folder", "owned by another user", "writable by
// others" (others, or a group other than ours) or "a symbolic link to no folder"; nothing when
// it is missing (it will be made by us) or is a folder of the effective user that no one else
// can write. A link is judged by the folder it names. Once open_state_folder holds `dir` open,
// the held folder is judged, whatever the name stands for since.
std::optional<std::string_view> state_dir_problem(std::string_view dir);

// A cheap shape test for settings texts: after trimming Unicode white space the text starts
// with "{" and ends with "}", and brackets outside strings balance (kinds are not matched).
bool is_balanced_json_object(std::string_view text);

// --- Atomic replacement -------------------------------------------------------------------

// The mode of every file kept for the state (settings, the recent list, saved windows, the usage
// log, their temporary files): its user's alone, whatever the umask and the folder's own mode.
inline constexpr mode_t k_state_file_mode = 0600;

// Orders writes of state files; take one when the content to write is decided (under the lock
// that guards that content, if any).
std::uint64_t next_state_ticket();

struct StateWriteError {
    bool making_dir;  // true: making, opening or checking the folder failed
    int err;          // errno
    // Set when the folder was refused by the check of state_dir_problem: the reason.
    std::string_view refusal = {};
};

// The state folder `dir` as a descriptor. It is opened once per process (O_DIRECTORY |
// O_NOFOLLOW; when `dir` is a link, the folder it names then is opened so) and every later call
// for the same `dir` hands out the same descriptor, so a folder swapped for a link, or a link
// changed, after the open changes nothing: the state files are reached relative to it. The folder
// is checked on the descriptor at every call (state_dir_problem's rules). With `create` a missing
// folder is made first, with its parents (0700: closed to others); one deleted since it was opened
// is opened afresh.
std::expected<std::shared_ptr<const FileFd>, StateWriteError> open_state_folder(
    std::string_view dir, bool create);

// The folder `name` inside the folder descriptor `at` (made when missing with `create`), opened
// and checked the same way: a link in its place is refused. One left open to others (an older
// build made it so) is closed: it is ours, and holds the usage log.
std::expected<FileFd, StateWriteError> open_state_subfolder(int at, std::string_view name,
                                                            bool create);

// A temporary name for one write of `name`, unique to that write: the name's base (up to its
// last dot), the process id, a counter and a random number, then ".tmp".
std::string state_temp_name(std::string_view name);

// Replaces dir/name with `content`, reaching both through open_state_folder (made when missing
// with `make_folder`): writes a new file under state_temp_name(name), created afresh and never
// through a link, with k_state_file_mode, and renames it over dir/name. The old file is never
// written to, so a second name of it keeps its bytes. When a write with a newer ticket has already
// been done for this file, nothing is written and the result is success (the newer content stays).
std::expected<void, StateWriteError> replace_state_file(std::string_view dir, std::string_view name,
                                                        std::string_view content,
                                                        std::uint64_t ticket,
                                                        bool make_folder = true);

// Makes `dir` and its missing parents (0700: closed to others); 0 or errno (ENOTDIR when a
// component is a file).
int make_state_dirs(std::string_view dir);

// Reads dir/name whole, relative to open_state_folder; nothing when it is missing, unreadable,
// larger than 16 MiB, a link, not a regular file, or a file with more than one name.
std::optional<std::string> read_state_file(std::string_view dir, std::string_view name);

// --- Settings -----------------------------------------------------------------------------

inline constexpr std::string_view k_no_state_dir_text =
    "settings: no state directory ($HOME unset)";

// settings.json exactly as read, or "{}" without a folder, without a readable file, for invalid
// UTF-8 and for a text that fails is_balanced_json_object.
std::string read_settings(const StateDir& dir);

// Saves an already accepted settings text (the route checks size and shape). Errors:
// k_no_state_dir_text, "settings: {folder}: {os error or refusal}" (the refusal of the chosen
// folder also when `dir` is nothing because state_dir refused it), "settings: write: {os error}".
Result<void> save_settings(const StateDir& dir, std::string_view text);

// --- Recent list --------------------------------------------------------------------------

inline constexpr std::size_t k_recent_max = 20;

// The in-memory recent list of the server: most recent first, at most k_recent_max entries.
// Entries are paths as their bytes, not always UTF-8; "recent" holds them one a line.
struct RecentList {
    Mutex lock;
    std::deque<std::string> entries;  // guarded by `lock`
};

// The start-up load: the first 20 lines of "recent" as their bytes (empty lines kept, existence
// not checked); empty when the file cannot be read.
std::deque<std::string> read_recent_startup(const StateDir& dir);

// Records that `path` was opened (the metadata route calls it after a successful answer).
// Nothing changes for a folder, for peek, for a path holding a line feed or carriage return
// (the file is one path a line), or when `path` is already first; otherwise the path
// (its bytes) moves to the top, the list is cut to 20 and "recent" is replaced. File
// errors are ignored; a poisoned list lock leaves everything unchanged.
void touch_recent(RecentList& recent, const StateDir& dir, std::string_view path, bool peek);

// Empties the list (unless its lock is poisoned) and replaces "recent" with an empty file
// (without creating the folder); errors are ignored.
void clear_recent(RecentList& recent, const StateDir& dir);

// A copy of the in-memory entries, most recent first (empty when the lock is poisoned).
std::vector<std::string> recent_entries(RecentList& recent);

// For the Open Recent menu: every line of "recent" whose path exists, in file order, no limit.
std::vector<std::string> load_recent(const StateDir& dir);

}  // namespace kiv::util
