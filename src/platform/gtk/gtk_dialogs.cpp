// Native file dialogs of the GTK desktop. Commands run on the main thread, where GTK lives, so
// each dialog runs modally right there.

#include <gtk/gtk.h>

#include "platform/dialogs.hpp"
#include "platform/gtk/gtk_shell.hpp"

namespace platform {
namespace {

std::string take_path(GFile* file) {
  std::string out;
  if (char* path = g_file_get_path(file)) {
    out = path;
    g_free(path);
  }
  return out;
}

class GtkDialogs final : public Dialogs {
 public:
  std::vector<std::string> pick_files(const std::string& title) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    std::vector<std::string> paths;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
      for (GSList* it = files; it != nullptr; it = it->next) {
        std::string path = take_path(G_FILE(it->data));
        if (!path.empty()) paths.push_back(std::move(path));
      }
      g_slist_free_full(files, g_object_unref);
    }
    g_object_unref(dialog);
    return paths;
  }

  std::optional<std::string> pick_folder(const std::string& title) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    std::optional<std::string> folder;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
        std::string path = take_path(file);
        g_object_unref(file);
        if (!path.empty()) folder = std::move(path);
      }
    }
    g_object_unref(dialog);
    return folder;
  }

  std::optional<std::string> save_file(const std::string& title,
                                       const std::string& proposed_name) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), proposed_name.c_str());
    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
        std::string path = take_path(file);
        g_object_unref(file);
        if (!path.empty()) chosen = std::move(path);
      }
    }
    g_object_unref(dialog);
    return chosen;
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace platform
