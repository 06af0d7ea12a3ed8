#pragma once
// File and message dialogs for the page, and the scripted answers that stand
// in for a person in end-to-end tests (WebDriver cannot drive native dialogs).

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkFileFilter GtkFileFilter;

namespace qv_shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct OpenRequest {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::string default_path;
};

struct SaveRequest {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

struct MessageRequest {
  std::string text;
  std::string title;
  std::string kind;  // "info", "warning" or "error"
};

// Decode the page's option objects; unknown keys are ignored, wrong types
// fail with a text naming the key.
std::expected<OpenRequest, std::string> parse_open_request(const nlohmann::json& args);
std::expected<SaveRequest, std::string> parse_save_request(const nlohmann::json& args);
std::expected<MessageRequest, std::string> parse_message_request(const nlohmann::json& args);

// A glob that matches the extension in any letter case: "png" → "*.[pP][nN][gG]".
std::string case_insensitive_pattern(std::string_view extension);

// A GtkFileFilter (floating reference) for one filter of the page.
GtkFileFilter* make_gtk_filter(const FileFilter& filter);

// Scripted answers: the file named by QV_TEST_DIALOG_SCRIPT holds one answer
// per line, taken in order by the file and save dialogs (the file is read
// again at every dialog, so a test may append answers while the program
// runs). A line is a path; an empty line, "-" or a missing line cancels.
// When QV_TEST_DIALOG_LOG names a file, every dialog (message boxes too) is
// appended to it as one JSON line.
class DialogScript {
 public:
  static std::optional<DialogScript> from_env();
  DialogScript(std::string script_path, std::string log_path);

  // The next answer, or nullopt for "cancelled".
  std::optional<std::string> next_answer();
  void record(const nlohmann::json& entry) const;

 private:
  std::string script_path_;
  std::string log_path_;
  std::size_t taken_ = 0;
};

// The answer of a dialog as the page receives it: a path, an array of paths
// (open with `multiple`), or null when cancelled.
using DialogDone = std::function<void(nlohmann::json)>;

// Native dialogs (GtkFileChooserNative: the portal's file chooser where one
// runs); call on the GTK main thread. `done` runs there once.
void show_open_dialog(GtkWindow* parent, const OpenRequest& request, DialogDone done);
void show_save_dialog(GtkWindow* parent, const SaveRequest& request, DialogDone done);
void show_message_dialog(GtkWindow* parent, const MessageRequest& request, DialogDone done);

}  // namespace qv_shell
