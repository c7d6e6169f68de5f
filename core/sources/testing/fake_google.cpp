/*
 * Plays Google's sign-in, token, photo picker and photo library services on a local test server,
 * and sets up a ready account for tests. A sign-in leaves a code with its challenge in codes_, the
 * token route trades that code for an access token, and the API routes accept only tokens held in
 * access_tokens_. The setters change what later requests are answered, and the handlers read the
 * same fields under mutex_. FakeAccount joins this server with secrets in memory and a folder of
 * its own.
 */
#include "core/sources/testing/fake_google.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/library/uuid.h"
#include "core/publish/destination.h"
#include "core/sources/testing/memory_secrets.h"

namespace lumetto::google_account::testing {
namespace {

using http::testing::FakeReply;
using http::testing::RecordedRequest;
using nlohmann::json;

// A missing parameter reads as "", so the handlers refuse it the same way as a wrong value. The
// token route also uses this on its form body, which has the same name=value&name=value shape as a
// query.
std::string param(std::string_view query, std::string_view name) {
  return query_param(query, name).value_or("");
}

std::string query_of(const RecordedRequest& r) {
  const auto mark = r.target.find('?');
  return mark == std::string::npos ? "" : r.target.substr(mark + 1);
}

FakeReply redirect(const std::string& location) {
  FakeReply reply;
  reply.status = 302;
  reply.headers = {{"Location", location}, {"Content-Type", "text/html; charset=UTF-8"}};
  return reply;
}

// The token route reports an error as a plain string with a description beside it, while api_error
// nests a code and a message in an object. A client has to read both shapes.
FakeReply token_error(const std::string& error, const std::string& description) {
  return FakeReply::json(400, json{{"error", error}, {"error_description", description}}.dump());
}

FakeReply api_error(int status, const std::string& message) {
  return FakeReply::json(status, json{{"error", {{"code", status}, {"message", message}}}}.dump());
}

}  // namespace

// The handlers capture this, so the object must stay at one address while the server can call
// them. authorized() locks mutex_ itself, which is why each handler calls it before taking the
// lock.
FakeGoogle::FakeGoogle() {
  server_.route("GET", "/o/oauth2/v2/auth", [this](const RecordedRequest& r) {
    const std::string query = query_of(r);
    const std::string redirect_uri = param(query, "redirect_uri");
    // A request must ask for a code, use an S256 challenge and send the browser back to this
    // machine; otherwise the answer is a 400 and no redirect.
    if (param(query, "client_id") != client_id || param(query, "response_type") != "code" ||
        param(query, "code_challenge_method") != "S256" || !redirect_uri.starts_with("http://127.0.0.1:")) {
      return FakeReply::json(400, R"({"error":"invalid_request"})");
    }
    std::lock_guard lock(mutex_);
    const std::string state = publish::percent_encode(param(query, "state"));
    // A declined sign-in goes back with the error and the caller's state before any code is made,
    // so there is nothing to trade for a token.
    if (decline_) return redirect(redirect_uri + "?error=" + *decline_ + "&state=" + state);
    const std::string code = "4/code-" + std::to_string(codes_.size() + 1);
    // The challenge is kept with the code so the token route can check that the verifier sent
    // later belongs to this sign-in.
    codes_[code] = param(query, "code_challenge");
    return redirect(redirect_uri + "?state=" + state + "&code=" + publish::percent_encode(code) +
                    "&scope=" + publish::percent_encode(param(query, "scope")));
  });

  server_.route("POST", "/token", [this](const RecordedRequest& r) {
    const std::string& form = r.body;
    const std::string type = r.header("content-type").value_or("");
    // Drops parameters after the media type: "application/x-www-form-urlencoded; charset=utf-8"
    // passes too. With no semicolon, find gives npos and substr keeps the whole text.
    if (type.substr(0, type.find(';')) != "application/x-www-form-urlencoded") {
      return token_error("invalid_request", "Bad content type");
    }
    if (param(form, "client_id") != client_id || param(form, "client_secret") != client_secret) {
      return token_error("invalid_client", "Unauthorized");
    }
    std::lock_guard lock(mutex_);
    json reply = {{"scope", "photos"}, {"token_type", "Bearer"}};
    const std::string grant = param(form, "grant_type");
    if (grant == "authorization_code") {
      auto code = codes_.find(param(form, "code"));
      // The end() test comes first because code->second must not be read when the code is unknown.
      if (code == codes_.end() || code_challenge(param(form, "code_verifier")) != code->second ||
          !param(form, "redirect_uri").starts_with("http://127.0.0.1:")) {
        return token_error("invalid_grant", "Bad Request");
      }
      // A code works once; sending it again ends in invalid_grant. A refused attempt returns
      // before this line and leaves the code in place.
      codes_.erase(code);
      // Only a code exchange can bring a refresh token. A renewal's reply has none, so the client
      // must keep the one it already holds.
      if (!withhold_refresh_) reply["refresh_token"] = refresh_token_;
    } else if (grant == "refresh_token") {
      if (refresh_revoked_ || param(form, "refresh_token") != refresh_token_) {
        return token_error("invalid_grant", "Token has been expired or revoked.");
      }
    } else {
      return token_error("unsupported_grant_type", "Invalid grant_type: " + grant);
    }
    // Refused requests have returned by now, so grants_ counts tokens really issued: the first is
    // ya29.token-1, and token_grants() then gives 1.
    const std::string token = "ya29.token-" + std::to_string(++grants_);
    // Earlier tokens stay valid beside the new one until revoke_access_tokens() clears the set.
    // The expires_in sent below is only told to the client; nothing here enforces it.
    access_tokens_.insert(token);
    reply["access_token"] = token;
    if (expires_in_) reply["expires_in"] = *expires_in_;
    return FakeReply::json(200, reply.dump());
  });

  server_.route("POST", "/v1/sessions", [this](const RecordedRequest& r) {
    if (!authorized(r)) return api_error(401, "Request had invalid authentication credentials.");
    if (r.body != "{}" || r.header("content-type") != "application/json") return api_error(400, "bad body");
    std::lock_guard lock(mutex_);
    const std::string id = "session-" + std::to_string(session_polls_.size() + 1);
    session_polls_[id] = 0;
    // Reads the poll count and settings without locking, so the caller must hold mutex_. id is
    // captured by value because the session's GET route keeps this function after the handler has
    // returned.
    auto session_json = [this, id] {
      json s = {{"id", id},
                {"pickerUri", "https://photos.google.com/picker/" + id},
                {"expireTime", "2026-12-16T10:00:00Z"},
                {"mediaItemsSet", session_polls_[id] >= polls_before_pick_}};
      if (poll_interval_) s["pollingConfig"] = {{"pollInterval", *poll_interval_}, {"timeoutIn", "1799s"}};
      return s.dump();
    };
    // Each session gets its own routes before its id is sent back, so the client's first poll
    // finds them. The count goes up before the reply is built: with polls_before_pick_ at 2, the
    // creation reply and the first poll say false and the second poll says true.
    server_.route("GET", "/v1/sessions/" + id, [this, id, session_json](const RecordedRequest& g) {
      if (!authorized(g)) return api_error(401, "Request had invalid authentication credentials.");
      std::lock_guard inner(mutex_);
      ++session_polls_[id];
      return FakeReply::json(200, session_json());
    });
    // The entry stays in session_polls_ after a delete, which keeps the size growing and the
    // numbered ids unique.
    server_.route("DELETE", "/v1/sessions/" + id, [this](const RecordedRequest& d) {
      if (!authorized(d)) return api_error(401, "Request had invalid authentication credentials.");
      return FakeReply::json(200, "{}");
    });
    return FakeReply::json(200, session_json());
  });

  server_.route("GET", "/v1/mediaItems", [this](const RecordedRequest& r) {
    if (!authorized(r)) return api_error(401, "Request had invalid authentication credentials.");
    const std::string query = query_of(r);
    std::lock_guard lock(mutex_);
    // The client must ask for 100 items, but page_size_ decides how many it gets, so a test can
    // force several pages with a few photos.
    if (!session_polls_.contains(param(query, "sessionId")) || param(query, "pageSize") != "100") {
      return api_error(400, "bad listing");
    }
    const std::string token = param(query, "pageToken");
    // Skips the five characters of "page-". With three photos and a page size of 2, the first
    // reply holds photos 0 and 1 and the token page-2; the second starts at 2, holds the last
    // photo and ends with an empty token.
    const std::size_t start = token.empty() ? 0 : std::stoul(token.substr(5));
    json items = json::array();
    for (std::size_t i = start; i < photos_.size() && i < start + page_size_; ++i) {
      const FakePhoto& p = photos_[i];
      json file = {{"baseUrl", media_url(p.id)}, {"mediaFileMetadata", {{"width", 4}, {"height", 3}}}};
      // An unset field is left out of the JSON and not sent as null, so tests can show the client
      // an item that lacks it.
      if (p.mime_type) file["mimeType"] = *p.mime_type;
      if (p.filename) file["filename"] = *p.filename;
      json item = {{"id", p.id}, {"createTime", "2026-12-01T09:00:00Z"}, {"mediaFile", file}};
      if (p.type) item["type"] = *p.type;
      items.push_back(item);
    }
    json page = json::object();
    // An empty page has no mediaItems key at all, so the client cannot count on finding an array.
    if (!items.empty()) page["mediaItems"] = items;
    // The last page says so with an empty token.
    page["nextPageToken"] = start + page_size_ < photos_.size() ? "page-" + std::to_string(start + page_size_) : "";
    return FakeReply::json(200, page.dump());
  });

  server_.route("POST", "/v1/uploads", [this](const RecordedRequest& r) {
    if (!authorized(r)) return api_error(401, "Request had invalid authentication credentials.");
    if (r.header("x-goog-upload-protocol") != "raw" || r.header("x-goog-upload-content-type") != "image/jpeg" ||
        r.header("content-type") != "application/octet-stream" || r.body.empty()) {
      return api_error(400, "bad upload");
    }
    std::lock_guard lock(mutex_);
    FakeReply reply;
    reply.headers = {{"Content-Type", "text/plain"}};
    // The reply is the bare token as plain text, not JSON. The number makes each upload's token
    // different, so added_tokens() can show which uploads were added and in what order.
    reply.body = "CAIS+upload-token/" + std::to_string(++uploads_);
    return reply;
  });

  server_.route("POST", "/v1/albums", [this](const RecordedRequest& r) {
    if (!authorized(r)) return api_error(401, "Request had invalid authentication credentials.");
    // With exceptions turned off, a malformed body parses to a discarded value, which fails
    // is_object() and gets a 400.
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("album") || !body["album"].contains("title")) {
      return api_error(400, "bad album");
    }
    std::lock_guard lock(mutex_);
    albums_.push_back(body["album"]["title"].get<std::string>());
    // The title is added first, so ids count from 1: the first album is album-1. batchCreate
    // relies on this when it compares an id's number with the size of albums_.
    const std::string id = "album-" + std::to_string(albums_.size());
    return FakeReply::json(200, json{{"id", id},
                                     {"title", albums_.back()},
                                     {"productUrl", "https://photos.google.com/lr/album/" + id},
                                     {"isWriteable", true}}
                                    .dump());
  });

  server_.route("POST", "/v1/mediaItems:batchCreate", [this](const RecordedRequest& r) {
    if (!authorized(r)) return api_error(401, "Request had invalid authentication credentials.");
    const json body = json::parse(r.body, nullptr, false);
    // Exactly one item per call is accepted; a batch of two gets a 400.
    if (!body.is_object() || !body.contains("albumId") || !body.contains("newMediaItems") ||
        body["newMediaItems"].size() != 1) {
      return api_error(400, "bad batchCreate");
    }
    const std::string album = body["albumId"].get<std::string>();
    const json& simple = body["newMediaItems"][0]["simpleMediaItem"];
    std::lock_guard lock(mutex_);
    // The prefix test guards the number parsing that follows it. With two albums, album-3 is
    // unknown, and so is an album passed to forget_album().
    const bool known = album.starts_with("album-") &&
                       std::stoul(album.substr(6)) <= albums_.size() && !gone_albums_.contains(album);
    if (!known) return api_error(404, "Requested entity was not found.");
    const std::string token = simple["uploadToken"].get<std::string>();
    added_.push_back(token);
    const std::string id = "item-" + std::to_string(added_.size());
    json result = {{"uploadToken", token},
                   {"status", {{"message", "Success"}}},
                   {"mediaItem",
                    {{"id", id},
                     {"productUrl", "https://photos.google.com/lr/photo/" + id},
                     {"mimeType", "image/jpeg"},
                     {"filename", simple["fileName"]}}}};
    return FakeReply::json(200, json{{"newMediaItemResults", json::array({result})}}.dump());
  });
}

GoogleEndpoints FakeGoogle::endpoints() const {
  // One server plays all the services, so both API addresses are the same /v1 root.
  return {base() + "/o/oauth2/v2/auth", base() + "/token", base() + "/v1", base() + "/v1", {base()}};
}

bool FakeGoogle::authorized(const RecordedRequest& r) const {
  const auto header = r.header("authorization");
  std::lock_guard lock(mutex_);
  // The 7 is the length of "Bearer " with its space; what follows must match an issued token
  // exactly.
  return header && header->starts_with("Bearer ") && access_tokens_.contains(header->substr(7));
}

void FakeGoogle::decline(std::string error) {
  std::lock_guard lock(mutex_);
  decline_ = std::move(error);
}

void FakeGoogle::set_expires_in(std::optional<int> seconds) {
  std::lock_guard lock(mutex_);
  expires_in_ = seconds;
}

void FakeGoogle::withhold_refresh_token() {
  std::lock_guard lock(mutex_);
  withhold_refresh_ = true;
}

void FakeGoogle::revoke_refresh_token() {
  std::lock_guard lock(mutex_);
  refresh_revoked_ = true;
}

// Makes the API routes answer 401 to every token issued so far, while the refresh token still
// works, so a test can watch the client renew and try again.
void FakeGoogle::revoke_access_tokens() {
  std::lock_guard lock(mutex_);
  access_tokens_.clear();
}

int FakeGoogle::token_grants() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

void FakeGoogle::set_polls_before_pick(int polls) {
  std::lock_guard lock(mutex_);
  polls_before_pick_ = polls;
}

void FakeGoogle::set_poll_interval(std::optional<std::string> interval) {
  std::lock_guard lock(mutex_);
  poll_interval_ = std::move(interval);
}

void FakeGoogle::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}

void FakeGoogle::add_photo(FakePhoto photo) {
  // The bytes are kept once, by the route: benchmarks serve hundreds of megabytes.
  auto bytes = std::make_shared<const std::string>(std::exchange(photo.bytes, {}));
  // The route exists before the photo joins photos_, so a listing does not offer a photo whose
  // bytes cannot be fetched yet. Google Photos clients add =d to an item's base URL to download
  // it, hence the suffix in the path.
  server_.route("GET", "/media/" + photo.id + "=d", [this, bytes](const RecordedRequest& r) {
    if (!authorized(r)) return api_error(401, "Request had invalid authentication credentials.");
    FakeReply reply;
    reply.headers = {{"Content-Type", "image/jpeg"}};
    reply.kept_body = bytes;
    return reply;
  });
  std::lock_guard lock(mutex_);
  photos_.push_back(std::move(photo));
}

std::vector<std::string> FakeGoogle::album_titles() const {
  std::lock_guard lock(mutex_);
  return albums_;
}

void FakeGoogle::forget_album(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Only marks the id. The title stays in albums_, because removing it would change the numbers
  // that later albums get, and album_titles() still lists it.
  gone_albums_.insert(id);
}

std::vector<std::string> FakeGoogle::added_tokens() const {
  std::lock_guard lock(mutex_);
  return added_;
}

}  // namespace lumetto::google_account::testing

namespace lumetto::google_account::testing {
namespace {

std::filesystem::path fresh_folder() {
  // The UUID gives each account its own folder, so tests running at the same time do not share a
  // google.json.
  auto folder = std::filesystem::temp_directory_path() / ("lumetto-google-test-" + library::new_uuid_v4());
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace

// Returns a failure as text in place of the page, so a test that matches on the body prints the
// reason when it fails.
std::string open_in_browser(const std::string& url) {
  auto client = http::Client::create();
  if (!client) return "failed: " + client.error().message;
  http::Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  auto reply = client->send(request);
  return reply ? reply->body : "failed: " + reply.error().message;
}

// store takes ownership of the object behind secrets, which stays here as a plain pointer for
// tests to use and must not be deleted. The initializer of store reads folder, google and secrets,
// so they have to be declared before it.
FakeAccount::FakeAccount()
    : folder(fresh_folder()),
      secrets(new sources::testing::MemorySecrets),
      store(folder / "google.json", google.endpoints(), std::unique_ptr<sources::SecretStore>(secrets)) {
  // Bounds the waits so that a sign-in or pick that never completes fails the test in seconds.
  Timings short_waits;
  short_waits.sign_in_wait = std::chrono::seconds(20);
  short_waits.request_line_wait = std::chrono::milliseconds(300);
  short_waits.pick_wait = std::chrono::seconds(20);
  store.set_timings(short_waits);
}

FakeAccount::~FakeAccount() {
  // The error_code form does not throw on a failed removal; an exception leaving a destructor
  // would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Puts the account in the signed-in state without a browser round. The client id, client secret
// and refresh token are the ones the token route accepts, so the store can get an access token by
// renewal.
void FakeAccount::connect(std::vector<std::string> scopes) {
  store.stored_grant();
  (void)secrets->set(sources::account::kGoogleClientSecret, google.client_secret);
  (void)secrets->set(sources::account::kGoogleRefreshToken, "1//refresh-token");
  (void)save_settings(store, {google.client_id, std::move(scopes), std::nullopt});
}

}  // namespace lumetto::google_account::testing
