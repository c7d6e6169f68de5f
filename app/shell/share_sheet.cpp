/*
 * Shows a popover in the main window with three actions for a list of files: open them with a
 * chosen program, show them in the file manager, or copy their addresses. present_picker turns the
 * paths into file URIs and attaches them to the popover, and each button's handler finds them
 * again by walking up from the button. One popover is kept per thread and the next one replaces
 * it. set_main_thread must have run on the GTK thread first, or each request is refused.
 */
#include "app/shell/share_sheet.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>

#include "base/error/core_error.h"

namespace lumetto::share {
namespace {

// Until it is set, this is the id of no thread, which equals no running thread's id.
std::thread::id main_thread;

// One per thread; only the main thread ever fills it. Its end releases the last popover.
struct PickerSlot {
  GtkWidget* picker = nullptr;
  ~PickerSlot() { replace(nullptr); }
  // Destroying takes the widget off the screen, while the unref gives back the reference
  // present_picker took with g_object_ref_sink. Both are needed for the memory to go.
  void replace(GtkWidget* next) {
    if (picker != nullptr) {
      gtk_widget_destroy(picker);
      g_object_unref(picker);
    }
    picker = next;
  }
};
thread_local PickerSlot slot;

// The file URIs the popover's actions use, in the order given.
struct Items {
  std::vector<std::string> uris;
};

void free_items(gpointer data) { delete static_cast<Items*>(data); }

// Works only for a widget inside the popover. The result is borrowed, so it must not be kept
// beyond the popover's life.
Items* items_of(GtkWidget* widget) {
  GtkWidget* popover = gtk_widget_get_ancestor(widget, GTK_TYPE_POPOVER);
  return static_cast<Items*>(g_object_get_data(G_OBJECT(popover), "lumetto-items"));
}

void open_with(GtkButton* button, gpointer) {
  Items* items = items_of(GTK_WIDGET(button));
  GtkWidget* popover = gtk_widget_get_ancestor(GTK_WIDGET(button), GTK_TYPE_POPOVER);
  // gtk_widget_get_toplevel returns the topmost widget even if it is no window, hence the
  // GTK_IS_WINDOW check before it becomes the dialog's parent.
  GtkWidget* top = gtk_widget_get_toplevel(gtk_popover_get_relative_to(GTK_POPOVER(popover)));
  gtk_popover_popdown(GTK_POPOVER(popover));
  if (items == nullptr || items->uris.empty()) return;
  // The chooser offers programs on the strength of the first file alone, but the chosen one is
  // launched with all the URIs.
  GFile* file = g_file_new_for_uri(items->uris.front().c_str());
  GtkWidget* dialog = gtk_app_chooser_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                                 GTK_DIALOG_MODAL, file);
  g_object_unref(file);
  // The dialog can outlive the popover, so it gets its own copy, which the closure's destroy
  // function deletes when the handler is disconnected.
  auto* uris = new std::vector<std::string>(items->uris);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* uris = static_cast<std::vector<std::string>*>(data);
        if (response == GTK_RESPONSE_OK) {
          GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
          if (app != nullptr) {
            GList* list = nullptr;
            // The list nodes only borrow the strings, so g_list_free later frees the nodes and
            // nothing else.
            for (const auto& uri : *uris) list = g_list_append(list, const_cast<char*>(uri.c_str()));
            GError* error = nullptr;
            if (!g_app_info_launch_uris(app, list, nullptr, &error)) {
              std::cerr << "[lumetto] could not open the shared files: "
                        << (error != nullptr ? error->message : "no handler") << "\n";
              g_clear_error(&error);
            }
            g_list_free(list);
            g_object_unref(app);
          }
        }
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      uris, [](gpointer data, GClosure*) { delete static_cast<std::vector<std::string>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

void show_in_folder(GtkButton* button, gpointer) {
  Items* items = items_of(GTK_WIDGET(button));
  gtk_popover_popdown(GTK_POPOVER(gtk_widget_get_ancestor(GTK_WIDGET(button), GTK_TYPE_POPOVER)));
  if (items == nullptr || items->uris.empty()) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& uri : items->uris) g_variant_builder_add(&list, "s", uri.c_str());
  // Sent without a callback, so nothing waits for the reply and a missing file manager goes
  // unreported. The call takes over the builder's content.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(ass)", &list, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

void copy_uris(GtkButton* button, gpointer) {
  Items* items = items_of(GTK_WIDGET(button));
  gtk_popover_popdown(GTK_POPOVER(gtk_widget_get_ancestor(GTK_WIDGET(button), GTK_TYPE_POPOVER)));
  if (items == nullptr || items->uris.empty()) return;
  // text/uri-list for file managers, plain text for everything else.
  GtkTargetEntry uri_list{const_cast<char*>("text/uri-list"), 0, 0};
  // The first target has info 0 and the text targets added next have info 1; the callback tells
  // the two apart by that number.
  GtkTargetList* list = gtk_target_list_new(&uri_list, 1);
  gtk_target_list_add_text_targets(list, 1);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  std::string* text = new std::string;
  for (const auto& uri : items->uris) *text += uri + "\r\n";
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const gboolean owned = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
        const auto* text = static_cast<std::string*>(owner);
        if (info == 1) {
          gtk_selection_data_set_text(data, text->data(), static_cast<gint>(text->size()));
        } else {
          gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                 reinterpret_cast<const guchar*>(text->data()),
                                 static_cast<gint>(text->size()));
        }
      },
      [](GtkClipboard*, gpointer owner) { delete static_cast<std::string*>(owner); }, text);
  // When the clipboard refuses the data it does not call the clear function either, so the string
  // is freed here.
  if (!owned) delete text;
  gtk_target_table_free(targets, count);
}

GtkWidget* action(const char* label, GCallback callback, bool enabled) {
  GtkWidget* button = gtk_model_button_new();
  g_object_set(button, "text", label, nullptr);
  gtk_widget_set_sensitive(button, enabled);
  // No user data is passed: the handlers reach the URIs through the popover, so the button must be
  // placed inside one.
  g_signal_connect(button, "clicked", callback, nullptr);
  return button;
}

void refuse(const std::string& reason) {
  std::cerr << "[lumetto] could not show the share sheet: " << reason << "\n";
}

}  // namespace

void set_main_thread() { main_thread = std::this_thread::get_id(); }

void present_picker(ShareRequest request) {
  // Comes before any GTK call, since the widgets may only be touched from the main thread.
  if (std::this_thread::get_id() != main_thread) return refuse("not on the main thread");
  if (request.window == nullptr) return refuse("the main window has no view");
  // The widget has no GdkWindow until it is realized, and a popover needs one to appear on.
  if (gtk_widget_get_window(GTK_WIDGET(request.window)) == nullptr) {
    return refuse("the window has no native handle");
  }
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(request.window));
  if (content == nullptr) return refuse("the window has no content");

  auto* items = new Items;
  for (const auto& path : request.paths) {
    const std::string text = error::lossy_utf8(path.native());
    gchar* uri = g_filename_to_uri(text.c_str(), nullptr, nullptr);
    if (uri == nullptr) continue;  // a relative path has no file URL
    items->uris.emplace_back(uri);
    g_free(uri);
  }
  // With no usable path the popover still opens, but its three buttons are greyed out.
  const bool any = !items->uris.empty();

  GtkWidget* popover = gtk_popover_new(content);
  // Turns the floating reference into one that the slot will own, so the popover outlasts its
  // closing and the handlers can still read its items.
  g_object_ref_sink(popover);
  g_object_set_data_full(G_OBJECT(popover), "lumetto-items", items, &free_items);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_set_border_width(GTK_CONTAINER(box), 6);
  gtk_box_pack_start(GTK_BOX(box), action("Open with…", G_CALLBACK(open_with), any), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), action("Show in folder", G_CALLBACK(show_in_folder), any),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), action("Copy", G_CALLBACK(copy_uris), any), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(popover), box);

  GtkAllocation bounds;
  gtk_widget_get_allocation(content, &bounds);
  // The anchor is one pixel, 180 from the right edge and 96 down: a content width of 800 gives x =
  // 620, and one of 120 gives 0 instead of -60.
  GdkRectangle anchor{std::max(bounds.width - 180, 0), 96, 1, 1};
  gtk_popover_set_pointing_to(GTK_POPOVER(popover), &anchor);
  gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_TOP);
  gtk_widget_show_all(box);
  gtk_popover_popup(GTK_POPOVER(popover));
  slot.replace(popover);
}

// A borrowed pointer, null before the first popover. The slot is per thread, so any thread but the
// main one gets null.
GtkWidget* current_picker() { return slot.picker; }

}  // namespace lumetto::share
