#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/cpu/avx2.h"
#include "vesk/json.h"

#include "vesk/redact.h"
#include "vesk/request.h"
#include "vesk/test_support.h"

namespace lumetto::vesk::secrets {
namespace {

TEST(Redact, EachStep) {
  Registry registry;
  const std::pair<std::string_view, std::string_view> cases[] = {
      // 1: secret JSON members keep their names; blanks around the colon go.
      {R"({"api_key" : "sk-1", "model":"m"})", R"({"api_key":"***", "model":"m"})"},
      {R"({"refresh_token":"a\"b\\","x":1})", R"({"refresh_token":"***","x":1})"},  // escaped quote
      {R"({"Client_Secret":"", "n":"k"})", R"({"Client_Secret":"***", "n":"k"})"},
      // 2: assignments up to a comma, brace or line end.
      {"password=hunter2, user=bob", "password=***, user=bob"},
      {"token: abc\nnext", "token:***\nnext"},
      {"{mykey=v}", "{mykey=***}"},
      // 3 and 4: authorization headers and bearer tokens.
      {"Authorization: Bearer abc.def-123", "authorization:***"},
      {"sent bearer xyz+/= to", "sent Bearer ***/= to"},
      // 5: secret flags keep the flag and its blanks.
      {"run --api-key  sk-1 --model m", "run --api-key  *** --model m"},
      {"--token \"a b\" --secret 'c d' --passwd x", "--token *** --secret *** --passwd ***"},
      // 6: PEM private keys.
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\nxyz\n-----END RSA PRIVATE KEY-----\nb",
       "a\n-----BEGIN PRIVATE KEY-----\n\xE2\x80\xA6redacted\xE2\x80\xA6\n-----END PRIVATE KEY-----\nb"},
      {"", ""},
      {"  \n", "  \n"},
      {"nothing here", "nothing here"},
      // The words are found in any case, up to the text's last byte.
      {"PASSWD=x", "PASSWD=***"},
      {"sent BEARER ab", "sent Bearer ***"},
      {"ends with a toke", "ends with a toke"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(registry.RedactText(in), out) << in;
}

// The words are looked for sixteen places at a time: each word at every place
// around those blocks, in both cases.
TEST(Redact, WordsAtEveryPlaceOfALongText) {
  Registry registry;
  for (std::string_view word : {"key", "Token", "SECRET", "private", "passwd", "api_key"}) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string pad(at, '.');
      ASSERT_EQ(registry.RedactText(pad + std::string(word) + "=v1"), pad + std::string(word) + "=***") << at;
    }
  }
  EXPECT_EQ(registry.RedactText(std::string(40, '.') + "Bearer abc"), std::string(40, '.') + "Bearer ***");
}

TEST(Redact, RegisteredValuesLongestFirst) {
  Registry registry;
  registry.Add(" sk-live-abcdefghijkl ");
  registry.Add("sk-live-abc");  // 11 bytes: "***"
  registry.Add("  ");
  registry.Add("short");  // too short to mask
  EXPECT_EQ(registry.RedactText("use sk-live-abcdefghijkl or sk-live-abc, short"),
            "use sk-l\xE2\x80\xA6jkl or ***, short");
  EXPECT_EQ(Preview("123456789012"), "1234\xE2\x80\xA6" "012");
  EXPECT_EQ(Preview("12345678901"), "***");
}

// Registered values are looked for sixteen places at a time too: each place,
// beside look-alikes sharing their first two and last bytes.
TEST(Redact, RegisteredValueAtEveryPlace) {
  Registry registry;
  registry.Add("sk-every-place-1");
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string pad(at, '.'), decoy = "sk-evxry-place-1 sk1 ";
    ASSERT_EQ(registry.RedactText(decoy + pad + "sk-every-place-1" + pad),
              decoy + pad + "sk-e\xE2\x80\xA6" "e-1" + pad) << at;
  }
}

// One pass looks for words and values: a short and a long value at every place
// of texts of every length around the pass's end, a word at every place, and
// values longer than the text.
TEST(Redact, ValuesAndWordsNearTheEnd) {
  Registry registry;
  const std::string shorter = "sk-short-1", longer = "sk-longer-value-0123456789-abcdefghij";
  registry.Add(shorter);
  registry.Add(longer);
  for (std::size_t size = 0; size < 90; ++size) {
    const std::string text(size, '.');
    ASSERT_EQ(registry.RedactText(text), text);
    for (const std::string& value : {shorter, longer}) {
      for (std::size_t at = 0; at + value.size() <= size; at += 3) {
        std::string with = text;
        with.replace(at, value.size(), value);
        std::string want = text;
        want.replace(at, value.size(), value == shorter ? "***" : "sk-l\xE2\x80\xA6hij");
        ASSERT_EQ(registry.RedactText(with), want) << size << " " << at;
      }
    }
    if (size >= 6) {
      ASSERT_EQ(registry.RedactText(text.substr(6) + "key=v1"), text.substr(6) + "key=***");
    }
    for (std::size_t at = 0; at + 6 <= size; ++at) {
      ASSERT_EQ(registry.RedactText(text.substr(0, at) + "Key=v1" + text.substr(at + 6)), text.substr(0, at) + "Key=***")
          << size << " " << at;
    }
  }
}

// Each thread keeps the list of values it read last: a value added later is
// masked in the next text, and registries (a new one where an old one stood too)
// never see one another's values.
TEST(Redact, ValuesAddedLaterAndOtherRegistries) {
  const std::string a = "sk-first-registry", b = "sk-second-registry", text = a + " " + b;
  {
    Registry first;
    EXPECT_EQ(first.RedactText(text), text);
    first.Add(a);
    EXPECT_EQ(first.RedactText(text), "sk-f\xE2\x80\xA6try " + b);
    Registry second;
    second.Add(b);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(first.RedactText(text), "sk-f\xE2\x80\xA6try " + b);
      EXPECT_EQ(second.RedactText(text), a + " sk-s\xE2\x80\xA6try");
    }
  }
  Registry fresh;
  EXPECT_EQ(fresh.RedactText(text), text);
  std::thread([&] { fresh.Add(a); }).join();
  EXPECT_EQ(fresh.RedactText(text), "sk-f\xE2\x80\xA6try " + b);
}

TEST(Redact, LoggedPayloadIsCut) {
  testing::CapturedLog log;
  const std::string big(100001, 'a');
  llm::logLLMPayload(" anthropic ", " llm request payload ", big);
  llm::logLLMResponsePayload("openai", 500, "  ");
  llm::logLLMStreamPayload("openai", "");
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["msg"], "llm request payload");
  EXPECT_EQ(entries[0]["level"], "DEBUG");
  EXPECT_EQ(entries[0]["provider"], "anthropic");
  EXPECT_EQ(entries[0]["payload_len"], 100001);
  EXPECT_EQ(entries[0]["payload"], std::string(100000, 'a') + "...(truncated)");
  EXPECT_TRUE(entries[0]["time"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(entries[1]["msg"], "llm response payload");
  EXPECT_EQ(entries[1]["status"], 500);
  EXPECT_FALSE(entries[1].contains("payload"));
}

// The exact bytes of stream entries, the clock aside: escapes, a masked word and
// a registered value inside them, cut deltas.
TEST(Redact, StreamEntryBytes) {
  process_registry().Add("golden-registered-0123");
  testing::CapturedLog log;
  llm::logLLMStreamPayload("openai", R"({"a":"<b>&","token":"t1"} golden-registered-0123 é)" "\xff\t");
  llm::logStreamDelta(" anthropic ", "llm stream delta", "say \"hi\"\n");
  llm::logStreamDelta("gemini", "llm stream reasoning delta", std::string(4001, 'x'));
  llm::logStreamDelta("gemini", " llm stream delta ", "a");
  llm::logStreamDelta("a\"b", " llm stream delta ", "b");
  llm::logLLMPayload(" openai ", "llm request payload", "{}");
  std::string text = log.text();
  const std::string clock = R"("time":"2026-01-02T03:04:05.123456789Z")";
  for (std::size_t at = 0; (at = text.find("\"time\":\"", at)) != std::string::npos; at += clock.size()) {
    const std::string_view stamp(text.data() + at + 8, 30);
    ASSERT_EQ(stamp.size(), 30u);
    for (std::size_t i : {4, 7}) ASSERT_EQ(stamp[i], '-');
    ASSERT_EQ(stamp.substr(10, 1), "T");
    ASSERT_EQ(stamp.substr(19, 1), ".");
    ASSERT_EQ(stamp.substr(29, 1), "Z");
    text.replace(at, clock.size(), clock);
  }
  EXPECT_EQ(text,
            R"({"time":"2026-01-02T03:04:05.123456789Z","level":"DEBUG","msg":"llm stream payload",)"
            R"("provider":"openai","payload_len":53,"payload":"{\"a\":\"\u003cb\u003e\u0026\",\"token\":\"***\"} )"
            "gold\xE2\x80\xA6" R"(123 é\ufffd\t"})" "\n"
            R"({"time":"2026-01-02T03:04:05.123456789Z","level":"DEBUG","msg":"llm stream delta",)"
            R"("provider":"anthropic","delta_len":9,"delta":"say \"hi\"\n"})" "\n"
            R"({"time":"2026-01-02T03:04:05.123456789Z","level":"DEBUG","msg":"llm stream reasoning delta",)"
            R"("provider":"gemini","delta_len":4001,"delta":")" + std::string(4000, 'x') + R"x(...(truncated)"})x" "\n"
            R"({"time":"2026-01-02T03:04:05.123456789Z","level":"DEBUG","msg":" llm stream delta ",)"
            R"("provider":"gemini","delta_len":1,"delta":"a"})" "\n"
            R"({"time":"2026-01-02T03:04:05.123456789Z","level":"DEBUG","msg":" llm stream delta ",)"
            R"("provider":"a\"b","delta_len":1,"delta":"b"})" "\n"
            R"({"time":"2026-01-02T03:04:05.123456789Z","level":"DEBUG","msg":"llm request payload",)"
            R"("provider":"openai","payload_len":2,"payload":"{}"})" "\n");
}


// The AVX2 scans and the SSE2 ones give the same bytes: escaped texts and
// redacted ones, over generated texts of every special, UTF-8 and secret near
// the blocks' edges. Each literal is written into its exact room.
TEST(Redact, AVX2AndSSE2PathsAgree) {
  Registry registry;
  registry.Add("sk-bench-0123456789abcdef");
  registry.Add("golden-registered-0123456789-0123456789-0123");
  const std::vector<std::string> atoms = {
      "\"", "\\", "<", ">", "&", "\n", "\t", std::string(1, '\0'), "\x1f", "\x7f", "a", "xyz", " ", "\xC3\xA9",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xff", "\xc3", "\xf0\x9f\x98\x80", "\xf0\x9f", "\xed\xa0\x80",
      "key", "Token", "SECRET", "private", "passw", "bearer x", "\"api_key\":\"v\"", "--token t",
      "sk-bench-0123456789abcdef", "sk-bench-0123456789abcdeX", "golden-registered-0123456789-0123456789-0123",
      "{\"type\":\"text_delta\",\"text\":\"", "0123456789abcdef"};
  std::vector<std::string> texts;
  std::mt19937 rng(36);
  for (int n = 0; n < 1500; ++n) {
    std::string text(rng() % 70, 'p');
    for (std::size_t parts = rng() % 12; parts > 0; --parts) text += atoms[rng() % atoms.size()];
    text.append(rng() % 70, 'q');
    texts.push_back(std::move(text));
  }
  auto run = [&] {
    std::vector<std::string> out;
    for (const std::string& text : texts) {
      std::vector<char> room(json_string_room(text.size()));
      out.emplace_back(room.data(), put_json_string(room.data(), text));
      out.back() += registry.RedactText(text);
      append_json_string(out.back(), text);
    }
    return out;
  };
  const std::vector<std::string> fast = run();
  cpu::PortablePaths portable;
  const std::vector<std::string> portable_out = run();
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(fast[i], portable_out[i]) << ::testing::PrintToString(texts[i]);
}

}  // namespace
}  // namespace lumetto::vesk::secrets
