// Model readiness against a fake model hub on 127.0.0.1; the depth model's is compiled by the
// real lumetto-vision.
#include "mcp/tools/ensure_model.h"

#include "mcp/tools/edit_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/http/testing/fake_server.h"
#include "core/library/test_support.h"
#include "core/vision/depth.h"
#include "core/vision/model_test_support.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::tools {
namespace {
namespace fs = std::filesystem;
using http::testing::FakeReply;
using http::testing::FakeServer;

// Its first seven characters also end the name of the model's folder in the store.
constexpr std::string_view kRevision = "89abcdef0123456789abcdef0123456789abcdef";

// Shell body for the fake helper: it makes only the compiled folder, under the helper's third
// argument.
constexpr std::string_view kFakeCompile = "mkdir -p \"$3/Telea.mlmodelc\"";

std::string text_of(const CoreResult<void>& done) {
  return done ? std::string("ok") : error::core_error_text(done.error());
}

// A two-file telea package on the fake hub, the store under LUMETTO_MODEL_STORE.
struct Hub {
  // Built before the constructor body runs, which needs its folder for the scratch file and the
  // store.
  vision::testing::World world;
  FakeServer server;
  std::string manifest = R"({"engine":"telea"})";
  // Long enough that a reply cut after 30000 bytes is clearly short of the size given in the spec.
  std::string weights = std::string(70000, 'w');
  models::ModelSpec spec;

  Hub() {
    // Digests and sizes are worked out from the same strings that are served, so a hub left as
    // built passes the download checks.
    spec = models::ModelSpec{
        .name = "telea",
        .label = "깊이 모델",
        .repository = "owner/telea",
        .revision = std::string(kRevision),
        .package = "Telea.mlpackage",
        .files = {{"Telea.mlpackage/manifest.json", digest_of(manifest), manifest.size()},
                  {"Telea.mlpackage/weights.bin", digest_of(weights), weights.size()}}};
    ::setenv("LUMETTO_MODEL_STORE", world.file("store").c_str(), 1);
    ::setenv("LUMETTO_MODEL_BASE", server.base_url().c_str(), 1);
    serve(0, FakeReply{.body = manifest});
    serve(1, FakeReply{.body = weights});
  }
  // The environment belongs to the whole process, so both variables are cleared before the next
  // test can read them.
  ~Hub() {
    ::unsetenv("LUMETTO_MODEL_STORE");
    ::unsetenv("LUMETTO_MODEL_BASE");
  }
  std::string digest_of(std::string_view bytes) {
    const fs::path scratch = world.file("scratch");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(scratch, std::ios::binary) << bytes;
    return *models::file_sha256(scratch);
  }
  std::string path_of(std::size_t file) const {
    return "/owner/telea/resolve/" + std::string(kRevision) + "/" + spec.files[file].path;
  }
  // The handler keeps its own copy of the reply. Tests call this again for the same file to change
  // its answer, so the newest route has to win.
  void serve(std::size_t file, FakeReply reply) {
    server.route("GET", path_of(file), [reply](const auto&) { return reply; });
  }
  // Counts requests by path whatever the answer was, so a cut or wrong reply is a fetch too.
  int fetches(std::size_t file) const {
    auto log = server.requests();
    return static_cast<int>(std::count_if(log.begin(), log.end(),
                                          [&](const auto& r) { return r.path == path_of(file); }));
  }
  // The folder joins the model's name and the start of the revision: telea and 89abcde.
  fs::path dir() const { return world.file("store") / "telea-89abcde"; }
};

TEST(EnsureModel, TwoCallsAtOnceDownloadOnceIntoTheStoreFolder) {
  Hub hub;
  // The real compile runs in the depth test below; here only its start is counted.
  hub.world.fake_helper(std::string(kFakeCompile));
  library::Library& library = *hub.world.library;
  // Both results start as failures, so a call that never assigned its result could not pass as ok.
  CoreResult<void> first = fail(error::Video{"not run"});
  CoreResult<void> second = fail(error::Video{"not run"});
  {
    // The threads join at the end of this block, so both results are complete before they are
    // read.
    std::jthread a([&] { first = ensure_model(library, hub.spec); });
    std::jthread b([&] { second = ensure_model(library, hub.spec); });
  }
  EXPECT_EQ(text_of(first), "ok");
  EXPECT_EQ(text_of(second), "ok");
  // One fetch per file for two callers: the install holds the model lock from check to marker, so
  // the second caller waits and then finds the marker.
  EXPECT_EQ(hub.fetches(0), 1);
  EXPECT_EQ(hub.fetches(1), 1);
  EXPECT_EQ(hub.world.starts(), 1);
  EXPECT_TRUE(fs::exists(hub.dir() / ".done"));
  EXPECT_TRUE(fs::is_directory(hub.dir() / "compiled" / "Telea.mlmodelc"));
  // The downloaded package is gone once it is compiled; the marker and the compiled folder remain.
  EXPECT_FALSE(fs::exists(hub.dir() / "source"));
  // With the store variable set, nothing may be put in the library's own models folder.
  EXPECT_FALSE(fs::exists(library.root() / "models"));

  // Installed: one check, nothing fetched or compiled.
  EXPECT_EQ(text_of(ensure_model(library, hub.spec)), "ok");
  // These are the two fetches of the first install, one for each file of the package.
  EXPECT_EQ(hub.server.requests().size(), 2u);
  EXPECT_EQ(hub.world.starts(), 1);
}

TEST(EnsureModel, AFailedDownloadLeavesNoMarkerAndTheRetryKeepsTheGoodFile) {
  // The first reply has the right length but other bytes, so only the digest can tell it apart.
  // The second has the right bytes but stops at 30000 of 70000.
  const struct {
    const char* name;
    FakeReply reply;
    std::string text;
  } cases[] = {
      {"other content", FakeReply{.body = std::string(70000, 'x')},
       "깊이 모델이(가) 원래 파일과 달라요. 다시 시도해 주세요."},
      {"cut short", FakeReply{.body = std::string(70000, 'w'), .cut_after = 30000},
       "깊이 모델을(를) 받다가 끊겼어요: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    // Only the download is under test here; the compile just makes its folder.
    hub.world.fake_helper(std::string(kFakeCompile));
    hub.serve(1, c.reply);
    auto failed = ensure_model(*hub.world.library, hub.spec);
    // Only the start is compared, because the message for a broken download goes on with a detail
    // after the colon.
    EXPECT_TRUE(text_of(failed).starts_with(c.text)) << text_of(failed);
    EXPECT_FALSE(fs::exists(hub.dir() / ".done"));
    // The compile must not start on a package that failed its download.
    EXPECT_EQ(hub.world.starts(), 0);

    hub.serve(1, FakeReply{.body = hub.weights});
    EXPECT_EQ(text_of(ensure_model(*hub.world.library, hub.spec)), "ok");
    // The manifest arrived whole in the failed run and is kept, so it stays at one fetch while the
    // weights need a second.
    EXPECT_EQ(hub.fetches(0), 1);
    EXPECT_EQ(hub.fetches(1), 2);
    EXPECT_TRUE(fs::exists(hub.dir() / ".done"));
  }
}

TEST(EnsureModel, ByNameLooksTheTableUp) {
  vision::testing::World world;
  // A name outside the table fails at the lookup, before the store or a hub comes into play.
  EXPECT_EQ(text_of(ensure_model(*world.library, "depth-anything-v3")),
            "invalid edit: no model called depth-anything-v3");
  // A row of the built-in table installs from the hub the build ships.
  ::setenv("LUMETTO_MODEL_BASE", vision::testing::shipped_hub_base().c_str(), 1);
  // Runs the real compile and counts its starts.
  world.counted_real_helper();
  EXPECT_EQ(text_of(ensure_model(*world.library, "depth-anything-v2-small")), "ok");
  EXPECT_EQ(world.starts(), 1);
  ::unsetenv("LUMETTO_MODEL_BASE");
}

// A photo without portrait depth needs the depth model, fetched once for two blurs at once.
TEST(EnsureDepth, TwoPhotosAtOnceFetchTheDepthModelOnce) {
  vision::testing::World world;
  world.add_photo("p", 64, 48);
  world.add_photo("q", 64, 48);
  // The video serves only the refusal checked at the end.
  library::testing::insert_asset(*world.library, {.id = "v", .kind = "video", .duration_ms = 2000});
  vision::testing::FakeHub hub(world, std::string(vision::kDepthModel), "brightness");
  // The portrait question is answered with no depth, so both photos need the model. Other helper
  // commands go to the real helper, which makes the compile a real one.
  world.fake_helper("case \"$1\" in portrait) echo '{\"depth\":false}';;\n*) exec '" +
                    vision::testing::real_helper().string() + "' \"$@\";;\nesac");
  library::Library& library = *world.library;
  CoreResult<void> first = fail(error::Video{"not run"});
  CoreResult<void> second = fail(error::Video{"not run"});
  {
    std::jthread a([&] { first = ensure_depth(library, "p", hub.spec); });
    std::jthread b([&] { second = ensure_depth(library, "q", hub.spec); });
  }
  EXPECT_EQ(text_of(first), "ok");
  EXPECT_EQ(text_of(second), "ok");
  // The photos differ but share one model, so the second call finds it installed and a single
  // request is enough.
  EXPECT_EQ(hub.server.requests().size(), 1u);
  EXPECT_EQ(*vision::depth_source(library, "p", hub.spec), vision::DepthSource::model);
  // The source is now the model and no longer missing, so this call returns without asking for an
  // install.
  EXPECT_EQ(text_of(ensure_depth(library, "p", hub.spec)), "ok");
  EXPECT_EQ(hub.server.requests().size(), 1u);

  // A video and an unknown id are refused even with the model installed, because the source is
  // looked up first.
  EXPECT_EQ(text_of(ensure_depth(library, "v", hub.spec)),
            "invalid edit: only a photo has depth here");
  EXPECT_EQ(text_of(ensure_depth(library, "gone", hub.spec)), "photo not found: gone");
}

}  // namespace
}  // namespace lumetto::tools
