/*
 * Opens the desktop's file chooser without blocking and hands the selection back through a
 * callback. show() builds the dialog, moves the callback into a heap Pending and returns; the GTK
 * main loop later calls on_response, which turns the selection into ChosenFile entries. Ownership
 * crosses that signal: the dialog and the Pending made by show() are released in on_response.
 */
#include "platform/gtk/file_picker.h"

#include <gtk/gtk.h>

namespace lumetto::gtk {
namespace {

// The new filter carries a floating reference, which gtk_file_chooser_add_filter takes over, so
// nothing has to unref it.
GtkFileFilter* filter(const char* name, std::initializer_list<const char*> mime_types) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, name);
  for (const char* type : mime_types) gtk_file_filter_add_mime_type(f, type);
  return f;
}

struct Pending {
  std::function<void(std::vector<ChosenFile>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer user) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(user));
  std::vector<ChosenFile> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item; item = item->next) {
      GFile* file = G_FILE(item->data);
      ChosenFile entry;
      char* uri = g_file_get_uri(file);
      entry.uri = uri ? uri : "";
      g_free(uri);
      // g_file_get_path gives null for a file with no local path; entry.path then stays empty and
      // only the URI names the file.
      if (char* path = g_file_get_path(file)) {
        entry.path = path;
        g_free(path);
      }
      chosen.push_back(std::move(entry));
    }
    g_slist_free_full(files, g_object_unref);
  }
  g_object_unref(dialog);
  pending->done(std::move(chosen));
}

class NativeFilePicker final : public FilePicker {
 public:
  // True only while this thread owns the default main context, as inside the main loop's
  // callbacks; before the loop runs it is false even on the right thread.
  bool on_main_thread() const override { return g_main_context_is_owner(g_main_context_default()); }

  Result<void, std::string> show(GtkWindow* parent,
                                 std::function<void(std::vector<ChosenFile>)> done) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "사진과 동영상 가져오기", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "가져오기", "취소");
    if (!dialog) return fail(std::string("the file chooser could not be made"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    gtk_file_chooser_add_filter(chooser, filter("사진과 동영상", {"image/*", "video/*"}));
    gtk_file_chooser_add_filter(chooser, filter("사진", {"image/*"}));
    gtk_file_chooser_add_filter(chooser, filter("동영상", {"video/*"}));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return {};
  }
};

}  // namespace

std::unique_ptr<FilePicker> native_file_picker() { return std::make_unique<NativeFilePicker>(); }

}  // namespace lumetto::gtk
