/*
 * Splits paths into names, extensions and stems for the folder import and orders paths so that
 * different spellings of one path compare equal. Components is the shared walk that leaves out
 * empty parts and inner dots; name_and_extension takes its last part and ByComponents compares two
 * walks in step. Text meant as a key has invalid UTF-8 replaced before lower-casing, while
 * returned paths keep their bytes. Nothing here touches the file system, so links and ".." are not
 * resolved.
 */
#include "core/media/import_paths.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "base/error/core_error.h"

namespace lumetto::import {
namespace fs = std::filesystem;

namespace {

// Full Unicode lower-casing in the root locale; the text as it is should ICU refuse it.
std::string lower_case(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                            ucasemap_close);
  if (U_FAILURE(status)) return text;
  // Lower-casing can lengthen text: the two bytes of İ become three. Should the buffer still be
  // too small, ICU reports an error and the text comes back unchanged. The extra byte keeps the
  // buffer from being empty.
  std::string out(text.size() * 3 + 1, '\0');
  const int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                              text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The components that name the path: empty ones (a trailing separator) and "." after the
// first component are left out.
class Components {
 public:
  explicit Components(const fs::path& path) : at_(path.begin()), end_(path.end()) {
    skip(true);
  }
  bool done() const { return at_ == end_; }
  const fs::path& operator*() const { return *at_; }
  void next() {
    ++at_;
    skip(false);
  }

 private:
  void skip(bool first) {
    while (at_ != end_ && (at_->empty() || (!first && *at_ == "."))) ++at_;
  }
  fs::path::iterator at_;
  fs::path::iterator end_;
};

}  // namespace

std::optional<NameAndExtension> name_and_extension(const fs::path& path) {
  fs::path name;
  // The last component wins, so "a/b.png/." gives "b.png".
  for (Components part(path); !part.done(); part.next()) name = *part;
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  return NameAndExtension{name, lower_case(error::lossy_utf8(text.substr(dot + 1)))};
}

std::optional<FolderAndStem> folder_and_stem(const fs::path& path) {
  const fs::path name = path.filename();
  const fs::path parent = path.parent_path();
  if (name.empty() || name == "." || name == ".." || parent.empty()) return std::nullopt;
  const std::string& text = name.native();
  const std::size_t dot = text.rfind('.');
  // Unlike name_and_extension, a name without an extension is accepted and is its own stem.
  const std::string stem = dot == std::string::npos || dot == 0 ? text : text.substr(0, dot);
  return FolderAndStem{parent, lower_case(error::lossy_utf8(stem))};
}

bool ByComponents::operator()(const fs::path& a, const fs::path& b) const {
  Components x(a), y(b);
  for (; !x.done() && !y.done(); x.next(), y.next()) {
    // Bytes are compared, so case matters here.
    const int order = (*x).native().compare((*y).native());
    if (order != 0) return order < 0;
  }
  // When one path begins with the other, the shorter comes first; equal paths give false both
  // ways, as std::set requires.
  return x.done() && !y.done();
}

std::optional<fs::path> next_unseen_path(const std::vector<fs::path>& paths, const PathSet& first,
                                         const PathSet& second) {
  for (const fs::path& path : paths) {
    if (!first.contains(path) && !second.contains(path)) return path;
  }
  return std::nullopt;
}

void remember_path(PathSet& set, const fs::path& path) { set.insert(path); }

}  // namespace lumetto::import
