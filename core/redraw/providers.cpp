/*
 * Lists the image models of two AI services, reports which service has a key, and sends a picture
 * to one of them to be redrawn. One static model table feeds the model checks, the default choice
 * and the status list. request_redraw builds the body each service expects, sends it, finds the
 * base64 picture in the JSON reply and returns its bytes. It takes the model as given, so callers
 * who want it checked use check_image_model or image_model first.
 */
#include "core/redraw/providers.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "core/sources/ai_services.h"
#include "core/sources/ai_status.h"

namespace lumetto::redraw_providers {
namespace {

// Order matters: the first row of each provider is its default model, so a new row placed above it
// changes the default.
constexpr ImageModel kModels[] = {
    {"gemini-nano-banana-2.1", "Nano Banana 2.1", 0.05f, Provider::Gemini},
    {"gemini-3-pro-image", "Nano Banana Pro (더 정교하게)", 0.134f, Provider::Gemini},
    {"gpt-image-2.5-sunburst", "GPT Image 2.5 Sunburst", 0.06f, Provider::Openai},
    {"gpt-image-2.6-sunburst", "GPT Image 2.6 Sunburst", 0.06f, Provider::Openai},
    {"gpt-image-2.6-flare", "GPT Image 2.6 Flare (빠르게)", 0.03f, Provider::Openai},
};

// This word is both the provider name in the JSON and the key under which a chosen model is looked
// up in the settings. Changing it would make saved choices go unfound.
std::string_view provider_word(Provider p) { return p == Provider::Gemini ? "gemini" : "openai"; }

std::string display_name(Provider p) { return std::string(ai_settings::provider_label(p)); }

std::string_view default_model(Provider p) {
  for (const ImageModel& m : kModels) {
    if (m.provider == p) return m.id;
  }
  return {};
}

// The first picture text, depth first: "/output_image/data", else an object of type "image"
// with a text `data`, else its members by ascending key, a list's elements in order.
const std::string* gemini_picture(const nlohmann::json& reply) {
  // An explicit stack instead of recursion, so a deeply nested reply does not use up the call
  // stack. It holds pointers into the reply, and so does the result, so the reply must outlive
  // both.
  std::vector<const nlohmann::json*> stack{&reply};
  while (!stack.empty()) {
    const nlohmann::json& v = *stack.back();
    stack.pop_back();
    if (v.is_object()) {
      auto out = v.find("output_image");
      if (out != v.end() && out->is_object()) {
        auto data = out->find("data");
        if (data != out->end() && data->is_string()) return data->get_ptr<const std::string*>();
      }
      auto type = v.find("type");
      auto data = v.find("data");
      if (type != v.end() && *type == "image" && data != v.end() && data->is_string()) {
        return data->get_ptr<const std::string*>();
      }
      // Pushed in reverse because the last one pushed is visited first: members a and b go on as
      // b, a and come off as a, b.
      for (auto it = v.crbegin(); it != v.crend(); ++it) stack.push_back(&*it);
    } else if (v.is_array()) {
      for (auto it = v.crbegin(); it != v.crend(); ++it) stack.push_back(&*it);
    }
  }
  return nullptr;
}

const std::string* openai_picture(const nlohmann::json& reply) {
  const nlohmann::json::json_pointer pointer("/data/0/b64_json");
  // Checked first because at() throws when the path is missing; contains() just says no, also for
  // an empty data list.
  if (!reply.contains(pointer)) return nullptr;
  const nlohmann::json& v = reply.at(pointer);
  return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::span<const ImageModel> image_models() { return kModels; }

// Both provider and id must match, so a model of the other provider is refused. The pointer refers
// to the static table and stays valid for the whole run.
CoreResult<const ImageModel*> check_image_model(Provider provider, std::string_view id) {
  for (const ImageModel& m : kModels) {
    if (m.provider == provider && m.id == id) return &m;
  }
  return fail(error::InvalidEdit{display_name(provider) + " has no model called " + std::string(id)});
}

std::string image_model(const std::filesystem::path& redraw_json, Provider provider) {
  const auto settings = load_redraw_settings(redraw_json);
  auto it = settings.models.find(std::string(provider_word(provider)));
  // A saved choice counts only while the table still lists it for this provider. After a model is
  // removed from the table, its users get the default instead of an error.
  if (it != settings.models.end() && check_image_model(provider, it->second)) return it->second;
  return std::string(default_model(provider));
}

// Gives Gemini first, then OpenAI, whether or not they have a key. A keychain that cannot be read
// fails the whole call, while a key that is merely absent gives a row that is not connected.
CoreResult<std::vector<ImageServiceStatus>> image_services(
    const ai_settings::RedrawSettingsStore& store) {
  std::vector<ImageServiceStatus> list;
  for (Provider p : {Provider::Gemini, Provider::Openai}) {
    auto key = store.secrets().get(ai_settings::provider_account(p));
    if (!key) return fail(std::move(key).error());
    ImageServiceStatus status;
    status.provider = p;
    status.label = ai_settings::provider_label(p);
    status.connected = key->has_value();
    if (*key) status.key_hint = ai_settings::key_hint(**key);
    status.model = image_model(store.path(), p);
    for (const ImageModel& m : kModels) {
      if (m.provider == p) status.models.push_back(m);
    }
    // Matches request_redraw, which puts the mask only into the OpenAI body.
    status.takes_mask = p == Provider::Openai;
    if (p == Provider::Gemini) {
      status.data_policy =
          "유료 키로 보낸 사진과 요청은 Google이 제품 개선(학습)에 쓰지 않고, 정책 위반을 살피려고 "
          "짧게 보관해요. 결과에는 보이지 않는 SynthID 표시가 들어가요.";
      status.policy_url = "https://ai.google.dev/gemini-api/terms";
    } else {
      status.data_policy =
          "API로 보낸 사진과 요청은 OpenAI가 기본적으로 학습에 쓰지 않고, 남용을 살피려고 최대 "
          "30일 보관해요.";
      status.policy_url = "https://developers.openai.com/api/docs/guides/your-data";
    }
    list.push_back(std::move(status));
  }
  return list;
}

// Appends one object to out, so a caller can build a list around it. The key itself is not
// written, only its hint, or null when there is none.
void write_image_service(std::string& out, const ImageServiceStatus& s) {
  out += "{\"provider\":";
  json::write_string(out, provider_word(s.provider));
  out += ",\"label\":";
  json::write_string(out, s.label);
  out += s.connected ? ",\"connected\":true" : ",\"connected\":false";
  out += ",\"key_hint\":";
  if (s.key_hint) {
    json::write_string(out, *s.key_hint);
  } else {
    out += "null";
  }
  out += ",\"model\":";
  json::write_string(out, s.model);
  out += ",\"models\":[";
  for (std::size_t i = 0; i < s.models.size(); ++i) {
    if (i) out += ',';
    out += "{\"provider\":";
    json::write_string(out, provider_word(s.models[i].provider));
    out += ",\"id\":";
    json::write_string(out, s.models[i].id);
    out += ",\"label\":";
    json::write_string(out, s.models[i].label);
    out += ",\"estimate_usd\":";
    json::write_f32(out, s.models[i].estimate_usd);
    out += '}';
  }
  // The leading bracket closes the models list opened above.
  out += s.takes_mask ? "],\"takes_mask\":true" : "],\"takes_mask\":false";
  out += ",\"data_policy\":";
  json::write_string(out, s.data_policy);
  out += ",\"policy_url\":";
  json::write_string(out, s.policy_url);
  out += '}';
}

// Errors from the client or the sending are passed on unchanged. A reply without a picture and a
// picture that cannot be decoded each give their own Cloud error.
CoreResult<std::vector<std::uint8_t>> request_redraw(Provider provider, std::string_view key,
                                                     const RedrawRequest& request) {
  auto client = ai_settings::http_client();
  if (!client) return fail(std::move(client).error());
  const std::string picture = base64_encode(request.image);
  http::Request post;
  post.method = "POST";
  nlohmann::json body;
  if (provider == Provider::Gemini) {
    post.url = ai_settings::api_base(provider) + "/v1beta/interactions";
    post.headers.push_back({"x-goog-api-key", std::string(key), true});
    post.headers.push_back({"Api-Revision", "2026-05-20", false});
    body["model"] = request.model;
    // json::array is spelled out because the library turns a braced list into an object when each
    // element is a pair starting with a string. The inner braces rely on that rule, the outer list
    // must not.
    body["input"] = nlohmann::json::array(
        {{{"type", "text"}, {"text", request.prompt}},
         {{"type", "image"}, {"mime_type", "image/jpeg"}, {"data", picture}}});
    body["response_format"] = {{"type", "image"}, {"mime_type", "image/jpeg"}, {"image_size", "2K"}};
  } else {
    post.url = ai_settings::api_base(provider) + "/v1/images/edits";
    ai_settings::bearer_auth(post, key);
    body["model"] = request.model;
    body["prompt"] = request.prompt;
    body["images"] = nlohmann::json::array({{{"image_url", "data:image/jpeg;base64," + picture}}});
    body["size"] = "auto";
    body["quality"] = "medium";
    body["output_format"] = "png";
    body["n"] = 1;
    // The mask goes as PNG, while the picture itself goes as JPEG.
    if (request.mask) {
      body["mask"] = {{"image_url", "data:image/png;base64," + base64_encode(*request.mask)}};
    }
  }
  post.headers.push_back({"Content-Type", "application/json", false});
  post.body = json::to_text(body);
  auto reply = ai_settings::send_request(provider, *client, std::move(post));
  if (!reply) return fail(std::move(reply).error());
  // Points into the parsed reply, so reply has to stay alive until the text is decoded below.
  const std::string* text =
      provider == Provider::Gemini ? gemini_picture(*reply) : openai_picture(*reply);
  if (!text) {
    return fail(error::Cloud{display_name(provider) +
                             "이(가) 그림을 돌려주지 않았어요. 요청을 조금 바꿔 다시 해 보세요."});
  }
  auto bytes = base64_decode(*text);
  if (!bytes) return fail(error::Cloud{display_name(provider) + "이(가) 돌려준 그림을 읽지 못했어요."});
  return std::move(*bytes);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Every started group of three bytes becomes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator, and
  // does not count it in n.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Accepts only plain base64 with full padding. White space, line breaks and the URL alphabet with
// - and _ give nullopt.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // EVP_DecodeBlock also takes white space and stray padding: check the form first.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Counts at most two signs at the end. A third one stays in the part checked below and is
  // refused there.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '+' || c == '/')) {
      return std::nullopt;
    }
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here: "QUI=" decodes to 3
  // bytes, less 1 for padding, which leaves the two bytes of "AB".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace lumetto::redraw_providers
