// The command groups once over the HTTP mode's transport, in this process: every group in
// the real registry, the real dispatcher and server on 127.0.0.1, events read from the
// page's stream as the page reads them.
#include <gtest/gtest.h>

#include <optional>

#include "app/commands/http_testing.h"
#include "app/commands/testing.h"
#include "core/http/testing/fake_server.h"
#include "core/library/picture_file.h"
#include "core/library/stored_file.h"
#include "core/video/test_support.h"
#include "core/vision/models.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Puts a server in front of the same harness state the direct tests use, so a test can prepare
// rows through h and then act through HTTP. The server is optional because it is started in SetUp,
// and TearDown stops it while the harness still exists.
struct OverHttp : ::testing::Test {
  testing::Harness h;
  std::optional<testing::HttpModeServer> mode;

  void SetUp() override { mode.emplace(h.state); }
  void TearDown() override { mode.reset(); }

  testing::HttpModeServer::Reply ipc(const std::string& name, const json& args = json::object()) {
    return mode->call(name, args);
  }
  // Looks for a whole stream frame, including the closing blank line. The payload must therefore
  // match byte for byte, and a longer one that merely starts the same way does not count.
  bool saw(const std::string& event, const std::string& payload) {
    return mode->events().wait_for("event: " + event + "\ndata: " + payload + "\n\n");
  }

  // Writes a real 320x200 picture and adds a row with the same size, so commands that open the
  // file work as well as those that only read the row. Returns the id for use in the call's
  // arguments.
  std::string photo(const std::string& id) {
    const fs::path path = h.data_dir() / (id + ".png");
    render::RgbImage picture(320, 200);
    std::fill(picture.pixels.begin(), picture.pixels.end(), std::uint8_t{90});
    EXPECT_TRUE(image_io::save_png(path, picture));
    library::testing::insert_asset(h.library(), {.id = id, .path = path.string(), .width = 320, .height = 200});
    return id;
  }
};

// A refused command answers with status 400 and its message as plain text. The "error: " prefix
// seen in the direct tests comes from their own helper and is absent here.
TEST_F(OverHttp, LibraryCommandsAnnounceTheirChanges) {
  const std::string id = photo("p1");
  EXPECT_EQ(ipc("set_selection", {{"ids", {id, "p0", id}}}).status, 200u);
  EXPECT_TRUE(saw("selection-changed", R"({"picked":["p1","p0","p1"],"viewing":null})"));
  const auto deleted = ipc("delete_asset", {{"id", id}});
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, "null");
  EXPECT_TRUE(saw("library-changed", "null"));
  const auto missing = ipc("get_asset");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.type, "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body, "invalid args `id` for command `get_asset`: command get_asset missing required key id");
}

TEST_F(OverHttp, EditorAnswersPicturesAndAnnouncesVersions) {
  const std::string id = photo("e1");
  const json no_ops = {{"ops", json::array()}};
  // An empty recipe keeps the picture's shape, so asking for size 160 halves 320x200 to 160x100.
  const auto draft = ipc("render_draft", {{"id", id}, {"recipe", no_ops}, {"size", 160}});
  ASSERT_EQ(draft.status, 200u) << draft.body;
  EXPECT_EQ(draft.type, "application/octet-stream");
  // The reply body is a string of raw bytes. Decoding it shows that the picture came through the
  // transport whole.
  auto decoded = image_io::decode_bytes(std::vector<std::uint8_t>(draft.body.begin(), draft.body.end()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 160u);
  EXPECT_EQ(decoded->height, 100u);
  EXPECT_EQ(ipc("render_draft", {{"id", id}, {"recipe", no_ops}, {"size", "big"}}).body,
            "invalid args `size` for command `render_draft`: invalid type: string \"big\", expected u32");
  // The extra braces make "ops" an array holding one object. With one pair fewer it would become
  // an object with the keys op and ev.
  const json exposure = {{"ops", {{{"op", "exposure"}, {"ev", 0.5}}}}};
  EXPECT_EQ(ipc("save_draft", {{"id", id}, {"recipe", exposure}, {"note", ""}}).body, "true");
  // The asset had no edits before, so the first save is version 1.
  EXPECT_TRUE(saw("asset-changed", R"({"asset_id":"e1","version":1})"));
}

TEST_F(OverHttp, ModelProgressReachesTheStream) {
  library::testing::TempDir store;
  http::testing::FakeServer hub;
  // Put back when the test ends, so the helper does not run in later tests' drafts.
  video::test::ScopedEnv model_store{"LUMETTO_MODEL_STORE", store.path().c_str()};
  video::test::ScopedEnv model_base{"LUMETTO_MODEL_BASE", hub.base_url().c_str()};
  video::test::ScopedEnv helper{"LUMETTO_VISION", vision::testing::real_helper().c_str()};
  // The table is shared by the whole process, so a copy is kept to restore at the end of the test.
  const std::vector<models::ModelSpec> built_in(models::model_table().begin(), models::model_table().end());
  // One manifest naming the helper's built-in telea engine, so the real helper compiles it.
  const std::string manifest = R"({"engine":"telea"})";
  models::ModelSpec spec{.name = "lama",
                         .label = "지우기 모델",
                         .repository = "owner/telea",
                         .revision = "89abcdef0123456789abcdef0123456789abcdef",
                         .package = "LaMa.mlpackage",
                         .files = {}};
  const fs::path scratch = store.path() / "scratch";
  ASSERT_TRUE(library::write_file_replacing(scratch, manifest));
  // Size and hash are taken from the manifest itself, so the download matches its spec. The size,
  // 18 bytes, is also the total expected in the event.
  spec.files.push_back({"LaMa.mlpackage/manifest.json", models::file_sha256(scratch).value(), manifest.size()});
  fs::remove(scratch);
  hub.route("GET", "/owner/telea/resolve/" + spec.revision + "/LaMa.mlpackage/manifest.json",
            [manifest](const auto&) {
              http::testing::FakeReply reply;
              reply.body = manifest;
              return reply;
            });
  // From here on the test uses EXPECT and not ASSERT, so a failed check cannot return before the
  // old table is put back.
  models::use_model_table({spec});

  const auto fetched = ipc("fetch_model", {{"name", "lama"}});
  EXPECT_EQ(fetched.status, 200u);
  EXPECT_EQ(fetched.body, "null");
  // Under 200 bytes every step is sent; the whole manifest comes in one piece.
  EXPECT_TRUE(saw("model-progress", R"({"name":"lama","done":18,"total":18})"));

  // A refusal's text reaches the page as it is.
  const auto refused = ipc("chat_send", {{"text", "밝게 해 줘"}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "대화에 쓸 AI 서비스를 먼저 골라 주세요.");

  models::use_model_table(built_in);
}

TEST_F(OverHttp, VideoProgressReachesTheStream) {
  video::test::TempDir folder;
  const fs::path clip = folder.path() / "clip.mp4";
  // One second at 10 frames a second gives exactly ten frames, which is the total the progress
  // events must report.
  video::test::make_clip({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=1", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", clip.string()});
  // Size and duration repeat what the clip really has: 160x90 and 1000 ms.
  library::testing::insert_asset(h.library(), {.id = "v1",
                                               .kind = "video",
                                               .path = clip.string(),
                                               .width = 160,
                                               .height = 90,
                                               .file_name = "clip.mp4",
                                               .duration_ms = 1000});
  video::test::ScopedEnv ffmpeg{"LUMETTO_FFMPEG_DIR", "/usr/bin"};
  const auto made = ipc("make_video_preview", {{"id", "v1"}, {"version", 0}});
  ASSERT_EQ(made.status, 200u) << made.body;
  // The reply is a JSON string, so it is parsed before the comparison with the path. Version 0,
  // the unedited clip, appears in the name as v0.
  EXPECT_EQ(json::parse(made.body), (h.library().renders_dir() / "v1" / "v0_preview.mp4").string());
  // Ten frames: an event for each, the last one whole.
  EXPECT_TRUE(saw("video-progress", R"({"asset_id":"v1","job":"preview","done":1,"total":10})"));
  // Both events are looked up after the command has answered, so the search also covers frames
  // that arrived earlier.
  EXPECT_TRUE(saw("video-progress", R"({"asset_id":"v1","job":"preview","done":10,"total":10})"));
}

// The arguments name the asset "assetId" while the saved post answers with "asset_id"; the two
// spellings are not interchangeable.
TEST_F(OverHttp, SavedPostsAnnounceTheirChange) {
  const std::string id = photo("s1");
  const json words = {{"caption", "봄"}, {"hashtags", {"꽃"}}};
  const auto saved =
      ipc("save_post", {{"assetId", id}, {"platform", "x"}, {"placement", "feed"}, {"words", words}});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const json draft = json::parse(saved.body);
  EXPECT_EQ(draft["asset_id"], id);
  EXPECT_EQ(draft["caption"], "봄");
  EXPECT_TRUE(saw("posts-changed", "null"));
  // Platform names are matched exactly, so a capital "X" is refused although "x" is accepted.
  const auto refused =
      ipc("save_post", {{"assetId", id}, {"platform", "X"}, {"placement", "feed"}, {"words", words}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            "invalid args `platform` for command `save_post`: unknown variant `X`, expected one of "
            "`instagram`, `x`, `threads`, `youtube`");
  // Still one post, which shows that the refused call stored nothing.
  EXPECT_EQ(json::parse(ipc("list_posts", {{"assetId", id}}).body).size(), 1u);
}

}  // namespace
}  // namespace lumetto::commands
