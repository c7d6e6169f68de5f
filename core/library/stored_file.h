// Files written for later reading: never seen half-written, moved across file systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/core_error.h"

namespace lumetto::library {

// A unique "<name>.<random>.partial" beside the path, for a file written then renamed.
std::filesystem::path partial_path(const std::filesystem::path& path);

// Writes the bytes under a partial name in the same folder and renames it over the path.
// On failure no partial file stays behind.
CoreResult<void> write_file_replacing(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes);
CoreResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view text);

// rename(2), replacing the destination; across file systems a copy under a partial name, synced,
// renamed into place, then the source removed.
CoreResult<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether something is at the path, a link followed.
bool file_exists(const std::filesystem::path& path);

// The i-th name to try, from 1.
using NameMaker = std::function<std::string(std::uint32_t)>;

// "<base><ext>", then "<base>_2<ext>", "<base>_3<ext>" and so on.
NameMaker numbered(std::string base, std::string_view ext);

// A file being made for a folder people look in (the export folder): an empty, hidden
// ".lumetto-XXXXXX.partial<ext>" created exclusively and locked while this object lives, so
// that a sweep never takes it from a running export; removed unless it was given its name.
class ExportFile {
 public:
  static CoreResult<ExportFile> create(const std::filesystem::path& folder,
                                       std::string_view extension);
  ExportFile(ExportFile&& other) noexcept;
  ExportFile& operator=(ExportFile&&) = delete;
  ~ExportFile();

  const std::filesystem::path& path() const { return path_; }
  CoreResult<void> write(std::span<const std::uint8_t> bytes);
  // The finished file under the first free name of `name` in its folder (free_file_name);
  // WouldOverwriteOriginal when that name is `original`.
  CoreResult<std::filesystem::path> publish(const NameMaker& name,
                                            const std::filesystem::path& original = {});

 private:
  ExportFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool published_ = false;
};

// Gives the finished file `finished` (in `folder`) the first name of `name` that nothing holds,
// not even a dangling link: renamed there without replacing anything, so a name is never seen
// before its file is whole and two exports at once never share one. Answers the path;
// WouldOverwriteOriginal, with the file left where it is, when the free name is `original`.
CoreResult<std::filesystem::path> free_file_name(const NameMaker& name,
                                                 const std::filesystem::path& folder,
                                                 const std::filesystem::path& finished,
                                                 const std::filesystem::path& original = {});

// Removes the export files a killed run left in the folder (a running export keeps its own).
void sweep_partial_exports(const std::filesystem::path& folder);

}  // namespace lumetto::library
