/*
 * Builds the settings list's entry for one service and writes it as JSON. next_service_status
 * joins the fixed texts, the key from the store's keychain, the model from the settings file, and
 * the tool findings and consents that the caller passes in. write_service_status then works from
 * the finished struct alone. Of a stored key, only the hint made by key_hint goes into the status.
 */
#include "core/sources/ai_status.h"

#include "base/json/write.h"
#include "core/sources/build_settings.h"

namespace lumetto::ai_settings {
namespace {

// Indexed by the enum's value, so each row must stay at its service's place in ChatService.
constexpr std::array<ServiceTexts, 5> kTexts = {{
    {"API로 보낸 대화와 사진은 Anthropic이 기본적으로 모델 학습에 쓰지 않는다고 밝히고 있어요. 보관 기간은 정책에서 확인하세요.",
     build::kAnthropicPolicy, build::kAnthropicKeyPage},
    {"API로 보낸 사진과 요청은 OpenAI가 기본적으로 학습에 쓰지 않고, 남용을 살피려고 최대 30일 보관해요.",
     build::kOpenAiPolicy, build::kOpenAiKeyPage},
    {"유료 키로 보낸 사진과 요청은 Google이 제품 개선(학습)에 쓰지 않고, 정책 위반을 살피려고 짧게 보관해요. 결과에는 보이지 않는 SynthID 표시가 들어가요.",
     build::kGeminiPolicy, build::kGeminiKeyPage},
    {"Claude 구독 계정으로 Anthropic에 보내요. API가 아니라 개인 요금제 약관을 따르니, 대화를 모델 학습에 쓸지는 Claude의 개인정보 설정에서 확인하세요. Claude Code의 다른 도구(파일, 터미널, 웹)는 꺼 두고 Lumetto의 사진 도구만 써요.",
     build::kAnthropicPolicy, build::kClaudeCodeSetupPage},
    {"ChatGPT 계정으로 OpenAI에 보내요. API가 아니라 ChatGPT 요금제 약관을 따르니, 대화를 모델 학습에 쓸지는 ChatGPT 설정의 데이터 제어에서 확인하세요.",
     build::kCodexPolicy, build::kCodexSetupPage},
}};

// The byte offsets where the UTF-8 characters of a text start.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx, so the mask leaves 0x80 for them alone; any
    // other byte starts a character. In "a가" (61 EA B0 80) the starts are 0 and 1.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

void write_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

const ServiceTexts& service_texts(ChatService service) { return kTexts[static_cast<std::size_t>(service)]; }

std::string last_chars_reversed(std::string_view text, std::size_t n) {
  const auto starts = char_starts(text);
  std::string out;
  std::size_t end = text.size();
  // starts.size() - k is the number of characters already taken. For "abcde" and n = 2, k = 5
  // takes "e", k = 4 takes "d", and k = 3 stops because 5 - 3 is not below 2, giving "ed". A text
  // shorter than n is used up when k reaches 0.
  for (std::size_t k = starts.size(); k > 0 && starts.size() - k < n; --k) {
    out.append(text.substr(starts[k - 1], end - starts[k - 1]));
    // The next character to the left ends where this one starts, so a multi-byte character is
    // copied as one slice with its bytes in order.
    end = starts[k - 1];
  }
  return out;
}

// A text has at least as many bytes as characters, so its byte size is a limit that takes them
// all.
std::string reverse_chars(std::string_view text) { return last_chars_reversed(text, text.size()); }

// Reversing twice restores the order: "abcdefg" gives "gfed", then "defg".
std::string key_hint(std::string_view key) { return reverse_chars(last_chars_reversed(key, 4)); }

std::optional<ServiceStatus> next_service_status(ChatService service, const ChatSettingsStore& store,
                                                 const Local& local, const ConsentMap& consent,
                                                 std::optional<CoreError>& error) {
  ServiceStatus status;
  std::optional<std::string> key;
  // A subscription has no account, so the keychain is not asked and `key` stays empty.
  if (auto account = service_account(service)) {
    auto read = store.secrets().get(*account);
    if (!read) {
      error = std::move(read).error();
      return {};
    }
    key = std::move(*read);
  }
  const ServiceTexts& texts = service_texts(service);
  status.provider = service_name(service);
  status.label = service_label(service);
  status.data_policy = texts.data_policy;
  status.policy_url = texts.policy_url;
  status.key_page = texts.key_page;
  if (key) status.key_hint = key_hint(*key);
  status.model = chat_model(store.path(), service);
  // Only Anthropic's list is fixed; for the other services `models` stays empty here.
  if (service == ChatService::Anthropic) status.models = anthropic_models();
  status.consented = consent.contains(std::string(service_name(service)));
  status.subscription = is_subscription(service);
  if (status.subscription) {
    // Within this branch anything but ClaudeCode is Codex, so a third subscription would need its
    // own case here and for `sign_in`.
    const LocalService& found = service == ChatService::ClaudeCode ? local.claude_code : local.codex;
    status.connected = found.ready;
    status.local_path = found.path;
    status.sign_in = service == ChatService::ClaudeCode ? "claude auth login" : "codex login";
  } else {
    status.connected = key.has_value();
  }
  return status;
}

void write_service_status(std::string& out, const ServiceStatus& s) {
  auto member = [&](std::string_view name) {
    // A '{' at the end means the object has just been opened, so no comma is due. This works
    // because each value written below ends in a quote, a letter or ']', never in '{'.
    out += out.back() == '{' ? "\"" : ",\"";
    out += name;
    out += "\":";
  };
  auto boolean = [&](bool b) { out += b ? "true" : "false"; };
  out += '{';
  // The comma operator finishes its left side first, so the name is in `out` before the value.
  member("provider"), json::write_string(out, s.provider);
  member("label"), json::write_string(out, s.label);
  member("connected"), boolean(s.connected);
  member("key_hint"), write_optional(out, s.key_hint);
  member("model"), write_optional(out, s.model);
  member("models"), out += '[';
  for (std::size_t i = 0; i < s.models.size(); ++i) {
    if (i) out += ',';
    out += "{\"id\":";
    json::write_string(out, s.models[i].id);
    out += ",\"label\":";
    json::write_string(out, s.models[i].label);
    out += '}';
  }
  out += ']';
  member("consented"), boolean(s.consented);
  member("data_policy"), json::write_string(out, s.data_policy);
  member("policy_url"), json::write_string(out, s.policy_url);
  member("key_page"), json::write_string(out, s.key_page);
  member("subscription"), boolean(s.subscription);
  member("local_path"), write_optional(out, s.local_path);
  member("sign_in"), write_optional(out, s.sign_in);
  out += '}';
}

}  // namespace lumetto::ai_settings
