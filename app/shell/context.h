// The generated application configuration: fixed when the program is built, made once at
// start on the configuration thread and never changed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace lumetto::context {

struct Identity {
  std::string_view product_name = "Lumetto";
  std::string_view version = "1.0.0";
  std::string_view identifier = "com.fernwhistle.lumetto";
  std::string_view package_name = "lumetto";
  std::string_view description = "Lumetto desktop app";
};

struct Window {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "Lumetto";
  int width = 1200;
  int height = 800;
  int min_width = 720;
  int min_height = 480;
};

struct Updater {
  std::vector<std::string> endpoints;  // one https URL ending "/updates/latest.json"
  std::string pubkey;                  // base64 of a minisign public-key file
};

// A granted shell command ("plugin:<module>|<command>") and the windows it is granted to.
struct Grant {
  std::string_view command;
  std::string_view window = "main";
};

struct Config {
  Identity identity;
  Window window;
  Updater updater;
  std::vector<Grant> grants;                    // 95, all for "main"
  std::vector<std::string_view> opener_scope;   // URL patterns, "*" at the end
  std::vector<std::string_view> icons;          // bundle icons, in order
  std::vector<std::string_view> helpers;        // programs shipped beside lumetto
  std::vector<std::uint8_t> window_icon;        // 32 x 32 RGBA, rows from the top
};

// Cannot fail on input: every value is fixed. The failure form is for the configuration
// thread's caller.
Result<Config, std::string> generate();

// Whether `command` is granted to the window labelled `window`.
bool granted(const Config& config, std::string_view window, std::string_view command);
// Whether the opener may open `url` (the scope's patterns: "mailto:*", "tel:*", ...).
bool in_opener_scope(const Config& config, std::string_view url);

}  // namespace lumetto::context
