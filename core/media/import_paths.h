// Path helpers of the folder import: file names with their extensions, and the sets of
// paths already offered, which compare by components.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lumetto::import {

struct NameAndExtension {
  std::filesystem::path name;  // the last component
  std::string extension;       // after the last ".", as text, fully lower-cased
};

// Nothing when the path has no last component or no extension (no ".", only a leading one,
// nothing after the last one, or "..").
std::optional<NameAndExtension> name_and_extension(const std::filesystem::path& path);

// The parent folder and the file stem (the name before its last ".", a name whose only "."
// leads being its own stem) in Unicode lower case, invalid UTF-8 replaced; the key that pairs
// a RAW file with its still photo. Nothing when the path has no file name or no parent.
using FolderAndStem = std::pair<std::filesystem::path, std::string>;
std::optional<FolderAndStem> folder_and_stem(const std::filesystem::path& path);

// a/b, a//b, a/./b and a/b/ are one path; a leading "." and ".." count as they are.
struct ByComponents {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};
using PathSet = std::set<std::filesystem::path, ByComponents>;

// The first path of the list that is in neither set.
std::optional<std::filesystem::path> next_unseen_path(const std::vector<std::filesystem::path>& paths,
                                                      const PathSet& first, const PathSet& second);

void remember_path(PathSet& set, const std::filesystem::path& path);

}  // namespace lumetto::import
