/*
 * Reads render file names and lists folders. render_version_of parses the number in a versioned
 * name, and is_disposable_render uses it as the last test after its fixed names and prefixes.
 * Anything not recognised counts as not disposable, so an unknown file is kept.
 */
#include "core/library/render_files.h"

#include <charconv>
#include <system_error>

namespace lumetto::library {
namespace fs = std::filesystem;

std::optional<std::uint32_t> render_version_of(std::string_view name) {
  if (!name.starts_with('v')) return std::nullopt;
  std::size_t underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  // In "v12_400.jpg" the underscore is at 3, so two characters from position 1 give "12".
  std::string_view digits = name.substr(1, underscore - 1);
  // from_chars does not accept a leading plus, so it is removed here.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t version = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // Overflow sets ec; a stray character, as in "3x", stops the parse before the end.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return version;
}

bool is_disposable_render(std::string_view name) {
  // Has to come first: "v3_1024.jpg.partial" would otherwise pass as version 3.
  if (name.find(".partial") != std::string_view::npos) return false;
  if (name == "v0_400.jpg") return false;
  if (name == "sdr_uhd.mp4") return true;
  if (name.starts_with("transcript_") || name.starts_with("post_")) return true;
  return render_version_of(name).has_value();
}

std::vector<std::pair<fs::path, std::uintmax_t>> list_files(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::uintmax_t>> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  // An error while advancing ends the loop, and the files gathered so far are returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
    std::uintmax_t size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    files.emplace_back(entry.path(), size);
  }
  return files;
}

}  // namespace lumetto::library
