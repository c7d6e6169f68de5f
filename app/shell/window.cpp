/*
 * Runs the GTK window with its WebKit view and answers the page's requests without a network
 * server. run_window builds the runtime, shell and dispatcher; the first activation opens the
 * window, then sets up the application state. Requests enter through the two scheme callbacks, go
 * to the dispatcher, a plugin, a picture handler or the file pool, and come back to the main loop
 * through on_main, where they are finished. Each request carries one extra reference that its
 * answer releases. Events travel the other way, as script evaluated in the page.
 */
#include "app/shell/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdint>
#include <iostream>
#include <thread>
#include <utility>

#include "app/shell/asset_scheme.h"
#include "app/shell/assets.h"
#include "app/shell/invoke_key.h"
#include "app/shell/percent.h"
#include "app/shell/picture_call.h"
#include "app/shell/preview.h"
#include "app/shell/share_sheet.h"
#include "app/shell/span_stream.h"
#include "base/json/write.h"

namespace lumetto::shell {

namespace {

// 256 × 1,048,576 = 268,435,456 bytes; a body of exactly that size still passes.
constexpr std::size_t kBodyLimit = 256u << 20;

// Runs `job` on the main loop, from any thread.
void on_main(std::function<void()> job) {
  // GLib carries a single pointer, so the job moves to the heap and the destroy callback frees it
  // after its one run. If the caller already owns the main context, GLib runs the job at once,
  // before on_main returns; callers must not count on it being delayed.
  auto* held = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Answers with `length` bytes of `stream`.
void finish_stream(WebKitURISchemeRequest* request, int status, std::string_view type,
                   GInputStream* stream, std::uint64_t length, const HeaderList& extra) {
  // The response takes its own reference to the stream, so callers still release theirs. `length`
  // is announced to WebKit and has to match what the stream yields.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // A string_view need not end in a null byte, which the C calls below rely on.
  std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : extra) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // This takes over `headers`, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish(WebKitURISchemeRequest* request, int status, std::string_view type,
            std::string_view body, const HeaderList& extra = {{"Cache-Control", "no-store"}}) {
  // The bytes are copied, so `body` may point into a temporary that dies when this function
  // returns.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_stream(request, status, type, stream, body.size(), extra);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string text) {
  finish(request, status, "text/plain; charset=utf-8", std::move(text));
}

// `bytes_type`: the content type of bytes in the answer.
void finish_answer(WebKitURISchemeRequest* request, commands::Answer answer,
                   std::string_view bytes_type = "application/octet-stream") {
  // An error becomes status 400 with its text, a string body is sent as JSON, and raw bytes get
  // `bytes_type`, which matters for that last case alone.
  if (!answer) {
    finish_text(request, 400, std::move(answer).error());
  } else if (auto* text = std::get_if<std::string>(&answer->body)) {
    finish(request, 200, "application/json", std::move(*text));
  } else {
    auto& bytes = std::get<commands::Reply::Bytes>(answer->body).bytes;
    finish(request, 200, bytes_type, std::string(bytes.begin(), bytes.end()));
  }
}

// The raw query of the request's URI.
std::string query_of(WebKitURISchemeRequest* request) {
  const char* full = webkit_uri_scheme_request_get_uri(request);
  return std::string(shell::query_of(std::string_view(full != nullptr ? full : "")));
}

std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  // A request without a body gives an empty string; nullopt is kept for a failed read or a body
  // over the limit.
  if (stream == nullptr) return body;
  char chunk[65536];
  for (;;) {
    gsize read = 0;
    if (!g_input_stream_read_all(stream, chunk, sizeof chunk, &read, nullptr, nullptr)) {
      g_object_unref(stream);
      return std::nullopt;
    }
    body.append(chunk, read);
    // read_all fills the chunk unless the stream ends, so a short count means the end. Testing the
    // size on each round keeps an oversized body from growing more than one chunk past the limit.
    if (read < sizeof chunk || body.size() > kBodyLimit) break;
  }
  g_object_unref(stream);
  if (body.size() > kBodyLimit) return std::nullopt;
  return body;
}

std::string header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers != nullptr ? soup_message_headers_get_one(headers, name) : nullptr;
  return value != nullptr ? std::string(value) : std::string();
}

// The page script: the invoke key, the event listeners the shell's emit reaches.
std::string user_script(std::string_view key) {
  // The key and later the event names go in as JSON strings, which quotes them for the script.
  // emit walks a copy of the listeners, so a callback may add or remove some while it runs, and
  // one that throws does not stop the others. The property is neither writable nor configurable
  // and the object is frozen, so page code cannot replace them.
  return "(() => {\n"
         "  const listeners = new Map();\n"
         "  let next = 1;\n"
         "  const shell = {\n"
         "    key: " + nlohmann::json(std::string(key)).dump() + ",\n"
         "    emit(name, payload) {\n"
         "      for (const entry of [...listeners.values()]) {\n"
         "        if (entry.name === name) { try { entry.callback(payload); } catch (e) { console.error(e); } }\n"
         "      }\n"
         "    },\n"
         "    listen(name, callback) { const id = next++; listeners.set(id, { name, callback }); return id; },\n"
         "    unlisten(id) { listeners.delete(id); },\n"
         "  };\n"
         "  Object.defineProperty(window, '__LUMETTO__', { value: Object.freeze(shell) });\n"
         "})();\n";
}

bool opens_outside(const context::Config& config, const char* uri) {
  return uri != nullptr && context::in_opener_scope(config, uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<WindowShell*>(data);
  // FALSE leaves the decision to WebKit's default; responses are not navigations and carry no
  // action to inspect.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool in_page = uri != nullptr && g_str_has_prefix(uri, "lumetto:");
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  // A plain click on a "lumetto:" link stays in the view. A plain click on an https link is
  // ignored, while the same link with Ctrl held, or aimed at a new window, is handed to the
  // desktop if the opener's scope has it.
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (in_page && !new_window) return FALSE;
  // New-window links (and Ctrl or Shift clicks) go to the desktop's handler, within the
  // opener's scope; nothing else leaves the page's origin.
  if (new_window && webkit_navigation_action_get_navigation_type(action) ==
                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && opens_outside(shell->config(), uri)) {
    (void)shell->open_url(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Null refuses the new view, so a script's window.open gets no second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  auto kind = webkit_script_dialog_get_dialog_type(dialog);
  // Other dialog kinds, such as prompt, fall through to WebKit's own handling.
  if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
      kind == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      kind == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // This runs a nested main loop until the user answers, so other main-loop jobs can run meanwhile
  // while the page's script waits for the result.
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  if (kind == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  }
  gtk_widget_destroy(box);
  return TRUE;
}

}  // namespace

// Wraps the request so that the C callbacks can hand it to the public serve methods without
// WebKit's type in their signatures.
struct WindowShell::Request {
  WebKitURISchemeRequest* request;  // one reference, released by the answer
};

namespace {
// WebKit's reference may end with this callback, but the answer can come later from another
// thread, hence the extra one.
void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<WindowShell*>(data)->serve(
      WindowShell::Request{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))});
}
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  // The leading slash is dropped, so "/clip.mp4" arrives as "clip.mp4", just as serve() passes on
  // "/asset/clip.mp4".
  std::string path = webkit_uri_scheme_request_get_path(request);
  static_cast<WindowShell*>(data)->serve_asset(
      WindowShell::Request{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))},
      path.empty() ? std::string() : path.substr(1));
}
}  // namespace

WindowShell::WindowShell(const context::Config& config, std::string invoke_key)
    : config_(config), key_(std::move(invoke_key)) {}

WindowShell::~WindowShell() = default;

// Builds the context, the view and the window in that order and starts loading the page last. The
// schemes and the user script have to be in place before the load, or the first page would find
// neither. The thread that calls this becomes the one for pickers.
GtkWindow* WindowShell::open(GtkApplication* application) {
  share::set_main_thread();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "lumetto", &on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure lets the page use features that browsers keep for secure contexts;
  // the CORS mark lets it be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "lumetto");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lumetto");
  webkit_web_context_register_uri_scheme(context, "asset", &on_asset_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = user_script(key_);
  // Starting at document start puts the shell object in place before the page's own scripts run.
  // Subframes do not get it, nor the key inside it.
  WebKitUserScript* user = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  // The view holds its own references to both, so the local ones can go.
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);

  GtkWidget* window = application != nullptr ? gtk_application_window_new(application)
                                             : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  std::string title(config_.window.title);
  gtk_window_set_title(window_, title.c_str());
  gtk_window_set_default_size(window_, config_.window.width, config_.window.height);
  GdkGeometry geometry{};
  geometry.min_width = config_.window.min_width;
  geometry.min_height = config_.window.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The pixel data must be exactly 4,096 bytes, 32 by 32 with four channels; with another size no
  // icon is set. The pixbuf uses the configuration's bytes without copying them, so they must stay
  // in place as long as the icon does.
  if (config_.window_icon.size() == 32 * 32 * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(config_.window_icon.data(), GDK_COLORSPACE_RGB, TRUE,
                                               8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  // GTK frees the widgets on its own, so the handler clears the pointers here; jobs queued earlier
  // then find null instead of a dead view. `open_` is atomic because callers off the main thread
  // may test it.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* shell = static_cast<WindowShell*>(data);
                     shell->open_.store(false);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                   }),
                   this);
  open_.store(true);
  std::string page(kPageUri);
  webkit_web_view_load_uri(view_, page.c_str());
  gtk_widget_show_all(window);
  return window_;
}

// Sorts a request by path: video files, then the page's built-in files and pictures, then commands
// under "/ipc/". Every branch must finish the request once and release its reference once, whether
// here through `done` or later in a main-loop job.
void WindowShell::serve(Request held) {
  WebKitURISchemeRequest* request = held.request;
  std::string path = webkit_uri_scheme_request_get_path(request);
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_text != nullptr ? method_text : "GET";
  auto done = [request](int status, std::string text) {
    finish_text(request, status, std::move(text));
    g_object_unref(request);
  };
  // The page's own origin serves the video files too, as in the HTTP mode.
  if (path.starts_with("/asset/")) return serve_asset(std::move(held), path.substr(7));
  if (!path.starts_with("/ipc/")) {
    const bool picture = path.starts_with("/preview/") || path.starts_with("/post/");
    // "/" stands for "/index.html". Preview and post paths skip the lookup and go straight to the
    // picture handler, as does a path with no built-in file.
    const assets::Asset* asset =
        picture ? nullptr : assets::find(path == "/" ? std::string("/index.html") : path);
    if (asset != nullptr) {
      auto bytes = assets::contents(*asset);
      if (!bytes) return done(500, bytes.error());
      finish(request, 200, assets::content_type(asset->path), std::move(*bytes));
      g_object_unref(request);
      return;
    }
    // Any other path is a picture, or the preview's "photo not found", whatever the method.
    auto state = dispatcher_ != nullptr ? dispatcher_->state() : nullptr;
    if (!state) return done(503, std::string(kNoState));
    // `state` is a local shared pointer, so the library exists at least until this call returns.
    // The answer hops to the main loop before it touches the request.
    preview::handle(state->library, dispatcher_->runtime().pool(), std::move(path),
                    query_of(request), [request](preview::Response res) {
                      on_main([request, res = std::move(res)]() mutable {
                        HeaderList headers;
                        // Passing this list replaces finish's default, so a response without a
                        // cache rule is sent with no Cache-Control header at all.
                        if (res.cache_control) headers.emplace_back("Cache-Control", *res.cache_control);
                        const auto& body = *res.body;
                        finish(request, res.status, res.content_type,
                               {reinterpret_cast<const char*>(body.data()), body.size()}, headers);
                        g_object_unref(request);
                      });
                    });
    return;
  }
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // Image elements can only GET and cannot add headers, so these calls carry their key in the
  // query and are checked there.
  if (method == "GET") return serve_picture_call(request, path);
  // The key is tested before the method, name and body, so a caller without it learns nothing
  // about the commands and no body is read for it.
  if (!same_secret(header(headers, "X-Lumetto-Key"), key_)) {
    return done(403, "the invoke key is missing or wrong");
  }
  if (method != "POST") return done(405, "method not allowed");
  // Five characters are "/ipc/": "/ipc/check_update" gives "check_update", and escapes are decoded
  // after the cut.
  auto name = percent_decoded(std::string_view(path).substr(5));
  if (!name) return done(404, "unknown command");
  auto body_text = read_body(request);
  if (!body_text) return done(400, "the request body could not be read");
  // An empty body of a JSON type keeps this empty object, so a command without arguments needs no
  // body.
  app_decode::CallBody body = nlohmann::json::object();
  commands::Headers call_headers;
  std::string type = header(headers, "Content-Type");
  if (type.empty() || type.starts_with("application/json") || type.starts_with("text/plain")) {
    if (!body_text->empty()) {
      // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
      auto parsed = nlohmann::json::parse(*body_text, nullptr, false);
      if (parsed.is_discarded()) return done(400, "the request body is not JSON");
      body = std::move(parsed);
    }
  } else {
    // Any other content type is passed as raw bytes. There is no room for arguments beside them,
    // so these two headers travel along with the call.
    body = app_decode::RawBytes{std::vector<std::uint8_t>(body_text->begin(), body_text->end())};
    for (const char* key : {"look", "camera"}) {
      if (const char* value = soup_message_headers_get_one(headers, key)) {
        call_headers.emplace(key, value);
      }
    }
  }
  // Answers may come from any thread; the request is finished on the main thread.
  Responder respond = [request](commands::Answer answer) {
    on_main([request, answer = std::move(answer)]() mutable {
      finish_answer(request, std::move(answer));
      g_object_unref(request);
    });
  };
  // Plugin calls are answered by the shell itself and come before the dispatcher test, so they
  // work without one. A raw body counts as no arguments here.
  if (name->starts_with("plugin:")) {
    nlohmann::json args = std::holds_alternative<nlohmann::json>(body)
                              ? std::get<nlohmann::json>(std::move(body))
                              : nlohmann::json::object();
    invoke_plugin(config_, config_.window.label, *name, std::move(args), *this, respond);
    return;
  }
  if (dispatcher_ == nullptr) return done(503, std::string(kNoState));
  // Once invoke accepts the call, the responder owns the reference, and it may already have run;
  // `request` must not be used after that.
  if (!dispatcher_->invoke(Invoke{*name, std::move(body), std::move(call_headers), respond})) {
    // The responder was never called; the request is still ours.
    return done(404, "unknown command");
  }
}

// An image's call: the invoke key comes in the query, beside the arguments.
void WindowShell::serve_picture_call(WebKitURISchemeRequest* request, const std::string& path) {
  // Works like serve's `done`: one answer, one release, for the failures found before the call is
  // handed on.
  auto done = [request](int status, std::string text) {
    finish_text(request, status, std::move(text));
    g_object_unref(request);
  };
  const std::string query = query_of(request);
  const auto key = percent_decoded(preview::query_map(query)["key"]);
  if (!key || !same_secret(*key, key_)) return done(403, "the invoke key is missing or wrong");
  auto name = percent_decoded(std::string_view(path).substr(5));
  // A name that cannot be decoded and a command with no picture type both end in 405, so GET
  // reaches just the commands picture_call_type knows.
  auto type = name ? picture_call_type(*name) : std::nullopt;
  if (!type) return done(405, "method not allowed");
  auto args = picture_call_args(query);
  if (!args) return done(400, std::move(args).error());
  if (dispatcher_ == nullptr) return done(503, std::string(kNoState));
  // The type applies when the command returns bytes; an error is still sent as text and a string
  // as JSON.
  Responder respond = [request, type = *type](commands::Answer answer) {
    on_main([request, type, answer = std::move(answer)]() mutable {
      finish_answer(request, std::move(answer), type);
      g_object_unref(request);
    });
  };
  if (!dispatcher_->invoke(Invoke{*name, std::move(*args), {}, respond})) {
    return done(404, "unknown command");
  }
}

// Opens the file on the blocking pool, so a slow disk does not stall the window, then finishes the
// request on the main loop. The headers are read first, while still on the main thread.
void WindowShell::serve_asset(Request held, std::string encoded) {
  WebKitURISchemeRequest* request = held.request;
  std::optional<std::string> range;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers != nullptr) {
    if (const char* value = soup_message_headers_get_one(headers, "Range")) range.emplace(value);
  }
  if (dispatcher_ == nullptr) {
    finish_text(request, 503, std::string(kNoState));
    g_object_unref(request);
    return;
  }
  auto job = [request, encoded = std::move(encoded), range = std::move(range)] {
    // Shared: the main loop's job must be copyable, the open file is not.
    auto res = std::make_shared<asset_scheme::Response>(asset_scheme::respond(encoded, range));
    on_main([request, res] {
      std::string type = "application/octet-stream";
      HeaderList headers;
      // finish_stream adds a Content-Type of its own, so this one is taken out of the list to
      // avoid sending it twice.
      for (auto& [name, value] : res->headers) {
        if (name == "Content-Type") {
          type = value;
        } else {
          headers.emplace_back(name, value);
        }
      }
      // A response with text in `body` is sent from memory; otherwise the open file is streamed,
      // which also covers a response where both are empty.
      if (!res->body.empty()) {
        finish(request, res->status, type, res->body, headers);
      } else {
        // The length is read while the response still holds its file, because the next line moves
        // the file out.
        const std::uint64_t length = res->length();
        GInputStream* stream = span_stream_new(std::move(res->file));
        finish_stream(request, res->status, type, stream, length, headers);
        g_object_unref(stream);
      }
      g_object_unref(request);
    });
  };
  // The pool's other way out for this job: the request still gets an answer and its reference is
  // released.
  auto discard = [request] {
    on_main([request] {
      finish_text(request, 404, "not found");
      g_object_unref(request);
    });
  };
  dispatcher_->runtime().pool().submit(tools::BlockingPool::Job{job, discard});
}

void WindowShell::deliver(std::string_view event, std::string_view payload_json) {
  // The payload is pasted in as a script expression, so it must be valid JSON already; the event
  // name is quoted here. The leading test makes the call do nothing in a document that lacks the
  // shell object.
  std::string script = "window.__LUMETTO__ && window.__LUMETTO__.emit(" +
                       nlohmann::json(std::string(event)).dump() + ", " +
                       std::string(payload_json) + ");";
  on_main([this, script = std::move(script)] {
    // Tested when the job runs, not when it is queued, since the window may close in between.
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

Result<void, std::string> WindowShell::run_on_main(std::function<void()> job) {
  // Success means the job was handed over; nothing the job does is reported back.
  on_main(std::move(job));
  return {};
}

Result<void, std::string> WindowShell::open_url(std::string_view url) {
  std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no handler";
    g_clear_error(&error);
    return fail("could not open " + text + ": " + message);
  }
  return {};
}

AppHandle::PhotoPicker WindowShell::photo_picker() {
  // Made at the first request and kept, so the raw pointer returned stays good while the shell
  // lives. With the window closed the second member is null.
  if (!picker_) picker_ = gtk::native_file_picker();
  return {picker_.get(), open_.load() ? window_ : nullptr};
}

Result<void, std::string> WindowShell::share_files(std::vector<std::filesystem::path> paths) {
  // This gives the caller an early error, but the window can still close before the job runs. The
  // job therefore reads `window_` on the main loop and may pass null, which ShareRequest allows.
  if (!open_.load()) return fail(std::string("the main window is not open"));
  on_main([this, paths = std::move(paths)]() mutable {
    share::present_picker(share::ShareRequest{window_, std::move(paths)});
  });
  return {};
}

// Returns at once and calls `done` later from the response handler. It touches GTK directly,
// without on_main, so it must be called on the main thread.
void WindowShell::choose(nlohmann::json options,
                         std::function<void(Result<nlohmann::json, std::string>)> done) {
  const bool directory = options.value("directory", false);
  const bool multiple = options.value("multiple", false);
  std::string title = options.contains("title") && options["title"].is_string()
                          ? options["title"].get<std::string>()
                          : std::string();
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), window_,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  // The handler outlives this call, so the callback moves to the heap; the response handler
  // deletes it.
  auto* held = new std::function<void(Result<nlohmann::json, std::string>)>(std::move(done));
  // The signal's one data pointer is taken by the callback, so the flag rides on the dialog
  // itself.
  g_object_set_data_full(G_OBJECT(chooser), "multiple", GINT_TO_POINTER(multiple), nullptr);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response,
                                                       gpointer data) {
                     auto* done = static_cast<std::function<void(Result<nlohmann::json, std::string>)>*>(data);
                     // Null stands for a cancelled or closed dialog.
                     nlohmann::json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       const bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "multiple"));
                       nlohmann::json paths = nlohmann::json::array();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* at = files; at != nullptr; at = at->next) {
                         paths.push_back(static_cast<char*>(at->data));
                       }
                       g_slist_free_full(files, g_free);
                       // Picking /a and /b with `multiple` gives ["/a","/b"]; a single choice
                       // gives the bare string "/a", or null if the list is empty.
                       answer = many ? paths : (paths.empty() ? nlohmann::json(nullptr) : paths[0]);
                     }
                     (*done)(std::move(answer));
                     delete done;
                     // A native dialog is not owned by its parent window; this drops the reference
                     // that its creation returned.
                     g_object_unref(dialog);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Result<void, std::string> WindowShell::reveal(const std::filesystem::path& path) {
  GError* error = nullptr;
  // The conversion needs an absolute path and escapes it, so a relative one fails here.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr ? error->message : "bad path";
    g_clear_error(&error);
    return fail(message);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_free(uri);
    std::string message = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(message);
  }
  // The "^as" format expects an array ended by null. It copies the strings, which is why `uri` can
  // be freed right after the call is sent.
  const gchar* uris[] = {uri, nullptr};
  // Sent without waiting: there is no callback, so a file manager that is absent or refuses goes
  // unreported, and the caller gets success once the message is on its way.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, nullptr, nullptr);
  g_object_unref(bus);
  g_free(uri);
  return {};
}

namespace {

// What on_activate needs, kept on run_window's stack for the whole main loop. The first three
// pointers are borrowed; `state`, `purge`, `window` and `failed` are filled during activation and
// read again at shutdown.
struct WindowRun {
  WindowShell* shell;
  Dispatcher* dispatcher;
  const app::EngineApi* engine;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<app::AppState> state;
  std::thread purge;
  GtkWindow* window = nullptr;
  bool failed = false;
};

// The launch's time stamp, from the startup notification id ("..._TIME<n>") GTK took from
// the activation; the current time when there is none.
guint32 launch_time() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    const gchar* id = gdk_x11_display_get_startup_notification_id(display);
    const gchar* time = id != nullptr ? g_strrstr(id, "_TIME") : nullptr;
    // Five characters skip "_TIME", so "host_TIME123456" gives 123456. The search runs from the
    // end because the part before it may contain the same text.
    if (time != nullptr) return static_cast<guint32>(g_ascii_strtoull(time + 5, nullptr, 10));
  }
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace

namespace single_instance {

void focus_main_window(GtkWindow* window) {
  if (window == nullptr) return;
  // A minimised window is restored first; the launch's time then lets the window manager see the
  // request as a user's action rather than focus stealing.
  gtk_window_deiconify(window);
  gtk_window_present_with_time(window, launch_time());
}

// Another launch handed over: its arguments and folder never reach this process (the
// application is not G_APPLICATION_HANDLES_OPEN), only the activation.
void on_second_launch(GtkWindow* window) { focus_main_window(window); }

}  // namespace single_instance

namespace {

void on_activate(GtkApplication* application, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  // The first activation builds everything; later ones just raise the window. This field merely
  // marks that the first one happened, as it is not cleared on destroy, so the window to raise is
  // asked of the shell.
  if (run->window != nullptr) {
    single_instance::on_second_launch(run->shell->main_window());
    return;
  }
  run->window = run->shell->open(application);
  auto state = app::setup(run->app, *run->engine, run->purge);
  if (!state) {
    std::cerr << "Failed to setup app: " << state.error() << "\n";
    run->failed = true;
    // Destroying the window runs the handler that clears the shell's pointers. Quitting ends the
    // main loop, and `failed` turns the exit code into 1.
    gtk_widget_destroy(GTK_WIDGET(run->window));
    g_application_quit(G_APPLICATION(application));
    return;
  }
  run->state = *state;
  // The dispatcher gets the state once setup has succeeded; until then picture requests are
  // answered with 503.
  run->dispatcher->set_state(*state);
}

}  // namespace

int run_window(const context::Config& config, std::string invoke_key,
               std::shared_ptr<const commands::Registry> registry, const app::EngineApi& engine) {
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // hint can be printed.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "no display for the window; start lumetto --http instead\n";
    return 1;
  }
  // The count is kept between 2 and 8: 16 cores give 8, and 0, meaning the number is unknown,
  // gives 2.
  Runtime runtime(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  auto shell = std::make_shared<WindowShell>(config, std::move(invoke_key));
  Dispatcher dispatcher(std::move(registry), runtime, shell);
  // The two refer to each other, so the shell gets its plain pointer after the dispatcher exists
  // and must lose it before the dispatcher is destroyed.
  shell->set_dispatcher(&dispatcher);
  std::string id(config.identity.identifier);
  GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  WindowRun run{shell.get(), &dispatcher, &engine, shell, nullptr, {}, nullptr, false};
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &run);
  // A clean end on SIGTERM (and the updater's restart) in the primary instance.
  const guint on_term = g_unix_signal_add(SIGTERM, +[](gpointer app) -> gboolean {
    g_application_quit(G_APPLICATION(app));
    // Keeping the source alive means its id is still valid when it is removed after the loop.
    return G_SOURCE_CONTINUE;
  }, application);
  int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  g_source_remove(on_term);
  // The order of shutdown matters. Cutting the dispatcher off turns late requests into 503, waits
  // are ended before the state is released so they do not hold up the stop, and both references
  // held here are dropped before the runtime stops.
  shell->set_dispatcher(nullptr);
  if (run.state) run.state->stop_waits();
  dispatcher.set_state(nullptr);
  run.state.reset();
  runtime.stop();
  // Destroying a thread that is still joinable would end the process. Setup may have failed before
  // starting one, hence the test.
  if (run.purge.joinable()) run.purge.join();
  g_object_unref(application);
  return run.failed ? 1 : status;
}

}  // namespace lumetto::shell
