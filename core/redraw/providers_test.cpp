/*
 * Pins down what the two image services are sent and how their replies are read, down to the exact
 * JSON text. The first tests need no network: they write a redraw.json into a scratch folder, or
 * fill an in-memory key store, and check the choice and the status text that come out. The
 * Services tests point both base addresses at one loopback server, set the shared reply, call
 * request_redraw, and then look at the recorded request or the resulting error. The last test
 * holds the base64 pair to its strict form, which the picture bytes in both directions depend on.
 */
#include "core/redraw/providers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/http/testing/fake_server.h"
#include "core/sources/testing/memory_secrets.h"

namespace lumetto::redraw_providers {
namespace {

using http::testing::FakeReply;
using http::testing::FakeServer;
using http::testing::RecordedRequest;

// A private folder for one test, removed afterwards.
struct TempDir {
  std::filesystem::path folder;
  TempDir() {
    // mkdtemp writes the real name over the six X's in place, so the template has to be a mutable
    // string; by the time it is copied into folder it holds the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "lumetto-redraw-XXXXXX").string();
    folder = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() { std::filesystem::remove_all(folder); }
  const std::filesystem::path& path() const { return folder; }
};

TEST(ImageModels, ChoiceFromRedrawJsonElseTheDefault) {
  TempDir dir;
  const auto file = dir.path() / "redraw.json";
  struct Case {
    const char* text;  // none: no file
    const char* gemini;
    const char* openai;
  };
  // A stored id counts when that service offers it: a Gemini id under "openai" falls back to the
  // OpenAI default, while the same id under "gemini" is taken. One value that is not a string
  // ("x":1) makes even the valid OpenAI choice beside it drop out, just as text that is not JSON
  // does.
  const Case cases[] = {
      {nullptr, "gemini-nano-banana-2.1", "gpt-image-2.5-sunburst"},
      {R"({"models":{"openai":"gpt-image-2.6-flare"}})", "gemini-nano-banana-2.1",
       "gpt-image-2.6-flare"},
      {R"({"models":{"openai":"gemini-3-pro-image","gemini":"gemini-3-pro-image"}})",
       "gemini-3-pro-image", "gpt-image-2.5-sunburst"},
      {R"({"models":{"openai":"gpt-image-2.6-flare","x":1}})", "gemini-nano-banana-2.1",
       "gpt-image-2.5-sunburst"},
      {"not json", "gemini-nano-banana-2.1", "gpt-image-2.5-sunburst"},
  };
  for (const Case& c : cases) {
    // Each case starts without the file, so the null case does not read text left by an earlier
    // one.
    std::filesystem::remove(file);
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before image_model reads it.
    if (c.text) std::ofstream(file) << c.text;
    EXPECT_EQ(image_model(file, Provider::Gemini), c.gemini) << (c.text ? c.text : "none");
    EXPECT_EQ(image_model(file, Provider::Openai), c.openai) << (c.text ? c.text : "none");
  }
  EXPECT_TRUE(check_image_model(Provider::Openai, "gpt-image-2.6-flare"));
  // Ids match by exact case.
  EXPECT_EQ(check_image_model(Provider::Openai, "GPT-IMAGE-2.6-FLARE").error(),
            CoreError(error::InvalidEdit{"OpenAI has no model called GPT-IMAGE-2.6-FLARE"}));
  // The id exists, but in the other service's rows.
  EXPECT_FALSE(check_image_model(Provider::Gemini, "gpt-image-2.6-flare"));
}

TEST(ImageServices, StatusListInItsWindowForm) {
  TempDir dir;
  auto secrets = std::make_unique<sources::testing::MemorySecrets>();
  // The key goes in before the store takes ownership of the secrets. With only the OpenAI entry
  // filled, Gemini must show as not connected with a null hint. The key is three characters in
  // seven bytes, and the hint expected below splits none of them.
  ASSERT_TRUE(secrets->set("redraw.openai", "k한글"));
  ai_settings::RedrawSettingsStore store(dir.path() / "redraw.json", std::move(secrets));
  auto list = image_services(store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).models.size(), 2u);
  EXPECT_EQ(list->at(1).models.size(), 3u);
  std::string gemini, openai;
  write_image_service(gemini, list->at(0));
  write_image_service(openai, list->at(1));
  // Compares just the part before the model list. The search text ends in "models" with its
  // closing quote, so it does not stop at the "model" field that comes earlier.
  EXPECT_EQ(gemini.substr(0, gemini.find(",\"models\"")),
            R"({"provider":"gemini","label":"Google Gemini","connected":false,"key_hint":null,"model":"gemini-nano-banana-2.1")");
  EXPECT_EQ(openai.substr(0, openai.find(",\"models\"")),
            R"({"provider":"openai","label":"OpenAI","connected":true,"key_hint":"k한글","model":"gpt-image-2.5-sunburst")");
  // The x delimiter is needed because the label ends in a parenthesis followed by a quote, which
  // would close a plain raw string. The bracket after this row shows it is the last model.
  EXPECT_NE(openai.find(R"x({"provider":"openai","id":"gpt-image-2.6-flare","label":"GPT Image 2.6 Flare (빠르게)","estimate_usd":0.03}],"takes_mask":true,)x"),
            std::string::npos);

  ai_settings::RedrawSettingsStore broken(dir.path() / "redraw.json",
                                          std::make_unique<sources::testing::BrokenSecrets>());
  EXPECT_EQ(image_services(broken).error(),
            CoreError(error::Cloud{std::string(sources::testing::kBrokenKeychainText)}));
}

// Both services on one loopback fake, for the test's length.
struct Services : ::testing::Test {
  FakeServer server;
  // The route handlers read this member when a request arrives, so a test changes the answer by
  // assigning to it before the call. The default "iVBO" decodes to 89 50 4e.
  FakeReply reply = FakeReply::json(200, R"({"data":[{"b64_json":"iVBO"}]})");
  // The extra /g in Gemini's base keeps the two services apart on one server and shows that a path
  // within the base address is kept.
  void SetUp() override {
    ::setenv("LUMETTO_OPENAI_BASE", server.base_url().c_str(), 1);
    ::setenv("LUMETTO_GEMINI_BASE", (server.base_url() + "/g").c_str(), 1);
    for (const char* path : {"/v1/images/edits", "/g/v1beta/interactions"}) {
      server.route("POST", path, [this](const RecordedRequest&) { return reply; });
    }
  }
  void TearDown() override {
    ::unsetenv("LUMETTO_OPENAI_BASE");
    ::unsetenv("LUMETTO_GEMINI_BASE");
  }
  // The mask is set for both services, so a Gemini test proves it is left out rather than merely
  // absent. The model "m" is in no table; request_redraw does not check it, which is the caller's
  // job.
  RedrawRequest request{"m", {1, 2, 3}, "sky", std::vector<std::uint8_t>{9}};
};

TEST_F(Services, OpenAiGetsTheMaskAndABearerKey) {
  request.model = "gpt-image-2.5-sunburst";
  auto picture = request_redraw(Provider::Openai, "sk-1", request);
  ASSERT_TRUE(picture) << error::debug_text(picture.error());
  EXPECT_EQ(*picture, (std::vector<std::uint8_t>{0x89, 0x50, 0x4e}));
  const RecordedRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.path, "/v1/images/edits");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // Compared as text, so key order and the lack of spaces count too. AQID is the bytes 1, 2, 3 and
  // CQ== is the single mask byte 9.
  EXPECT_EQ(sent.body,
            R"({"images":[{"image_url":"data:image/jpeg;base64,AQID"}],"mask":{"image_url":"data:image/png;base64,CQ=="},"model":"gpt-image-2.5-sunburst","n":1,"output_format":"png","prompt":"sky","quality":"medium","size":"auto"})");
}

TEST_F(Services, GeminiSendsNoMaskAndFindsANestedPicture) {
  request.model = "gemini-nano-banana-2.1";
  // The search goes into objects and arrays: the picture under "a" is two levels down in a list
  // and still wins over the one under "z". "/9j/" decodes to ff d8 ff, "AAAA" to three zero bytes,
  // so the result tells which was taken.
  reply = FakeReply::json(
      200, R"({"a":[1,{"b":{"type":"image","data":"/9j/"}}],"z":{"type":"image","data":"AAAA"}})");
  auto picture = request_redraw(Provider::Gemini, "g-key", request);
  ASSERT_TRUE(picture) << error::debug_text(picture.error());
  EXPECT_EQ(*picture, (std::vector<std::uint8_t>{0xff, 0xd8, 0xff}));
  const RecordedRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.path, "/g/v1beta/interactions");
  EXPECT_EQ(sent.header("x-goog-api-key"), "g-key");
  EXPECT_EQ(sent.header("api-revision"), "2026-05-20");
  EXPECT_EQ(sent.header("authorization"), std::nullopt);
  EXPECT_EQ(sent.body,
            R"({"input":[{"text":"sky","type":"text"},{"data":"AQID","mime_type":"image/jpeg","type":"image"}],"model":"gemini-nano-banana-2.1","response_format":{"image_size":"2K","mime_type":"image/jpeg","type":"image"}})");

  // output_image comes first even though it has no "type" and the object around it looks like a
  // picture itself.
  reply = FakeReply::json(200, R"({"output_image":{"data":"AQID"},"type":"image","data":"AAAA"})");
  EXPECT_EQ(*request_redraw(Provider::Gemini, "g-key", request),
            (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(Services, FailureTexts) {
  struct Case {
    Provider provider;
    FakeReply reply;
    std::string text;
  };
  // A 200 without picture data is "no picture", and a link in place of b64_json counts as that
  // too; data that breaks base64 rules gets its own text. For 401, 403 and 429 the service's
  // message is not shown, while the 400 and 500 texts end with it.
  const Case cases[] = {
      {Provider::Gemini, FakeReply::json(200, R"({"candidates":[{"text":"no"}]})"),
       "Google Gemini이(가) 그림을 돌려주지 않았어요. 요청을 조금 바꿔 다시 해 보세요."},
      {Provider::Openai, FakeReply::json(200, R"({"data":[{"url":"https://x"}]})"),
       "OpenAI이(가) 그림을 돌려주지 않았어요. 요청을 조금 바꿔 다시 해 보세요."},
      {Provider::Openai, FakeReply::json(200, R"({"data":[{"b64_json":"AQ=D"}]})"),
       "OpenAI이(가) 돌려준 그림을 읽지 못했어요."},
      {Provider::Openai, FakeReply::json(401, R"({"error":{"message":"bad key"}})"),
       "OpenAI 키가 맞지 않거나 이 기능을 쓸 수 없는 키예요. 설정의 AI 서비스에서 키를 확인해 주세요."},
      {Provider::Gemini, FakeReply::json(403, "{}"),
       "Google Gemini 키가 맞지 않거나 이 기능을 쓸 수 없는 키예요. 설정의 AI 서비스에서 키를 확인해 주세요."},
      {Provider::Openai, FakeReply::json(429, "{}"),
       "OpenAI 사용 한도를 넘었어요. 잠시 뒤에 다시 하거나 결제 상태를 확인해 주세요."},
      {Provider::Openai, FakeReply::json(400, R"({"error":{"message":"Blocked by Safety system"}})"),
       "OpenAI가 이 요청을 거절했어요: Blocked by Safety system"},
      {Provider::Openai, FakeReply::json(500, R"({"error":{"message":"down"}})"),
       "OpenAI 요청이 실패했어요 (오류 500): down"},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    auto picture = request_redraw(c.provider, "k", request);
    ASSERT_FALSE(picture) << c.text;
    EXPECT_EQ(picture.error(), CoreError(error::Cloud{c.text}));
  }
}

TEST(Base64, StrictStandardForm) {
  // These bytes encode to both + and /, the two characters in which the standard alphabet differs
  // from the URL one.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64_decode("+/8="), (std::vector<std::uint8_t>{0xfb, 0xff}));
  // Empty text is valid and gives no bytes, which is not the same as a refusal.
  EXPECT_EQ(base64_decode(""), std::vector<std::uint8_t>{});
  // In turn: a length that is not a multiple of four, padding before the end, too much padding,
  // the URL alphabet, a line break inside, a leading space.
  for (const char* bad : {"AQI", "AQ=D", "A===", "-_8=", "AQ\nI=", " AQID"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace lumetto::redraw_providers
