#include <gtest/gtest.h>

#include "vesk/models.h"
#include "vesk/provider_error.h"
#include "vesk/settings.h"
#include "vesk/test_support.h"
#include "vesk/testkit/fake_llm.h"

namespace lumetto::vesk::llm {
namespace {

using Strings = std::vector<std::string>;

using testing::json;

JsonValue reply(const char* body, int status = 200) { return {{"status", status}, {"body", json(body)}}; }

ProviderOptions options_for(std::string kind, std::string base = "") {
  ProviderOptions o;
  o.Provider = std::move(kind);
  o.BaseURL = std::move(base);
  o.APIKey = "list-key-0001";
  return o;
}

TEST(ModelListing, KindsURLsAndCleaning) {
  testkit::FakeLLM fake(JsonValue{
      {"GET /v1/models", JsonValue::array({reply(R"({"data":[{"id":"b"},{"id":" a "},{"id":"b"},{"id":""},{"id":"models/c"}]})")})},
      {"GET /v1beta/models", JsonValue::array({reply(R"({"models":[{"name":"models/gemini-3.8-flash"},{"name":" gemini-3.8-flash "}]})")})},
  });
  Settings s;
  s.kimi_origin = s.anthropic_origin = fake.base_url();
  set_settings(s);
  auto lister = newModelFetcherWithDeps();
  struct Row {
    const char* kind;
    std::string base;
    Strings want;
  };
  const Row rows[] = {
      {"openai", fake.base_url() + "/v1//?x=1", {"a", "b", "c"}},
      {" Kimi ", "", {"a", "b", "c"}},
      {"anthropic", "", {"a", "b", "c"}},
      {"gemini", fake.base_url() + "/v1beta/openai/", {"gemini-3.8-flash"}},
      {"gemini-native", fake.base_url() + "/v1beta", {"gemini-3.8-flash"}},
  };
  for (const Row& row : rows) {
    auto got = lister->FetchModels(Context(), options_for(row.kind, row.base));
    ASSERT_TRUE(got) << row.kind << ": " << got.error().text();
    EXPECT_EQ(*got, row.want) << row.kind;
  }
  set_settings(Settings{});
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& r : sent) EXPECT_EQ(r.query, "") << r.path;
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer list-key-0001");
  EXPECT_EQ(sent[2].headers["x-api-key"], "list-key-0001");
  EXPECT_EQ(sent[2].headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(sent[3].path, "/v1beta/models");
  EXPECT_EQ(sent[4].headers["x-goog-api-key"], "list-key-0001");
}

TEST(ModelListing, Failures) {
  testkit::FakeLLM fake(JsonValue{{"GET /v1/models", JsonValue::array({{{"status", 500}, {"body", " down \n"}},
                                                                       {{"status", 200}, {"body", "{\"data\":7}"}}})}});
  auto lister = newModelFetcherWithDeps();
  auto refused = lister->FetchModels(Context(), options_for("openai", fake.base_url() + "/v1"));
  EXPECT_EQ(refused.error().text(), "openai status 500: down");
  auto broken = lister->FetchModels(Context(), options_for("openai", fake.base_url() + "/v1"));
  EXPECT_TRUE(broken.error().text().starts_with("openai parse: decode models response: ")) << broken.error().text();
  const std::pair<ProviderOptions, const char*> rows[] = {
      {options_for("openai", "example.com/v1"), "invalid llm base url"},
      {options_for("gemini", "/v1beta"), "invalid llm base url"},
      {options_for("claude-code-cli"), "unsupported llm provider: claude-code-cli"},
      {ProviderOptions{.Provider = "kimi"}, "api key is required for auth mode api-key"},
  };
  for (const auto& [options, want] : rows) {
    EXPECT_EQ(lister->FetchModels(Context(), options).error().text(), want) << options.Provider;
  }
  auto unreachable = lister->FetchModels(Context(), options_for("openai", "http://127.0.0.1:1/v1"));
  EXPECT_TRUE(unreachable.error().text().starts_with("openai request: request openai models: "))
      << unreachable.error().text();
}

TEST(ModelListing, CodexSlugsAndRenewal) {
  testkit::FakeLLM fake(JsonValue{
      {"GET /backend-api/codex/models", JsonValue::array({reply(R"({"models":[
          {"slug":"zeta","visibility":"list","priority":2},{"slug":"hidden","visibility":"hide","priority":0},
          {"slug":" beta ","visibility":" LIST ","priority":1},{"slug":"alpha","visibility":"list","priority":1},
          {"slug":" ","visibility":"list","priority":0},{"slug":"alpha","visibility":"list","priority":3}]})")})},
      {"GET /fixed", JsonValue::array({reply(R"({"error":"no"})", 403), reply(R"({"error":"no"})", 401),
                                      reply(R"({"models":[{"slug":"renewed","visibility":"list"}]})"),
                                      reply(R"({"models":[]})"), reply(R"({"error":"no"})", 401)})},
  });
  auth::CodexCredential current{"old-access", "", "acct-1", auth::CodexCredentialSource::File, "/x/auth.json"};
  int renewals = 0;
  std::string renewal_error;
  auto resolver = [&](const auth::ProviderAuthConfig&) -> Expected<auth::CodexCredential> { return current; };
  auto refresher = [&](const Context&, const auth::ProviderAuthConfig&, const auth::CodexCredential& c,
                       const auth::ProviderRefreshOptions& o) -> Expected<auth::CodexCredential> {
    ++renewals;
    EXPECT_TRUE(o.PersistSource);
    EXPECT_EQ(c.RefreshToken, "refresh-1");
    if (!renewal_error.empty()) return fail(Error::make(renewal_error));
    return auth::CodexCredential{"new-access", "refresh-2", "acct-1", c.Source, c.SourcePath};
  };
  auto derived = newModelFetcherWithDeps(std::nullopt, resolver, refresher);
  auto slugs = derived->FetchModels(Context(), options_for("openai-codex", fake.base_url() + "/backend-api/codex/"));
  ASSERT_TRUE(slugs) << slugs.error().text();
  EXPECT_EQ(*slugs, (Strings{"alpha", "beta", "zeta"}));
  auto first = fake.requests().at(0);
  EXPECT_EQ(first.query, "client_version=0.160.0");
  EXPECT_EQ(first.headers["originator"], "vesk");
  EXPECT_EQ(first.headers["authorization"], "Bearer old-access");
  EXPECT_EQ(first.headers["chatgpt-account-id"], "acct-1");

  auto fixed = newModelFetcherWithDeps(std::nullopt, resolver, refresher, fake.base_url() + "/fixed?v=2");
  auto no_refresh = fixed->FetchModels(Context(), options_for("openai-codex"));
  EXPECT_EQ(no_refresh.error().text(), R"(openai-codex status 403: {"error":"no"})");
  EXPECT_EQ(renewals, 0);
  current.RefreshToken = "refresh-1";
  auto renewed = fixed->FetchModels(Context(), options_for("openai-codex"));
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(*renewed, Strings{"renewed"});
  EXPECT_EQ(renewals, 1);
  const auto sent = fake.requests();
  EXPECT_EQ(sent.back().query, "v=2&client_version=0.160.0");
  EXPECT_EQ(sent.back().headers["authorization"], "Bearer new-access");
  EXPECT_EQ(fixed->FetchModels(Context(), options_for("openai-codex")).error().text(),
            "codex models response listed no models");

  renewal_error = "token endpoint said no";
  auto failed = fixed->FetchModels(Context(), options_for("openai-codex"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "openai-codex status 401: sign-in refresh failed");
  EXPECT_EQ(failed.error().find<ProviderError>()->Operation, "refresh");
  EXPECT_EQ(failed.error().cause().text(), "token endpoint said no");
}

TEST(ModelListing, AppendURLPath) {
  EXPECT_EQ(*appendURLPath(" https://h.example/v1/?q=1#frag ", "/models"), "https://h.example/v1/models#frag");
  EXPECT_EQ(*appendURLPath("http://127.0.0.1:8080", "/v1/models"), "http://127.0.0.1:8080/v1/models");
  EXPECT_EQ(appendURLPath("localhost:8080", "/models").error().text(), "invalid llm base url");
  EXPECT_TRUE(appendURLPath("http://a b/", "/models").error().text().starts_with("invalid llm base url: "));
}

}  // namespace
}  // namespace lumetto::vesk::llm
