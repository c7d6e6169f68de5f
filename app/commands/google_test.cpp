/*
 * Runs the Google commands against a fake Google server on the loopback, with a library and a data
 * folder of the test's own. GoogleWorld ties the parts together: it points the account store at
 * the fake and at secrets the test controls, calls the handlers through the full registry, and
 * puts GoogleBrowser in the place of the window to follow consent pages and record events. A test
 * usually starts a command, checks its null answer, waits for the closing event and then looks at
 * the requests, settings and files left behind. Waits for events are bounded, so a lost one fails
 * the test instead of hanging it.
 */
#include "app/commands/google.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/all.h"
#include "app/commands/google_tasks.h"
#include "app/commands/http_testing.h"
#include "app/commands/testing.h"
#include "core/library/jpeg_encode.h"
#include "core/library/stored_file.h"
#include "core/library/trash.h"
#include "core/media/exports.h"
#include "core/sources/testing/fake_google.h"
#include "core/sources/testing/memory_secrets.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using google_account::testing::FakeGoogle;
using google_account::testing::FakePhoto;
using http::testing::FakeReply;
using http::testing::RecordedRequest;
using nlohmann::json;

// Expected both when a poll is answered with 401 and when an upload follows a disconnect.
constexpr std::string_view kGoogleReconnect = "Google 연결이 만료됐어요. 다시 연결해 주세요.";

// The window side of the Google workers: records events, and opens URLs as a browser would.
// Loopback consent pages are followed on a thread of their own (the opener must not wait
// for the sign-in it starts); other pages are only recorded.
class GoogleBrowser final : public shell::AppHandle {
 public:
  // A thread that is still joinable when it is destroyed would terminate the process.
  ~GoogleBrowser() override { join(); }

  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    // The payload is kept twice: parsed for checks on single fields, and as sent, because this
    // json type sorts its keys and the order in the text would be lost.
    events_.push_back({std::string(event), json::parse(payload)});
    raw_.emplace_back(payload);
  }
  Result<void, std::string> run_on_main(std::function<void()> job) override {
    // Runs at once on the calling thread, as there is no main loop here to hand it to.
    job();
    return {};
  }
  bool main_window_open() override { return true; }
  Result<void, std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so an open that is refused still shows up in opened().
    opened_.emplace_back(url);
    if (open_failure) return fail(*open_failure);
    // Consent pages live on the loopback here, while the fake's picker address is https and is
    // therefore only recorded.
    if (follow && url.starts_with("http://127.0.0.1:")) {
      browsers_.emplace_back([u = std::string(url)] { (void)google_account::testing::open_in_browser(u); });
    }
    return {};
  }
  Result<void, std::string> share_files(std::vector<fs::path>) override { return {}; }

  void join() {
    std::vector<std::thread> browsers;
    {
      std::lock_guard lock(mutex_);
      // The threads are taken out under the lock and joined without it; otherwise a worker calling
      // emit or open_url would be blocked until the last of them had ended.
      browsers.swap(browsers_);
    }
    for (auto& b : browsers) b.join();
  }
  std::vector<testing::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // The payloads as sent, in order.
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  // The first event of that name, waiting a bounded time for it.
  std::optional<testing::Event> wait_for(std::string_view name, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Events from before the call count too. A test that runs the same command twice therefore
      // needs a new GoogleBrowser in between, or it gets the first run's event again.
      for (auto& e : events()) {
        if (e.name == name) return e;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // For an import, the first opened page is the sign that the session exists and the wait for the
  // pick is about to begin.
  bool wait_opened(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (opened().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return !opened().empty();
  }

  // Tests set these two before they start a command, since they are written without the lock under
  // which open_url reads them.
  bool follow = true;
  std::optional<std::string> open_failure;

 private:
  mutable std::mutex mutex_;
  std::vector<testing::Event> events_;
  std::vector<std::string> raw_;
  std::vector<std::string> opened_;
  std::vector<std::thread> browsers_;
};

// One even grey of 32 by 24 pixels. A failed encoding is reported here, and the caller goes on
// with an empty string.
std::string google_test_jpeg(std::uint8_t level) {
  render::RgbImage picture(32, 24);
  std::fill(picture.pixels.begin(), picture.pixels.end(), level);
  auto bytes = library::encode_jpeg(picture, 90);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

struct GoogleWorld {
  FakeGoogle google;
  testing::Harness harness;
  std::shared_ptr<GoogleBrowser> app = std::make_shared<GoogleBrowser>();
  // Borrowed from the account store, which owns the secrets. A later use_store replaces that
  // store, and this pointer must not be used after it.
  sources::SecretStore* secrets = nullptr;

  explicit GoogleWorld(std::unique_ptr<sources::SecretStore> store_secrets =
                     std::make_unique<sources::testing::MemorySecrets>()) {
    // Has to be read before the move in the next line empties store_secrets.
    secrets = store_secrets.get();
    use_store(google.endpoints(), std::move(store_secrets));
  }
  ~GoogleWorld() {
    // The pool comes first, because a worker that is still running could open another page and so
    // add a browser thread after the join.
    harness.pool.shutdown();
    app->join();
  }

  void use_store(google_account::GoogleEndpoints endpoints, std::unique_ptr<sources::SecretStore> s) {
    harness.state->google = std::make_shared<google_account::GoogleAccountStore>(
        harness.data_dir() / "data" / "google.json", std::move(endpoints), std::move(s));
    google_account::Timings waits;
    // The limits of 10 s leave room for normal runs. Tests of a time-out lower just the one they
    // need to 200 ms.
    waits.sign_in_wait = 10s;
    waits.request_line_wait = 300ms;
    waits.pick_wait = 10s;
    store().set_timings(waits);
  }
  google_account::GoogleAccountStore& store() { return *harness.state->google; }
  google_account::GoogleSettings settings() {
    return google_account::load_settings(store().settings_path());
  }

  // The account after a finished sign-in with these scopes.
  void connect(std::vector<std::string> scopes) {
    store().stored_grant();
    (void)secrets->set(sources::account::kGoogleClientSecret, google.client_secret);
    (void)secrets->set(sources::account::kGoogleRefreshToken, "1//refresh-token");
    (void)google_account::save_settings(store(), {google.client_id, std::move(scopes), std::nullopt});
  }
  // The look at the keychain that the app makes when its state is ready, waited for.
  void app_starts() {
    look_at_google_keychain(harness.state->google, harness.pool);
    // The value also appears when the keychain holds no token, otherwise the status row without a
    // refresh token would wait here in vain.
    eventually([&] { return store().refresh_token_seen().has_value(); });
  }
  // Disconnecting removes the keychain items on the pool.
  void keychain_emptied() {
    // The outer result is dereferenced and the optional inside is tested: the wait ends when both
    // items are absent.
    eventually([&] {
      return !*secrets->get(sources::account::kGoogleRefreshToken) &&
             !*secrets->get(sources::account::kGoogleClientSecret);
    });
  }
  static void eventually(const std::function<bool()>& done) {
    // About five seconds in steps of 5 ms. The condition is evaluated once more afterwards, so
    // running out of time is reported as a failure.
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done());
  }

  // Through the registry of every group, as the dispatcher calls it.
  Answer run(std::string_view name, json args = json::object()) {
    Registry registry;
    register_all(registry);
    Call call = harness.call(name, std::move(args));
    // The harness fills in the call, and only the window is exchanged, so that events and opened
    // pages land in the current GoogleBrowser.
    call.app = app;
    return registry.entry(*find_command(name)).inline_handler(call);
  }
  json finished(std::string_view event) {
    auto e = app->wait_for(event);
    EXPECT_TRUE(e) << "no " << event;
    // A missing event gives a null value, so the caller's checks fail instead of reading an empty
    // optional.
    return e ? e->payload : json();
  }

  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path_start) {
    std::vector<RecordedRequest> out;
    for (auto& r : google.server().requests()) {
      // The path is matched by its start, so /v1/mediaItems also covers
      // /v1/mediaItems:batchCreate. The method keeps listing and adding apart.
      if (r.method == method && r.path.starts_with(path_start)) out.push_back(r);
    }
    return out;
  }
  std::size_t staged_entries() {
    const fs::path area = harness.data_dir() / "data" / "staging";
    // An area that was never created counts as empty, as in a session that ended before any
    // download.
    if (!fs::exists(area)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(area), fs::directory_iterator()));
  }
  // What every ending of an import leaves: no staging folder, one DELETE of the session.
  void expect_import_cleaned_up() {
    EXPECT_EQ(staged_entries(), 0u);
    EXPECT_EQ(requests("DELETE", "/v1/sessions/").size(), 1u);
  }

  std::string photo_asset(const std::string& id) {
    const fs::path path = harness.data_dir() / (id + ".jpg");
    // The upload renders from this file, so it has to be a real JPEG, and its 32 by 24 pixels
    // match the row inserted below.
    EXPECT_TRUE(library::write_file_replacing(path, google_test_jpeg(90)));
    library::testing::insert_asset(harness.library(), {.id = id, .path = path.string(), .width = 32, .height = 24});
    return id;
  }
};

json import_summary(std::size_t imported, std::size_t skipped, json failed = json::array()) {
  return {{"imported", imported}, {"skipped", skipped}, {"failed", std::move(failed)}};
}

// ---- Account

TEST(GoogleConnect, OwnClientSignsInAndStatusNamesIt) {
  GoogleWorld world;
  // White space surrounds both values, as after a paste. The status checked at the end must name
  // the bare id.
  auto answer = world.run("connect_google", {{"clientId", " \n" + world.google.client_id + "\t"},
                                             {"clientSecret", "  " + world.google.client_secret + "\r\n"}});
  EXPECT_EQ(testing::json_of(answer), nullptr);
  auto event = world.app->wait_for("google-connected");
  ASSERT_TRUE(event);
  EXPECT_EQ(world.app->raw().back(), R"({"ok":null,"error":null})");
  ASSERT_EQ(world.app->opened().size(), 1u);
  EXPECT_NE(world.app->opened()[0].find("photospicker.mediaitems.readonly"), std::string::npos);

  auto status = world.run("google_status");
  ASSERT_TRUE(status);
  const std::string built_in = google_account::builtin_client() ? "true" : "false";
  // Compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(std::get<std::string>(status->body),
            R"({"connected":true,"client_id":")" + world.google.client_id + R"(","built_in":)" + built_in + "}");
}

// Each row makes the sign-in fail in a different way, and all rows share the same checks: the
// command itself still answers, the event and standard error carry the same text, and the account
// does not count as connected.
TEST(GoogleConnect, EachFailureReachesTheEventAndStandardError) {
  struct Row {
    std::string name;
    std::function<void(GoogleWorld&)> arrange;
    std::string text;  // exact, or the start when it ends in "("
  };
  const Row rows[] = {
      {"declined", [](GoogleWorld& w) { w.google.decline("access_denied"); },
       "Google 로그인이 취소됐어요 (access_denied)"},
      {"time-out",
       [](GoogleWorld& w) {
         // Nobody follows the consent page, so only the shortened wait can end the sign-in.
         w.app->follow = false;
         auto waits = w.store().timings();
         waits.sign_in_wait = 200ms;
         w.store().set_timings(waits);
       },
       "로그인을 기다리다 시간이 지났어요. 다시 시도해 주세요."},
      {"no refresh token", [](GoogleWorld& w) { w.google.withhold_refresh_token(); },
       "Google이 연결 정보를 주지 않았어요. 다시 시도해 주세요."},
      {"token endpoint down",
       [](GoogleWorld& w) {
         auto endpoints = w.google.endpoints();
         // The consent page still works, but the code exchange goes to a loopback port where no
         // server is expected. What follows the opening parenthesis depends on the system, so this
         // row compares the start only.
         endpoints.token_url = "http://127.0.0.1:9/token";
         w.use_store(endpoints, std::make_unique<sources::testing::MemorySecrets>());
       },
       "Google에 연결하지 못했어요 ("},
      {"broken keychain",
       [](GoogleWorld& w) { w.use_store(w.google.endpoints(), std::make_unique<sources::testing::BrokenSecrets>()); },
       std::string(sources::testing::kBrokenKeychainText)},
      {"browser not opened", [](GoogleWorld& w) { w.app->open_failure = "xdg-open exited with status 3"; },
       "xdg-open exited with status 3"},
  };
  for (const Row& row : rows) {
    // A new world for each row keeps one arrangement from reaching the next.
    GoogleWorld world;
    row.arrange(world);
    ::testing::internal::CaptureStderr();
    auto answer = world.run("connect_google", {{"clientId", world.google.client_id},
                                               {"clientSecret", world.google.client_secret}});
    auto event = world.app->wait_for("google-connected");
    // The worker writes its line before it emits the event, so once the event is here the capture
    // already holds the line.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer) << row.name;
    ASSERT_TRUE(event) << row.name;
    EXPECT_EQ(event->payload["ok"], nullptr) << row.name;
    ASSERT_TRUE(event->payload["error"].is_string()) << row.name;
    const std::string text = event->payload["error"];
    if (row.text.ends_with("(")) {
      EXPECT_TRUE(text.starts_with(row.text)) << row.name << ": " << text;
    } else {
      EXPECT_EQ(text, row.text) << row.name;
    }
    EXPECT_NE(err.find("[lumetto] google-connected failed: " + text + "\n"), std::string::npos)
        << row.name << ": " << err;
    EXPECT_FALSE(google_account::is_connected(world.store(), google_account::picker_scope())) << row.name;
  }
}

TEST(GoogleStatus, ConnectedNeedsThePickerScopeAndTheRefreshToken) {
  struct Row {
    std::vector<std::string> scopes;
    bool refresh_token;
    bool connected;
  };
  const Row rows[] = {
      {{google_account::picker_scope()}, true, true},
      {{google_account::picker_scope()}, false, false},
      {{google_account::upload_scope()}, true, false},
      {{}, true, false},
  };
  for (const Row& row : rows) {
    GoogleWorld world;
    world.connect(row.scopes);
    if (!row.refresh_token) (void)world.secrets->remove(sources::account::kGoogleRefreshToken);
    // Rows without the picker scope skip the look at the keychain and have to read as not
    // connected all the same.
    if (!row.scopes.empty() && row.scopes[0] == google_account::picker_scope()) world.app_starts();
    auto status = testing::json_of(world.run("google_status"));
    EXPECT_EQ(status["connected"], row.connected) << row.scopes.size();
  }
  // A keychain that fails must not fail the status command: with nothing set up it answers not
  // connected and a null client id.
  GoogleWorld broken(std::make_unique<sources::testing::BrokenSecrets>());
  auto status = testing::json_of(broken.run("google_status"));
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["client_id"], nullptr);
}

// Records on which thread each keychain call ran, and counts the removals.
class WatchedSecrets final : public sources::SecretStore {
 public:
  // Any store can be wrapped, so the failing one can be watched in the same way as the one in
  // memory.
  explicit WatchedSecrets(std::unique_ptr<sources::SecretStore> inner =
                              std::make_unique<sources::testing::MemorySecrets>())
      : inner_(std::move(inner)) {}
  CoreResult<std::optional<std::string>> get(std::string_view account) const override {
    note();
    return inner_->get(account);
  }
  CoreResult<void> set(std::string_view account, std::string_view secret) const override {
    note();
    return inner_->set(account, secret);
  }
  CoreResult<void> remove(std::string_view account) const override {
    note();
    auto removed = inner_->remove(account);
    // Counted after the inner call, so whoever sees the number knows that the removal has
    // returned, also when it failed.
    ++removes_;
    return removed;
  }
  int removes() const { return removes_.load(); }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    threads_.clear();
  }

 private:
  void note() const {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  std::unique_ptr<sources::SecretStore> inner_;
  // The interface's methods are const, hence mutable. The lock and the atomic are needed because
  // the pool writes while the test reads.
  mutable std::mutex mutex_;
  mutable std::vector<std::thread::id> threads_;
  mutable std::atomic<int> removes_{0};
};

TEST(GoogleDisconnect, ForgetsTheGrantKeepsTheClientIdAndMayRunTwice) {
  GoogleWorld world;
  world.connect({google_account::picker_scope(), google_account::upload_scope()});
  (void)google_account::update_settings(world.store(), [](auto& s) { s.upload_album_id = "album-1"; });
  // Together with the album id above, this gives the disconnect something to forget in memory, in
  // the settings file and in the keychain.
  world.store().put_token({"ya29.cached", world.store().now() + 1h});
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(testing::json_of(world.run("disconnect_google")), nullptr) << round;
    // The keychain items go later than the answer, on the pool, so they have to be waited for
    // before the checks.
    world.keychain_emptied();
    const auto settings = world.settings();
    EXPECT_EQ(settings.client_id, world.google.client_id);
    EXPECT_TRUE(settings.scopes.empty());
    EXPECT_FALSE(settings.upload_album_id);
    EXPECT_FALSE(world.store().cached_token());
    EXPECT_FALSE(*world.secrets->get(sources::account::kGoogleRefreshToken));
    EXPECT_FALSE(*world.secrets->get(sources::account::kGoogleClientSecret));
    auto status = testing::json_of(world.run("google_status"));
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["client_id"], world.google.client_id);
  }
  // The window has its answer before the keychain is touched: a keychain that cannot be
  // written is told on standard error.
  ::testing::internal::CaptureStderr();
  {
    auto owned = std::make_unique<WatchedSecrets>(std::make_unique<sources::testing::BrokenSecrets>());
    WatchedSecrets& watched = *owned;
    GoogleWorld broken(std::move(owned));
    EXPECT_EQ(testing::json_of(broken.run("disconnect_google")), nullptr);
    GoogleWorld::eventually([&] { return watched.removes() == 1; });
  }  // the pool waits for the running removal as the world ends
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[lumetto] disconnect_google failed: " + std::string(sources::testing::kBrokenKeychainText)),
            std::string::npos)
      << err;
}

TEST(GoogleKeychainWork, NeverRunsOnTheWindowsThread) {
  auto owned = std::make_unique<WatchedSecrets>();
  WatchedSecrets& recording = *owned;
  GoogleWorld world(std::move(owned));
  world.connect({google_account::picker_scope()});
  // connect wrote its secrets through this same store on the test's own thread. Those entries are
  // dropped so that only the app's calls are judged.
  recording.clear();
  world.app_starts();
  EXPECT_EQ(testing::json_of(world.run("google_status"))["connected"], true);
  EXPECT_EQ(testing::json_of(world.run("disconnect_google")), nullptr);
  EXPECT_EQ(testing::json_of(world.run("google_status"))["connected"], false);
  // One removal for the refresh token and one for the client secret.
  GoogleWorld::eventually([&] { return recording.removes() == 2; });
  const auto threads = recording.threads();
  // Without any recorded call the loop below would pass and prove nothing.
  EXPECT_FALSE(threads.empty());
  for (std::thread::id thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
}

// ---- Import

struct GoogleImport : ::testing::Test {
  GoogleWorld world;
  GoogleImport() {
    // The tests start with a stored grant for the picker scope, so an import needs no sign-in, and
    // polls 50 ms apart keep the wait for the pick short.
    world.connect({google_account::picker_scope()});
    world.google.set_poll_interval("0.05s");
  }
  void add_photos(int count, const std::string& prefix = "p") {
    // All photos share the same bytes and differ in id and name, p0 with p0.JPG and so on. That
    // they still arrive as separate assets shows that equal content alone does not make a
    // duplicate.
    const std::string bytes = google_test_jpeg(120);
    for (int i = 0; i < count; ++i) {
      world.google.add_photo({.id = prefix + std::to_string(i), .bytes = bytes,
                              .filename = prefix + std::to_string(i) + ".JPG"});
    }
  }
  // Returns the payload of the first closing event in the current browser, so world.app has to be
  // replaced before a second import in the same test.
  json import() {
    EXPECT_EQ(testing::json_of(world.run("import_from_google_photos")), nullptr);
    auto payload = world.finished("google-import-finished");
    world.app->join();
    return payload;
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& e : world.app->events()) {
      if (e.name == "import-progress") out.push_back(e.payload);
    }
    return out;
  }
  std::size_t live_assets() {
    // Reads the database file itself, past the library's own code, and leaves out trashed rows.
    return std::stoul(library::testing::sqlite3_tool(
        world.harness.data_dir() / "data" / "library.db",
        "SELECT count(*) FROM assets WHERE deleted_at IS NULL AND source = 'google_photos';"));
  }
};

TEST_F(GoogleImport, ThreePagesOfPhotosArriveWithProgressAndTheLogLine) {
  add_photos(250);
  ::testing::internal::CaptureStderr();
  auto payload = import();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(payload, json({{"error", nullptr}, {"ok", import_summary(250, 0)}}));
  EXPECT_TRUE(world.app->raw().back().starts_with(R"({"ok":{"imported":250,"skipped":0,"failed":[]},"error":null})"));
  EXPECT_NE(err.find("[lumetto] google import: 250 added, 0 already there, 0 failed []\n"), std::string::npos) << err;
  EXPECT_EQ(live_assets(), 250u);

  auto lists = world.requests("GET", "/v1/mediaItems");
  // The 250 photos take three listing requests; the first has no page token, the two after it do.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].target.find("pageToken"), std::string::npos);
  EXPECT_NE(lists[1].target.find("pageToken="), std::string::npos);
  EXPECT_NE(lists[2].target.find("pageToken="), std::string::npos);

  auto steps = progress();
  // One step with done at 0, then one for each photo: 1 + 250 = 251.
  ASSERT_EQ(steps.size(), 251u);
  EXPECT_EQ(steps.front(), json({{"done", 0}, {"total", 250}}));
  std::size_t top = 0;
  // The highest value is looked for and not the last one, because the download threads may deliver
  // their events out of order.
  for (auto& s : steps) top = std::max<std::size_t>(top, s["done"]);
  EXPECT_EQ(top, 250u);
  ASSERT_EQ(world.app->opened().size(), 1u);
  EXPECT_EQ(world.app->opened()[0], "https://photos.google.com/picker/session-1/autoclose");
  world.expect_import_cleaned_up();
}

TEST_F(GoogleImport, AVideoAndARefusedDownloadFailAloneAfterThePipelinesFailures) {
  // Of the five items three fail, each at another point: the video without a request for its
  // bytes, gone with a 403 at its download, and junk in the library pipeline.
  add_photos(2);
  world.google.add_photo({.id = "v1", .bytes = "x", .type = "VIDEO", .filename = "clip \"1\"\r\n.mp4"});
  world.google.add_photo({.id = "gone", .bytes = "x"});  // no file name: named by its id
  world.google.add_photo({.id = "junk", .bytes = "not a picture", .filename = "junk.jpg"});
  world.google.server().route("GET", "/media/gone=d",
                              [](const RecordedRequest&) { return FakeReply::json(403, "{}"); });
  ::testing::internal::CaptureStderr();
  auto payload = import();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(payload["ok"].is_object()) << payload;
  const json& ok = payload["ok"];
  EXPECT_EQ(ok["imported"], 2);
  EXPECT_EQ(ok["skipped"], 0);
  ASSERT_EQ(ok["failed"].size(), 3u) << ok;
  // The pipeline's own failure names the staged path.
  EXPECT_TRUE(ok["failed"][0][0].get<std::string>().ends_with("/junk.jpg")) << ok;
  // The two download failures follow in the order in which the items were added, the video before
  // gone.
  EXPECT_EQ(ok["failed"][1], json({"clip \"1\"\r\n.mp4", "동영상은 아직 지원하지 않아요"}));
  EXPECT_EQ(ok["failed"][2], json({"gone", "Google Photos가 요청을 거절했어요 (오류 403)"}));
  // The log line stays one line, whatever the names hold.
  const std::size_t start = err.find("[lumetto] google import: 2 added, 0 already there, 3 failed [(\"");
  ASSERT_NE(start, std::string::npos) << err;
  // Cut at the first newline, so a line break from a file name that was written unescaped would
  // shorten the line and fail the check.
  const std::string line = err.substr(start, err.find('\n', start) - start);
  EXPECT_TRUE(line.ends_with(
      R"x(, ("clip \"1\"\r\n.mp4", "동영상은 아직 지원하지 않아요"), ("gone", "Google Photos가 요청을 거절했어요 (오류 403)")])x"))
      << line;
  EXPECT_TRUE(world.requests("GET", "/media/v1").empty());
  EXPECT_EQ(progress().back()["total"], 5);
  // Failed items count as done too: the first step plus five items make six.
  EXPECT_EQ(progress().size(), 6u);
  world.expect_import_cleaned_up();
}

TEST_F(GoogleImport, AnItemIdThatIsAPathIsAnUnexpectedReplyAndNothingIsWritten) {
  // Joined to a folder, this id would lead out of it. The whole reply is refused during listing,
  // before anything is downloaded.
  world.google.server().route("GET", "/v1/mediaItems", [](const RecordedRequest&) {
    return FakeReply::json(200, R"({"mediaItems":[{"id":"../x","mediaFile":{"baseUrl":"x"}}]})");
  });
  ::testing::internal::CaptureStderr();
  auto payload = import();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(payload["ok"], nullptr);
  EXPECT_EQ(payload["error"], "Google Photos의 응답을 이해하지 못했어요 (listing the picked photos)");
  EXPECT_NE(err.find("[lumetto] unexpected reply while listing the picked photos"), std::string::npos);
  EXPECT_NE(err.find("[lumetto] google-import-finished failed: "), std::string::npos);
  // These two places lie above the staging area; what is left inside that area is counted by the
  // clean-up check.
  EXPECT_FALSE(fs::exists(world.harness.data_dir() / "x"));
  EXPECT_FALSE(fs::exists(world.harness.data_dir() / "data" / "x"));
  world.expect_import_cleaned_up();
}

TEST_F(GoogleImport, APickerPageThatIsNotHttpsEndsTheSession) {
  world.google.server().route("POST", "/v1/sessions", [](const RecordedRequest&) {
    return FakeReply::json(200, R"({"id":"s1","pickerUri":"file:///etc/passwd","mediaItemsSet":false})");
  });
  // The fake's DELETE route is made with its own sessions; this one is only recorded.
  auto payload = import();
  EXPECT_EQ(payload["ok"], nullptr);
  EXPECT_TRUE(payload["error"].get<std::string>().starts_with("Google Photos의 응답을 이해하지 못했어요"));
  // The address is refused before the browser and before the first poll, yet the session still
  // gets its DELETE, as run_import sends that whatever the outcome.
  EXPECT_TRUE(world.app->opened().empty());
  EXPECT_TRUE(world.requests("GET", "/v1/sessions/").empty());
  world.expect_import_cleaned_up();
}

TEST_F(GoogleImport, CancelWhileWaitingEndsWithinAPollAndIsNoError) {
  // With this many polls before the pick, only the cancel can end the wait ahead of the 10 s
  // limit.
  world.google.set_polls_before_pick(1'000'000);
  add_photos(1);
  EXPECT_EQ(testing::json_of(world.run("import_from_google_photos")), nullptr);
  ASSERT_TRUE(world.app->wait_opened());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::json_of(world.run("cancel_google_import")), nullptr);
  auto event = world.app->wait_for("google-import-finished");
  ASSERT_TRUE(event);
  // Two seconds are ample for a poll of 50 ms and far below the pick limit of 10 s, so the cancel
  // and not the deadline must have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(event->payload, json({{"ok", import_summary(0, 0)}, {"error", nullptr}}));
  // Not even the step with done at 0 is sent, since it comes only after the picked items are
  // listed.
  EXPECT_TRUE(progress().empty());
  world.expect_import_cleaned_up();
}

TEST_F(GoogleImport, TheDeadlineEndsTheWaitWithTheEmptySummary) {
  world.google.set_polls_before_pick(1'000'000);
  auto waits = world.store().timings();
  // The current limits are read and one is changed, so the others stay as the world set them.
  waits.pick_wait = 200ms;
  world.store().set_timings(waits);
  auto payload = import();
  EXPECT_EQ(payload, json({{"ok", import_summary(0, 0)}, {"error", nullptr}}));
  world.expect_import_cleaned_up();
}

TEST_F(GoogleImport, CancelWhileDownloadingChangesNothing) {
  add_photos(3);
  const std::string bytes = google_test_jpeg(60);
  for (int i = 0; i < 3; ++i) {
    world.google.server().route("GET", "/media/p" + std::to_string(i) + "=d", [bytes](const RecordedRequest&) {
      FakeReply reply;
      // The first step is sent before the downloads begin, and each of them is held back for 300
      // ms, so the cancel arrives while they are running.
      reply.head_delay = 300ms;
      reply.body = bytes;
      return reply;
    });
  }
  EXPECT_EQ(testing::json_of(world.run("import_from_google_photos")), nullptr);
  ASSERT_TRUE(world.app->wait_for("import-progress"));
  EXPECT_EQ(testing::json_of(world.run("cancel_google_import")), nullptr);
  auto payload = world.finished("google-import-finished");
  // The flag is handed only to the wait for the pick. A cancel after that has no effect, and all
  // three photos arrive.
  EXPECT_EQ(payload["ok"], import_summary(3, 0));
  world.expect_import_cleaned_up();
}

TEST_F(GoogleImport, A401WhilePollingAsksToReconnect) {
  world.google.set_polls_before_pick(1'000'000);
  EXPECT_EQ(testing::json_of(world.run("import_from_google_photos")), nullptr);
  ASSERT_TRUE(world.app->wait_opened());
  // The import is in its wait by now, so a poll gets the 401 and ends it with the request to
  // reconnect.
  world.google.revoke_access_tokens();
  auto payload = world.finished("google-import-finished");
  EXPECT_EQ(payload, json({{"ok", nullptr}, {"error", kGoogleReconnect}}));
  world.expect_import_cleaned_up();
}

TEST_F(GoogleImport, PhotosAlreadyThereAreSkippedAndTrashedOnesComeBack) {
  add_photos(2);
  EXPECT_EQ(import()["ok"], import_summary(2, 0));
  const std::string trashed = library::testing::sqlite3_tool(
      world.harness.data_dir() / "data" / "library.db", "SELECT id FROM assets WHERE source_ref = 'p0';");
  // The tool's output is cut at its first newline, which is not part of the id.
  ASSERT_TRUE(library::move_to_trash(world.harness.library(), trashed.substr(0, trashed.find('\n'))));
  EXPECT_EQ(live_assets(), 1u);
  // The old browser still holds the first import's closing event, and wait_for would return it at
  // once.
  world.app = std::make_shared<GoogleBrowser>();
  // p1 is still live and is skipped, while p0 comes back from the trash and counts as imported.
  EXPECT_EQ(import()["ok"], import_summary(1, 1));
  EXPECT_EQ(live_assets(), 2u);
  // The shared clean-up check expects exactly one DELETE, which does not fit a test with two
  // imports.
  EXPECT_EQ(world.staged_entries(), 0u);
}

TEST_F(GoogleImport, ASecondImportIsRefusedAndLeavesTheFlagAlone) {
  // A poll of one second keeps the first import running for a while after the cancel, so the
  // second call finds the slot still taken.
  world.google.set_poll_interval("1s");
  world.google.set_polls_before_pick(1'000'000);
  EXPECT_EQ(testing::json_of(world.run("import_from_google_photos")), nullptr);
  ASSERT_TRUE(world.app->wait_opened());
  EXPECT_EQ(testing::json_of(world.run("cancel_google_import")), nullptr);
  auto second = world.run("import_from_google_photos");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), google_tasks::kImportRunning);
  // Had the refused call cleared the flag, the first import would miss its cancel and go on
  // waiting for a pick.
  EXPECT_TRUE(world.harness.state->google_import_cancel->load());
  EXPECT_EQ(world.finished("google-import-finished")["ok"], import_summary(0, 0));
  world.expect_import_cleaned_up();
  EXPECT_EQ(world.requests("POST", "/v1/sessions").size(), 1u);
}

// ---- Upload

struct GoogleUpload : ::testing::Test {
  GoogleWorld world;
  // Uses world in its initialiser, so it has to be declared below it.
  std::string id = world.photo_asset("a1");
  GoogleUpload() { world.connect({google_account::picker_scope(), google_account::upload_scope()}); }
  json upload(const std::string& asset) {
    EXPECT_EQ(testing::json_of(world.run("upload_to_google_photos", {{"id", asset}})), nullptr);
    auto payload = world.finished("google-upload-finished");
    // Later uploads in the same test would otherwise find this event again. Tests that look at the
    // opened pages or the raw text keep the old browser in a variable first.
    world.app = std::make_shared<GoogleBrowser>();
    return payload;
  }
};

TEST_F(GoogleUpload, AfterAPickerOnlyConnectTheBrowserOpensForTheUploadScope) {
  // Replaces the scopes saved by the fixture, so the upload scope is missing and has to be asked
  // for.
  world.connect({google_account::picker_scope()});
  auto app = world.app;
  auto payload = upload(id);
  EXPECT_EQ(app->raw().back(), R"({"ok":"https://photos.google.com/lr/photo/item-1","error":null})");
  ASSERT_EQ(app->opened().size(), 1u);
  EXPECT_NE(app->opened()[0].find("photoslibrary.appendonly"), std::string::npos);
  // A sign-in adds to the scopes already granted: the picker scope is still there beside the new
  // one.
  EXPECT_EQ(world.settings().scopes,
            (std::vector<std::string>{google_account::picker_scope(), google_account::upload_scope()}));
}

TEST_F(GoogleUpload, AfterDisconnectItAsksToReconnectWithoutABrowser) {
  EXPECT_EQ(testing::json_of(world.run("disconnect_google")), nullptr);
  auto app = world.app;
  ::testing::internal::CaptureStderr();
  auto payload = upload(id);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(payload, json({{"ok", nullptr}, {"error", kGoogleReconnect}}));
  EXPECT_NE(err.find("[lumetto] google-upload-finished failed: " + std::string(kGoogleReconnect) + "\n"), std::string::npos);
  EXPECT_TRUE(app->opened().empty());
  // Neither the disconnect nor the refused upload sends the fake a single request.
  EXPECT_TRUE(world.google.server().requests().empty());
}

TEST_F(GoogleUpload, OneAlbumIsMadeAndReused) {
  EXPECT_EQ(upload(id)["ok"], "https://photos.google.com/lr/photo/item-1");
  EXPECT_EQ(upload(id)["ok"], "https://photos.google.com/lr/photo/item-2");
  EXPECT_EQ(world.google.album_titles(), std::vector<std::string>{"Lumetto"});
  // The id kept in the settings is what lets the second upload find the album; without it there
  // would be two titles above.
  EXPECT_EQ(world.settings().upload_album_id, "album-1");
}

TEST_F(GoogleUpload, AnAlbumGoogleNoLongerKnowsIsReplacedOnceWithTheSameToken) {
  (void)google_account::update_settings(world.store(), [](auto& s) { s.upload_album_id = "album-7"; });
  EXPECT_EQ(upload(id)["ok"], "https://photos.google.com/lr/photo/item-1");
  EXPECT_EQ(world.google.album_titles().size(), 1u);
  EXPECT_EQ(world.settings().upload_album_id, "album-1");
  EXPECT_EQ(world.requests("POST", "/v1/uploads").size(), 1u);
  auto adds = world.requests("POST", "/v1/mediaItems:batchCreate");
  // The first add names the stored album-7, the second the album made in its place. The bytes were
  // sent once, so both requests must hold the same upload token.
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(json::parse(adds[0].body)["newMediaItems"], json::parse(adds[1].body)["newMediaItems"]);
}

TEST_F(GoogleUpload, A403IsNotRetried) {
  world.google.server().route("POST", "/v1/mediaItems:batchCreate",
                              [](const RecordedRequest&) { return FakeReply::json(403, "{}"); });
  EXPECT_EQ(upload(id), json({{"ok", nullptr}, {"error", "Google Photos가 요청을 거절했어요 (오류 403)"}}));
  EXPECT_EQ(world.requests("POST", "/v1/mediaItems:batchCreate").size(), 1u);
  // The album is made before the photo is added to it, so it exists although the add was refused.
  EXPECT_EQ(world.google.album_titles().size(), 1u);
}

TEST_F(GoogleUpload, AVideoOrAMissingPhotoIsRefusedBeforeAnySignInOrRequest) {
  world.connect({google_account::picker_scope()});  // the upload scope would need the browser
  library::testing::insert_asset(world.harness.library(), {.id = "v1", .kind = "video", .duration_ms = 1000});
  auto app = world.app;
  EXPECT_EQ(upload("v1")["error"], "invalid edit: this is a video; saving or sharing videos is not available yet");
  EXPECT_EQ(upload("nope")["error"], "photo not found: nope");
  EXPECT_TRUE(app->opened().empty());
  EXPECT_TRUE(world.google.server().requests().empty());
}

TEST_F(GoogleUpload, GoogleGetsTheEditedJpegAndTheThreeHeaders) {
  // With a quarter turn as the edit, sending the untouched original would not match the expected
  // bytes.
  library::testing::insert_edit(world.harness.library(), id, 1,
                                R"({"ops":[{"op":"rotate","quarter_turns":1}]})");
  EXPECT_TRUE(upload(id)["ok"].is_string());
  // Rendered again at quality 92, the value the upload uses. The comparison needs the encoder to
  // give the same bytes for the same photo.
  auto expected = library::edited_jpeg(world.harness.library(), id, 92);
  ASSERT_TRUE(expected);
  auto uploads = world.requests("POST", "/v1/uploads");
  ASSERT_EQ(uploads.size(), 1u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two whole JPEGs.
  EXPECT_TRUE(uploads[0].body == std::string(expected->bytes.begin(), expected->bytes.end()));
  EXPECT_EQ(uploads[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(uploads[0].header("x-goog-upload-content-type"), "image/jpeg");
  EXPECT_EQ(uploads[0].header("x-goog-upload-protocol"), "raw");
  EXPECT_TRUE(uploads[0].header("authorization")->starts_with("Bearer "));
  auto adds = world.requests("POST", "/v1/mediaItems:batchCreate");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(json::parse(adds[0].body)["newMediaItems"][0]["simpleMediaItem"]["fileName"], expected->name);
}

TEST(GoogleUploadArgs, TheIdIsRequired) {
  GoogleWorld world;
  auto answer = world.run("upload_to_google_photos");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "invalid args `id` for command `upload_to_google_photos`: command upload_to_google_photos "
            "missing required key id");
}

// ---- Through the dispatcher of the HTTP mode

TEST(GoogleOverHttp, ConnectImportAndUploadAnswerNullAndReportOnTheEventStream) {
  GoogleWorld world;
  world.google.set_poll_interval("0.05s");
  world.google.add_photo({.id = "h1", .bytes = google_test_jpeg(100), .filename = "h1.jpg"});
  world.photo_asset("a1");
  testing::HttpModeServer server(world.harness.state);
  // The n-th page the HTTP mode printed as opened, followed as a browser would.
  auto follow_opened = [&](std::size_t n) {
    // The address is fetched in the capture and so on the test's own thread; only following it
    // happens on the new one.
    return std::thread([url = server.opened_url(n)] { (void)google_account::testing::open_in_browser(url); });
  };

  EXPECT_EQ(server.ipc("connect_google", {{"clientId", world.google.client_id},
                                          {"clientSecret", world.google.client_secret}}),
            "200 null");
  std::thread browser = follow_opened(1);
  EXPECT_TRUE(server.events().wait_for("event: google-connected\ndata: {\"ok\":null,\"error\":null}\n\n"));
  // Joined before the variable is used again, because assigning to a joinable thread terminates
  // the process.
  browser.join();

  EXPECT_EQ(server.ipc("import_from_google_photos", json::object()), "200 null");
  EXPECT_TRUE(server.events().wait_for(
      "event: google-import-finished\ndata: {\"ok\":{\"imported\":1,\"skipped\":0,\"failed\":[]},\"error\":null}\n\n"));
  // The progress step goes out before the closing event, so the stream already holds it here.
  EXPECT_NE(server.events().text().find("event: import-progress\ndata: {\"done\":1,\"total\":1}\n\n"),
            std::string::npos);

  // The sign-in above granted only the picker scope, so this upload opens another consent page:
  // the third page of the run, after the first consent and the picker.
  EXPECT_EQ(server.ipc("upload_to_google_photos", {{"id", "a1"}}), "200 null");
  // The picker page, then the consent page for the upload scope.
  browser = follow_opened(3);
  EXPECT_TRUE(server.events().wait_for(
      "event: google-upload-finished\ndata: {\"ok\":\"https://photos.google.com/lr/photo/item-1\",\"error\":null}\n\n"));
  browser.join();
}

}  // namespace
}  // namespace lumetto::commands
