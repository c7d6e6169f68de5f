/*
 * Drives the native file picker with a real GTK main loop and checks that a cancelled dialog
 * reports back with no files. main first re-executes the program under xvfb-run, which gives it an
 * X display of its own, and the second run does the testing. There an idle callback opens the
 * picker, a repeating timer finds the dialog among the process's windows and cancels it, and the
 * picker's callback quits the loop.
 */
#include "platform/gtk/file_picker.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include "base/testing/checkout.h"
#include "base/testing/run_tests.h"

namespace lumetto::gtk {
namespace {

// Cancels the first file chooser dialog that shows up, as the user's Cancel would.
gboolean cancel_chooser(gpointer) {
  // The list is the caller's to free, the windows in it are not. The walk stops after the
  // response, whose handlers may destroy windows.
  GList* windows = gtk_window_list_toplevels();
  bool found = false;
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
      found = true;
      break;
    }
  }
  g_list_free(windows);
  // Until a visible chooser turns up, the timer keeps firing.
  return found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST(NativeFilePicker, OpensOverTheWindowAndCancels) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  auto picker = native_file_picker();
  EXPECT_FALSE(picker->on_main_thread());  // no main loop is running yet

  struct Run {
    FilePicker* picker;
    GtkWindow* window;
    GMainLoop* loop;
    bool on_main = false, shown = false, done = false;
    // Starts with one dummy entry, so an empty list at the end shows that the callback replaced
    // it.
    std::vector<ChosenFile> chosen{{"x", {}}};
  } run{picker.get(), GTK_WINDOW(window), g_main_loop_new(nullptr, FALSE)};

  g_idle_add(
      [](gpointer user) -> gboolean {
        auto& r = *static_cast<Run*>(user);
        r.on_main = r.picker->on_main_thread();
        r.shown = r.picker->show(r.window, [&r](std::vector<ChosenFile> chosen) {
          r.done = true;
          r.chosen = std::move(chosen);
          g_main_loop_quit(r.loop);
        }).has_value();
        g_timeout_add(50, cancel_chooser, nullptr);
        return G_SOURCE_REMOVE;
      },
      &run);
  // Ends the loop after 20 seconds when no response comes; done is then still false and the test
  // fails instead of hanging.
  g_timeout_add_seconds(
      20, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      run.loop);
  g_main_loop_run(run.loop);

  EXPECT_TRUE(run.on_main);
  EXPECT_TRUE(run.shown);
  EXPECT_TRUE(run.done);
  EXPECT_TRUE(run.chosen.empty());
  g_main_loop_unref(run.loop);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace lumetto::gtk

int main(int argc, char** argv) {
  const bool listing = argc > 1 && std::string_view(argv[1]).starts_with("--gtest_list_tests");
  // The variable marks the second pass, which stops an endless re-exec. Listing the tests needs no
  // display, so it skips this step.
  if (!listing && !std::getenv("LUMETTO_TEST_XVFB")) {
    setenv("LUMETTO_TEST_XVFB", "1", 1);
    // Keeps GTK off the desktop portal, whose dialog would belong to another process where
    // cancel_chooser could not find it.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("GTK_USE_PORTAL");
    const std::string suppressions = "suppressions=" + lumetto::checkout::source_dir() + "/platform/gtk/lsan.supp";
    setenv("LSAN_OPTIONS", suppressions.c_str(), 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-nolisten tcp"),
                            const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    // execvp returns only when it failed, for example when xvfb-run is not installed.
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return lumetto::testing::run_all_tests();
}
