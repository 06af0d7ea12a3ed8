#pragma once
// The page's alert, confirm and prompt in dialogs of the program's own, titled
// with the product name: WebKit's would be titled
// "JavaScript - korvane://app/index.html". (Under WebDriver the automation
// session answers them instead, so they are not connected there.)

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace qv_shell {

class ScriptDialogs {
 public:
  // `parent` is the window the dialogs belong to (null once it is gone).
  ScriptDialogs(WebKitWebView* view, std::string title, std::function<GtkWindow*()> parent);
  ScriptDialogs(const ScriptDialogs&) = delete;
  ScriptDialogs& operator=(const ScriptDialogs&) = delete;

 private:
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);

  std::string title_;
  std::function<GtkWindow*()> parent_;
};

}  // namespace qv_shell
