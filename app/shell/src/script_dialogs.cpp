#include "qv_shell/script_dialogs.hpp"

#include <utility>

namespace qv_shell {

ScriptDialogs::ScriptDialogs(WebKitWebView* view, std::string title, std::function<GtkWindow*()> parent)
    : title_(std::move(title)), parent_(std::move(parent)) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(&ScriptDialogs::on_script_dialog), this);
}

gboolean ScriptDialogs::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<ScriptDialogs*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(
      self->parent_(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), self->title_.c_str());
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(box))), entry, FALSE, FALSE, 6);
    gtk_widget_show(entry);
  }
  const bool ok = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, ok);
  } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    // Cancel answers null to the page; the text is set only for OK.
    if (ok) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  }
  gtk_widget_destroy(box);
  return TRUE;
}

}  // namespace qv_shell
