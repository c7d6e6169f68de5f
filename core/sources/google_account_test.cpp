/*
 * Runs the Google account code against local fakes: reading and writing google.json, choosing the
 * client, the loopback sign-in, token replies and their caching, authorized requests and
 * disconnecting. Many tests build a FakeAccount, which brings a store, its secrets and a fake
 * Google server, then call the public functions and look where state ends up: google.json, the
 * secret store and the token cache. A sign-in needs two parties at once, because finish_sign_in
 * blocks until a redirect arrives, so either it or the browser side runs on a second thread. Many
 * error outcomes are compared by their user-facing text, so a reworded message fails here too.
 * Token expiry is tested with a clock moved by hand instead of by sleeping.
 */
#include "core/sources/google_account.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/checkout.h"
#include "core/http/testing/fake_server.h"
#include "core/sources/settings_file.h"
#include "core/sources/testing/fake_google.h"
#include "core/sources/testing/memory_secrets.h"
#include "platform/process/child_process.h"

namespace lumetto::google_account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::FakeReply;
using testing::FakeAccount;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string text_of(const CoreError& e) { return error::core_error_text(e); }

// Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of the
// statement, so a load that follows sees the whole file.
void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
// When nothing can be read the marker text stands in, so a missing file shows up as a failed
// comparison.
std::string contents(const fs::path& path) { return sources::read_file(path).value_or("<missing>"); }

// AuthorizationUrl expects exactly these strings, percent-encoded, inside the consent address.
constexpr std::string_view kPicker = "https://www.googleapis.com/auth/photospicker.mediaitems.readonly";
constexpr std::string_view kUpload = "https://www.googleapis.com/auth/photoslibrary.appendonly";

TEST(GoogleSettings, ReadsWhatIsThereAndDefaultsOtherwise) {
  // Fields in struct order: client id, scopes, upload album.
  const GoogleSettings full{"id-1", {"a", "b"}, "album-9"};
  struct Case {
    std::string text;
    GoogleSettings expected;
  };
  // The first two rows show that key order and extra keys do not matter. In the rows after them
  // one bad part spoils the whole: {"client_id":"id-1","scopes":null} loses even its valid client
  // id, so a half-read account is not accepted.
  const Case cases[] = {
      {R"({"client_id":"id-1","scopes":["a","b"],"upload_album_id":"album-9"})", full},
      {R"({"upload_album_id":"album-9","extra":{"x":[1]},"scopes":["a","b"],"client_id":"id-1"})", full},
      {R"({"client_id":null,"upload_album_id":null})", {}},
      {R"({"client_id":"id-1","scopes":null})", {}},
      {R"({"client_id":"id-1","client_id":"id-2"})", {}},
      {R"({"client_id":"id-1","scopes":"a"})", {}},
      {R"({"client_id":"id-1","scopes":[1]})", {}},
      {R"({"client_id":"id-1"} x)", {}},
      {"not json", {}},
      {"", {}},
  };
  FakeAccount account;
  const fs::path path = account.store.settings_path();
  // Nothing has been written yet, so this is the missing-file case.
  EXPECT_EQ(load_settings(path), GoogleSettings{});
  for (const Case& c : cases) {
    write(path, c.text);
    EXPECT_EQ(load_settings(path), c.expected) << c.text;
    EXPECT_EQ(contents(path), c.text) << "reading never rewrites";
  }
}

// Compares whole files byte for byte, so the explicit nulls, the one-line [] for an empty list and
// the missing final line feed are all part of the contract.
TEST(GoogleSettings, WritesTheFixedLayout) {
  FakeAccount account;
  const fs::path path = account.store.settings_path();
  ASSERT_TRUE(save_settings(account.store, {}));
  EXPECT_EQ(contents(path), "{\n  \"client_id\": null,\n  \"scopes\": [],\n  \"upload_album_id\": null\n}");

  // The quotes must come out escaped while é stays as raw UTF-8; the load further down shows that
  // reader and writer agree on both.
  ASSERT_TRUE(save_settings(account.store, {"id \"1\"", {"a", "b/é"}, "album-9"}));
  EXPECT_EQ(contents(path),
            "{\n  \"client_id\": \"id \\\"1\\\"\",\n  \"scopes\": [\n    \"a\",\n    \"b/é\"\n  ],\n"
            "  \"upload_album_id\": \"album-9\"\n}");
  EXPECT_EQ(load_settings(path), (GoogleSettings{"id \"1\"", {"a", "b/é"}, "album-9"}));

  write(path, R"({"client_id":"id-1","scopes":["a"],"kept":"no"})");
  // The edit sets only the album. Client id and scopes come through from the file, while the
  // unknown key "kept" is lost, because the file is rewritten from the three known fields.
  ASSERT_TRUE(update_settings(account.store, [](GoogleSettings& s) { s.upload_album_id = "al"; }));
  EXPECT_EQ(contents(path), "{\n  \"client_id\": \"id-1\",\n  \"scopes\": [\n    \"a\"\n  ],\n"
                            "  \"upload_album_id\": \"al\"\n}");
}

TEST(GoogleClient, ChoosesTheEnteredClientOnlyWhenWhole) {
  // A half-filled entry counts as no entry. Id and secret are not mixed across clients: {"mine",
  // ""} gives the built-in pair whole, not "mine" with the built-in secret.
  const OAuthClient mine{"mine", "secret"}, built{"built", "in"};
  EXPECT_EQ(client_credentials(mine, built), mine);
  EXPECT_EQ(client_credentials(OAuthClient{"mine", ""}, built), built);
  EXPECT_EQ(client_credentials(OAuthClient{"", "secret"}, built), built);
  EXPECT_EQ(client_credentials(std::nullopt, built), built);
  // With no built-in client to fall back on, a half-entered one gives none rather than an
  // incomplete pair.
  EXPECT_EQ(client_credentials(OAuthClient{"mine", ""}, std::nullopt), std::nullopt);
  // Holds only where neither the build settings nor the two environment variables name a client.
  EXPECT_EQ(builtin_client(), std::nullopt) << "this build sets no client";
}

TEST(GoogleEndpointsOfTheBuild, EachVariableReplacesItsAddress) {
  // The baseline for the "unset" checks. It must be read with none of the variables set; one
  // inherited from the shell would change it.
  const GoogleEndpoints built = builtin_endpoints();
  EXPECT_EQ(built.authorization_url, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(built.media_origins.size(), 4u);
  struct Case {
    const char* variable;
    std::string value;
    std::function<std::string(const GoogleEndpoints&)> read;
    std::string expected;
  };
  // Puts a | after each origin, so a list that was not split at the ';' would show as one entry
  // with a single | at the end.
  const auto origins = [](const GoogleEndpoints& e) {
    std::string out;
    for (const auto& origin : e.media_origins) out += origin + "|";
    return out;
  };
  const Case cases[] = {
      {"LUMETTO_GOOGLE_AUTHORIZATION_URL", "http://127.0.0.1:9/auth",
       [](const GoogleEndpoints& e) { return e.authorization_url; }, "http://127.0.0.1:9/auth"},
      {"LUMETTO_GOOGLE_TOKEN_URL", "http://127.0.0.1:9/token",
       [](const GoogleEndpoints& e) { return e.token_url; }, "http://127.0.0.1:9/token"},
      {"LUMETTO_GOOGLE_PICKER_BASE", "http://127.0.0.1:9/v1",
       [](const GoogleEndpoints& e) { return e.picker_base; }, "http://127.0.0.1:9/v1"},
      {"LUMETTO_GOOGLE_LIBRARY_BASE", "http://127.0.0.1:9/v1",
       [](const GoogleEndpoints& e) { return e.library_base; }, "http://127.0.0.1:9/v1"},
      {"LUMETTO_GOOGLE_MEDIA_ORIGINS", "http://127.0.0.1:9;http://127.0.0.1:10", origins,
       "http://127.0.0.1:9|http://127.0.0.1:10|"},
      // Not UTF-8: the build's address stays.
      {"LUMETTO_GOOGLE_TOKEN_URL", "http://\xff/token",
       [](const GoogleEndpoints& e) { return e.token_url; }, "https://oauth2.googleapis.com/token"},
  };
  // The variables belong to the whole process, so each row removes its own before the next one; a
  // leftover would leak into later rows and tests.
  for (const Case& c : cases) {
    ::setenv(c.variable, c.value.c_str(), 1);
    EXPECT_EQ(c.read(builtin_endpoints()), c.expected) << c.variable;
    ::unsetenv(c.variable);
    // Reading again after the removal shows that the environment is looked up on each call and not
    // remembered from the first.
    EXPECT_EQ(c.read(builtin_endpoints()), c.read(built)) << c.variable << " unset";
  }
}

// Steps through nothing stored, secret only, both, then id only; just the third state gives a
// client. The secrets are changed directly and not through the store, so client_secret has to look
// at them afresh each time.
TEST(GoogleClient, ConnectedClientNeedsBothHalves) {
  FakeAccount account;
  auto& secrets = *account.secrets;
  EXPECT_TRUE(client_secret(account.store).error().is<error::Reconnect>());
  ASSERT_TRUE(secrets.set(sources::account::kGoogleClientSecret, "s3"));
  EXPECT_TRUE(client_secret(account.store).error().is<error::Reconnect>()) << "no client id yet";
  ASSERT_TRUE(save_settings(account.store, {"id-1", {}, std::nullopt}));
  EXPECT_EQ(client_secret(account.store).value(), (OAuthClient{"id-1", "s3"}));
  ASSERT_TRUE(secrets.remove(sources::account::kGoogleClientSecret));
  EXPECT_EQ(text_of(client_secret(account.store).error()), "Google 연결이 만료됐어요. 다시 연결해 주세요.");

  // A keychain that fails is not the same as one without the item: its own error text comes
  // through instead of Reconnect. The settings file still names id-1, so a missing id cannot be
  // the cause.
  GoogleAccountStore broken(account.store.settings_path(), {}, std::make_unique<sources::testing::BrokenSecrets>());
  EXPECT_EQ(text_of(client_secret(broken).error()), sources::testing::kBrokenKeychainText);
}

TEST(GoogleSignIn, CodeChallengeIsS256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GoogleSignIn, QueryParameters) {
  struct Case {
    std::string_view query, name;
    std::optional<std::string> value;
  };
  // Names match whole and by case, and the first pair that has a value wins: a bare b is passed
  // over, while b= gives an empty text. In values + becomes a space and %41%6a becomes Aj, but a
  // broken escape such as %zz or a cut-off %2 stays as written. Bytes that are not UTF-8 become
  // U+FFFD, as %ff does here.
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"b=1&b=2", "b", "1"},
      {"B=1&b=2", "b", "2"},
      {"b&b=2", "b", "2"},
      {"bb=1", "b", std::nullopt},
      {"", "b", std::nullopt},
      {"b=", "b", ""},
      {"b=x=y", "b", "x=y"},
      {"error=access+denied%20now", "error", "access denied now"},
      {"b=%41%6a%2", "b", "Aj%2"},
      {"b=%zz%", "b", "%zz%"},
      {"b=%ED%95%9C", "b", "한"},
      {"b=%ff", "b", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
}

TEST(GoogleSignIn, LandingPageBytes) {
  const std::string_view body =
      "<!doctype html><meta charset=utf-8><title>Lumetto</title><body style=\"font-family:system-ui;"
      "text-align:center;padding-top:20vh\"><h2>Lumetto</h2><p>연결이 끝났어요. 이 창을 닫고 Lumetto로 "
      "돌아가세요.</p>";
  // Content-Length counts bytes, and so does size(). Each Hangul syllable takes three bytes in
  // UTF-8, so a count of characters would cut the page short.
  EXPECT_EQ(landing_page(), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body));
}

TEST(GoogleSignIn, ConnectErrorKeepsTheTextBeforeTheColon) {
  EXPECT_EQ(text_of(connect_error({http::FailureKind::Connect, "Failed to connect to 127.0.0.1 port 9: refused"})),
            "Google에 연결하지 못했어요 (Failed to connect to 127.0.0.1 port 9)");
  // No colon in the text, so all of it is the reason.
  EXPECT_EQ(text_of(connect_error({http::FailureKind::TimedOut, "Operation timed out"})),
            "Google에 연결하지 못했어요 (Operation timed out)");
}

TEST(GoogleSignIn, AuthorizationUrl) {
  FakeAccount account;
  // The recorded id "old" differs from the client used below: the address must carry the caller's
  // client, while google.json contributes only its scopes.
  ASSERT_TRUE(save_settings(account.store, {"old", {std::string(kPicker)}, std::nullopt}));
  const OAuthClient client{"id with space&", "secret"};
  auto started = start_sign_in(account.store, client, kUpload);
  ASSERT_TRUE(started);
  const std::string redirect = started->listener.redirect_uri();
  EXPECT_THAT(redirect, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  // Recorded scopes come first and the new one last. The address asks for both in that order,
  // joined by a space, which appears as %20 below.
  EXPECT_THAT(started->scopes, ::testing::ElementsAre(kPicker, kUpload));

  const std::string& url = started->authorization_url;
  const std::string prefix = account.google.base() + "/o/oauth2/v2/auth?client_id=id%20with%20space%26&redirect_uri=" +
                             "http%3A%2F%2F127.0.0.1%3A" + redirect.substr(17) +
                             "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fphotospicker."
                             "mediaitems.readonly%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fphotoslibrary."
                             "appendonly&code_challenge=";
  ASSERT_THAT(url, StartsWith(prefix));
  // These values cannot be known beforehand, so only their shape is checked. A SHA-256 hash has 32
  // bytes, which make 43 base64url characters without padding; the state is 64 hex digits.
  EXPECT_THAT(url.substr(prefix.size()),
              ::testing::MatchesRegex("[A-Za-z0-9_-]{43}&code_challenge_method=S256&state=[0-9a-f]{64}"
                                      "&access_type=offline&prompt=consent"));

  // A scope already recorded is not asked twice.
  auto again = start_sign_in(account.store, client, kPicker);
  ASSERT_TRUE(again);
  EXPECT_THAT(again->scopes, ::testing::ElementsAre(kPicker));
  // The first listener is still open and holds its port, so the second has to get another one.
  EXPECT_NE(again->listener.redirect_uri(), redirect) << "each sign-in has its own port";
}

// Google's own client (npm google-auth-library) through the fake's consent page and
// token endpoint: the fake speaks what that client expects, and our S256 matches its.
TEST(GoogleSignIn, GoogleClientAgreesWithTheFake) {
  testing::FakeGoogle google;
  std::stop_source stop;
  // Ends the Node process after about 30 seconds, 300 naps of 100 ms. The naps are short so that
  // the thread soon sees the stop its own destructor requests; one long sleep would hold up a fast
  // run. The stop source is declared earlier and so outlives the thread that uses it.
  std::jthread limit([&stop](std::stop_token done) {
    for (int i = 0; i < 300 && !done.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    if (!done.stop_requested()) stop.request_stop();
  });
  process::RunOptions options;
  options.stop = stop.get_token();
  auto ran = process::run({LUMETTO_NODE,
                           {lumetto::checkout::source_dir() + "/core/sources/testdata/google_auth_oracle.mjs", google.base(),
                            google.client_id, google.client_secret},
                           {},
                           std::nullopt},
                          options);
  ASSERT_TRUE(ran);
  ASSERT_TRUE(ran->status.success()) << ran->status.text() << ": " << ran->error_tail;
  const auto answer = nlohmann::json::parse(ran->output);
  // The library made both the verifier and the challenge; hashing its verifier here must give the
  // same challenge.
  EXPECT_EQ(code_challenge(answer["verifier"].get<std::string>()), answer["challenge"]);
  EXPECT_EQ(answer["state"], "oracle-state");
  EXPECT_EQ(answer["access"], "ya29.token-1");
  EXPECT_EQ(answer["refresh"], "1//refresh-token");
  // The fake numbers its access tokens, so token-2 shows that the renewal made a second grant and
  // did not hand back the first token.
  EXPECT_EQ(answer["renewed"], "ya29.token-2");
}

// A raw request to the listener; the whole answer.
std::string poke(const std::string& redirect, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(redirect.substr(17))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Five seconds without a byte end the read, so a listener that does not answer leads to a
    // failed comparison instead of a test stuck in recv.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[1024];
    // One recv may bring only part of the page, so it reads on until the listener closes the
    // connection, an error occurs or the time limit passes.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Stands for a local client that connects but does not send its request line. The caller owns the
// returned descriptor and has to close it.
int silent_connection(const std::string& redirect) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(redirect.substr(17))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// The part after the blank line that ends the head; the 4 skips "\r\n\r\n" itself. open_in_browser
// yields just the body and is compared with this, while poke returns the raw answer and is
// compared with the whole page.
std::string page_body() {
  const std::string_view page = landing_page();
  return std::string(page.substr(page.find("\r\n\r\n") + 4));
}

TEST(GoogleSignIn, IgnoresStrayRequestsAndKeepsTheAccount) {
  FakeAccount account;
  auto& google = account.google;
  const OAuthClient client{google.client_id, google.client_secret};
  auto started = start_sign_in(account.store, client, kPicker);
  ASSERT_TRUE(started);
  // Both texts are copied out first: the other thread moves the listener and the scopes out of
  // `started` at a moment this thread cannot know, so `started` is not touched again here.
  const std::string redirect = started->listener.redirect_uri();
  const std::string url = started->authorization_url;
  // The launch policy matters: with the default one the call could be deferred until get(), and
  // nobody would answer the requests below.
  auto finished = std::async(std::launch::async, [&] {
    return finish_sign_in(account.store, client, std::move(started->listener), std::move(started->scopes));
  });

  // Opened first and left silent, so the requests after it are answered only if a client that
  // sends nothing cannot hold the listener for good.
  const int silent = silent_connection(redirect);
  EXPECT_EQ(poke(redirect, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"), landing_page());
  // This request and the next lack the state of this sign-in, so neither the code nor the error
  // may count. The sender gets the same page either way, so the page does not tell a match from a
  // miss.
  EXPECT_EQ(poke(redirect, "GET /?state=another&code=stolen HTTP/1.1\r\n\r\n"), landing_page());
  EXPECT_EQ(poke(redirect, "GET /?error=access_denied HTTP/1.1\r\n\r\n"), landing_page());
  EXPECT_EQ(poke(redirect, "GET / HTTP/1.1\r\n\r\n"), landing_page());
  // Follows the real consent address; its redirect carries the right state and ends the wait.
  EXPECT_EQ(testing::open_in_browser(url), page_body());
  ::close(silent);

  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  auto result = finished.get();
  ASSERT_TRUE(result) << text_of(result.error());
  // A finished sign-in leaves traces in three places, checked in turn: both secrets in the secret
  // store, client id and scopes in google.json, the access token in the cache.
  EXPECT_EQ(account.secrets->get(sources::account::kGoogleRefreshToken).value(), "1//refresh-token");
  EXPECT_EQ(account.secrets->get(sources::account::kGoogleClientSecret).value(), google.client_secret);
  EXPECT_EQ(load_settings(account.store.settings_path()),
            (GoogleSettings{google.client_id, {std::string(kPicker)}, std::nullopt}));
  // The fake's client secret begins with this prefix, so finding it here would mean the secret had
  // been written to the plain settings file.
  EXPECT_THAT(contents(account.store.settings_path()), ::testing::Not(HasSubstr("GOCSPX")));
  ASSERT_TRUE(account.store.cached_token());
  EXPECT_EQ(account.store.cached_token()->access_token, "ya29.token-1");
  EXPECT_TRUE(is_connected(account.store, kPicker));

  const auto log = google.server().requests();
  const auto token = std::find_if(log.begin(), log.end(), [](auto& r) { return r.path == "/token"; });
  ASSERT_NE(token, log.end());
  // The code 4/code-1 appears as 4%2Fcode-1: decoded from the redirect, then encoded again for the
  // form. The verifier's 64 hex digits lie within the 43 to 128 characters RFC 7636 allows.
  EXPECT_THAT(token->body, ::testing::MatchesRegex(
                               "grant_type=authorization_code&code=4%2Fcode-1&redirect_uri=http%3A%2F%2F127\\.0\\.0\\."
                               "1%3A[0-9]+&client_id=1234-lumetto\\.apps\\.googleusercontent\\.com&client_secret="
                               "GOCSPX-[a-z0-9]+&code_verifier=[0-9a-f]{64}"));
}

TEST(GoogleSignIn, DeclineAndTimeOutLeaveTheAccountAlone) {
  FakeAccount account;
  auto& google = account.google;
  const OAuthClient client{google.client_id, google.client_secret};
  // An earlier account is on disk, so a write by either failed sign-in would show in the byte
  // comparison at the end.
  ASSERT_TRUE(save_settings(account.store, {"earlier", {"scope-a"}, "album-1"}));
  const std::string before = contents(account.store.settings_path());

  // Given in its encoded form; the plus must be decoded, so the message reads "access denied".
  google.decline("access+denied");
  auto started = start_sign_in(account.store, client, kPicker);
  ASSERT_TRUE(started);
  const std::string url = started->authorization_url;
  // finish_sign_in blocks this thread, so the browser needs its own.
  std::thread browser([&] { EXPECT_EQ(testing::open_in_browser(url), page_body()); });
  auto declined = finish_sign_in(account.store, client, std::move(started->listener), started->scopes);
  // Joined before any ASSERT can return early, because destroying a std::thread that is still
  // joinable terminates the process.
  browser.join();
  ASSERT_FALSE(declined);
  EXPECT_EQ(text_of(declined.error()), "Google 로그인이 취소됐어요 (access denied)");

  Timings quick = account.store.timings();
  quick.sign_in_wait = 300ms;
  // set_timings takes no lock, so it is called while no sign-in is waiting.
  account.store.set_timings(quick);
  started = start_sign_in(account.store, client, kPicker);
  ASSERT_TRUE(started);
  // Nobody opens the address this time, so the 300 ms run out.
  auto late = finish_sign_in(account.store, client, std::move(started->listener), started->scopes);
  ASSERT_FALSE(late);
  EXPECT_EQ(text_of(late.error()), "로그인을 기다리다 시간이 지났어요. 다시 시도해 주세요.");

  EXPECT_EQ(contents(account.store.settings_path()), before);
  EXPECT_EQ(account.secrets->get(sources::account::kGoogleRefreshToken).value(), std::nullopt);
  EXPECT_FALSE(account.store.cached_token());
}

TEST(GoogleSignIn, StoppedWaitsEndAtOnce) {
  FakeAccount account;
  const OAuthClient client{account.google.client_id, account.google.client_secret};
  Timings waits = account.store.timings();
  // A full minute, so that an early end can only come from stop_waits and not from the time limit.
  waits.sign_in_wait = 60s;
  account.store.set_timings(waits);
  auto started = start_sign_in(account.store, client, kPicker);
  ASSERT_TRUE(started);
  auto waiting = std::async(std::launch::async, [&] {
    return finish_sign_in(account.store, client, std::move(started->listener), started->scopes);
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "it waits for the browser";
  account.store.stop_waits();
  // The stop is noticed at the next poll, 100 ms apart by default, so two seconds leave ample
  // room.
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(text_of(stopped.error()), kClosing);

  // A sign-in begun after the stop does not wait at all.
  started = start_sign_in(account.store, client, kPicker);
  ASSERT_TRUE(started);
  const auto begun = Clock::now();
  // The store has no way to clear the stop flag, so this sign-in finds it already set; a real wait
  // would last the 60 s set above.
  EXPECT_FALSE(finish_sign_in(account.store, client, std::move(started->listener), started->scopes));
  EXPECT_LT(Clock::now() - begun, 1s);
  EXPECT_EQ(account.secrets->get(sources::account::kGoogleRefreshToken).value(), std::nullopt);
}

TEST(GoogleSignIn, FailuresAfterTheRedirect) {
  FakeAccount account;
  auto& google = account.google;
  const OAuthClient client{google.client_id, google.client_secret};

  // The exchange works but brings no refresh token. The access token alone could not be renewed
  // once it lapsed, so the sign-in fails and keeps nothing, neither the client secret nor the
  // cached token.
  google.withhold_refresh_token();
  auto started = start_sign_in(account.store, client, kPicker);
  ASSERT_TRUE(started);
  // The address is copied into the lambda, so the thread does not read `started` while the
  // listener is moved out of it.
  std::thread browser([url = started->authorization_url] { testing::open_in_browser(url); });
  auto result = finish_sign_in(account.store, client, std::move(started->listener), started->scopes);
  browser.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), "Google이 연결 정보를 주지 않았어요. 다시 시도해 주세요.");
  EXPECT_EQ(account.secrets->get(sources::account::kGoogleClientSecret).value(), std::nullopt);
  EXPECT_FALSE(account.store.cached_token());

  // A request line that is not UTF-8 ends the sign-in.
  started = start_sign_in(account.store, client, kPicker);
  ASSERT_TRUE(started);
  // The byte 0xff cannot occur in UTF-8. Unlike a stray request with the wrong state, which is
  // ignored, this one ends the wait with an IoError.
  std::thread stray([redirect = started->listener.redirect_uri()] { poke(redirect, "GET /?state=\xff HTTP/1.1\r\n\r\n"); });
  result = finish_sign_in(account.store, client, std::move(started->listener), started->scopes);
  stray.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<IoError>());
  // A fresh account has no google.json, and neither failure may create one.
  EXPECT_FALSE(fs::exists(account.store.settings_path()));
}

TEST(GoogleSignIn, TokenReplies) {
  http::testing::FakeServer server;
  const std::string url = server.base_url() + "/token";
  struct Case {
    FakeReply reply;
    std::string outcome;  // "token:<access>/<refresh>/<seconds>" or the error text
  };
  // The body decides, not the status: a 400 with an access_token is still a grant. Without a
  // token, invalid_grant becomes Reconnect, and other replies show the description, else the error
  // code, else "no reason given". HTML, a doubled key or a negative lifetime count as a failed
  // connection. A missing expires_in gives 3600 seconds, and a null refresh_token is the same as
  // none.
  const Case cases[] = {
      {FakeReply::json(200, R"({"access_token":"at","expires_in":120,"refresh_token":"rt"})"), "token:at/rt/120"},
      {FakeReply::json(200, R"({"access_token":"at","refresh_token":null,"scope":"x"})"), "token:at/-/3600"},
      {FakeReply::json(400, R"({"access_token":"at","expires_in":5})"), "token:at/-/5"},
      {FakeReply::json(400, R"({"error":"invalid_grant","error_description":"Bad Request"})"),
       "Google 연결이 만료됐어요. 다시 연결해 주세요."},
      {FakeReply::json(400, R"({"error":"invalid_client","error_description":"The OAuth client was not found."})"),
       "Google이 로그인을 받아들이지 않았어요 (The OAuth client was not found.)"},
      {FakeReply::json(400, R"({"error":"invalid_client"})"), "Google이 로그인을 받아들이지 않았어요 (invalid_client)"},
      {FakeReply::json(500, R"({})"), "Google이 로그인을 받아들이지 않았어요 (no reason given)"},
      {FakeReply::json(200, R"({"access_token":"a","access_token":"b"})"),
       "Google에 연결하지 못했어요 (error decoding response body)"},
      {FakeReply::json(200, R"({"access_token":"at","expires_in":-1})"),
       "Google에 연결하지 못했어요 (error decoding response body)"},
      {FakeReply::json(502, "<html>Bad Gateway</html>"), "Google에 연결하지 못했어요 (error decoding response body)"},
  };
  for (const Case& c : cases) {
    // Each row registers the same route again, so the newest reply is the one served.
    server.route("POST", "/token", [reply = c.reply](auto&) { return reply; });
    auto grant = token_request(url, {{"grant_type", "refresh_token"}, {"refresh_token", "1//a b+c"}});
    // Flattens a grant or an error into one text so that both fit the same table; "-" marks a
    // missing refresh token.
    const std::string outcome =
        grant ? "token:" + grant->access_token + "/" + grant->refresh_token.value_or("-") + "/" +
                    std::to_string(grant->lifetime.count())
              : text_of(grant.error());
    EXPECT_EQ(outcome, c.outcome) << c.reply.body;
  }
  const auto log = server.requests();
  ASSERT_FALSE(log.empty());
  // A space goes out as %20 and a plus as %2B; a bare + would reach a form decoder as a space and
  // spoil the token.
  EXPECT_EQ(log[0].body, "grant_type=refresh_token&refresh_token=1%2F%2Fa%20b%2Bc");
  EXPECT_EQ(log[0].header("content-type"), "application/x-www-form-urlencoded");

  // Needs a port where nothing listens. Port 1 is taken to be closed, and 2 is used should the
  // fake server itself sit on 1.
  const std::string closed = "http://127.0.0.1:" + std::to_string(server.port() == 1 ? 2 : 1) + "/token";
  EXPECT_THAT(text_of(token_request(closed, {}).error()), StartsWith("Google에 연결하지 못했어요 ("));
}

// A monotonic clock the test moves by hand.
struct ManualClock {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  // The store keeps a callback that points at this object, so the clock must stay in place,
  // neither moved nor destroyed, as long as the store may ask for the time.
  void attach(GoogleAccountStore& store) {
    store.set_clock([this] { return now; });
  }
};

http::Request api_get(const GoogleAccountStore& store, std::string path = "/v1/mediaItems?sessionId=x&pageSize=100") {
  http::Request r;
  r.url = store.endpoints().picker_base.substr(0, store.endpoints().picker_base.size() - 3) + path;
  r.timeout = 10s;
  return r;
}

TEST(GoogleTokens, CachedUntilAMinuteBeforeExpiry) {
  FakeAccount account;
  ManualClock clock;
  clock.attach(account.store);
  account.connect({std::string(kPicker)});
  account.google.set_expires_in(3600);

  EXPECT_EQ(access_token(account.store).value(), "ya29.token-1");
  // The token counts as valid for 3600 - 60 = 3540 s. At 3539 s it is still used; one second later
  // it is renewed, so the limit itself already counts as expired.
  clock.now += 3539s;
  EXPECT_EQ(access_token(account.store).value(), "ya29.token-1");
  clock.now += 1s;
  EXPECT_EQ(access_token(account.store).value(), "ya29.token-2");
  EXPECT_EQ(account.google.token_grants(), 2);

  // 60 s less the margin of 60 s leaves nothing, so a token is out of date the moment it is
  // cached. The jump of 3600 s first takes the clock past token-2's 3540 s.
  account.google.set_expires_in(60);
  clock.now += 3600s;
  EXPECT_EQ(access_token(account.store).value(), "ya29.token-3");
  EXPECT_EQ(access_token(account.store).value(), "ya29.token-4") << "a short lifetime renews every call";

  account.google.set_expires_in(std::nullopt);
  clock.now += 1s;
  EXPECT_EQ(access_token(account.store).value(), "ya29.token-5");
  clock.now += 3539s;
  EXPECT_EQ(access_token(account.store).value(), "ya29.token-5") << "no expires_in lasts an hour";

  // A half-gone client stops renewals but not the cached token.
  ASSERT_TRUE(account.secrets->remove(sources::account::kGoogleClientSecret));
  EXPECT_EQ(access_token(account.store).value(), "ya29.token-5");
  // Now 3539 + 2 = 3541 s since token-5, past its 3540 s, so a renewal is due and fails for want
  // of the client secret.
  clock.now += 2s;
  EXPECT_TRUE(access_token(account.store).error().is<error::Reconnect>());

  account.connect({std::string(kPicker)});
  // token-5 has expired, so access_token must ask the fake, and its refusal has to come back as
  // Reconnect.
  account.google.revoke_refresh_token();
  EXPECT_TRUE(access_token(account.store).error().is<error::Reconnect>()) << "invalid_grant";
}

TEST(GoogleTokens, SendAuthorizedTurnsStatusesIntoErrors) {
  FakeAccount account;
  http::testing::FakeServer api;
  GoogleEndpoints endpoints = account.google.endpoints();
  // Picker requests go to a plain server whose status each row picks, while the token address
  // stays with the fake Google, so the grant count at the end would reveal a renewal by this
  // store.
  endpoints.picker_base = api.base_url() + "/v1";
  GoogleAccountStore store(account.folder / "google.json", endpoints,
                           std::make_unique<sources::testing::MemorySecrets>());
  auto client = http::Client::create();

  // Nothing stored: Reconnect before anything is sent.
  EXPECT_TRUE(send_authorized(store, *client, api_get(store)).error().is<error::Reconnect>());
  EXPECT_TRUE(api.requests().empty());

  // Puts a token straight into the cache. The secrets are empty, so a renewal could not succeed
  // and every row depends on tok-1.
  cache_token(store, {"tok-1", std::nullopt, 3600s});
  struct Case {
    int status;
    std::string outcome;
  };
  const Case cases[] = {
      {200, "ok"},
      {204, "ok"},
      {401, "Google 연결이 만료됐어요. 다시 연결해 주세요."},
      {403, "Google Photos가 요청을 거절했어요 (오류 403)"},
      {404, "Google Photos가 요청을 거절했어요 (오류 404)"},
      {429, "Google Photos가 요청을 거절했어요 (오류 429)"},
      {500, "Google Photos가 요청을 거절했어요 (오류 500)"},
  };
  for (const Case& c : cases) {
    api.route("GET", "/v1/mediaItems", [c](auto&) { return FakeReply::json(c.status, R"({"error":{}})"); });
    auto reply = send_authorized(store, *client, api_get(store));
    EXPECT_EQ(reply ? "ok" : text_of(reply.error()), c.outcome) << c.status;
  }
  EXPECT_EQ(store.cached_token()->access_token, "tok-1") << "a 401 keeps the cache";
  // The rows from 403 to 500 run after the 401, so their tok-1 header shows that a 401 neither
  // drops the token nor sets off a renewal.
  for (const auto& request : api.requests()) EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(account.google.token_grants(), 0);
}

TEST(GoogleTokens, ConnectionNeedsScopeAndRefreshToken) {
  FakeAccount account;
  auto& secrets = *account.secrets;
  EXPECT_FALSE(is_connected(account.store, kPicker));
  ASSERT_TRUE(save_settings(account.store, {"id", {std::string(kPicker)}, std::nullopt}));
  EXPECT_FALSE(is_connected(account.store, kPicker)) << "no refresh token";
  ASSERT_TRUE(secrets.set(sources::account::kGoogleRefreshToken, "r"));
  EXPECT_TRUE(is_connected(account.store, kPicker));
  EXPECT_FALSE(is_connected(account.store, kUpload)) << "scope not granted";

  // The file still records the scope, so the false comes from the keychain alone: one that cannot
  // be read counts as not connected, since the plain bool has no room for an error.
  GoogleAccountStore broken(account.store.settings_path(), {}, std::make_unique<sources::testing::BrokenSecrets>());
  EXPECT_FALSE(is_connected(broken, kPicker));
}

TEST(GoogleTokens, DisconnectForgetsEverythingButTheClientId) {
  FakeAccount account;
  account.connect({std::string(kPicker), std::string(kUpload)});
  // Gives the account an album, so that its clearing can be seen; the token fetched next does the
  // same for the cache.
  ASSERT_TRUE(update_settings(account.store, [](GoogleSettings& s) { s.upload_album_id = "album-1"; }));
  ASSERT_TRUE(access_token(account.store));
  auto generation = forget_grant(account.store);
  ASSERT_TRUE(generation);
  // No grant was stored since forget_grant gave out this generation, so the keychain items may go.
  ASSERT_TRUE(remove_grant_items(account.store, *generation));
  EXPECT_EQ(load_settings(account.store.settings_path()),
            (GoogleSettings{account.google.client_id, {}, std::nullopt}));
  EXPECT_FALSE(account.store.cached_token());
  EXPECT_FALSE(is_connected(account.store, kPicker));
  EXPECT_TRUE(client_secret(account.store).error().is<error::Reconnect>());
  auto client = http::Client::create();
  EXPECT_TRUE(send_authorized(account.store, *client, api_get(account.store)).error().is<error::Reconnect>());
}

// The keychain items are removed on the pool after the disconnect has answered; a sign-in
// or a token refresh in between must not use them.
TEST(GoogleTokens, AForgottenGrantIsNotUsedBeforeItsItemsAreRemoved) {
  FakeAccount account;
  account.connect({std::string(kPicker), std::string(kUpload)});
  ASSERT_TRUE(access_token(account.store));
  // Runs only the first half and drops the generation, so the items stay in the secret store, as
  // the next line confirms for the client secret.
  ASSERT_TRUE(forget_grant(account.store));
  ASSERT_TRUE(account.secrets->get(sources::account::kGoogleClientSecret)->has_value());
  // The client id stays in google.json and the secret is still stored, so only the store's
  // grant_forgotten mark can turn this and the token request below into Reconnect.
  auto secret = client_secret(account.store);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().is<error::Reconnect>());
  auto token = access_token(account.store);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().is<error::Reconnect>());
  EXPECT_EQ(account.google.token_grants(), 1) << "no refresh with the forgotten token";

  // Storing a new grant has to lift the mark; otherwise a user who signs in again would keep
  // getting Reconnect.
  account.connect({std::string(kPicker)});
  EXPECT_TRUE(client_secret(account.store));
  EXPECT_TRUE(access_token(account.store));
}

}  // namespace
}  // namespace lumetto::google_account
