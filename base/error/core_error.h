// The one failure type of the core. Commands and tools show only its display text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/result.h"

namespace lumetto {

// Errors of the libraries the core wraps; each keeps the library's own text.
struct ImageError {
  std::string message;
  friend bool operator==(const ImageError&, const ImageError&) = default;
};
struct DbError {
  int code = 0;  // the SQLite result code
  std::string message;
  friend bool operator==(const DbError&, const DbError&) = default;
};
struct IoError {
  int code = 0;  // errno, or 0 when the failure has no system code
  std::string message;
  friend bool operator==(const IoError&, const IoError&) = default;
};
struct JsonError {
  std::string message;  // a reader error already carries " at line L column C"
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

namespace error {

struct AssetNotFound {
  std::string id;
  friend bool operator==(const AssetNotFound&, const AssetNotFound&) = default;
};
struct AlbumNotFound {
  std::string name;
  friend bool operator==(const AlbumNotFound&, const AlbumNotFound&) = default;
};
struct InvalidPost {
  std::string message;
  friend bool operator==(const InvalidPost&, const InvalidPost&) = default;
};
struct InvalidAlbum {
  std::string message;
  friend bool operator==(const InvalidAlbum&, const InvalidAlbum&) = default;
};
struct Cloud {
  std::string message;
  friend bool operator==(const Cloud&, const Cloud&) = default;
};
struct Refused {
  std::uint16_t status = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Reconnect {
  friend bool operator==(const Reconnect&, const Reconnect&) = default;
};
struct Video {
  std::string message;
  friend bool operator==(const Video&, const Video&) = default;
};
struct OriginalMissing {
  std::filesystem::path path;
  friend bool operator==(const OriginalMissing&, const OriginalMissing&) = default;
};
struct Unsupported {
  std::string what;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct InvalidEdit {
  std::string message;
  friend bool operator==(const InvalidEdit&, const InvalidEdit&) = default;
};
struct WouldOverwriteOriginal {
  std::filesystem::path path;
  friend bool operator==(const WouldOverwriteOriginal&, const WouldOverwriteOriginal&) = default;
};

}  // namespace error

class CoreError {
 public:
  // The sixteen cases in their declaration order; the index is the case number.
  using Case = std::variant<error::AssetNotFound, error::AlbumNotFound, error::InvalidPost,
                            error::InvalidAlbum, error::Cloud, error::Refused, error::Reconnect,
                            error::Video, error::OriginalMissing, error::Unsupported,
                            error::InvalidEdit, error::WouldOverwriteOriginal, ImageError,
                            DbError, IoError, JsonError>;

  // Every case and every wrapped library error converts into a CoreError.
  template <class T>
    requires std::is_constructible_v<Case, T&&>
  CoreError(T&& value) : case_(std::forward<T>(value)) {}

  const Case& value() const { return case_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&case_); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(case_); }

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  Case case_;
};

template <class T>
using CoreResult = Result<T, CoreError>;

namespace error {

// The text commands, tools and events show.
std::string core_error_text(const CoreError& error);
// Case name and payload, for logs and test failures only.
std::string debug_text(const CoreError& error);
// The wrapped library error's own text (Image, Db, Io, Json); nothing for the other cases.
std::optional<std::string> source(const CoreError& error);

// An Io error from errno as the operating system words it, with the path for context.
IoError io_error(int errno_value, const std::filesystem::path& path = {});
// A text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace error

// gtest prints errors through this.
void PrintTo(const CoreError& error, std::ostream* out);

}  // namespace lumetto
