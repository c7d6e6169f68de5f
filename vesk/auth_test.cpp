/*
 * Exercises credential lookup, refresh and write-back against real files in a temporary home
 * folder. The fixture points HOME there and selects file storage for the refresh token, so results
 * depend on what each test writes or sets. Refresh tests send requests to a local fake server that
 * hands out scripted replies in order. Most checks compare exact error texts or prefixes, so
 * rewording a message in the code under test breaks them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vesk/auth.h"
#include "vesk/files.h"
#include "vesk/settings.h"
#include "vesk/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::vesk::auth {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::jwt_with_account;

// Folders come first because ofstream doesn't create them. The stream is a temporary, closed at
// the end of the statement, so the text is on file before the next line reads it. Writing again
// replaces the old content.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A private home for each test, with none of the token variables set.
class Credentials : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialized in order of declaration, and the next one
  // reads this path.
  TempDir home;
  ScopedEnv h{"HOME", home.path().c_str()};
  ScopedEnv codex_home{"CODEX_HOME", nullptr};
  ScopedEnv e1{"OPENAI_CODEX_OAUTH_TOKEN", nullptr}, e2{"VESK_OPENAI_CODEX_OAUTH_TOKEN", nullptr},
      e3{"OPENAI_CODEX_ACCESS_TOKEN", nullptr}, e4{"VESK_OPENAI_CODEX_ACCESS_TOKEN", nullptr},
      e5{"OPENAI_CODEX_REFRESH_TOKEN", nullptr}, e6{"OPENAI_CODEX_ACCOUNT_ID", nullptr},
      e7{"CLAUDE_CODE_OAUTH_TOKEN", nullptr}, e8{"ANTHROPIC_CLAUDE_CODE_OAUTH_TOKEN", nullptr},
      e9{"GOOGLE_ANTIGRAVITY_OAUTH_TOKEN", nullptr}, e10{"ANTIGRAVITY_OAUTH_TOKEN", nullptr},
      e11{"VESK_OPENAI_CODEX_REFRESH_TOKEN_STORAGE", "file"};  // off the session's keychain
  std::string codex_file() const { return home.path() + "/.codex/auth.json"; }
};

// Covers the non-Codex path, from a missing key to OAuth searches that find nothing. The last two
// errors show the search's common name, not the provider name passed in.
TEST_F(Credentials, GenericResolve) {
  auto missing = ResolveProviderCredential({.Provider = "openai"});
  EXPECT_EQ(missing.error().text(), "api key is required for auth mode api-key");
  // The spaces around the key are removed by the normalization step.
  auto key = ResolveProviderCredential({.Provider = "openai", .APIKey = " sk "});
  EXPECT_EQ(key->AccessToken, "sk");
  EXPECT_EQ(key->Source, CodexCredentialSource::Env);
  EXPECT_EQ(ResolveProviderCredential({.Provider = "openai", .AuthMode = "magic"}).error().text(),
            "unsupported auth mode: magic");
  // No OAuth provider is given, so the provider name "openai" is used and matches neither group.
  EXPECT_EQ(ResolveProviderCredential({.Provider = "openai", .AuthMode = "oauth"}).error().text(),
            "unsupported oauth provider: openai");
  EXPECT_EQ(ResolveProviderCredential({.Provider = "anthropic", .AuthMode = "oauth"}).error().text(),
            "oauth token not found for claude-code");
  EXPECT_EQ(ResolveProviderCredential({.Provider = "gemini", .AuthMode = "oauth"}).error().text(),
            "oauth token not found for google-antigravity");
}

TEST_F(Credentials, OAuthFileSearch) {
  const ProviderAuthConfig claude{.Provider = "anthropic", .AuthMode = "oauth", .OAuthProvider = "claude-code"};
  struct Case {
    const char* file;
    const char* content;
    const char* token;  // empty: none found
  };
  // The object with only "other" and the broken JSON both count as no token. " nested " shows the
  // descent into an inner object and the trimming, while "in-array" shows that a blank "token"
  // doesn't stop the search. The last case is reached because the two earlier paths don't exist.
  const Case cases[] = {
      {".claude/oauth.json", "  bare-token-line \n", "bare-token-line"},
      {".claude/oauth.json", R"({"other":"x"})", ""},
      {".claude/oauth.json", R"({"claudeAiOauth":{"access_token":" nested "}})", "nested"},
      {".claude/oauth.json", R"({"token":"  ","list":[1,{"id_token":"in-array"}]})", "in-array"},
      {".claude/oauth.json", R"({"broken":)", ""},
      {".config/claude-code/oauth.json", R"({"oauth_token":"third"})", "third"},
  };
  for (const Case& c : cases) {
    // Both folders are cleared so that a file from the previous case can't answer for this one.
    std::filesystem::remove_all(home.path() + "/.claude");
    std::filesystem::remove_all(home.path() + "/.config");
    write(home.path() + "/" + c.file, c.content);
    auto got = ResolveProviderCredential(claude);
    if (*c.token) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().text();
      EXPECT_EQ(got->AccessToken, c.token) << c.content;
    } else {
      EXPECT_FALSE(got) << c.content;
    }
  }
  // The first file wins over later ones; the environment over every file.
  write(home.path() + "/.claude-code/oauth.json", "second");
  // Written after the lower-priority file, which shows that the fixed search order decides and not
  // the order of creation.
  write(home.path() + "/.claude/oauth.json", "first");
  EXPECT_EQ(ResolveProviderCredential(claude)->AccessToken, "first");
  // The second variable in its table is set while the first is unset, so this also covers moving
  // on to the next name.
  ScopedEnv env("ANTHROPIC_CLAUDE_CODE_OAUTH_TOKEN", " from-env ");
  EXPECT_EQ(ResolveProviderCredential(claude)->AccessToken, "from-env");
  // This path is second in its own table, and the provider name alone selects the search because
  // no OAuth provider is set.
  write(home.path() + "/.antigravity/oauth.json", R"({"access_token":"agy"})");
  EXPECT_EQ(ResolveProviderCredential({.Provider = "gemini-native", .AuthMode = "oauth"})->AccessToken, "agy");
}

// Goes through the Codex sources from weakest to strongest: no file, broken files, a good file,
// another home folder and finally the environment. Variables set along the way stay in force to
// the end of the test, so the order of the steps matters.
TEST_F(Credentials, CodexResolve) {
  const ProviderAuthConfig codex{.Provider = "openai-codex"};
  auto none = ResolveProviderCredential(codex);
  EXPECT_TRUE(none.error().text().starts_with("openai-codex auth file not found: open " + codex_file()));
  // Each content gets one check further than the one before: an array parses but isn't an object,
  // an empty object has no tokens, and a number is no access token. Only prefixes are compared
  // because the parse error goes on with the decoder's own text.
  const std::pair<const char*, std::string> broken[] = {
      {"[1]", "openai-codex parse auth file \"" + codex_file() + "\": "},
      {"{}", "openai-codex auth file \"" + codex_file() + "\" missing tokens"},
      {R"({"tokens":{"access_token":5}})", "openai-codex auth file \"" + codex_file() + "\" missing tokens.access_token"},
  };
  for (const auto& [content, error] : broken) {
    write(codex_file(), content);
    EXPECT_TRUE(ResolveProviderCredential(codex).error().text().starts_with(error)) << content;
  }
  const std::string access = jwt_with_account("acct-9");
  // No account_id is written, so the expected "acct-9" can only come from the claims inside the
  // access token.
  write(codex_file(), R"({"tokens":{"access_token":")" + access + R"(","refresh_token":7}})");
  auto got = ResolveProviderCredential(codex);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->RefreshToken, "");  // a non-text value counts as blank
  EXPECT_EQ(got->AccountID, "acct-9");
  EXPECT_EQ(got->Source, CodexCredentialSource::File);
  EXPECT_EQ(got->SourcePath, codex_file());

  // "~/" in the Codex home is under the home folder.
  write(home.path() + "/elsewhere/auth.json", R"({"tokens":{"access_token":"a2","account_id":"x"}})");
  ScopedEnv tilde("CODEX_HOME", "~/elsewhere");
  EXPECT_EQ(ResolveProviderCredential(codex)->AccessToken, "a2");
  // A folder in the configuration beats CODEX_HOME, which still points to the other one here.
  EXPECT_EQ(ResolveProviderCredential({.Provider = "openai-codex", .CodexHome = home.path() + "/.codex"})
                ->AccessToken, access);

  // Both names are later entries in their tables. The file is still in place, so this also shows
  // that the environment wins over it.
  ScopedEnv access_env("VESK_OPENAI_CODEX_ACCESS_TOKEN", "env-access");
  ScopedEnv account_env("VESK_OPENAI_CODEX_ACCOUNT_ID", "env-acct");
  auto from_env = ResolveProviderCredential(codex);
  EXPECT_EQ(from_env->AccessToken, "env-access");
  EXPECT_EQ(from_env->AccountID, "env-acct");
  // An empty path marks a credential with no file to write back to.
  EXPECT_EQ(from_env->SourcePath, "");
  // The access token still set in the environment doesn't stand in for the missing key in this
  // mode.
  EXPECT_EQ(ResolveProviderCredential({.Provider = "openai-codex", .AuthMode = "api-key"}).error().text(),
            "openai-codex api key is required for auth mode api-key");
  EXPECT_EQ(ResolveProviderCredential({.Provider = "openai-codex", .AuthMode = "cli"}).error().text(),
            "openai-codex unsupported auth mode: cli");
}

// Needs no fixture, as it reads neither files nor token variables. The failing inputs stop at
// different steps: no dot, claims that don't decode, and an object without the namespace.
TEST(AccountId, FromJWT) {
  EXPECT_EQ(ParseCodexAccountIDFromJWT(jwt_with_account("a1")), "a1");
  EXPECT_EQ(ParseCodexAccountIDFromJWT("no-dots"), "");
  EXPECT_EQ(ParseCodexAccountIDFromJWT("a.!!!.c"), "");
  EXPECT_EQ(ParseCodexAccountIDFromJWT("a.e30.c"), "");  // {}
  Settings s;
  // The token is built as before, but the lookup now uses another namespace and finds nothing.
  s.claim_namespace = "https://other/auth";
  set_settings(s);
  EXPECT_EQ(ParseCodexAccountIDFromJWT(jwt_with_account("a1")), "");
  // Settings are shared by the whole process, so the defaults are put back for the tests that
  // follow.
  set_settings(Settings{});
}

// One scripted answer in the form the fake server's route lists take.
JsonValue token_reply(int status, const std::string& body) {
  return {{"status", status}, {"body", body}};
}

// Follows one renewal from the file through the request and back to the file. File storage is in
// force, so the new refresh token must end up in auth.json.
TEST_F(Credentials, RefreshAndWriteBack) {
  JsonValue routes = JsonValue::object();
  routes["POST /oauth/token"] = JsonValue::array(
      {token_reply(200, R"({"access_token":" new-access ","refresh_token":"new-refresh","expires_in":3600})")});
  testkit::FakeLLM fake(routes);
  // Holds members that the refresh doesn't own ("OPENAI_API_KEY", "id_token", "z") to show that
  // they survive, and a leftover store marker that must go.
  write(codex_file(), R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"old","refresh_token":"old-r",)"
                      R"("id_token":"keep"},"refresh_token_store":"gone","z":[1,2]})");
  auto current = ResolveProviderCredential({.Provider = "openai-codex"});
  ASSERT_TRUE(current);
  ProviderRefreshOptions options{.TokenURL = fake.base_url() + "/oauth/token", .PersistSource = true};
  auto renewed = RefreshProviderCredential(Context(), {.Provider = "openai-codex"}, *current, options);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->AccessToken, "new-access");
  EXPECT_EQ(renewed->RefreshToken, "new-refresh");

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
  // "old-r" has only characters that need no escaping, so it appears unchanged in the body.
  EXPECT_EQ(requests[0].body, "client_id=" + settings().codex_client_id +
                                  "&grant_type=refresh_token&refresh_token=old-r");

  auto written = read_file(codex_file());
  ASSERT_TRUE(written);
  auto object = parse_json(*written);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["tokens"]["access_token"], "new-access");
  EXPECT_EQ((*object)["tokens"]["refresh_token"], "new-refresh");
  EXPECT_EQ((*object)["tokens"]["id_token"], "keep");
  EXPECT_EQ((*object)["z"], JsonValue::array({1, 2}));
  // The marker would claim that the token is kept elsewhere, which is wrong once it is in the
  // file.
  EXPECT_FALSE(object->contains("refresh_token_store"));
  const std::string stamp = (*object)["last_refresh"];
  // Four digits for the year, five two-digit fields, two dashes, "T", two colons and "Z" make 4 +
  // 10 + 6 = 20.
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.back(), 'Z');
  // Members are written in key order, upper case first, so "last_refresh" comes before "tokens"
  // although it was set after it.
  EXPECT_TRUE(written->starts_with("{\n  \"OPENAI_API_KEY\": null,\n  \"last_refresh\""));
  struct stat st {};
  ASSERT_EQ(::stat(codex_file().c_str(), &st), 0);
  // The mode comes from the temporary file that took over the name, not from the file the test
  // created.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  for (const auto& entry : std::filesystem::directory_iterator(home.path() + "/.codex")) {
    EXPECT_EQ(entry.path().filename(), "auth.json");  // no temporary file left
  }
}

// The first four calls use up the four replies in order. The next three are refused before any
// request is sent, so they need no reply.
TEST_F(Credentials, RefreshFailures) {
  JsonValue routes = JsonValue::object();
  routes["POST /oauth/token"] = JsonValue::array(
      {token_reply(400, "  invalid_grant \n"), token_reply(200, "not json"),
       token_reply(200, R"({"access_token":"a","refresh_token":"r","expires_in":0})"),
       token_reply(200, R"({"access_token":"a","refresh_token":"r","expires_in":"60"})")});
  testkit::FakeLLM fake(routes);
  const ProviderAuthConfig codex{.Provider = "openai-codex"};
  CodexCredential env_credential{.AccessToken = "a", .RefreshToken = "r", .Source = CodexCredentialSource::Env};
  ProviderRefreshOptions options{.TokenURL = fake.base_url() + "/oauth/token", .PersistSource = true};
  // Captures by reference, so the later changes to the credential and the URL apply to the next
  // call.
  auto refresh = [&] { return RefreshProviderCredential(Context(), codex, env_credential, options); };
  EXPECT_EQ(refresh().error().text(), "openai-codex refresh status 400: invalid_grant");
  EXPECT_TRUE(refresh().error().text().starts_with("openai-codex parse refresh response: "));
  // All fields are present here, but an expires_in of 0 is treated like a missing one.
  EXPECT_EQ(refresh().error().text(),
            "openai-codex refresh response missing required fields: access_token, refresh_token, expires_in");
  // The text "60" is not converted to a number; the type must match.
  EXPECT_EQ(refresh().error().text(),
            R"(openai-codex parse refresh response: json: cannot unmarshal string into field "expires_in" of type int64)");

  EXPECT_EQ(RefreshProviderCredential(Context(), {.Provider = "openai"}, env_credential, options).error().text(),
            "openai does not support credential refresh");
  EXPECT_EQ(RefreshProviderCredential(Context(), {}, env_credential, options).error().text(),
            "provider does not support credential refresh");
  EXPECT_EQ(RefreshProviderCredential(Context(), {.Provider = "openai-codex", .AuthMode = "api-key"},
                                      env_credential, options).error().text(),
            "openai-codex auth mode api-key does not support credential refresh");
  env_credential.RefreshToken = " ";
  EXPECT_EQ(refresh().error().text(), "openai-codex refresh token is required");
  // Nothing is expected to listen on this port, so the connection itself fails. The refresh token
  // is set again below because a blank one would be refused first.
  options.TokenURL = "http://127.0.0.1:1/oauth/token";
  env_credential.RefreshToken = "r";
  EXPECT_TRUE(refresh().error().text().starts_with("openai-codex refresh request: Post "));
  // An environment credential never writes a file.
  EXPECT_FALSE(std::filesystem::exists(codex_file()));
}

// Checks both starting points of a write-back: a file that must be left alone and a path where
// nothing exists yet.
TEST_F(Credentials, WriteBackRefusesAFileItCannotDecode) {
  write(codex_file(), "{not json");
  CodexCredential credential{.AccessToken = "a", .RefreshToken = "r", .Source = CodexCredentialSource::File,
                             .SourcePath = codex_file()};
  EXPECT_TRUE(persistCodexCredentialFile(credential).text().starts_with("openai-codex parse auth file"));
  // Decoding fails before the write step, so the damaged content is still there for its owner to
  // repair.
  EXPECT_EQ(*read_file(codex_file()), "{not json");
  // A missing file (and folder) starts from an empty object.
  credential.SourcePath = home.path() + "/new/dir/auth.json";
  // A Status is true on failure, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(persistCodexCredentialFile(credential));
  auto object = parse_json(*read_file(credential.SourcePath));
  EXPECT_EQ((*object)["tokens"]["refresh_token"], "r");
  // The mask drops special bits such as set-group-id, which a new folder may inherit from its
  // parent. A usual umask of 022 takes nothing from 0755.
  EXPECT_EQ(std::filesystem::status(home.path() + "/new/dir").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

// One thread replaces the file again and again while another reads and parses it. Writing in place
// would sooner or later show the reader an empty or cut-off document; the rename must not.
TEST_F(Credentials, ReadersNeverSeeAPartialFile) {
  CodexCredential credential{.AccessToken = std::string(20000, 'a'), .RefreshToken = "r",
                             .Source = CodexCredentialSource::File, .SourcePath = codex_file()};
  // The file has to exist before the reader starts, since a missing file counts as bad too.
  ASSERT_FALSE(persistCodexCredentialFile(credential));
  std::atomic<bool> done = false;
  std::atomic<int> bad = 0;
  std::thread reader([&] {
    while (!done) {
      auto content = read_file(codex_file());
      if (!content || !parse_json(*content)) ++bad;
    }
  });
  for (int i = 0; i < 100; ++i) {
    // The length grows by one each round, from 20000 to 20099, so successive versions differ in
    // size.
    credential.AccessToken = std::string(20000 + i, 'b');
    ASSERT_FALSE(persistCodexCredentialFile(credential));
  }
  // Must be set before the join, or the reader would loop forever.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

// Only "file", in any case and with spaces around it, turns the store off; unset, blank and
// unknown words all select it. Creating the store and asking its name makes no keychain lookup, so
// the test can run without one.
TEST_F(Credentials, StoreChoice) {
  struct Case {
    const char* word;  // null: unset
    bool keychain;
  } cases[] = {{nullptr, true}, {"", true},      {"  ", true},     {"auto", true},
               {" Keychain ", true}, {"bogus", true}, {"file", false}, {"FILE ", false}};
  for (const Case& c : cases) {
    // Overrides the fixture's "file" for one round of the loop.
    ScopedEnv storage("VESK_OPENAI_CODEX_REFRESH_TOKEN_STORAGE", c.word);
    auto store = codexRefreshTokenStore();
    ASSERT_EQ(store != nullptr, c.keychain) << (c.word ? c.word : "unset");
    if (store) {
      EXPECT_EQ(store->Name(), "secret-service");
    }
  }
}

}  // namespace
}  // namespace lumetto::vesk::auth
