// The updater: the feed check, and the install of a signed release archive (a tar.xz of the
// install folder) in place of the running one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/manifest.h"
#include "base/error/result.h"

namespace lumetto::update {

// The file our install step puts in the install folder: only a folder that holds it is
// replaced by an update.
inline constexpr std::string_view kInstallMarker = ".lumetto-install";

struct Settings {
  std::string endpoint;  // https, checked by feed_endpoint
  std::string pubkey;    // base64 of the minisign public-key file
  Version current;
  std::optional<std::string> ca_file;  // LUMETTO_UPDATE_CA: a test peer's own authority
};

// LUMETTO_UPDATE_URL when set and valid UTF-8 (taken unchanged, also when empty), else
// `builtin`. Fails with the URL parser's message, or when the scheme is not https.
Result<std::string, std::string> feed_endpoint(std::string_view builtin);

// The release the feed offers when it is newer than the running version; none on 204 or
// when it is not newer.
Result<std::optional<Release>, std::string> check(const Settings& settings);

// Downloads, verifies and unpacks the release beside `install_dir`, then swaps it in; the
// previous folder stays as `<install_dir>.previous`, recorded in the new folder, until
// remove_previous. Gives the new program's path.
Result<std::filesystem::path, std::string> install(const Release& release, const Settings& settings,
                                                   const std::filesystem::path& install_dir);

// Called by a freshly started program: `<install_dir>.previous` is removed when the record
// the last update wrote names that very folder; any other folder of that name stays.
void remove_previous(const std::filesystem::path& install_dir);

// Why an install folder cannot be replaced (no install marker, a package's files, or not
// writable); none when it can.
std::optional<std::string> refuse_install_dir(const std::filesystem::path& install_dir);

// Whether the trusted comment names the version as a whole word.
bool names_version(std::string_view comment, std::string_view version);

}  // namespace lumetto::update
