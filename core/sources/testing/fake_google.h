// A fake of Google's OAuth service and the Photos Picker and Library APIs on
// 127.0.0.1, speaking their wire formats: the consent page redirects to the loopback
// address with a code (PKCE S256 checked at the token endpoint), refresh tokens,
// invalid_grant, picking sessions, paged media items, bytes at "=d", raw uploads,
// albums and batchCreate. Every API call needs a bearer token it issued.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/http/testing/fake_server.h"
#include "core/sources/google_account.h"

namespace lumetto::google_account::testing {

struct FakePhoto {
  std::string id;
  std::string bytes;
  std::optional<std::string> type = "PHOTO";
  std::optional<std::string> mime_type = "image/jpeg";
  std::optional<std::string> filename;
};

class FakeGoogle {
 public:
  FakeGoogle();

  http::testing::FakeServer& server() { return server_; }
  // The fake's addresses, its own origin being the one media host.
  GoogleEndpoints endpoints() const;
  std::string base() const { return server_.base_url(); }

  const std::string client_id = "1234-lumetto.apps.googleusercontent.com";
  const std::string client_secret = "GOCSPX-abcdefghijklmnopqrstuvwxyz01";

  // The consent page sends this error back instead of a code.
  void decline(std::string error);
  // Lifetime given with every access token; none leaves expires_in out.
  void set_expires_in(std::optional<int> seconds);
  // The code exchange answers without a refresh token.
  void withhold_refresh_token();
  // The refresh token stops working: invalid_grant.
  void revoke_refresh_token();
  // Tokens are refused with 401 from now on.
  void revoke_access_tokens();
  int token_grants() const;  // successful answers of the token endpoint

  // Picker: sessions become picked after this many polls (0: picked at once).
  void set_polls_before_pick(int polls);
  void set_poll_interval(std::optional<std::string> interval);
  void set_page_size(std::size_t size);
  void add_photo(FakePhoto photo);
  std::string media_url(const std::string& id) const { return base() + "/media/" + id; }

  // Library: albums made, in order (title of each); batchCreate refuses these albums.
  std::vector<std::string> album_titles() const;
  void forget_album(const std::string& id);
  std::vector<std::string> added_tokens() const;  // upload tokens added, in order

 private:
  bool authorized(const http::testing::RecordedRequest& r) const;

  mutable std::mutex mutex_;
  std::optional<std::string> decline_;
  std::optional<int> expires_in_ = 3599;
  std::map<std::string, std::string> codes_;  // code -> challenge
  std::string refresh_token_ = "1//refresh-token";
  bool refresh_revoked_ = false;
  bool withhold_refresh_ = false;
  std::set<std::string> access_tokens_;
  int grants_ = 0;
  int polls_before_pick_ = 1;
  std::optional<std::string> poll_interval_ = "0s";
  std::size_t page_size_ = 100;
  std::vector<FakePhoto> photos_;
  std::map<std::string, int> session_polls_;
  std::vector<std::string> albums_;
  std::set<std::string> gone_albums_;
  std::vector<std::string> added_;
  int uploads_ = 0;
  // Last, so its thread stops before the state its handlers use goes away.
  http::testing::FakeServer server_;
};

}  // namespace lumetto::google_account::testing

namespace lumetto::google_account::testing {

// The browser of a sign-in: opens the consent page and follows its redirect to the
// loopback listener; the body of the last answer.
std::string open_in_browser(const std::string& url);

// A store at the fake with its own temporary data folder and an in-memory keychain.
struct FakeAccount {
  FakeAccount();
  ~FakeAccount();
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;

  // The keychain items and google.json of a finished sign-in with these scopes, as the
  // fake's client; no token is cached.
  void connect(std::vector<std::string> scopes);

  FakeGoogle google;
  std::filesystem::path folder;
  sources::SecretStore* secrets;  // owned by the store
  GoogleAccountStore store;
};

}  // namespace lumetto::google_account::testing
