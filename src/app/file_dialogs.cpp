/*
 * Shows a native GTK file chooser without blocking and reports the chosen paths through a
 * callback. show_file_dialog picks the chooser's mode from the operation name and parks the
 * callback on the heap as the signal's data; on_response later takes it back, collects the paths
 * and calls it.
 */
#include "app/file_dialogs.h"

#include <memory>

namespace qm {
namespace {

struct Pending {
  std::function<void(Json)> done;
};

Json chosen_paths(GtkFileChooser* chooser) {
  Json paths = Json::array();
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item; item = item->next) {
    auto* name = static_cast<char*>(item->data);
    // The page speaks JSON, which carries only UTF-8: a path in another encoding cannot reach
    // the backend unchanged, so it is left out rather than altered.
    if (g_utf8_validate(name, -1, nullptr)) paths.push_back(name);
    // Names left out above are freed too. The caller owns both the strings and the list, and
    // g_slist_free releases only the list cells.
    g_free(name);
  }
  g_slist_free(files);
  return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Taking ownership at once frees the callback on return, so the data pointer is good for a
  // single response.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  Json chosen =
      response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog)) : Json::array();
  // Drops the reference from gtk_file_chooser_native_new, but only after the paths have been read
  // from the dialog.
  g_object_unref(dialog);
  pending->done(std::move(chosen));
}

}  // namespace

bool is_file_dialog(const std::string& operation) {
  return operation == "chooseFiles" || operation == "chooseFolder" || operation == "chooseSaveFile";
}

void show_file_dialog(GtkWindow* parent, const std::string& operation,
                      const std::string& suggested_name, std::function<void(Json chosen)> done) {
  // These defaults serve "chooseFiles" and also an unknown name, so callers ask is_file_dialog
  // first.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = "Choose files to upload";
  const char* accept = "Upload";
  if (operation == "chooseFolder") {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    title = "Choose a folder";
    accept = "Choose";
  } else if (operation == "chooseSaveFile") {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    title = "Save the download as";
    accept = "Save";
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, parent, action, accept, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, operation == "chooseFiles");
  if (operation == "chooseSaveFile") {
    // Downloads never replace a local file; the backend refuses an existing one.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qm
