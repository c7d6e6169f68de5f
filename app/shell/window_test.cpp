// The real window under Xvfb with its own D-Bus session: the page from the table, keyed and
// unkeyed command calls, an event through __LUMETTO__.emit, and the minimum size.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/all.h"
#include "app/commands/testing.h"
#include "app/shell/window.h"

namespace lumetto::shell {
namespace {

// Runs the main loop until `done` holds, at most `limit`.
template <class Done>
bool spin_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Script {
  bool done = false;
  std::string value;
};

// The page function's awaited value as text.
std::string run_in_page(WebKitWebView* view, const std::string& body) {
  Script script;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Script*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out->value = std::string("error: ") + (error != nullptr ? error->message : "");
          g_clear_error(&error);
        } else {
          gchar* text = jsc_value_to_string(value);
          out->value = text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &script);
  EXPECT_TRUE(spin_until([&] { return script.done; })) << body;
  return script.value;
}

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    config = new context::Config(*context::generate());
    auto registry = std::make_shared<commands::Registry>();
    commands::register_all(*registry);
    harness = new commands::testing::Harness();
    runtime = new Runtime(2);
    shell = std::make_shared<WindowShell>(*config, "test-key-0123456789a");
    dispatcher = new Dispatcher(registry, *runtime, shell);
    dispatcher->set_state(harness->state);
    shell->set_dispatcher(dispatcher);
    window = shell->open(nullptr);
    ASSERT_TRUE(spin_until([] {
      return !webkit_web_view_is_loading(shell->view()) &&
             run_in_page(shell->view(), "return typeof window.lumettoTest;") == "object";
    }));
  }
  static void TearDownTestSuite() {
    shell->set_dispatcher(nullptr);
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
    spin_until([] { return false; }, std::chrono::milliseconds(50));
    runtime->stop();
    delete dispatcher;
    shell.reset();
    delete runtime;
    delete harness;
    delete config;
  }

  static inline context::Config* config = nullptr;
  static inline commands::testing::Harness* harness = nullptr;
  static inline Runtime* runtime = nullptr;
  static inline std::shared_ptr<WindowShell> shell;
  static inline Dispatcher* dispatcher = nullptr;
  static inline GtkWindow* window = nullptr;
};

TEST_F(Window, KeyedCallsAnswerAndUnkeyedOnesFail) {
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/ipc/manual_camera_available', { method: 'POST',
        headers: { 'X-Lumetto-Key': window.__LUMETTO__.key, 'Content-Type': 'application/json' },
        body: '{}' });
      return reply.status + ' ' + await reply.text();)"),
            "200 false");
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/ipc/manual_camera_available', { method: 'POST', body: '{}' });
      return String(reply.status);)"),
            "403");
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/ipc/manual_camera_available', { method: 'POST',
        headers: { 'X-Lumetto-Key': 'test-key-0123456789b' }, body: '{}' });
      return String(reply.status);)"),
            "403");
  EXPECT_EQ(run_in_page(shell->view(), R"(
      return String(await window.lumettoTest.invoke('plugin:app|version'));)"),
            "1.0.0");
  EXPECT_EQ(run_in_page(shell->view(), R"(
      return await window.lumettoTest.invoke('Get_asset').catch((e) => e.message);)"),
            "unknown command");
}

TEST_F(Window, EventsReachThePage) {
  std::string result;
  bool done = false;
  struct Waiting {
    std::string* result;
    bool* done;
  } waiting{&result, &done};
  webkit_web_view_call_async_javascript_function(
      shell->view(),
      "return await new Promise((resolve) => window.__LUMETTO__.listen('albums-changed', "
      "(payload) => resolve(JSON.stringify(payload))));",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Waiting*>(data);
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          *out->result = text;
          g_free(text);
          g_object_unref(value);
        }
        *out->done = true;
      },
      &waiting);
  spin_until([] { return false; }, std::chrono::milliseconds(200));
  std::thread sender([] { shell->emit("albums-changed", R"({"n":1})"); });
  sender.join();
  ASSERT_TRUE(spin_until([&] { return done; }));
  EXPECT_EQ(result, R"({"n":1})");
}

TEST_F(Window, KeepsItsMinimumSize) {
  gint width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 800);
  ASSERT_EQ(std::system("xdotool search --name '^Lumetto$' windowsize %@ 300 200"), 0);
  spin_until([] { return false; }, std::chrono::milliseconds(500));
  gtk_window_get_size(window, &width, &height);
  EXPECT_GE(width, 720);
  EXPECT_GE(height, 480);
}

}  // namespace
}  // namespace lumetto::shell

int main(int argc, char** argv) {
  const bool listing = argc > 1 && std::string_view(argv[1]).starts_with("--gtest_list_tests");
  if (!listing && !std::getenv("LUMETTO_TEST_XVFB")) {
    setenv("LUMETTO_TEST_XVFB", "1", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("GDK_BACKEND", "x11", 1);
    const std::string suppressions = "suppressions=" LUMETTO_SOURCE_DIR "/app/shell/lsan.supp";
    setenv("LSAN_OPTIONS", suppressions.c_str(), 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-nolisten tcp"),
                            const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                            const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
