/*
 * Turns a picture request of the page into a status, headers and a body. handle queues a job that
 * owns its inputs; on the pool, respond picks a library function by path prefix and query, and
 * response wraps the outcome. Errors become a 404 with their text, whatever their kind.
 */
#include "app/shell/preview.h"

#include <utility>

#include "core/publish/drafts/post_images.h"

namespace lumetto::preview {
namespace {

constexpr std::uint32_t kDefaultSize = 400;
constexpr std::string_view kPreview = "/preview/";
constexpr std::string_view kPost = "/post/";

Response not_found(std::string_view text) {
  // The body is a copy of the text, so the view passed in may end with the call.
  return Response{404, "text/plain", std::nullopt,
                  std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end())};
}

std::optional<std::string_view> value_of(const std::map<std::string_view, std::string_view>& map,
                                         std::string_view key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::map<std::string_view, std::string_view> query_map(std::string_view query) {
  std::map<std::string_view, std::string_view> map;
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    // For "a=1&b&a=2" the map ends as a → 2: "b" has no "=" and the later "a" overwrites the
    // first. The slices point into the caller's query, which must outlive the map.
    if (eq != std::string_view::npos) map[piece.substr(0, eq)] = piece.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return map;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value below 2^32 before the next multiplication, so 64
    // bits cannot overflow; 4294967296 is refused at its last digit.
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

CoreResult<library::SharedJpeg> respond(library::Library& library, std::string_view path,
                                        std::string_view query) {
  if (path.empty()) path = "/";
  const auto map = query_map(query);
  std::uint32_t size = kDefaultSize;
  // A size that does not parse, such as "abc", falls back to 400 instead of failing the request.
  if (auto text = value_of(map, "size")) size = parse_u32(*text).value_or(kDefaultSize);
  if (path.starts_with(kPreview)) {
    std::string_view id = path.substr(kPreview.size());
    // The order sets the precedence: original beats deleted, and both beat a version. Only the
    // exact text "1" switches the first two on.
    if (value_of(map, "original") == "1") return library::original_preview(library, id, size);
    if (value_of(map, "deleted") == "1") return library::trashed_preview(library, id, size);
    if (auto at = value_of(map, "at")) {
      // An "at" that is no number is ignored, and the edited preview below answers.
      if (auto version = parse_u32(*at)) {
        return library::version_preview(library, id, *version, size);
      }
    }
    return library::edited_preview(library, id, size);
  }
  if (path.starts_with(kPost)) {
    auto jpeg = publish::post_preview_jpeg(library, path.substr(kPost.size()), size);
    if (!jpeg) return fail(std::move(jpeg).error());
    // The bytes are moved into the shared buffer, not copied.
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg));
  }
  return fail(CoreError{error::AssetNotFound{std::string(path)}});
}

Response response(CoreResult<library::SharedJpeg> result) {
  if (!result) return not_found(error::core_error_text(result.error()));
  // The browser may keep the picture for 31536000 seconds (365 days) without asking again, so a
  // changed picture shows reliably only under a different URL.
  return Response{200, "image/jpeg", "private, max-age=31536000, immutable", std::move(*result)};
}

void handle(std::shared_ptr<library::Library> library, tools::BlockingPool& pool,
            std::string path, std::string query, std::function<void(Response)> done) {
  // Both callbacks of the job need done, so they share one copy of it.
  auto shared_done = std::make_shared<std::function<void(Response)>>(std::move(done));
  pool.submit(tools::BlockingPool::Job{
      [library = std::move(library), path = std::move(path), query = std::move(query),
       shared_done] { (*shared_done)(response(respond(*library, path, query))); },
      [shared_done] {
        (*shared_done)(not_found("the app is shutting down"));
      }});
}

}  // namespace lumetto::preview
