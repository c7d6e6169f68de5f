// Google Photos: picking sessions of the Picker API for the import, and uploads into the
// app's own album through the Library API. Every request goes through
// google_account::send_authorized; every call blocks its worker.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/core_error.h"
#include "core/http/client.h"
#include "core/sources/google_account.h"

namespace lumetto::google_photos {

using google_account::GoogleAccountStore;

struct PollingConfig {
  std::optional<std::string> poll_interval;  // "5s", "1.5s"
};

struct Session {
  std::string id;  // only [A-Za-z0-9._-]: a reply with another id is refused
  std::string picker_uri;
  std::optional<PollingConfig> polling_config;
  bool media_items_set = false;
};

struct MediaFile {
  std::string base_url;
  std::optional<std::string> mime_type;
  std::optional<std::string> filename;
};

struct Item {
  std::string id;
  std::optional<std::string> type;  // "VIDEO" marks a video
  std::optional<MediaFile> media_file;
};

struct DownloadedItem {
  std::string id;
  std::filesystem::path path;
  std::optional<std::string> filename;
};

CoreResult<Session> create_session(GoogleAccountStore& store, http::Client& client);
CoreResult<Session> get_session(GoogleAccountStore& store, http::Client& client,
                                std::string_view session_id);
// The session's poll interval, 0.05 s to 15 s; 3 s when it has none or it is unreadable.
std::chrono::duration<double> poll_interval(const Session& session);
// The picked session, or none when the wait's deadline passed or `cancel` was set
// (looked at between polls).
CoreResult<std::optional<Session>> wait_for_pick(GoogleAccountStore& store, http::Client& client,
                                                 Session session, const std::atomic<bool>& cancel);
// The link the browser opens: the picker page followed by "/autoclose", only for https.
std::optional<std::string> picker_link(const Session& session);
// Every page of the picked items, in order.
CoreResult<std::vector<Item>> list_items(GoogleAccountStore& store, http::Client& client,
                                         std::string_view session_id);
// The photo's bytes into {folder}/{id}.{extension}, streamed through a temporary file.
CoreResult<DownloadedItem> download_item(GoogleAccountStore& store, http::Client& client,
                                         const Item& item, const std::filesystem::path& folder);
// Never fails; its outcome is dropped.
void delete_session(GoogleAccountStore& store, http::Client& client, std::string_view session_id);

// The raw upload of JPEG bytes; the reply body is the upload token.
CoreResult<std::string> upload_bytes(GoogleAccountStore& store, http::Client& client,
                                     std::string_view jpeg);
// Makes the "Lumetto" album and remembers its id in google.json.
CoreResult<std::string> upload_album(GoogleAccountStore& store, http::Client& client);
// Adds the uploaded photo to the album; its product URL.
CoreResult<std::string> add_uploaded(GoogleAccountStore& store, http::Client& client,
                                     std::string_view album_id, std::string_view upload_token,
                                     std::string_view file_name);
// Adds it to the remembered album (made on first use), with one new album when Google
// refuses the remembered one with 400 or 404.
CoreResult<std::string> upload_to_album(GoogleAccountStore& store, http::Client& client,
                                        std::string_view upload_token, std::string_view file_name);

// Writes "[lumetto] unexpected reply while {step}: {error}" and the body's first 400
// characters to standard error; Cloud "Google Photos의 응답을 이해하지 못했어요 ({step})".
CoreError unexpected_reply(std::string_view step, std::string_view error, std::string_view body);

}  // namespace lumetto::google_photos
