/*
 * Turns a parsed JSON update feed into a Release and puts semantic versions in order.
 * read_manifest takes the fields one after another and returns at the first fault with a message
 * that names it. The version goes through parse_version and the date through is_rfc3339, while the
 * url and signature need only be strings here. compare relies on what parse_version has already
 * checked, above all that an empty `pre` means a release. The functions share no state.
 */
#include "app/update/manifest.h"

#include <charconv>
#include <initializer_list>
#include <utility>
#include <vector>

namespace lumetto::update {
namespace {

// Reads a whole decimal with no leading zero: "0" passes, "01" and "" do not. from_chars stops at
// the first non-digit, so the end check refuses "2x", and a value past 64 bits comes back as an
// error.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifier_chars(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  // With the dots checked here, each dot-separated identifier has at least one character.
  return !text.starts_with('.') && !text.ends_with('.') && text.find("..") == std::string_view::npos;
}

// Gives at least one part: empty text yields one empty view, and "1.2." yields "1", "2" and "".
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto found = text.find(at);
    parts.push_back(text.substr(0, found));
    if (found == std::string_view::npos) return parts;
    text.remove_prefix(found + 1);
  }
}

Result<std::string, std::string> text_field(const nlohmann::json& object, const char* key,
                                            std::string_view where) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return fail("the update manifest has no `" + std::string(key) + "` " + std::string(where));
  }
  return found->get<std::string>();
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int two(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  Version out;
  out.text = std::string(text);
  // The build part is cut before the dash is looked for, so the dash in "1.0.0+a-b" does not start
  // a pre-release. It still stays in out.text.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifier_chars(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first dash splits, so "1.0.0-a-b" has the pre part "a-b". A bare trailing dash gives an
  // empty part, which identifier_chars refuses.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(text.substr(dash + 1));
    if (!identifier_chars(out.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  out.major = *major;
  out.minor = *minor;
  out.patch = *patch;
  return out;
}

int compare(const Version& a, const Version& b) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  // The first number that differs decides: 1.2.0 is below 1.10.0 because 2 < 10.
  for (auto [x, y] : std::initializer_list<Pair>{{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  auto left = split(a.pre, '.'), right = split(b.pre, '.');
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    // Numbers compare by value, so "2" is below "10" although the text order is the reverse.
    auto x = number(left[i]), y = number(right[i]);
    if (x && y) {
      if (*x != *y) return *x < *y ? -1 : 1;
    } else if (x || y) {
      return x ? -1 : 1;
    } else if (left[i] != right[i]) {
      return left[i] < right[i] ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: "a" sorts before "a.1".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

// Fields are read by fixed position. digits checks its own bounds but t[4] and the like do not, so
// the size test must come before them; 20 is 19 characters of date and time plus at least one for
// the zone.
bool is_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2) ||
      t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) {
    return false;
  }
  const int month = two(t, 5), day = two(t, 8);
  // Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || two(t, 11) > 23 || two(t, 14) > 59 ||
      two(t, 17) > 60) {
    return false;
  }
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // A dot needs a digit after it, so "12:00:00.Z" fails.
    if (at == start) return false;
  }
  // The zone is required, and this check also keeps the t[at] reads below in range.
  if (at == t.size()) return false;
  if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
  if (t[at] != '+' && t[at] != '-') return false;
  // An offset such as "+09:00" takes six characters and must end the text. The size is tested
  // first so that t[at + 3] exists.
  return at + 6 == t.size() && digits(t, at + 1, 2) && t[at + 3] == ':' && digits(t, at + 4, 2) &&
         two(t, at + 1) <= 23 && two(t, at + 4) <= 59;
}

Result<Release, std::string> read_manifest(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return fail(std::string("the update manifest is not a JSON object"));
  Release out;
  auto version_at = manifest.find("version");
  // "name" stands in only when "version" is absent; a "version" of the wrong type is a failure.
  if (version_at == manifest.end()) version_at = manifest.find("name");
  if (version_at == manifest.end() || !version_at->is_string()) {
    return fail(std::string("the update manifest has no version"));
  }
  auto version = parse_version(version_at->get_ref<const std::string&>());
  if (!version) {
    return fail("the update manifest's version is not a semantic version: " +
                version_at->get<std::string>());
  }
  out.version = std::move(*version);
  // A null counts as absent, here and for pub_date.
  if (auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
    if (!notes->is_string()) return fail(std::string("the update manifest's notes are not text"));
    out.notes = notes->get<std::string>();
  }
  if (auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339(date->get_ref<const std::string&>())) {
      return fail(std::string("the update manifest's pub_date is not an RFC 3339 date"));
    }
    out.pub_date = date->get<std::string>();
  }
  const nlohmann::json* entry = &manifest;
  std::string where = "for the release";
  // Once "platforms" is present, the url and signature must come from this platform's entry;
  // top-level ones are not a fallback.
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return fail(std::string("the update manifest's platforms are not an object"));
    auto found = platforms->find(std::string(kPlatform));
    if (found == platforms->end() || !found->is_object()) {
      return fail("the update manifest has no entry for the platform " + std::string(kPlatform));
    }
    entry = &*found;
    where = "for the platform " + std::string(kPlatform);
  }
  auto url = text_field(*entry, "url", where);
  if (!url) return fail(std::move(url).error());
  auto signature = text_field(*entry, "signature", where);
  if (!signature) return fail(std::move(signature).error());
  out.url = std::move(*url);
  out.signature = std::move(*signature);
  return out;
}

}  // namespace lumetto::update
