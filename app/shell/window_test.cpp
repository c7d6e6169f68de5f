// The real window under Xvfb with its own D-Bus session: the page from the table (its header
// drawn), keyed and unkeyed command calls, an event through __LUMETTO__.emit, the minimum
// size, selects drawn as the design's flat field, video files in ranges, and a photo walked
// from the gallery through the viewer and an export into the editor.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/all.h"
#include "app/commands/testing.h"
#include "app/shell/share_sheet.h"
#include "app/shell/window.h"
#include "base/testing/checkout.h"
#include "base/testing/run_tests.h"
#include "platform/process/child_process.h"

namespace lumetto::shell {
namespace {

// Runs the main loop until `done` holds, at most `limit`.
template <class Done>
bool spin_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit. The steady clock keeps a change of the system time from stretching or cutting the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE makes the iteration return at once when nothing is pending. A blocking one could sleep
    // past the deadline if no event came.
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
  // The body is run as an async function, so scripts use await and end in return. The null world
  // name selects the page's own script world, which is where window.__LUMETTO__ can be seen; -1
  // means the text ends at its null byte.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Script*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A thrown exception or a rejected promise arrives as a null value with an error. Turning
        // it into "error: ..." text makes the caller's comparison fail with the script's own
        // message in the output.
        if (value == nullptr) {
          out->value = std::string("error: ") + (error != nullptr ? error->message : "");
          g_clear_error(&error);
        } else {
          // The conversion follows JavaScript's own rules, so a number 200 would read "200". Both
          // the text and the value belong to the callback, which has to release them.
          gchar* text = jsc_value_to_string(value);
          out->value = text;
          g_free(text);
          g_object_unref(value);
        }
        // Set last, so the waiting loop finds the text complete. The callback runs inside that
        // loop's iterations on the same thread, so a plain bool is enough.
        out->done = true;
      },
      &script);
  EXPECT_TRUE(spin_until([&] { return script.done; })) << body;
  return script.value;
}

// One window, page and library serve the whole suite, so what a test leaves behind is seen by the
// next. That is why photos and clips use different ids (w1, w2, w3, wv1, wv2) and scripts remove
// the elements they add.
class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This has to come before GTK starts: GLib reads the XDG directories once and keeps them, so
    // variables set later would leave the real desktop's handlers in use.
    install_stub_url_handler();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The shell keeps a reference to this object, not a copy, so it is put on the heap here and
    // deleted after the shell in the tear-down.
    config = new context::Config(*context::generate());
    auto registry = std::make_shared<commands::Registry>();
    commands::register_all(*registry);
    harness = new commands::testing::Harness();
    runtime = new Runtime(2);
    shell = std::make_shared<WindowShell>(*config, "test-key-0123456789a");
    dispatcher = new Dispatcher(registry, *runtime, shell);
    dispatcher->set_state(harness->state);
    // The dispatcher is set before open() because the page may send commands as soon as it loads,
    // and the scheme would refuse those.
    shell->set_dispatcher(dispatcher);
    window = shell->open(nullptr);
    // The end of loading alone is not enough, since the header may be drawn by script afterwards.
    // The loading check comes first so that the query is not sent to a page still loading. Each
    // query runs the main loop itself, nested in this one.
    ASSERT_TRUE(spin_until([] {
      return !webkit_web_view_is_loading(shell->view()) &&
             run_in_page(shell->view(), "return document.querySelector('header span')?.textContent ?? '';") == "Lumetto";
    }));
  }
  static void TearDownTestSuite() {
    // The shell holds a plain pointer to the dispatcher, so it is cleared before the dispatcher is
    // deleted; otherwise a late request from the page could reach freed memory.
    shell->set_dispatcher(nullptr);
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
    // The condition never holds, so this simply runs the main loop for 50 ms and lets work queued
    // by destroying the window finish while the other objects still exist.
    spin_until([] { return false; }, std::chrono::milliseconds(50));
    runtime->stop();
    // The dispatcher was built on the runtime and the shell, so it goes before both. The
    // configuration goes last because the shell refers to it.
    delete dispatcher;
    shell.reset();
    delete runtime;
    delete harness;
    delete config;
    // With an error code, a failed removal does not throw and cannot turn a finished suite into a
    // failed one.
    std::error_code ignored;
    std::filesystem::remove_all(links, ignored);
  }

  // A 160×100 photo in the library under `id`.
  static void add_photo(const std::string& file, const std::string& id) {
    const auto photo = harness->data_dir() / file;
    // A fatal assertion here leaves only this helper, not the test. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE, so they stop too when the image could not be made.
    ASSERT_EQ(std::system(("/usr/bin/convert -size 160x100 gradient:red-blue " + photo.string()).c_str()), 0);
    library::testing::insert_asset(harness->library(), {.id = id, .path = photo.string(),
                                                        .width = 160, .height = 100});
  }

  // The desktop's handler of web links, for this process only: a script that writes each
  // address it is given into `opened`.
  static void install_stub_url_handler() {
    // A writable array is needed, because mkdtemp puts the chosen name in place of the X
    // characters.
    char name[] = "/tmp/lumetto-window-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    links = name;
    opened = links / "opened";
    std::filesystem::create_directories(links / "data/applications");
    std::filesystem::create_directories(links / "config");
    const auto stub = links / "stub.sh";
    // Appending keeps one line per address, so a test can tell one opening from two. An address
    // opened by mistake cannot overwrite the expected one.
    write_file(stub, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    // The stub also registers for file addresses and plain text. A file link that got through
    // would then leave a line in `opened`, where a missing handler would have hidden it.
    write_file(links / "data/applications/lumetto-stub.desktop",
               "[Desktop Entry]\nType=Application\nName=Stub\nExec=" + stub.string() +
                   " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/file;text/plain;\n");
    write_file(links / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=lumetto-stub.desktop\n"
               "x-scheme-handler/file=lumetto-stub.desktop\ntext/plain=lumetto-stub.desktop\n");
    setenv("XDG_DATA_HOME", (links / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (links / "config").c_str(), 1);
  }
  static void write_file(const std::filesystem::path& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }

  // Static because the suite's set-up and tear-down are static functions and gtest makes a new
  // fixture object for each test.
  static inline std::filesystem::path links;
  static inline std::filesystem::path opened;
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
  // The wrong key has the right length and differs only in its last character, so comparing
  // lengths or a prefix would not be enough to pass this.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/ipc/manual_camera_available', { method: 'POST',
        headers: { 'X-Lumetto-Key': 'test-key-0123456789b' }, body: '{}' });
      return String(reply.status);)"),
            "403");
  // encodeURIComponent sends the name as plugin%3Aapp%7Cversion, so the scheme has to decode it
  // before the lookup. The answer is a JSON string, and json() takes off its quotes.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/ipc/' + encodeURIComponent('plugin:app|version'), { method: 'POST',
        headers: { 'X-Lumetto-Key': window.__LUMETTO__.key }, body: '{}' });
      return String(await reply.json());)"),
            "1.0.0");
  // The key is right here, so the answer shows the name itself being refused, not the caller.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/ipc/Get_asset', { method: 'POST',
        headers: { 'X-Lumetto-Key': window.__LUMETTO__.key }, body: '{}' });
      return await reply.text();)"),
            "unknown command");
}

TEST_F(Window, EventsReachThePage) {
  std::string result;
  bool done = false;
  // run_in_page cannot be used here: it waits for the script's result, and this promise settles
  // only after the event that the test sends later.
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
        // On failure the result stays empty but the flag is still set, so the test fails at the
        // comparison at once and does not wait out the time limit.
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          *out->result = text;
          g_free(text);
          g_object_unref(value);
        }
        *out->done = true;
      },
      &waiting);
  // The script has only been queued so far. These 200 ms let the page register its listener; an
  // event sent earlier would find nobody listening.
  spin_until([] { return false; }, std::chrono::milliseconds(200));
  // The event is sent from a second thread while the main thread is blocked in join(). emit must
  // therefore queue its work and return: waiting for the main loop here would deadlock.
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
  // The request comes from another program through the X server, as a user's resize would, and
  // asks for less than the minimum both ways: 300 under 720 and 200 under 480.
  ASSERT_EQ(std::system("xdotool search --name '^Lumetto$' windowsize %@ 300 200"), 0);
  // The main loop stood still while the command ran, so the resize events are handled only now.
  // Asking for the size at once could return the old one.
  spin_until([] { return false; }, std::chrono::milliseconds(500));
  gtk_window_get_size(window, &width, &height);
  EXPECT_GE(width, 720);
  EXPECT_GE(height, 480);
}

// WebKitGTK draws a select as the system's combo box unless the style says otherwise: a
// select with the field style is the design's flat field, as high as a text field.
TEST_F(Window, FieldSelectsAreFlatLikeTextFields) {
  // Both fields sit in the same temporary parent, so their heights are compared under equal
  // conditions. The parent is removed before the answer, which leaves the page as it was for later
  // tests.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const place = document.createElement('div');
      place.innerHTML = '<select class="field"><option>모델</option></select><input class="field">';
      document.body.append(place);
      const [select, input] = place.children;
      const seen = [getComputedStyle(select).appearance, select.offsetHeight === input.offsetHeight];
      place.remove();
      return JSON.stringify(seen);)"),
            R"(["none",true])");
}

// A file that cannot be opened gives an empty text, which the link test reads as "nothing opened
// yet", since the stub creates the file on its first call.
std::string text_of(const std::filesystem::path& path) {
  std::string out;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, file) != nullptr) out += chunk;
    std::fclose(file);
  }
  return out;
}

TEST_F(Window, NewWindowLinksGoToTheDesktopHandlerAndFileLinksNowhere) {
  // The file link is clicked before the web link, so it would have had its chance to open by the
  // time the web address is recorded. window.open is tried as well, as a second way to a new
  // window; null means that none was made.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      for (const href of ['file:///etc/hostname', 'https://example.invalid/a?b=1']) {
        const link = document.createElement('a');
        link.href = href;
        link.target = '_blank';
        document.body.append(link);
        link.click();
        link.remove();
      }
      return String(window.open('file:///etc/hostname') === null);)"),
            "true");
  ASSERT_TRUE(spin_until([] { return !text_of(opened).empty(); }));
  // The extra half second gives a wrongly opened file address time to show up. The exact
  // comparison then proves that the web address came once and nothing else did.
  spin_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(text_of(opened), "https://example.invalid/a?b=1\n");
  // The same file address is now sent through the opener command, which does not pass through link
  // handling, so the refusal has to exist there too.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/ipc/' + encodeURIComponent('plugin:opener|open_url'), {
        method: 'POST', headers: { 'X-Lumetto-Key': window.__LUMETTO__.key },
        body: JSON.stringify({ url: 'file:///etc/hostname' }) });
      return reply.status + ' ' + await reply.text();)"),
            "400 Not allowed to open url file:///etc/hostname");
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(text_of(opened), "https://example.invalid/a?b=1\n");
  // The page itself stays where it was.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(shell->view())), std::string(kPageUri));
}

std::vector<GtkWidget*> buttons_of(GtkWidget* popover) {
  std::vector<GtkWidget*> out;
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(popover));
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* at = children; at != nullptr; at = at->next) out.push_back(GTK_WIDGET(at->data));
  // Only the list is freed. The buttons still belong to their container, so the returned pointers
  // are good only as long as the popover lives.
  g_list_free(children);
  return out;
}

TEST_F(Window, EachShareReplacesThePopoverBefore) {
  ASSERT_TRUE(shell->share_files({"/tmp/a b.jpg", "/tmp/c.jpg"}));
  // Sharing is passed to the main loop, so a successful return does not mean that the popover
  // exists yet.
  ASSERT_TRUE(spin_until([] { return share::current_picker() != nullptr; }));
  GtkWidget* first = share::current_picker();
  EXPECT_TRUE(gtk_widget_get_visible(first));
  GdkRectangle anchor{};
  ASSERT_TRUE(gtk_popover_get_pointing_to(GTK_POPOVER(first), &anchor));
  // The width is read from the live window because the resize test may have changed it. At 1200
  // the anchor is at 1020, at 720 it is at 540; max() keeps it from going negative in a window
  // narrower than 180.
  const int width = gtk_widget_get_allocated_width(gtk_bin_get_child(GTK_BIN(window)));
  EXPECT_EQ(anchor.x, std::max(width - 180, 0));
  EXPECT_EQ(anchor.y, 96);
  EXPECT_EQ(anchor.width, 1);
  EXPECT_EQ(anchor.height, 1);
  auto buttons = buttons_of(first);
  ASSERT_EQ(buttons.size(), 3u);
  gchar* label = nullptr;
  g_object_get(buttons[2], "text", &label, nullptr);
  EXPECT_STREQ(label, "Copy");
  g_free(label);
  gtk_button_clicked(GTK_BUTTON(buttons[2]));
  // This call runs the main loop until the clipboard answers, which is needed because the owner of
  // the text is this same process. The space in "a b.jpg" comes back as %20.
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(copied, nullptr);
  EXPECT_STREQ(copied, "file:///tmp/a%20b.jpg\nfile:///tmp/c.jpg\n");  // GTK's text line ends
  g_free(copied);

  bool released = false;
  // The weak reference fires when the popover is disposed of, so the test proves that the old one
  // is released and not just hidden. The wait below also keeps `released` alive until the callback
  // has written to it.
  g_object_weak_ref(
      G_OBJECT(first), [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &released);
  // An empty share still shows a popover, but with each button disabled, as the loop below checks.
  ASSERT_TRUE(shell->share_files({}));
  ASSERT_TRUE(spin_until([&] { return released; }));
  GtkWidget* second = share::current_picker();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(second));
  for (GtkWidget* button : buttons_of(second)) EXPECT_FALSE(gtk_widget_get_sensitive(button));
}

TEST_F(Window, ASheetOffTheMainThreadIsOneLineOnStandardError) {
  // An earlier test may have left a popover open, so the check at the end compares with this one
  // and does not expect null.
  GtkWidget* before = share::current_picker();
  ::testing::internal::CaptureStderr();
  std::thread other([] { share::present_picker(share::ShareRequest{window, {"/tmp/a.jpg"}}); });
  other.join();
  // The second call is on the main thread but has no window, so it reaches the other refusal.
  // Joining the thread first fixes the order of the two lines.
  share::present_picker(share::ShareRequest{nullptr, {}});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The text is searched for, not compared whole, because libraries may print lines of their own
  // to standard error.
  EXPECT_NE(printed.find("[lumetto] could not show the share sheet: not on the main thread\n"
                         "[lumetto] could not show the share sheet: the main window has no view\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(share::current_picker(), before);
}

TEST_F(Window, PreviewsComeOverTheScheme) {
  ASSERT_NO_FATAL_FAILURE(add_photo("photo.jpg", "w1"));
  // A JPEG starts with the bytes 255 216 and ends with 255 217, so checking both ends shows that
  // the picture arrived complete. The request also shows that a POST with a body gets the same
  // preview.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/preview/w1?size=90', { method: 'POST', body: 'ignored' });
      const bytes = new Uint8Array(await reply.arrayBuffer());
      return [reply.status, reply.headers.get('content-type'), reply.headers.get('cache-control'),
              bytes[0], bytes[1], bytes[bytes.length - 2], bytes[bytes.length - 1]].join(' ');)"),
            "200 image/jpeg private, max-age=31536000, immutable 255 216 255 217");
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/preview/nope?deleted=1');
      return [reply.status, reply.headers.get('content-type'), await reply.text()].join(' ');)"),
            "404 text/plain photo not found: nope");
  // The photo w1 exists, but the route is case-sensitive: "/Preview" is not taken as a preview
  // path, and the message names the whole path instead of an id.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const reply = await fetch('/Preview/w1');
      return [reply.status, await reply.text()].join(' ');)"),
            "404 photo not found: /Preview/w1");
}

TEST_F(Window, PictureCallsLoadByGetWithTheKeyInTheQuery) {
  ASSERT_NO_FATAL_FAILURE(add_photo("call.jpg", "w2"));
  // An image element cannot send headers, so the key travels in the query. A size of 90 bounds the
  // longer side: 160x100 becomes 90 by 56.25, drawn as 90x56. The refusals then go through no key,
  // a wrong key, a command that GET does not serve even with the right key, and "%7B", a lone
  // brace that does not parse.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const args = encodeURIComponent(JSON.stringify({ id: 'w2', recipe: { ops: [] }, size: 90 }));
      const key = '&key=' + encodeURIComponent(window.__LUMETTO__.key);
      const image = new Image();
      image.src = '/ipc/render_draft?args=' + args + key;
      await image.decode();
      const status = async (url) => {
        const reply = await fetch(url);
        return reply.status + ' ' + reply.headers.get('content-type').split(';')[0] + ' ' +
               (reply.ok ? (await reply.arrayBuffer()).byteLength > 0 : await reply.text());
      };
      return [image.naturalWidth + 'x' + image.naturalHeight,
              await status('/ipc/render_draft?args=' + args + key),
              await status('/ipc/render_draft?args=' + args),
              await status('/ipc/render_draft?args=' + args + '&key=test-key-0123456789b'),
              await status('/ipc/manual_camera_available?args=%7B%7D' + key),
              await status('/ipc/render_draft?args=%7B' + key)].join(' | ');)"),
            "90x56 | 200 image/jpeg true | 403 text/plain the invoke key is missing or wrong | "
            "403 text/plain the invoke key is missing or wrong | 405 text/plain method not allowed | "
            "400 text/plain the call's args are not a JSON object");
}


// The page asks for a video file as "/asset/" and its encoded path on its own origin.
TEST_F(Window, VideoFilesComeInRangesOverThePageOrigin) {
  const auto clip = std::filesystem::canonical(harness->data_dir()) / "clip.mp4";
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x96:rate=10 -t 1 "
                         "-pix_fmt yuv420p -c:v libx264 " + clip.string()).c_str()), 0);
  library::testing::insert_asset(harness->library(), {.id = "wv1", .kind = "video", .path = clip.string(),
                                                      .width = 160, .height = 96, .duration_ms = 1000});
  // The total after the slash in Content-Range is the size of the whole file, not of the part
  // sent, so it is taken from the encoded clip.
  const auto size = std::to_string(std::filesystem::file_size(clip));
  // Ranges count from 0 and include both ends, so 4-11 is eight bytes. An MP4 file opens with a
  // four-byte box size, then "ftyp" and the brand "isom", which is exactly the text expected.
  // /etc/passwd exists but was not released by a command, and it gets the plain answer of a
  // missing file.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const answer = await fetch('/ipc/video_file', { method: 'POST',
        headers: { 'X-Lumetto-Key': window.__LUMETTO__.key, 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: 'wv1' }) });
      const url = 'lumetto://localhost/asset/' + encodeURIComponent(await answer.json());
      const reply = await fetch(url, { headers: { Range: 'bytes=4-11' } });
      const refused = await fetch('lumetto://localhost/asset/' + encodeURIComponent('/etc/passwd'));
      return [reply.status, reply.headers.get('content-type'), reply.headers.get('content-range'),
              await reply.text(), refused.status, await refused.text()].join(' ');)"),
            "206 video/mp4 bytes 4-11/" + size + " ftypisom 404 not found");
}

// The page's <video> plays an allowed file from the asset path: the media player asks in
// ranges of its own and must get the clip's first frame.
TEST_F(Window, AVideoElementPlaysAnAllowedFile) {
  // The skip returns from the test body, so everything below is compiled but not run.
  GTEST_SKIP() << "WebKitGTK's media player reads no custom scheme: its GStreamer source "
                  "(webkitwebsrc) takes only http, https and blob URLs, so lumetto: fails with "
                  "MediaError 4 before any request; WEBKIT_GST_ALLOWED_URI_PROTOCOLS only passes "
                  "WebKit's own check and then GStreamer has no source for the scheme";
  const auto clip = std::filesystem::canonical(harness->data_dir()) / "played.mp4";
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x96:rate=10 -t 2 "
                         "-pix_fmt yuv420p -c:v libx264 " + clip.string()).c_str()), 0);
  library::testing::insert_asset(harness->library(), {.id = "wv2", .kind = "video", .path = clip.string(),
                                                      .width = 160, .height = 96, .duration_ms = 2000});
  // The page gives up after 20 seconds, before run_in_page's own 30, so a stuck player is reported
  // with its readyState and not as an empty result.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const answer = await fetch('/ipc/video_file', { method: 'POST',
        headers: { 'X-Lumetto-Key': window.__LUMETTO__.key, 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: 'wv2' }) });
      const video = document.createElement('video');
      video.muted = true;
      video.preload = 'auto';
      const shown = new Promise((resolve) => {
        video.addEventListener('loadeddata', () => resolve('loaded'));
        video.addEventListener('error', () => resolve('error ' + video.error.code));
        setTimeout(() => resolve('waited, readyState ' + video.readyState), 20000);
      });
      video.src = 'lumetto://localhost/asset/' + encodeURIComponent(await answer.json());
      document.body.append(video);
      const outcome = await shown;
      const size = video.videoWidth + 'x' + video.videoHeight;
      video.remove();
      return outcome + ' ' + size;)"),
            "loaded 160x96");
}

// The user's way through the page: the gallery's thumbnail, the photo opened in the viewer
// with its large preview, an export that answers with the saved file, and the editor's draft
// loaded as a picture call.
TEST_F(Window, APhotoOpensInTheViewerAndExportsToAFile) {
  ASSERT_NO_FATAL_FAILURE(add_photo("walk.jpg", "w3"));
  // The photo was put straight into the library, without the page knowing, so the event tells it
  // that there is something new to show.
  shell->emit("library-changed", "null");
  // Each step is tried up to 600 times, 50 ms apart, and a miss throws the step's name, which
  // run_in_page returns as error text. A broken image also counts as complete, hence the check of
  // naturalWidth. The viewer asks for 2048 but gets 160x100, because a small photo is not
  // enlarged.
  EXPECT_EQ(run_in_page(shell->view(), R"(
      const until = async (find, what) => {
        for (let i = 0; i < 600; i++) {
          const found = find();
          if (found) return found;
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        throw new Error('no ' + what);
      };
      const loaded = (img) => img && img.complete && img.naturalWidth > 0 ? img : null;
      const query = (img) => new URL(img.src).pathname + ' ' + new URL(img.src).searchParams.get('size');
      const cell = await until(() => document.querySelector('button[aria-label="walk.jpg"]'), 'cell');
      const thumbnail = await until(() => loaded(cell.querySelector('img')), 'thumbnail');
      cell.click();
      await until(() => [...document.querySelectorAll('header p')].some((p) => p.textContent === 'walk.jpg'), 'title');
      const shown = await until(() => loaded([...document.querySelectorAll('img[alt="walk.jpg"]')]
                                             .find((img) => img.src.includes('size=2048'))), 'viewer image');
      const button = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
      button('내보내기').click();
      const item = await until(() => [...document.querySelectorAll('[role="menuitem"]')]
                                         .find((b) => b.textContent.startsWith('파일로 저장')), 'menu item');
      item.click();
      await until(() => button('저장했어요 · Finder에서 보기'), 'saved');
      button('편집').click();
      const draft = await until(() => loaded([...document.querySelectorAll('img')]
                                             .find((img) => img.src.includes('/ipc/render_draft?'))), 'draft');
      return [query(thumbnail), query(shown), shown.naturalWidth + 'x' + shown.naturalHeight,
              new URL(draft.src).pathname, draft.naturalWidth + 'x' + draft.naturalHeight].join(' | ');)"),
            "/preview/w3 400 | /preview/w3 2048 | 160x100 | /ipc/render_draft | 160x100");
  std::vector<std::string> saved;
  for (const auto& entry : std::filesystem::directory_iterator(harness->state->export_dir)) {
    saved.push_back(entry.path().filename().string());
  }
  // Comparing the whole list also catches a second export or a leftover temporary file in the
  // folder.
  EXPECT_EQ(saved, std::vector<std::string>{"walk_lumetto.jpg"});
}

// The output of a command line, trimmed of its last line break.
std::string output_of(const std::string& command) {
  // A command that cannot be started gives the same empty text as one that finds nothing, so
  // pollers just try again. Line breaks between results are kept: two window ids never equal a
  // single one.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Polls without running this process's main loop: the window suite's page may still have
// clean-up queued there, which has nothing to do with the program under test.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  // Each check may start a command such as xdotool, so the pause is 20 ms here and not the 1 ms of
  // spin_until.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(SingleInstance, ASecondLaunchBringsBackTheFirstWindow) {
  library::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  process::Command command;
  command.program = lumetto::checkout::binary_dir() + "/app/lumetto";
  std::vector<std::string> env;
  // The three variables are left out before new values are added, since a duplicate would leave it
  // open which one the program reads. The rest is inherited, including the display and the session
  // bus that both launches must share to find each other.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("LUMETTO_DATA_DIR=") ||
        entry.starts_with("XDG_RUNTIME_DIR=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + (dir.path() / "home").string());
  env.push_back("LUMETTO_DATA_DIR=" + (dir.path() / "data").string());
  env.push_back("XDG_RUNTIME_DIR=" + dir.path().string());
  command.environment = env;
  // Nobody reads the program's output here, and an unread pipe could fill up and block it.
  command.stdout_stream = process::Stream::Null;
  command.stderr_stream = process::Stream::Null;
  auto first = process::ChildProcess::start(command);
  ASSERT_TRUE(first) << first.error().message;
  const std::string visible = "xdotool search --onlyvisible --pid " + std::to_string(first->pid());
  std::string window_id;
  // The assignment inside the condition keeps the id for the steps below; an empty text means that
  // no window is visible yet.
  ASSERT_TRUE(wait_until([&] { return !(window_id = output_of(visible)).empty(); },
                         std::chrono::seconds(60)));
  // Unmapping hides the window without closing it, and --sync waits until that has happened. The
  // empty search afterwards makes sure that a window seen later was brought back.
  ASSERT_EQ(std::system(("xdotool windowunmap --sync " + window_id).c_str()), 0);
  EXPECT_EQ(output_of(visible), "");

  // Only the second launch gets an argument, since the first has already started. No file is
  // created at this path.
  command.args = {(dir.path() / "photo.jpg").string()};
  auto second = process::ChildProcess::start(command);
  ASSERT_TRUE(second) << second.error().message;
  // The second process has to end by itself and with success: it hands over to the first and does
  // not stay as another instance.
  auto status = second->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();

  // The same id means that the hidden window was mapped again. A newly made window would have a
  // different one.
  EXPECT_TRUE(wait_until([&] { return output_of(visible) == window_id; }, std::chrono::seconds(20)))
      << output_of(visible);
  EXPECT_TRUE(wait_until([&] { return output_of("xdotool getwindowfocus") == window_id; },
                         std::chrono::seconds(10)));
  // The photo given to the second launch opened nothing: still the one window on the display.
  EXPECT_EQ(output_of("xdotool search --onlyvisible --name '^Lumetto$'"), window_id);
  ::kill(first->pid(), SIGTERM);
  (void)first->wait();
}

}  // namespace
}  // namespace lumetto::shell

int main(int argc, char** argv) {
  // Listing the tests needs no display, so a build tool can ask for the names without starting an
  // X server.
  const bool listing = argc > 1 && std::string_view(argv[1]).starts_with("--gtest_list_tests");
  if (!listing && !std::getenv("LUMETTO_TEST_XVFB")) {
    // The program runs itself again under the virtual display. This mark is set before that, so
    // the second run goes on to the tests and does not start a third.
    setenv("LUMETTO_TEST_XVFB", "1", 1);
    // dbus-run-session provides a new bus. Dropping the inherited address first keeps the tests
    // away from the user's session and from a copy of the program running there.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // GTK could otherwise choose Wayland on a desktop that offers it, and its windows would be out
    // of reach of both Xvfb and xdotool.
    setenv("GDK_BACKEND", "x11", 1);
    // The page checks for updates when it starts: a closed port on loopback.
    setenv("LUMETTO_UPDATE_URL", "https://127.0.0.1:9/updates/latest.json", 1);
    const std::string suppressions = "suppressions=" + lumetto::checkout::source_dir() + "/app/shell/lsan.supp";
    // The leak checker reads its options when a process starts, so they have to be in the
    // environment before the program is run again.
    setenv("LSAN_OPTIONS", suppressions.c_str(), 1);
    // The link gives the absolute path of the running program, even if argv[0] was relative. The
    // string has to stay alive until execvp, because the argument list points into it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The option -a picks a free display number, so several test runs can go on side by side.
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-nolisten tcp"),
                            const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                            const_cast<char*>(self.c_str())};
    // Arguments such as a test filter are passed on; argv[0] is left out because the program's
    // path already stands in the list.
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    // execvp returns only when it fails, for example if xvfb-run is not installed. 127 is the
    // shell's usual status for a command not found.
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return lumetto::testing::run_all_tests({.toolkit_threads = true});
}
