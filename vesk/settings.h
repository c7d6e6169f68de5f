// Where the outside services live and the fixed identifiers the library speaks
// with. One value for the process; tests point the origins at fakes on loopback.
#pragma once

#include <chrono>
#include <string>

namespace lumetto::vesk {

struct Settings {
  std::string anthropic_origin = "https://api.anthropic.com";
  std::string openai_origin = "https://api.openai.com";
  std::string chatgpt_origin = "https://chatgpt.com";
  std::string gemini_origin = "https://generativelanguage.googleapis.com";
  std::string kimi_origin = "https://api.moonshot.ai";
  // The OpenAI sign-in service's token endpoint, which renews Codex sign-ins.
  std::string token_endpoint = "https://auth.openai.com/oauth/token";
  // The Codex CLI's public OAuth client identifier.
  std::string codex_client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
  // The claim of an access token that holds the ChatGPT account.
  std::string claim_namespace = "https://api.openai.com/auth";
  // Names the library's keychain items.
  std::string keychain_module_id = "com.fernwhistle.lumetto.vesk";
  // A streamed reply that sends no byte for this long has died (a stream has no overall limit).
  std::chrono::milliseconds stream_stall{60000};
};

// A copy of the process's settings.
Settings settings();
// Replaces them (start-up and tests).
void set_settings(Settings value);

}  // namespace lumetto::vesk
