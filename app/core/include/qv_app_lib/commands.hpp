#pragma once
// Command bodies and the helpers they share. Each body takes the state (and
// the application handle where it needs the window) and answers JSON text or
// an error text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "do_zave/beneath.hpp"
#include "do_zave/project.hpp"
#include "do_zave/results.hpp"
#include "do_zave/types.hpp"
#include "qv_app_lib/app_handle.hpp"
#include "qv_app_lib/dispatcher.hpp"
#include "qv_app_lib/state.hpp"

namespace qv_app_lib {

namespace fs = std::filesystem;
using VoidText = std::expected<void, std::string>;

// --- locations -------------------------------------------------------------
std::optional<fs::path> home_dir();
fs::path config_dir();
std::optional<fs::path> data_dir();
fs::path recents_file_path();
fs::path default_project_dir();
std::optional<fs::path> portal_token_path();
std::optional<fs::path> screencast_token_path();

// --- recents -----------------------------------------------------------------
// Equal when their components are equal ("a/b/" == "a/./b", "a//b" == "a/b").
bool paths_equal(const fs::path& a, const fs::path& b);
do_zave::RecentProjects load_recent_projects();
VoidText save_recent_projects(const do_zave::RecentProjects& recents);
void push_recent_project(do_zave::RecentProjects& recents, const fs::path& path);
std::vector<do_zave::RecentEntry> recent_projects_with_names(const std::vector<fs::path>& paths);

// --- the open project's lock ------------------------------------------------
// Claims the project directory at `root` for this Korvane before anything in
// it is read or written: an exclusive flock, taken without waiting and shared
// with the claims this Korvane already holds of the same directory. Fails
// with the German message naming the holder when another Korvane has the
// project open. Null where the directory cannot be opened (the open reports
// its own error) or its filesystem has no locks (a warning; opened unguarded).
std::expected<ProjectClaimHandle, std::string> claim_project_dir(AppState& state, const fs::path& root);
// Makes `project` the open one; its claim is held until another one is opened.
void make_project_current(AppState& state, const do_zave::Project& project, ProjectClaimHandle claim);
// Why the open project's path no longer leads to its folder (moved or
// removed since it was opened); nothing while it does.
std::optional<std::string> project_lost(const AppState& state);

// --- runtime build ---------------------------------------------------------
enum class InputChoice { Tablet, Portal, Uinput };
// The first backend tried for a QV_INPUT_BACKEND value (lower-cased, never
// trimmed) and the Wayland test.
InputChoice choose_input_backend(std::optional<std::string_view> input_backend_env,
                                 std::optional<std::string_view> session_type_env);
// The status line's text when neither the portal nor /dev/uinput gave an
// input backend (an empty portal error: the portal was not tried).
std::string input_unavailable_reason(std::string_view portal_error, std::string_view uinput_error);
// The reason's start when the user cancelled the desktop's permission dialog.
inline constexpr const char* kInputDialogCancelled =
    "Freigabe im Dialog des Desktops abgebrochen — Settings → „Runtime neu initialisieren“ fragt erneut";
VoidText init_project_runtime(AppState& state, const do_zave::Project& project, const do_zave::AppConfig& config);
std::optional<std::string> read_token(const std::optional<fs::path>& path);
// Replaces the token file atomically with a file of mode 0600.
std::expected<void, do_zave::IoError> write_token(const fs::path& path, std::string_view token);
void save_portal_token(const std::string& token);
void save_screencast_token(const std::string& token);

// --- capture probe ------------------------------------------------------------
void run_capture_probe(AppState& state);
// The desktop's keyboard layout where it can be read: sway's IPC (SWAYSOCK),
// GNOME's input sources, KDE's kxkbrc, and otherwise (or when those hold
// none) the XKB state of the X server (DISPLAY, Xwayland under Wayland).
std::optional<std::string> desktop_keyboard_layout();
std::optional<std::string> gnome_keyboard_layout();
// The active group's layout of the display's keyboard ("de", "us").
std::optional<std::string> x11_keyboard_layout(const char* display);
// The first of KDE's own layouts; none when KDE keeps the system's.
std::optional<std::string> kde_keyboard_layout(const std::filesystem::path& kxkbrc);
std::optional<std::string> sway_keyboard_layout(const std::string& socket_path);
bool is_german_layout(std::string_view layout);
// The reason capture cannot work on an X11 desktop whose Debian 12 portal
// backends have no Screenshot portal (neither GNOME nor KDE); nullopt elsewhere.
std::optional<std::string> desktop_without_screenshot_portal(std::optional<std::string_view> session_type,
                                                             std::optional<std::string_view> current_desktop);
// XDG_SESSION_TYPE as capture sees it: a "tty" session (what startx leaves)
// or one without it (xinit without logind) with DISPLAY and no
// WAYLAND_DISPLAY is x11.
std::optional<std::string_view> effective_session_type(std::optional<std::string_view> session_type,
                                                       std::optional<std::string_view> display,
                                                       std::optional<std::string_view> wayland_display);
// The mend for a Sway session that sets no XDG_CURRENT_DESKTOP (Sway 1.7:
// the portal then hands Screenshot to another desktop's backend); nullopt
// where the desktop is named or the session is no Sway (SWAYSOCK).
std::optional<std::string> sway_without_current_desktop(std::optional<std::string_view> swaysock,
                                                        std::optional<std::string_view> current_desktop);
// A Sway or other wlroots session: SWAYSOCK, or XDG_CURRENT_DESKTOP naming one.
bool wlroots_session(std::optional<std::string_view> swaysock, std::optional<std::string_view> current_desktop);
// For a screenshot that failed because the portal has no Screenshot interface
// (`error`) on a wlroots session: the backends whose files are absent from
// the portal's folder, and the line that installs them; nullopt for another
// failure or where both are there.
std::optional<std::string> wlroots_missing_backends(std::string_view error, const std::filesystem::path& portals_dir);
void spawn_capture_probe(std::shared_ptr<AppState> state);
// A screenshot that worked after all (the probe may have timed out while the
// portal started): the capability says so and the screen size follows the
// picture's (width and height 0: size unknown, a region).
void note_screenshot_worked(AppState& state, std::uint32_t width, std::uint32_t height);
// `inner` reporting each successful capture to note_screenshot_worked; the
// state holds the runtime that holds this backend.
qv_runtime::CaptureHandle capture_noting_success(AppState& state, qv_runtime::CaptureHandle inner);

// --- names and paths ------------------------------------------------------------
std::string sanitize_name_chars(std::string_view name);
std::string safe_file_name(std::string_view name);
// The folder of the project's captures below anchors/; it belongs to no anchor.
inline constexpr const char* kCapturesDir = "captures";
// The directory of an anchor below anchors/: safe_file_name, except that a
// name giving "captures" gets "captures_1", so that no anchor command ever
// moves, renames or removes the project's captures with an anchor.
std::string anchor_dir_name(std::string_view name);
// A name holding NUL would be cut short by the OS and name another file:
// refused with kNulName.
inline constexpr const char* kNulName = "Name enthält ein NUL-Byte";
VoidText check_name(std::string_view name);
// The longest directory name the file systems take (NAME_MAX).
inline constexpr std::size_t kMaxDirName = 255;
// Unicode White_Space trimmed at both ends.
std::string trim_ws(std::string_view text);
// ".." anywhere or a leading "/" (and NUL bytes) are refused.
bool relative_path_ok(std::string_view path);
// Lower-cased extension after the last dot that is not the first character;
// nullopt when there is none ("shot." gives "").
std::optional<std::string> path_extension(const fs::path& path);
std::string extension_or_png(const fs::path& path);
std::string mime_for(const fs::path& path);
// Extensions of the pictures this program reads (and the page offers).
bool is_image_extension(std::string_view lowered_ext);
std::string base64_encode(std::string_view bytes);
// Removes every sample whose path equals `path` component by component.
void retain_samples_except_path(std::vector<do_zave::Sample>& samples, const fs::path& path);

// --- files beneath the project ---------------------------------------------------
// The project root opened so that anchors/ and .trash/ are reached below it
// with no symbolic link followed; the error is "<root>: <reason>".
std::expected<do_zave::Beneath, std::string> project_tree(const fs::path& root);
// Whether anything (a dangling link too) exists at `name` in `dirfd`.
bool exists_at(int dirfd, const std::string& name);
// A refused link is answered with its own text alone; any other failure of
// a step as "<step>: <reason>".
std::string step_error(std::string_view step, const do_zave::IoError& e);
// An open directory below the project's anchors/ with its full path (for messages).
struct AnchorsDir {
  fs::path path;
  do_zave::UniqueFd fd;
};
std::expected<AnchorsDir, do_zave::IoError> open_anchors_dir(const fs::path& root, const fs::path& rel, bool create);
// A file made by claim_new_file; `error` is the errno of a failed create
// (then `fd` is closed).
struct NewFile {
  fs::path path;
  std::string name;
  do_zave::UniqueFd fd;
  int error = 0;
};
// Creates exclusively, following no link, the first name_of(n), n < count,
// at which nothing exists (a dangling link counts as taken: a write never
// lands outside and never replaces a file); nullopt when all are taken.
std::optional<NewFile> claim_new_file(const AnchorsDir& dir, const std::function<std::string(int)>& name_of,
                                      int count = 10000);
// Fills a claimed file with `bytes`, or with what is left of `src_fd`, and
// closes it; on failure the partial file is removed and the OS text answered.
VoidText fill_new_file(NewFile& file, const AnchorsDir& dir, std::string_view bytes);
VoidText copy_into_new_file(NewFile& file, const AnchorsDir& dir, int src_fd);
// Closes and removes a claimed file that will not be filled.
void discard_new_file(NewFile& file, const AnchorsDir& dir);
// `written` relative to `anchors`; "strip_prefix unexpected" outside it.
std::expected<std::string, std::string> relative_result(const fs::path& written, const fs::path& anchors);

// --- anchors file -------------------------------------------------------------
// The registered anchor of that name (names compare byte for byte).
std::optional<do_zave::Anchor> find_anchor(const qv_runtime::Runtime& rt, std::string_view name);
VoidText write_anchors_toml(const fs::path& path, const qv_runtime::Runtime& runtime);
// The same with exactly these anchors (sorted by name here).
VoidText write_anchors_toml(const fs::path& path, std::vector<do_zave::Anchor> anchors);
// write_anchors_toml on the project's anchors file; "persist anchors: {}".
VoidText persist_anchors(const qv_runtime::Runtime& rt, const do_zave::Project& project);
// Applies `change` to the registry and writes anchors.toml; when either
// fails, the records named in `touched` are put back as they were, so the
// registry never shows what the file does not hold.
VoidText commit_anchors(qv_runtime::Runtime& rt, const do_zave::Project& project,
                        const std::vector<std::string>& touched, const std::function<VoidText()>& change);
// An anchor directory `dir` below anchors/ and its trash entry `entry`.
struct TrashedDir {
  std::string dir;
  std::string entry;
};
// The part before "_<seconds>" of a trash entry for `dir_name`: the name
// itself, or for a long one a shortened name with a hash, so the entry fits.
std::string trash_base_name(std::string_view dir_name);
// The move that was made, or nullopt when there was no directory to move.
std::expected<std::optional<TrashedDir>, std::string> move_anchor_to_trash(const fs::path& root, std::string_view name);
// Moves the directory back (from the trash, or into it with `into_trash`)
// after a later step failed; a failure is only logged.
void undo_trash_move(const fs::path& root, const TrashedDir& moved, bool into_trash = false);
// Puts right what a killed delete, restore or rename left, when a project is
// opened: a listed anchor whose folder is in the trash gets it back; of the
// directories a rename marked, the one no anchor uses is removed and the
// other keeps no mark. Folders the user made are never touched.
void recover_anchor_dirs(const qv_runtime::Runtime& rt, const do_zave::Project& project);
// Whether an anchor other than `except` keeps files in directory `dir`.
bool directory_shared(const qv_runtime::Runtime& rt, std::string_view except, std::string_view dir);
// Removes the anchor from the registry and anchors.toml and moves its
// directory to the trash (unless another anchor still uses it). The move
// goes first; when the write fails, it is undone and the registry kept.
// `step` is told of each file effect ("trashed", "written").
VoidText remove_anchor_to_trash(qv_runtime::Runtime& rt, const do_zave::Project& project, const std::string& name,
                                const std::function<void(std::string_view)>& step = {});

// --- screen captures -------------------------------------------------------------
// Captures the primary screen into anchors/captures/capture_<secs>.png and
// answers the path relative to anchors.
std::expected<std::string, std::string> capture_to_captures_dir(AppState& state);

// --- the desktop notification ----------------------------------------------------
// Notify over the session bus (org.freedesktop.Notifications) on a thread of
// its own; a failure is only logged.
void notify_desktop(std::string title, std::string body);
// Takes every notification of notify_desktop still shown off the desktop
// (waits for the server's answers, a few seconds at most).
void withdraw_desktop_notifications();
// The same call, waiting for the answer (the thread body of notify_desktop).
VoidText send_notification(const std::string& title, const std::string& body);

// --- the script worker ------------------------------------------------------------
// How long the desktop gets to take the hidden window off the screen before
// anything looks at the screen.
inline constexpr std::chrono::milliseconds kHiddenWindowSettle{1500};
// The longest a run waits, after hiding the window, for the desktop to take
// the keyboard focus off it (keys before that go to no window).
inline constexpr std::chrono::milliseconds kFocusLeaveLimit{3000};
// The longest a closing window waits for the run it stopped to end.
inline constexpr std::chrono::milliseconds kCloseRunLimit{10000};
// The window is being closed: stops a run as Stop does and waits for its end
// (outcome logged, its notification withdrawn), withdraws the notifications
// still shown, then calls `proceed` (on a thread of its own).
void end_for_close(AppState& state, std::function<void()> proceed);
// Hides the window, runs the script, shows the window again and tells the
// outcome (log, notification, the page's qv-script-run event). Without F9 the
// run's beacon keeps a way back to Stop while the window is hidden.
void run_script_worker(std::shared_ptr<AppState> state, AppHandle& app, qv_runtime::Runtime runtime,
                       std::string script);

// A second start of the program asked for the window (the shell owns the
// program's bus name for the whole process): it comes back with the run and
// its Stop, also when the run is about to hide it.
void show_for_second_start(AppState& state, AppHandle& app);
// Whether the session's notification server has the "actions" capability
// (shows the Stop button); false without a server.
bool notifications_have_actions();
// The run's notification with Stop, on a thread of its own; returns once the
// desktop has it (or after 3 s), so that no later notification comes first.
RunBeaconClose start_run_beacon(std::string title, std::string body, RunBeaconCallbacks callbacks);

// Ends the active run; `by` is "page", "notification" or "f9".
// Fails with kNoRunActive when nothing runs.
std::expected<void, std::string> stop_script_run(AppState& state, std::string_view by);
inline constexpr const char* kNoRunActive = "Es läuft gerade kein Skript.";
inline constexpr const char* kRunAlreadyActive =
    "Es läuft bereits ein Skript — erst stoppen oder sein Ende abwarten, dann erneut starten.";
// A run belongs to the project it started in (its log, its F9): no other
// project is opened or created until it has ended.
bool script_run_active(AppState& state);
inline constexpr const char* kProjectSwitchDuringRun =
    "Während ein Skript läuft, kann kein anderes Projekt geöffnet oder angelegt werden — erst den Lauf stoppen "
    "(Stopp oder F9) oder sein Ende abwarten.";
// The run's state as the page reads it (get_script_run, qv-script-run).
std::string script_run_json(const ScriptRun& run);
// The script line an error text names ("… (line 3, position 7)"), 0 for none.
std::int64_t error_line(std::string_view error);

// --- registration of the command families ------------------------------------------
void add_state_commands(std::vector<CommandSpec>& table);
void add_project_commands(std::vector<CommandSpec>& table);
void add_script_commands(std::vector<CommandSpec>& table);
void add_anchor_commands(std::vector<CommandSpec>& table);
void add_sample_commands(std::vector<CommandSpec>& table);
void add_screen_commands(std::vector<CommandSpec>& table);

}  // namespace qv_app_lib
