// The release feed's manifest and the versions it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error/result.h"

namespace lumetto::update {

// This build's entry under the manifest's "platforms".
inline constexpr std::string_view kPlatform = "linux-x86_64";

// major.minor.patch with an optional "-pre" part and an ignored "+build" part.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // empty for a release
  std::string text;  // as read, leading "v"s dropped
};

// Leading "v" characters are skipped first.
std::optional<Version> parse_version(std::string_view text);
// Semantic-version order: a pre-release sorts before its release; pre parts compare by their
// dot-separated identifiers (numbers numerically and before words).
int compare(const Version& a, const Version& b);

// One release found by a check.
struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the .minisig file
};

// The manifest's release for this platform; a readable failure when a needed part is
// missing or wrong.
Result<Release, std::string> read_manifest(const nlohmann::json& manifest);

// Whether the text is an RFC 3339 date and time ("2024-05-01T12:00:00Z", "+09:00" offsets,
// fractions of seconds).
bool is_rfc3339(std::string_view text);

}  // namespace lumetto::update
