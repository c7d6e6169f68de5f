/*
 * Builds the texts of a CoreError: the sentence shown to people, the debugging form, and the
 * wrapped library's own words. Each is one std::visit over the error's variant. The display and
 * debugging visitors name each case without a catch-all, so a new case does not compile until both
 * handle it. Paths pass through lossy_utf8 on their way into a text, because a file name need not
 * be valid UTF-8.
 */
#include "base/error/core_error.h"

#include <cstring>
#include <ostream>

#include "base/error/overloaded.h"
#include "base/error/utf8.h"

namespace lumetto::error {
namespace {

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Quoted the way the debugging form shows payloads.
std::string debug_quoted(std::string_view text) {
  // Only the quote and the backslash are escaped, so id"1 comes out as "id\"1". Line breaks and
  // other control characters pass through unchanged.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Cloud and Video show their message as it is, without a prefix, so an empty message gives an
// empty text.
std::string core_error_text(const CoreError& error) {
  return std::visit(
      Overloaded{
          [](const AssetNotFound& e) { return "photo not found: " + e.id; },
          [](const AlbumNotFound& e) { return "album not found: " + e.name; },
          [](const InvalidPost& e) { return "invalid post: " + e.message; },
          [](const InvalidAlbum& e) { return "invalid album: " + e.message; },
          [](const Cloud& e) { return e.message; },
          [](const Refused& e) {
            // The status is printed without a range check: 404 ends in (오류 404), and a default
            // Refused in (오류 0).
            return "Google Photos가 요청을 거절했어요 (오류 " + std::to_string(e.status) + ")";
          },
          [](const Reconnect&) {
            // std::visit needs the same return type from every lambda; a bare literal would be a
            // const char* among strings and would not compile.
            return std::string("Google 연결이 만료됐어요. 다시 연결해 주세요.");
          },
          [](const Video& e) { return e.message; },
          [](const OriginalMissing& e) { return "original file is missing: " + path_text(e.path); },
          [](const Unsupported& e) { return "unsupported image format: " + e.what; },
          [](const InvalidEdit& e) { return "invalid edit: " + e.message; },
          [](const WouldOverwriteOriginal& e) {
            return "refusing to overwrite the original file: " + path_text(e.path);
          },
          [](const ImageError& e) { return "image error: " + e.message; },
          [](const DbError& e) { return "database error: " + e.message; },
          [](const IoError& e) { return "io error: " + e.message; },
          [](const JsonError& e) { return "json error: " + e.message; },
      },
      error.value());
}

// The library cases print shorter names than their types, and the codes of DbError and IoError are
// left out: DbError{5, "database is locked"} gives Db("database is locked"). Two errors that
// differ only in code therefore print alike, although operator== tells them apart.
std::string debug_text(const CoreError& error) {
  return std::visit(
      Overloaded{
          [](const AssetNotFound& e) { return "AssetNotFound(" + debug_quoted(e.id) + ")"; },
          [](const AlbumNotFound& e) { return "AlbumNotFound(" + debug_quoted(e.name) + ")"; },
          [](const InvalidPost& e) { return "InvalidPost(" + debug_quoted(e.message) + ")"; },
          [](const InvalidAlbum& e) { return "InvalidAlbum(" + debug_quoted(e.message) + ")"; },
          [](const Cloud& e) { return "Cloud(" + debug_quoted(e.message) + ")"; },
          [](const Refused& e) { return "Refused(" + std::to_string(e.status) + ")"; },
          [](const Reconnect&) { return std::string("Reconnect"); },
          [](const Video& e) { return "Video(" + debug_quoted(e.message) + ")"; },
          [](const OriginalMissing& e) {
            return "OriginalMissing(" + debug_quoted(path_text(e.path)) + ")";
          },
          [](const Unsupported& e) { return "Unsupported(" + debug_quoted(e.what) + ")"; },
          [](const InvalidEdit& e) { return "InvalidEdit(" + debug_quoted(e.message) + ")"; },
          [](const WouldOverwriteOriginal& e) {
            return "WouldOverwriteOriginal(" + debug_quoted(path_text(e.path)) + ")";
          },
          [](const ImageError& e) { return "Image(" + debug_quoted(e.message) + ")"; },
          [](const DbError& e) { return "Db(" + debug_quoted(e.message) + ")"; },
          [](const IoError& e) { return "Io(" + debug_quoted(e.message) + ")"; },
          [](const JsonError& e) { return "Json(" + debug_quoted(e.message) + ")"; },
      },
      error.value());
}

// The four named lambdas win over the generic one because overload resolution prefers a
// non-template on an equal match. A new library error without its own lambda would compile and
// quietly give nullopt here.
std::optional<std::string> source(const CoreError& error) {
  return std::visit(Overloaded{
                        [](const ImageError& e) -> std::optional<std::string> { return e.message; },
                        [](const DbError& e) -> std::optional<std::string> { return e.message; },
                        [](const IoError& e) -> std::optional<std::string> { return e.message; },
                        [](const JsonError& e) -> std::optional<std::string> { return e.message; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    error.value());
}

// Takes the errno value as an argument, so the caller has to save it before another call can
// change it. On Linux, 2 with the path /a gives "No such file or directory (os error 2): /a".
IoError io_error(int errno_value, const std::filesystem::path& path) {
  // Copied at once, since a later strerror call may overwrite the buffer it returns.
  std::string message = std::strerror(errno_value);
  message += " (os error " + std::to_string(errno_value) + ")";
  if (!path.empty()) message += ": " + path_text(path);
  return IoError{errno_value, std::move(message)};
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first guess at the size: a single broken byte grows to three, so the string may still
  // reallocate.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const utf8::Decoded d = utf8::decode_at(bytes, i);
    // A broken sequence's longest valid start becomes one replacement character (and a
    // U+FFFD of the text stays what it was).
    if (d.scalar == 0xFFFD) {
      out += kReplacement;
    } else {
      out.append(bytes.substr(i, d.length));
    }
    // The length of a broken sequence counts the bytes it used up. For "a\xE2\x82" the steps are 1
    // and 2, giving one replacement; for "\xC0\xAF" they are 1 and 1, giving two. A length of zero
    // would never end the loop.
    i += d.length;
  }
  return out;
}

}  // namespace lumetto::error

namespace lumetto {
// Has to live in the namespace of CoreError, because gtest finds PrintTo by argument-dependent
// lookup.
void PrintTo(const CoreError& error, std::ostream* out) { *out << error::debug_text(error); }
}  // namespace lumetto
