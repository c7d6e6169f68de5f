/*
 * Talks to Google Photos over HTTP in two directions. For picking, a session is created, polled
 * until the user has chosen, listed page by page, and its photos downloaded; for uploading, raw
 * bytes are exchanged for a token that is then attached to an album. Requests go out through
 * send_authorized, and JSON replies are read through field tables whose order must match the
 * indexes the readers switch on. Ids and links taken from replies are checked before they reach a
 * URL path, a file name or an authorized download. Uploads share one album id in the settings,
 * which upload_to_album reads and replaces under the store's album lock.
 */
#include "core/sources/google_photos.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/error/utf8.h"
#include "base/json/reader.h"
#include "base/json/write.h"
#include "core/library/stored_file.h"
#include "core/sources/google_json.h"

namespace lumetto::google_photos {
namespace {

namespace fs = std::filesystem;
using google_account::detail::kWording;
using google_account::detail::read_optional_text;
using google_account::detail::read_text;
using json::BufferedValue;
using json::Status;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 30s;
constexpr std::size_t kReplyCap = 16u << 20;
// 512 MiB, passed only by download_item; the other requests keep the 16 MiB default of kReplyCap.
constexpr std::size_t kMediaCap = 512u << 20;
constexpr std::string_view kWaiting = "waiting for the pick";
constexpr std::string_view kListing = "listing the picked photos";
constexpr std::string_view kUnusableId = "the session id holds characters a path cannot";
constexpr std::string_view kUnusableName = "a media item id is not a usable file name";

http::Request request(std::string method, std::string url, std::size_t cap = kReplyCap) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = kRequestTimeout;
  r.max_body = cap;
  return r;
}

http::Request json_request(std::string url, std::string body) {
  http::Request r = request("POST", std::move(url));
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

// The cast matters where char is signed: bytes of UTF-8 text above 0x7f would turn negative and
// count as below 0x20, so "é" would be taken for a control character.
bool has_controls(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Safe inside a URL path: no dot segment, nothing but [A-Za-z0-9._-].
bool is_safe_session_id(std::string_view id) {
  // Both dot names consist of allowed characters, so the loop below would let them through; they
  // need this test of their own.
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    // With '/', '?', '#' and '%' excluded, callers can append the id to a URL without escaping it.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Safe as a file name in the download folder.
bool is_safe_item_id(std::string_view id) {
  // Refusing a leading dot covers "." and ".." and also guarantees download_item a non-empty stem
  // when it cuts the id at its last dot. Bytes above 0x7f are accepted.
  return !id.empty() && id.front() != '.' && id.find_first_of("/\\") == std::string_view::npos &&
         !has_controls(id);
}

// The bearer token may go only to the media hosts of the build.
bool is_media_link(const GoogleAccountStore& store, std::string_view url) {
  // Characters that may not stand raw in a URL are refused first, because a URL parser could
  // rewrite them and arrive somewhere other than the text compared below.
  if (url.find_first_of(" \"<>\\^`{|}") != std::string_view::npos || has_controls(url)) return false;
  for (const std::string& origin : store.endpoints().media_origins) {
    // The slash right after the origin pins the end of the host: for an origin ending in
    // media.example, the longer host media.example.net has '.' at that position and fails. The
    // size test keeps the index in range.
    if (url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/') return true;
  }
  return false;
}

// application/x-www-form-urlencoded.
std::string form_encode(std::string_view text) {
  // Works on bytes, so a multi-byte character becomes several escapes: "a b/é" in UTF-8 gives
  // "a+b%2F%C3%A9". The unsigned value keeps b >> 4 within 0 to 15, the range of kHex.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Parses the body and lets `read` fill a fresh T. Broken JSON and a wrong shape both come back as
// json::Error, so callers handle one kind of failure, and a half-filled T is never returned.
template <class T, class F>
Result<T, json::Error> parse_reply(std::string_view body, F&& read) {
  auto value = json::parse(body);
  if (!value) return fail(std::move(value).error());
  T out{};
  LUMETTO_TRY(read(std::move(*value), out));
  return out;
}

// ---- Picker records

constexpr json::Field kPollingFields[] = {{"pollInterval", false}};
constexpr json::RecordShape kPolling{"struct PollingConfig", kPollingFields};
// The position of a name here is the index read_session switches on, so a reordered or inserted
// entry needs the same change there.
constexpr json::Field kSessionFields[] = {
    {"id", true}, {"pickerUri", false}, {"pollingConfig", false}, {"mediaItemsSet", false}};
constexpr json::RecordShape kSession{"struct Session", kSessionFields};

Status read_session(BufferedValue&& v, Session& s) {
  return json::read_record(std::move(v), kSession, kWording, [&](std::size_t i, BufferedValue&& f) -> Status {
    switch (i) {
      case 0: return read_text(std::move(f), s.id);
      case 1: return read_text(std::move(f), s.picker_uri);
      case 2: {
        // A null pollingConfig leaves the optional empty, and poll_interval then falls back to its
        // default.
        if (f.is_unit()) return {};
        // Filled locally and moved into the session only after the whole nested record has been
        // read.
        PollingConfig config;
        LUMETTO_TRY(json::read_record(std::move(f), kPolling, kWording, [&](std::size_t, BufferedValue&& p) {
          return read_optional_text(std::move(p), config.poll_interval);
        }));
        s.polling_config = std::move(config);
        return {};
      }
      default: return json::read_bool(f, kWording, s.media_items_set);
    }
  });
}

constexpr json::Field kMediaFileFields[] = {{"baseUrl", false}, {"mimeType", false}, {"filename", false}};
constexpr json::RecordShape kMediaFile{"struct MediaFile", kMediaFileFields};
// These positions, and those of kMediaFileFields, are the indexes used in read_item; the last
// entry of each table is handled by a default branch.
constexpr json::Field kItemFields[] = {{"id", false}, {"type", false}, {"mediaFile", false}};
constexpr json::RecordShape kItem{"struct Item", kItemFields};
constexpr json::Field kPageFields[] = {{"mediaItems", false}, {"nextPageToken", false}};
constexpr json::RecordShape kPage{"struct Page", kPageFields};

struct Page {
  std::vector<Item> items;
  std::optional<std::string> next_page_token;
};

// Does not judge the id: an empty or unusable one is stored as it is and refused later by
// list_items.
Status read_item(BufferedValue&& v, Item& item) {
  return json::read_record(std::move(v), kItem, kWording, [&](std::size_t i, BufferedValue&& f) -> Status {
    switch (i) {
      case 0: return read_text(std::move(f), item.id);
      case 1: return read_optional_text(std::move(f), item.type);
      default: {
        if (f.is_unit()) return {};
        MediaFile file;
        LUMETTO_TRY(json::read_record(std::move(f), kMediaFile, kWording, [&](std::size_t j, BufferedValue&& m) {
          switch (j) {
            case 0: return read_text(std::move(m), file.base_url);
            case 1: return read_optional_text(std::move(m), file.mime_type);
            default: return read_optional_text(std::move(m), file.filename);
          }
        }));
        item.media_file = std::move(file);
        return {};
      }
    }
  });
}

Status read_page(BufferedValue&& v, Page& page) {
  return json::read_record(std::move(v), kPage, kWording, [&](std::size_t i, BufferedValue&& f) -> Status {
    if (i == 0) return json::read_list(std::move(f), kWording, page.items, read_item);
    return read_optional_text(std::move(f), page.next_page_token);
  });
}

// A session reply read as text; an unusable id is as unreadable as broken JSON.
CoreResult<Session> session_of(std::string_view body) {
  auto session = parse_reply<Session>(body, read_session);
  if (!session) return fail(unexpected_reply(kWaiting, session.error().text(), body));
  // The id goes into the path of the next request, so it is checked as soon as it arrives.
  if (!is_safe_session_id(session->id)) {
    return fail(unexpected_reply(kWaiting, kUnusableId, body));
  }
  return std::move(*session);
}

// The extension of a file name's last component, when it is a short plain one.
std::optional<std::string> name_extension(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  // "dir/a.JPG/" loses its trailing slash, becomes "a.JPG" and ends as "jpg".
  name = name.substr(name.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // A dot in first place marks a hidden name such as ".profile", which has no extension.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  if (ext.empty() || ext.size() > 8) return {};
  for (char& c : ext) {
    // Lowercased before the test, so the test needs only small letters and digits, and "JPG" and
    // "jpg" give the same file name.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  return ext;
}

// The file name wins over the MIME type. Comparing an empty optional with a string is false, so a
// missing or unlisted type falls through to "jpg".
std::string extension_of(const MediaFile& file) {
  if (file.filename) {
    if (auto ext = name_extension(*file.filename)) return *ext;
  }
  if (file.mime_type == "image/png") return "png";
  if (file.mime_type == "image/heic" || file.mime_type == "image/heif") return "heic";
  return "jpg";
}

// The body of the reply into a partial file beside `path`, renamed over it when complete.
CoreResult<void> download_to(GoogleAccountStore& store, http::Client& client, http::Request get,
                             const fs::path& path) {
  const fs::path partial = library::partial_path(path);
  // O_EXCL makes the open fail if something already has the partial name. That failure returns
  // before give_up exists, so a file this call did not create is not unlinked.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(error::io_error(errno, partial));
  // Carries errno out of the callback, which can itself report only true or false.
  int write_error = 0;
  auto sent = google_account::send_authorized(store, client, std::move(get),
                                              [&](const http::Head&, std::string_view chunk) {
    // write may take fewer bytes than offered: if 20 of 64 are accepted, the next round offers the
    // remaining 44.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = errno;
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  });
  // close can be the first call to report a failed write, so its result counts, but it must not
  // replace an earlier error.
  if (::close(fd) != 0 && write_error == 0) write_error = errno;
  // From here on the partial file belongs to this function: each failing path must leave through
  // give_up, or the file stays in the folder.
  const auto give_up = [&](CoreError e) -> CoreResult<void> {
    ::unlink(partial.c_str());
    return fail(std::move(e));
  };
  // Tested before `sent`, because a callback that stopped on a disk error may also make the
  // transfer fail, and that error would hide the real cause.
  if (write_error != 0) return give_up(error::io_error(write_error, path));
  if (!sent) return give_up(std::move(sent).error());
  // rename replaces an existing file in one step, so a reader of `path` sees the old or the
  // complete new content. errno is read as the argument is built, before the unlink in give_up can
  // change it.
  if (::rename(partial.c_str(), path.c_str()) != 0) return give_up(error::io_error(errno, path));
  return {};
}

// ---- Library records

constexpr json::Field kAlbumFields[] = {{"id", true}};
constexpr json::RecordShape kAlbum{"struct Album", kAlbumFields};

// The outcome for one uploaded item. A code left at 0 means success, so a status object without a
// code is not a refusal.
struct ItemResult {
  bool has_status = false;
  std::int32_t code = 0;
  std::string message;
  std::optional<std::string> product_url;  // set when a mediaItem came back
};

constexpr json::Field kCreatedFields[] = {{"newMediaItemResults", false}};
constexpr json::RecordShape kCreated{"struct Created", kCreatedFields};
constexpr json::Field kResultFields[] = {{"status", false}, {"mediaItem", false}};
constexpr json::RecordShape kResult{"struct ItemResult", kResultFields};
constexpr json::Field kStatusFields[] = {{"code", false}, {"message", false}};
constexpr json::RecordShape kStatus{"struct Status", kStatusFields};
constexpr json::Field kMediaItemFields[] = {{"productUrl", false}};
constexpr json::RecordShape kMediaItem{"struct MediaItem", kMediaItemFields};

// Accepts either integer form the parser delivers and narrows it only after a range check:
// 2147483647 passes, while 2147483648 and -2147483649 are errors rather than wrapped values.
Status read_i32(const BufferedValue& v, std::int32_t& out) {
  std::int64_t n = 0;
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return fail(json::invalid_value("integer `" + std::to_string(*u) + "`", "i32"));
    }
    n = static_cast<std::int64_t>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    if (*i < std::numeric_limits<std::int32_t>::min()) {
      return fail(json::invalid_value("integer `" + std::to_string(*i) + "`", "i32"));
    }
    n = *i;
  } else {
    return fail(json::invalid_type(json::describe(v, kWording), "i32"));
  }
  out = static_cast<std::int32_t>(n);
  return {};
}

Status read_result(BufferedValue&& v, ItemResult& r) {
  return json::read_record(std::move(v), kResult, kWording, [&](std::size_t i, BufferedValue&& f) -> Status {
    // A null status or mediaItem counts as absent: has_status stays false, or product_url stays
    // empty.
    if (f.is_unit()) return {};
    if (i == 0) {
      r.has_status = true;
      return json::read_record(std::move(f), kStatus, kWording, [&](std::size_t j, BufferedValue&& s) {
        return j == 0 ? read_i32(s, r.code) : read_text(std::move(s), r.message);
      });
    }
    // Set before the record is read, so a mediaItem without a productUrl yields an empty string.
    // add_uploaded can thus tell it from no mediaItem at all.
    r.product_url.emplace();
    return json::read_record(std::move(f), kMediaItem, kWording, [&](std::size_t, BufferedValue&& u) {
      return read_text(std::move(u), *r.product_url);
    });
  });
}

Status read_created(BufferedValue&& v, std::vector<ItemResult>& results) {
  return json::read_record(std::move(v), kCreated, kWording, [&](std::size_t, BufferedValue&& f) {
    return json::read_list(std::move(f), kWording, results, read_result);
  });
}

// Decides whether upload_to_album tries another album. Only a Refused error with status 400 or 404
// qualifies; other errors go straight back to the caller.
bool is_refused_album(const CoreError& e) {
  const auto* refused = e.get_if<error::Refused>();
  return refused != nullptr && (refused->status == 400 || refused->status == 404);
}

}  // namespace

// Splits the report in two: the technical error and the start of the body go to stderr, while the
// returned message for the user names only the step. Callers with no reply to show pass an empty
// body.
CoreError unexpected_reply(std::string_view step, std::string_view error, std::string_view body) {
  const std::string text = error::lossy_utf8(body);
  std::size_t end = 0;
  // Counts characters, not bytes, so the cut never splits one: 400 Hangul syllables of three bytes
  // each keep 1200 bytes. Invalid bytes were already replaced by lossy_utf8.
  for (int chars = 0; chars < 400 && end < text.size(); ++chars) end += utf8::decode_at(text, end).length;
  std::string line = "[lumetto] unexpected reply while " + std::string(step) + ": " + std::string(error) +
                     "\n" + text.substr(0, end) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return error::Cloud{"Google Photos의 응답을 이해하지 못했어요 (" + std::string(step) + ")"};
}

// ---- Picker

CoreResult<Session> create_session(GoogleAccountStore& store, http::Client& client) {
  auto reply = google_account::send_authorized(
      store, client, json_request(store.endpoints().picker_base + "/sessions", "{}"));
  if (!reply) return fail(std::move(reply).error());
  auto session = parse_reply<Session>(reply->body, read_session);
  if (!session) {
    // An unreadable body is reported here as a failed read of the response, not through
    // unexpected_reply, which is why session_of is not used.
    return fail(google_account::connect_error(
        {http::FailureKind::Read, "error decoding response body: " + session.error().text()}));
  }
  if (!is_safe_session_id(session->id)) return fail(unexpected_reply(kWaiting, kUnusableId, reply->body));
  return std::move(*session);
}

CoreResult<Session> get_session(GoogleAccountStore& store, http::Client& client,
                                std::string_view session_id) {
  // Checked before the URL is built, so an unusable id from the caller causes no request; the
  // logged body is therefore empty.
  if (!is_safe_session_id(session_id)) {
    return fail(unexpected_reply(kWaiting, kUnusableId, ""));
  }
  auto reply = google_account::send_authorized(
      store, client,
      request("GET", store.endpoints().picker_base + "/sessions/" + std::string(session_id)));
  if (!reply) return fail(std::move(reply).error());
  return session_of(reply->body);
}

// Turns texts such as "5s" into a pause between 0.05 and 15 seconds: "0.01s" gives 0.05 and "20s"
// gives 15. A missing, malformed, negative or non-finite value gives 3.
std::chrono::duration<double> poll_interval(const Session& session) {
  using Seconds = std::chrono::duration<double>;
  constexpr Seconds kDefault{3.0};
  if (!session.polling_config || !session.polling_config->poll_interval) return kDefault;
  std::string_view text = *session.polling_config->poll_interval;
  while (!text.empty() && text.back() == 's') text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);  // Rust's reading allows one plus sign
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number: "1m" stops at the 'm' and gives the default. An empty text
  // passes this test and is caught by the invalid_argument branch below.
  if (end != text.data() + text.size()) return kDefault;
  if (ec == std::errc::result_out_of_range) {
    // The number is well formed but too small or too large for a double: read as Rust reads
    // it, 0 or infinity, by the C library in the C locale (the process locale may use ",").
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) return kDefault;
    // strtod_l needs a terminating null, which a string_view does not promise.
    const std::string number(text);
    seconds = ::strtod_l(number.c_str(), nullptr, c_locale);
  } else if (ec != std::errc()) {
    return kDefault;
  }
  // Also settles the out-of-range results: "1e999s" became infinity and gives 3, while "1e-999s"
  // became 0 and is raised to 0.05 below.
  if (!std::isfinite(seconds) || seconds < 0) return kDefault;
  if (seconds < 0.05) return Seconds{0.05};
  if (seconds >= 15) return Seconds{15.0};
  return Seconds{seconds};
}

// Has three outcomes: the session once the pick is made, an empty optional on timeout or
// cancellation, and an error as soon as one poll fails. A session already marked as set returns
// without a request.
CoreResult<std::optional<Session>> wait_for_pick(GoogleAccountStore& store, http::Client& client,
                                                 Session session, const std::atomic<bool>& cancel) {
  const auto deadline = store.now() + store.timings().pick_wait;
  while (!session.media_items_set) {
    // Cancellation is looked at only between polls, so it can take one full pause, up to 15
    // seconds, plus a request to be noticed.
    if (store.now() > deadline || cancel.load()) return std::optional<Session>();
    std::this_thread::sleep_for(poll_interval(session));
    auto next = get_session(store, client, session.id);
    if (!next) return fail(std::move(next).error());
    // The whole session is replaced, so the next pause follows the newest polling interval.
    session = std::move(*next);
  }
  return std::optional<Session>(std::move(session));
}

std::optional<std::string> picker_link(const Session& session) {
  if (!session.picker_uri.starts_with("https://") || session.picker_uri.find(' ') != std::string::npos ||
      has_controls(session.picker_uri)) {
    return {};
  }
  return session.picker_uri + "/autoclose";
}

CoreResult<std::vector<Item>> list_items(GoogleAccountStore& store, http::Client& client,
                                         std::string_view session_id) {
  const std::string first = store.endpoints().picker_base + "/mediaItems?sessionId=" +
                            form_encode(session_id) + "&pageSize=100";
  std::vector<Item> items;
  std::optional<std::string> token;
  do {
    // Each round starts from the bare first URL, so page tokens do not pile up. Ids and tokens are
    // form-encoded because a raw '+' or '&' would change the query.
    std::string url = first;
    if (token) url += "&pageToken=" + form_encode(*token);
    auto reply = google_account::send_authorized(store, client, request("GET", std::move(url)));
    if (!reply) return fail(std::move(reply).error());
    auto page = parse_reply<Page>(reply->body, read_page);
    if (!page) return fail(unexpected_reply(kListing, page.error().text(), reply->body));
    for (Item& item : page->items) {
      // One unusable id fails the whole listing, including items gathered from earlier pages.
      if (!is_safe_item_id(item.id)) {
        return fail(unexpected_reply(kListing, kUnusableName, reply->body));
      }
      items.push_back(std::move(item));
    }
    token = std::move(page->next_page_token);
  } while (token && !token->empty());
  return items;
}

CoreResult<DownloadedItem> download_item(GoogleAccountStore& store, http::Client& client,
                                         const Item& item, const fs::path& folder) {
  // An absent type is not "VIDEO", so such an item goes on to the checks below.
  if (item.type == "VIDEO") return fail(error::Cloud{"동영상은 아직 지원하지 않아요"});
  if (!item.media_file) return fail(error::Cloud{"사진 파일 정보가 없어요"});
  // Repeats the check of list_items because the item comes from the caller and its id is about to
  // become a file name.
  if (!is_safe_item_id(item.id)) {
    return fail(unexpected_reply(kListing, kUnusableName, ""));
  }
  // Must come before download_to, which sends the account's authorization along with the request.
  if (!is_media_link(store, item.media_file->base_url)) {
    return fail(unexpected_reply(kListing, "a media link is not on a Google media host", ""));
  }
  // Cuts the id at its last dot: "abc.def" gives "abc". Without a dot rfind gives npos and the
  // whole id is kept.
  const std::string stem = item.id.substr(0, item.id.rfind('.'));
  const fs::path path = folder / (stem + "." + extension_of(*item.media_file));
  LUMETTO_TRY(download_to(store, client, request("GET", item.media_file->base_url + "=d", kMediaCap), path));
  return DownloadedItem{item.id, path, item.media_file->filename};
}

void delete_session(GoogleAccountStore& store, http::Client& client, std::string_view session_id) {
  // Deletion is best effort: an unusable id is skipped and the outcome of the request is dropped,
  // so callers cannot learn whether it worked.
  if (!is_safe_session_id(session_id)) return;
  (void)google_account::send_authorized(
      store, client,
      request("DELETE", store.endpoints().picker_base + "/sessions/" + std::string(session_id)));
}

// ---- Library

CoreResult<std::string> upload_bytes(GoogleAccountStore& store, http::Client& client,
                                     std::string_view jpeg) {
  http::Request post = request("POST", store.endpoints().library_base + "/uploads");
  post.headers = {{"Content-type", "application/octet-stream"},
                  {"X-Goog-Upload-Content-Type", "image/jpeg"},
                  {"X-Goog-Upload-Protocol", "raw"}};
  post.body = std::string(jpeg);
  auto reply = google_account::send_authorized(store, client, std::move(post));
  if (!reply) return fail(std::move(reply).error());
  // The body is the upload token itself, not JSON; it is passed on unread for add_uploaded.
  return std::move(reply->body);
}

// Makes a new album on each call and records its id, replacing any stored one. It takes no lock
// itself; upload_to_album calls it with album_lock held.
CoreResult<std::string> upload_album(GoogleAccountStore& store, http::Client& client) {
  auto reply = google_account::send_authorized(
      store, client,
      json_request(store.endpoints().library_base + "/albums", R"({"album":{"title":"Lumetto"}})"));
  if (!reply) return fail(std::move(reply).error());
  auto id = parse_reply<std::string>(reply->body, [](BufferedValue&& v, std::string& out) {
    return json::read_record(std::move(v), kAlbum, kWording,
                             [&](std::size_t, BufferedValue&& f) { return read_text(std::move(f), out); });
  });
  if (!id) return fail(unexpected_reply("making the album", id.error().text(), reply->body));
  LUMETTO_TRY(google_account::update_settings(
      store, [&](google_account::GoogleSettings& s) { s.upload_album_id = *id; }));
  return std::move(*id);
}

CoreResult<std::string> add_uploaded(GoogleAccountStore& store, http::Client& client,
                                     std::string_view album_id, std::string_view upload_token,
                                     std::string_view file_name) {
  std::string body = "{\"albumId\":";
  // write_string handles the quoting, so a quote or backslash in a file name cannot break the
  // hand-built JSON around it.
  json::write_string(body, album_id);
  body += ",\"newMediaItems\":[{\"simpleMediaItem\":{\"uploadToken\":";
  json::write_string(body, upload_token);
  body += ",\"fileName\":";
  json::write_string(body, file_name);
  body += "}}]}";
  auto reply = google_account::send_authorized(
      store, client, json_request(store.endpoints().library_base + "/mediaItems:batchCreate", std::move(body)));
  if (!reply) return fail(std::move(reply).error());
  auto results = parse_reply<std::vector<ItemResult>>(reply->body, read_created);
  if (!results) return fail(unexpected_reply("adding the photo", results.error().text(), reply->body));
  constexpr std::string_view kNothingBack = "Google Photos가 올린 사진을 돌려주지 않았어요";
  if (results->empty()) return fail(error::Cloud{std::string(kNothingBack)});
  // One item was sent, so only the first result matters. A non-zero status is tested before the
  // product URL, so that Google's own message reaches the user.
  ItemResult& first = results->front();
  if (first.has_status && first.code != 0) {
    return fail(error::Cloud{"Google Photos가 사진을 받지 않았어요 (" + first.message + ")"});
  }
  if (!first.product_url) return fail(error::Cloud{std::string(kNothingBack)});
  return std::move(*first.product_url);
}

CoreResult<std::string> upload_to_album(GoogleAccountStore& store, http::Client& client,
                                        std::string_view upload_token, std::string_view file_name) {
  std::string album;
  {
    // Held across both the lookup and the creation; otherwise two first uploads could each find no
    // id and make two albums. It is released before add_uploaded, so the photos themselves do not
    // wait for each other.
    std::lock_guard lock(store.album_lock());
    if (auto stored = google_account::load_settings(store.settings_path()).upload_album_id) {
      album = std::move(*stored);
    } else {
      auto made = upload_album(store, client);
      if (!made) return fail(std::move(made).error());
      album = std::move(*made);
    }
  }
  auto added = add_uploaded(store, client, album, upload_token, file_name);
  if (added || !is_refused_album(added.error())) return added;
  {
    // Another upload may have replaced the refused album already; then that one is used.
    std::lock_guard lock(store.album_lock());
    auto stored = google_account::load_settings(store.settings_path()).upload_album_id;
    // If uploads 1 and 2 are both refused for album A, upload 1 makes and stores B; upload 2 then
    // reads B, sees that it differs from A and uses it instead of making a third album.
    if (stored && *stored != album) {
      album = std::move(*stored);
    } else {
      auto made = upload_album(store, client);
      if (!made) return fail(std::move(made).error());
      album = std::move(*made);
    }
  }
  // Retried once, with the same upload token; a second refusal goes to the caller.
  return add_uploaded(store, client, album, upload_token, file_name);
}

}  // namespace lumetto::google_photos
