// The image services that redraw a spot of a photo: their models, the choice kept in
// redraw.json, the status list, and the one exchange that sends a picture and gets one back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/edit/edit_op.h"
#include "core/sources/ai_settings.h"

namespace lumetto::redraw_providers {

using edit::Provider;

struct ImageModel {
  std::string_view id;
  std::string_view label;
  float estimate_usd = 0;  // one picture
  Provider provider = Provider::Gemini;
};

// The fixed table; a service's first row is its default.
std::span<const ImageModel> image_models();

// The row of that exact id for that service, else InvalidEdit "{name} has no model called {id}".
CoreResult<const ImageModel*> check_image_model(Provider provider, std::string_view id);
// The stored choice when the service offers it, else the service's default.
std::string image_model(const std::filesystem::path& redraw_json, Provider provider);

struct ImageServiceStatus {
  Provider provider = Provider::Gemini;
  std::string_view label;
  bool connected = false;
  std::optional<std::string> key_hint;
  std::string model;
  std::vector<ImageModel> models;
  bool takes_mask = false;
  std::string_view data_policy;
  std::string_view policy_url;
};

// Gemini first, then OpenAI; a keychain failure ends the list with its error.
CoreResult<std::vector<ImageServiceStatus>> image_services(
    const ai_settings::RedrawSettingsStore& store);
// The status as the window gets it: provider, label, connected, key_hint, model, models,
// takes_mask, data_policy, policy_url.
void write_image_service(std::string& out, const ImageServiceStatus& status);

struct RedrawRequest {
  std::string model;
  std::vector<std::uint8_t> image;  // JPEG
  std::string prompt;
  std::optional<std::vector<std::uint8_t>> mask;  // PNG; only OpenAI takes it
};

// One exchange (120 s at most); the bytes of the picture the service drew: JPEG from Gemini,
// PNG from OpenAI. Failures are Cloud with the service's Korean text.
CoreResult<std::vector<std::uint8_t>> request_redraw(Provider provider, std::string_view key,
                                                     const RedrawRequest& request);

// Standard base64 with padding; decoding refuses anything else.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace lumetto::redraw_providers
