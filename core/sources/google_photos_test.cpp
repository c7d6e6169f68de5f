/*
 * Runs the picking, download and upload calls against a fake Google server and checks them from
 * several sides: the returned value or error text, the requests the server logged, and in places
 * the files on disk or the text on standard error. The fixture connects an account with both
 * scopes, so a test can go straight to the call it is about. Tests shape the server's answers
 * through its setters or by routing a method and path to a fixed reply. Calls that log an
 * unexpected reply are mostly run with standard error captured, either to compare the text or to
 * keep it out of the test output.
 */
#include "core/sources/google_photos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/sources/settings_file.h"
#include "core/sources/testing/fake_google.h"

namespace lumetto::google_photos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using google_account::testing::FakeAccount;
using google_account::testing::FakePhoto;
using http::testing::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string text_of(const CoreError& e) { return error::core_error_text(e); }

// Gives method and target, so the query string is part of the comparison. Token requests are left
// out because when they happen depends on the account's token, not on the call under test.
std::vector<std::string> paths_of(const http::testing::FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    if (r.path != "/token") out.push_back(r.method + " " + r.target);
  }
  return out;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  // The order of a directory iterator is unspecified, so the names are sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// GoogleTest builds a new fixture for each test, so the remembered album, changed timings and
// replaced routes of one test do not reach the next.
class Photos : public ::testing::Test {
 protected:
  void SetUp() override {
    account_.connect({google_account::picker_scope(), google_account::upload_scope()});
    // files_in iterates this folder even when no download succeeded, and a directory iterator
    // throws on a folder that does not exist.
    fs::create_directories(downloads_);
  }
  http::Client& client() { return *client_; }
  GoogleAccountStore& store() { return account_.store; }

  FakeAccount account_;
  // Built from account_.folder, so account_ has to stay declared above it: members are initialised
  // in declaration order.
  fs::path downloads_ = account_.folder / "lumetto-google-1";
  Result<http::Client, http::Failure> client_ = http::Client::create();
};

TEST(PollInterval, ReadsSecondsAndClamps) {
  // One or more trailing "s" are optional, so "5", "5s" and "5ss" all read as 5. A readable number
  // is clamped: 0.01 becomes 0.05 and 20 becomes 15. Negative zero is not below zero and is
  // clamped too, while -2 falls back to 3. A finite 1e30 becomes 15, but 1e400 overflows to
  // infinity and counts as unreadable, so it gives 3.
  const std::pair<std::optional<std::string>, double> cases[] = {
      {"5s", 5},      {"1.5s", 1.5}, {"0s", 0.05},   {"0.01s", 0.05}, {"-0s", 0.05}, {"20s", 15},
      {"1e30s", 15},  {"15s", 15},   {"14.999s", 14.999}, {"5ss", 5}, {"5", 5},     {"2e1", 15},
      {"abc", 3},     {"-2s", 3},    {"s", 3},      {" 5s", 3},      {"infs", 3},   {"nans", 3},
      {std::nullopt, 3},
      // Too small for a double reads as 0, too large as infinity.
      {"1e-400s", 0.05}, {"-1e-400s", 0.05}, {"0.5e-99999s", 0.05}, {"1e-310s", 0.05},
      {"1e400s", 3},     {"1.8e308s", 3},    {"1e-400xs", 3},
  };
  for (const auto& [text, seconds] : cases) {
    Session session;
    session.polling_config = PollingConfig{text};
    EXPECT_DOUBLE_EQ(poll_interval(session).count(), seconds) << text.value_or("<none>");
  }
  // The table's nullopt row is a config without an interval; this is a session without any config.
  // Both must end at the default.
  EXPECT_DOUBLE_EQ(poll_interval(Session{}).count(), 3) << "no pollingConfig";
}

TEST_F(Photos, PickedSessionIsListedPageByPage) {
  // The server hands out two items a page although the client asks for 100, so five photos take
  // three requests. The tokens page-2 and page-4 carry the number of items already delivered.
  account_.google.set_page_size(2);
  for (int i = 1; i <= 5; ++i) account_.google.add_photo({"photo-" + std::to_string(i), "bytes", "PHOTO", "image/jpeg", std::nullopt});
  // The second poll is the one that reports the pick, which accounts for the two session GETs
  // expected below.
  account_.google.set_polls_before_pick(2);

  auto session = create_session(store(), client());
  ASSERT_TRUE(session) << text_of(session.error());
  EXPECT_EQ(picker_link(*session), "https://photos.google.com/picker/session-1/autoclose");
  std::atomic<bool> cancel{false};
  auto picked = wait_for_pick(store(), client(), *session, cancel);
  ASSERT_TRUE(picked);
  ASSERT_TRUE(picked->has_value());
  EXPECT_TRUE((*picked)->media_items_set);

  auto items = list_items(store(), client(), (*picked)->id);
  ASSERT_TRUE(items) << text_of(items.error());
  std::vector<std::string> ids;
  for (const Item& item : *items) ids.push_back(item.id);
  EXPECT_THAT(ids, ElementsAre("photo-1", "photo-2", "photo-3", "photo-4", "photo-5"));
  delete_session(store(), client(), (*picked)->id);

  EXPECT_THAT(paths_of(account_.google.server()),
              ElementsAre("POST /v1/sessions", "GET /v1/sessions/session-1", "GET /v1/sessions/session-1",
                          "GET /v1/mediaItems?sessionId=session-1&pageSize=100",
                          "GET /v1/mediaItems?sessionId=session-1&pageSize=100&pageToken=page-2",
                          "GET /v1/mediaItems?sessionId=session-1&pageSize=100&pageToken=page-4",
                          "DELETE /v1/sessions/session-1"));
}

TEST_F(Photos, AlreadyPickedSessionNeedsNoPoll) {
  // With zero polls the reply to the POST already says the items are picked, so wait_for_pick can
  // return that session without a GET.
  account_.google.set_polls_before_pick(0);
  auto session = create_session(store(), client());
  ASSERT_TRUE(session);
  std::atomic<bool> cancel{true};  // not even looked at
  auto picked = wait_for_pick(store(), client(), *session, cancel);
  ASSERT_TRUE(picked && picked->has_value());
  auto items = list_items(store(), client(), session->id);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty()) << "a page without mediaItems adds nothing";
  EXPECT_THAT(paths_of(account_.google.server()),
              ElementsAre("POST /v1/sessions", "GET /v1/mediaItems?sessionId=session-1&pageSize=100"));
}

TEST_F(Photos, CancelAndDeadlineStopTheWait) {
  // Far more polls than the test can reach, so only the cancel flag or the deadline can end the
  // waits.
  account_.google.set_polls_before_pick(1000);
  auto session = create_session(store(), client());
  ASSERT_TRUE(session);

  std::atomic<bool> cancel{false};
  // The wait blocks its thread, so it runs on another one and this thread can set the flag. It
  // shares the store but makes its own client.
  auto waiting = std::async(std::launch::async, [&] {
    auto other = http::Client::create();
    return wait_for_pick(store(), *other, *session, cancel);
  });
  // Leaves time for the wait to get going, so the flag is set during it and not before it.
  std::this_thread::sleep_for(150ms);
  cancel = true;
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_TRUE(stopped);
  // A cancelled wait is a success holding no session, not an error; the deadline below ends the
  // same way.
  EXPECT_FALSE(stopped->has_value());

  // Copies the current timings and changes just the deadline, so the other values stay as the
  // fixture had them.
  google_account::Timings quick = store().timings();
  quick.pick_wait = 200ms;
  store().set_timings(quick);
  // The flag is still set from the first half. Without this reset the second wait could end
  // through it, and the deadline would go untested.
  cancel = false;
  auto late = wait_for_pick(store(), client(), *session, cancel);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->has_value());

  // A DELETE that fails changes nothing.
  account_.google.server().route("DELETE", "/v1/sessions/session-1",
                                 [](auto&) { return FakeReply::json(500, "{}"); });
  delete_session(store(), client(), session->id);
  EXPECT_EQ(paths_of(account_.google.server()).back(), "DELETE /v1/sessions/session-1");
}

TEST_F(Photos, UnreadableRepliesNameTheirStep) {
  auto session = create_session(store(), client());
  ASSERT_TRUE(session);
  // 6 + 500 + 7 = 513 characters, longer than the 400 that are logged. The logged part is
  // therefore "<html>" and 394 times "x", without the closing tag. Status 200 makes this a reading
  // error and not a refused request.
  const std::string body = "<html>" + std::string(500, 'x') + "</html>";
  account_.google.server().route("GET", "/v1/sessions/session-1", [body](auto&) {
    return FakeReply::json(200, body);
  });
  std::atomic<bool> cancel{false};
  ::testing::internal::CaptureStderr();
  auto failed = wait_for_pick(store(), client(), *session, cancel);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(text_of(failed.error()), "Google Photos의 응답을 이해하지 못했어요 (waiting for the pick)");
  EXPECT_THAT(logged, ::testing::StartsWith("[lumetto] unexpected reply while waiting for the pick: "));
  EXPECT_THAT(logged, ::testing::EndsWith("\n" + body.substr(0, 400) + "\n"));

  struct Case {
    std::string page;
    bool readable;
  };
  // A null nextPageToken ends the listing like an absent one, but a null mediaItems is refused,
  // although leaving that field out is fine. A repeated key and text after the JSON value are
  // refused too. Ids become file names in download_item, so separators, a leading dot, a line
  // break and an empty id make the whole page unreadable.
  const Case pages[] = {
      {R"({"mediaItems":[{"id":"a"}],"nextPageToken":null})", true},
      {R"({"mediaItems":null})", false},
      {R"({"mediaItems":[{"id":null}]})", false},
      {R"({"mediaItems":[{"id":"a","id":"b"}]})", false},
      {R"({"mediaItems":[{"id":"../../etc/x"}]})", false},
      {R"({"mediaItems":[{"id":".hidden"}]})", false},
      {R"({"mediaItems":[{"id":"a\\b"}]})", false},
      {R"({"mediaItems":[{"id":"a\nb"}]})", false},
      {R"({"mediaItems":[{"id":""}]})", false},
      {R"({"mediaItems":[]} [])", false},
  };
  for (const Case& c : pages) {
    account_.google.server().route("GET", "/v1/mediaItems", [c](auto&) { return FakeReply::json(200, c.page); });
    ::testing::internal::CaptureStderr();
    auto items = list_items(store(), client(), session->id);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(items ? "ok" : text_of(items.error()),
              c.readable ? "ok" : "Google Photos의 응답을 이해하지 못했어요 (listing the picked photos)")
        << c.page;
    // A line is logged exactly when the page is refused; a readable page leaves standard error
    // empty.
    EXPECT_EQ(line.empty(), c.readable) << c.page;
  }
}

TEST_F(Photos, UnsafeSessionIdsNeverReachAPath) {
  // Each id would change the request path it is put into: "..", "/" and "%2Fb" alter its segments,
  // "?" starts a query, and an empty id leaves the bare collection path.
  for (const std::string id : {"..", "a/b", "a?b", "a%2Fb", ""}) {
    account_.google.server().route("POST", "/v1/sessions", [id](auto&) {
      // The first raw string ends at its first )" and so contributes {"id":" up to the opening
      // quote of the value. For "a/b" the joined body is {"id":"a/b","mediaItemsSet":false}.
      return FakeReply::json(200, R"({"id":")" + id + R"(","mediaItemsSet":false})");
    });
    ::testing::internal::CaptureStderr();
    auto session = create_session(store(), client());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(session) << id;
    EXPECT_EQ(text_of(session.error()), "Google Photos의 응답을 이해하지 못했어요 (waiting for the pick)");
  }
  account_.google.server().route("POST", "/v1/sessions", [](auto&) { return FakeReply::json(200, "[}"); });
  // For create_session a body that is not JSON counts as a connection error. JSON with an unusable
  // id, as in the loop, is an unexpected reply instead.
  EXPECT_EQ(text_of(create_session(store(), client()).error()),
            "Google에 연결하지 못했어요 (error decoding response body)");
  // Both calls below must refuse the id before sending anything, so the count of logged requests
  // has to stay the same.
  const auto before = paths_of(account_.google.server()).size();
  delete_session(store(), client(), "../x");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(get_session(store(), client(), "a/../../b"));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(paths_of(account_.google.server()).size(), before);

  Session plain;
  plain.picker_uri = "http://photos.example/picker";
  EXPECT_EQ(picker_link(plain), std::nullopt);
  // The scheme and host are fine here; the line break alone makes the link unusable.
  plain.picker_uri = "https://photos.google.com/picker/a\nb";
  EXPECT_EQ(picker_link(plain), std::nullopt);
}

TEST_F(Photos, DownloadsNameFilesByIdAndType) {
  struct Case {
    std::string id;
    std::optional<std::string> filename, mime;
    std::string file;
  };
  // The file name's extension wins over the MIME type and is lower-cased, so p1 is "heic" despite
  // image/jpeg. It is passed over when there is none (".jpg" is all stem, and the dot in
  // "dir.d/photo" belongs to the folder) or when it is unsuitable, like "jpeg_large" or "ab$".
  // Then the MIME type decides, with image/heif stored as "heic", and "jpg" is the last resort.
  const Case cases[] = {
      {"p1", "IMG_0001.HEIC", "image/jpeg", "p1.heic"},
      {"p2", std::nullopt, "image/heif", "p2.heic"},
      {"p3", ".jpg", "image/png", "p3.png"},
      {"p4", std::nullopt, std::nullopt, "p4.jpg"},
      {"p5", "dir.d/photo", "image/heic", "p5.heic"},
      {"p6", "a.tar.GZ", std::nullopt, "p6.gz"},
      {"p7", "x.jpeg_large", "image/png", "p7.png"},
      {"p8", "x.ab$", std::nullopt, "p8.jpg"},
      {"p9", "x.", std::nullopt, "p9.jpg"},
      {"v.1", "clip.MOV", std::nullopt, "v.mov"},
  };
  for (const Case& c : cases) {
    account_.google.add_photo({c.id, "bytes of " + c.id, "PHOTO", c.mime, c.filename});
    Item item{c.id, "PHOTO", MediaFile{account_.google.media_url(c.id), c.mime, c.filename}};
    auto done = download_item(store(), client(), item, downloads_);
    ASSERT_TRUE(done) << c.id << ": " << text_of(done.error());
    EXPECT_EQ(done->path, downloads_ / c.file);
    // The name comes back as Google gave it, even where it was no use for the extension, as with
    // "x." or ".jpg".
    EXPECT_EQ(done->filename, c.filename);
    EXPECT_EQ(sources::read_file(done->path), "bytes of " + c.id);
  }
  // The expected names all differ, so one file per case means that no temporary file is left
  // beside them.
  EXPECT_EQ(files_in(downloads_).size(), std::size(cases)) << "no partial file stays";

  account_.google.add_photo({"lower", "x", "video", std::nullopt, std::nullopt});
  Item video{"lower", "video", MediaFile{account_.google.media_url("lower"), std::nullopt, std::nullopt}};
  EXPECT_TRUE(download_item(store(), client(), video, downloads_)) << "only VIDEO marks a video";
}

TEST_F(Photos, RefusedDownloadsWriteNothing) {
  const std::size_t before = paths_of(account_.google.server()).size();
  // No photo "p" is added to the server: the cases below must be refused before a request is made.
  const std::string good = account_.google.media_url("p");
  struct Case {
    Item item;
    std::string text;
  };
  const std::string unexpected = "Google Photos의 응답을 이해하지 못했어요 (listing the picked photos)";
  const Case cases[] = {
      {{"p", "VIDEO", MediaFile{good, {}, {}}}, "동영상은 아직 지원하지 않아요"},
      {{"p", "PHOTO", std::nullopt}, "사진 파일 정보가 없어요"},
      {{"../p", {}, MediaFile{good, {}, {}}}, unexpected},
      {{"p", {}, MediaFile{"https://evil.example/p", {}, {}}}, unexpected},
      {{"p", {}, MediaFile{account_.google.base() + ".evil.example/p", {}, {}}}, unexpected},
      {{"p", {}, MediaFile{"http://127.0.0.1:1@evil.example/p", {}, {}}}, unexpected},
      {{"p", {}, MediaFile{"", {}, {}}}, unexpected},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto done = download_item(store(), client(), c.item, downloads_);
    (void)::testing::internal::GetCapturedStderr();
    // The second case has no media file, so an empty one stands in for the failure message.
    ASSERT_FALSE(done) << c.item.media_file.value_or(MediaFile{}).base_url;
    EXPECT_EQ(text_of(done.error()), c.text);
  }
  EXPECT_EQ(paths_of(account_.google.server()).size(), before) << "nothing was requested";

  // This item passes the checks and is requested, then refused by the server. The folder must
  // still be empty afterwards, with no temporary file left.
  Item missing{"gone", "PHOTO", MediaFile{account_.google.media_url("gone"), {}, {}}};
  EXPECT_EQ(text_of(download_item(store(), client(), missing, downloads_).error()),
            "Google Photos가 요청을 거절했어요 (오류 404)");
  EXPECT_TRUE(files_in(downloads_).empty());
}

TEST_F(Photos, UploadsGoIntoOneLumettoAlbum) {
  // Bytes that are not valid UTF-8, to show further down that the body is sent unchanged.
  auto token = upload_bytes(store(), client(), "\xff\xd8 jpeg \xff\xd9");
  ASSERT_TRUE(token) << text_of(token.error());
  EXPECT_EQ(*token, "CAIS+upload-token/1");
  // The first use finds no remembered album, makes album-1 and saves its id. The next upload
  // reuses that id, so one title is listed after two photos.
  EXPECT_EQ(upload_to_album(store(), client(), *token, "a.jpg").value(), "https://photos.google.com/lr/photo/item-1");
  EXPECT_EQ(google_account::load_settings(store().settings_path()).upload_album_id, "album-1");
  EXPECT_EQ(upload_to_album(store(), client(), "t2", "b.jpg").value(), "https://photos.google.com/lr/photo/item-2");
  EXPECT_THAT(account_.google.album_titles(), ElementsAre("Lumetto"));

  // Google lost the album: a new one, with the same upload token.
  account_.google.forget_album("album-1");
  EXPECT_EQ(upload_to_album(store(), client(), "t3", "c.jpg").value(), "https://photos.google.com/lr/photo/item-3");
  EXPECT_EQ(google_account::load_settings(store().settings_path()).upload_album_id, "album-2");
  // Each token is listed once: the attempt with "t3" on the lost album added nothing, and the
  // repeat on album-2 did.
  EXPECT_THAT(account_.google.added_tokens(), ElementsAre("CAIS+upload-token/1", "t2", "t3"));

  const auto log = account_.google.server().requests();
  // find_if stops at the first request with that path, so the bodies checked here belong to the
  // first upload, "a.jpg" into album-1.
  const auto upload = std::find_if(log.begin(), log.end(), [](auto& r) { return r.path == "/v1/uploads"; });
  EXPECT_EQ(upload->body, "\xff\xd8 jpeg \xff\xd9");
  const auto album = std::find_if(log.begin(), log.end(), [](auto& r) { return r.path == "/v1/albums"; });
  EXPECT_EQ(album->body, R"({"album":{"title":"Lumetto"}})");
  const auto add = std::find_if(log.begin(), log.end(), [](auto& r) { return r.path == "/v1/mediaItems:batchCreate"; });
  EXPECT_EQ(add->body,
            R"({"albumId":"album-1","newMediaItems":[{"simpleMediaItem":{"uploadToken":"CAIS+upload-token/1","fileName":"a.jpg"}}]})");
}

// Both uploads start with no remembered album. Finding none, making one and saving its id must act
// as one step across threads, or each upload would make its own album.
TEST_F(Photos, TwoUploadsAtOnceMakeOneAlbum) {
  auto upload = [&](std::string token) {
    auto own = http::Client::create();
    return upload_to_album(store(), *own, token, token + ".jpg");
  };
  auto first = std::async(std::launch::async, upload, "t1");
  auto second = std::async(std::launch::async, upload, "t2");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(account_.google.album_titles().size(), 1u);
}

TEST_F(Photos, BatchCreateReplies) {
  // With an album already remembered, upload_to_album goes straight to adding the photo. That is
  // what lets the last check read any album title as one made because of a reply.
  ASSERT_TRUE(google_account::update_settings(store(), [](auto& s) { s.upload_album_id = "album-x"; }));
  struct Case {
    FakeReply reply;
    std::string outcome;
  };
  const std::string nothing = "Google Photos가 올린 사진을 돌려주지 않았어요";
  // The first result decides, even when a second one has a URL. A status code other than 0 is a
  // refusal, shown with its message or with empty brackets. An absent code counts as 0, but
  // success still needs a mediaItem, and one without productUrl gives an empty URL. The code
  // 4294967296 is 2^32: cut to 32 bits it would be 0 and pass as success, so it must be unreadable
  // instead.
  const Case cases[] = {
      {FakeReply::json(200, R"({"newMediaItemResults":[]})"), nothing},
      {FakeReply::json(200, R"({})"), nothing},
      {FakeReply::json(200, R"({"newMediaItemResults":[{"status":{"code":3,"message":"Failed"}}]})"),
       "Google Photos가 사진을 받지 않았어요 (Failed)"},
      {FakeReply::json(200, R"({"newMediaItemResults":[{"status":{"code":3}}]})"), "Google Photos가 사진을 받지 않았어요 ()"},
      {FakeReply::json(200, R"({"newMediaItemResults":[{"status":{"code":0},"mediaItem":{"productUrl":"u"}}]})"), "u"},
      {FakeReply::json(200, R"({"newMediaItemResults":[{"mediaItem":{}}]})"), ""},
      {FakeReply::json(200, R"({"newMediaItemResults":[{"status":{"message":"Success"}}]})"), nothing},
      {FakeReply::json(200, R"({"newMediaItemResults":[{"mediaItem":null},{"mediaItem":{"productUrl":"2nd"}}]})"), nothing},
      {FakeReply::json(200, R"({"newMediaItemResults":[{"status":{"code":4294967296}}]})"),
       "Google Photos의 응답을 이해하지 못했어요 (adding the photo)"},
      {FakeReply::json(403, R"({"error":{}})"), "Google Photos가 요청을 거절했어요 (오류 403)"},
  };
  for (const Case& c : cases) {
    account_.google.server().route("POST", "/v1/mediaItems:batchCreate", [c](auto&) { return c.reply; });
    ::testing::internal::CaptureStderr();
    auto url = upload_to_album(store(), client(), "tok", "a.jpg");
    (void)::testing::internal::GetCapturedStderr();
    // Successes and failures share one expected string: the URL or the error text.
    EXPECT_EQ(url ? *url : text_of(url.error()), c.outcome) << c.reply.body;
  }
  EXPECT_TRUE(account_.google.album_titles().empty()) << "only 400 and 404 make a new album";
}

TEST_F(Photos, AlbumReplyWithoutIdLeavesSettingsAlone) {
  // The whole file is kept for comparison, so a change to any setting would show, not just to the
  // album id.
  const std::string before = sources::read_file(store().settings_path()).value();
  account_.google.server().route("POST", "/v1/albums", [](auto&) {
    return FakeReply::json(200, R"({"title":"Lumetto"})");
  });
  ::testing::internal::CaptureStderr();
  // No album is remembered yet, so the call begins by making one and stops there when the reply
  // has no id.
  auto url = upload_to_album(store(), client(), "tok", "a.jpg");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(url);
  EXPECT_EQ(text_of(url.error()), "Google Photos의 응답을 이해하지 못했어요 (making the album)");
  EXPECT_EQ(logged, "[lumetto] unexpected reply while making the album: missing field `id`\n{\"title\":\"Lumetto\"}\n");
  EXPECT_EQ(sources::read_file(store().settings_path()), before);
}

}  // namespace
}  // namespace lumetto::google_photos
