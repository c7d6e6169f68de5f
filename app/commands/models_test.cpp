// The model commands over a fake model hub on 127.0.0.1; the packages name the helper's
// built-in telea engine, so the real lumetto-vision compiles them.
#include "app/commands/models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/commands/testing.h"
#include "core/http/testing/fake_server.h"
#include "core/library/stored_file.h"
#include "core/vision/model_table_data.h"
#include "core/vision/model_test_support.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Feeds the throttle fixed sequences of done values and compares exactly what passes through,
// without any download.
TEST(ModelProgress, SendsAboutAHundredthAndTheEnd) {
  struct Case {
    std::uint64_t total;
    std::vector<std::uint64_t> calls;
    std::vector<std::uint64_t> sent;
  };
  // In the 199 case the step is 1, so a first call with 0 is dropped because it has not moved past
  // the starting value. In the 1000 case 995 passes and 1000 still follows, though it is only 5
  // further, because reaching the total skips the step check. The last case has a step of 2166473,
  // and 2166472 and 4332945 each fall one byte short.
  const std::vector<Case> cases = {
      // Under 200 bytes every step forward is sent.
      {150, {1, 2, 2, 3, 150}, {1, 2, 3, 150}},
      {199, {0, 1, 198, 199}, {1, 198, 199}},
      // 1000 bytes: a step of 10 from the last sent value.
      {1000, {5, 10, 15, 19, 20, 29, 31, 995, 1000}, {10, 20, 31, 995, 1000}},
      // A file found complete at once counts like a chunk.
      {216647386, {2166472, 2166473, 4332945, 4332946, 216647386}, {2166473, 4332946, 216647386}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> sent;
    // Made anew for each case, because the reporter remembers the last value it sent.
    auto progress = throttled_progress([&](std::uint64_t done, std::uint64_t total) {
      EXPECT_EQ(total, c.total);
      sent.push_back(done);
    });
    for (std::uint64_t done : c.calls) progress(done, c.total);
    EXPECT_EQ(sent, c.sent) << c.total;
  }
}

// These 18 bytes count toward the totals that the progress events report.
constexpr std::string_view kTeleaManifest = R"({"engine":"telea"})";

// Points the model code at a temporary store, the fake hub and the real helper through environment
// variables. Those variables and the model table belong to the whole process, so TearDown has to
// put them back for later tests.
struct ModelCommands : ::testing::Test {
  testing::Harness h;
  http::testing::FakeServer hub;
  library::testing::TempDir store;
  // Copied when the fixture is built, before a test can swap the table, so that TearDown has the
  // original rows to restore.
  std::vector<models::ModelSpec> built_in{models::model_table().begin(), models::model_table().end()};

  void SetUp() override {
    ::setenv("LUMETTO_MODEL_STORE", store.path().c_str(), 1);
    ::setenv("LUMETTO_MODEL_BASE", hub.base_url().c_str(), 1);
    ::setenv("LUMETTO_VISION", vision::testing::real_helper().c_str(), 1);
  }
  void TearDown() override {
    models::use_model_table(built_in);
    ::unsetenv("LUMETTO_MODEL_STORE");
    ::unsetenv("LUMETTO_MODEL_BASE");
    ::unsetenv("LUMETTO_VISION");
  }

  // A package of the manifest and a weights file of `weights` bytes, served by the hub.
  models::ModelSpec serve(const std::string& name, std::size_t weights) {
    models::ModelSpec spec{.name = name,
                           .label = "테스트 모델",
                           .repository = "owner/" + name,
                           .revision = "0123456789abcdef0123456789abcdef01234567",
                           .package = "Fill.mlpackage",
                           .files = {}};
    std::vector<std::pair<std::string, std::string>> files = {{"Fill.mlpackage/manifest.json", std::string(kTeleaManifest)}};
    // With weights at 0 the package is the manifest alone.
    if (weights > 0) files.emplace_back("Fill.mlpackage/weights.bin", std::string(weights, '\x5a'));
    for (auto& [path, bytes] : files) {
      // file_sha256 reads a file, so the bytes are written out briefly to be hashed. The file is
      // removed again so that the store holds no leftovers when the model is installed.
      const fs::path scratch = store.path() / "scratch";
      EXPECT_TRUE(library::write_file_replacing(scratch, bytes));
      // Hash and size come from the very bytes the hub will serve, so the spec and the download
      // agree.
      spec.files.push_back({path, models::file_sha256(scratch).value(), bytes.size()});
      fs::remove(scratch);
      // The route captures a copy of this reply, because the local one is gone by the time the hub
      // is asked.
      http::testing::FakeReply reply;
      reply.body = bytes;
      hub.route("GET", "/" + spec.repository + "/resolve/" + spec.revision + "/" + path,
                [reply](const auto&) { return reply; });
    }
    return spec;
  }
  Answer run(std::string_view name, json args = json::object()) {
    return h.run(&register_models, name, std::move(args));
  }
};

TEST_F(ModelCommands, TheBuildsOwnTableFetchesEveryRowFromTheShippedHub) {
  // Installs the table that comes with the build in place of whatever is active, and the next line
  // overrides the hub address from SetUp. TearDown undoes both.
  models::use_model_table(models::read_model_table(models::build::kModelTable).value());
  ::setenv("LUMETTO_MODEL_BASE", vision::testing::shipped_hub_base().c_str(), 1);
  // Builds the expected list from the table itself: bytes is the sum of a model's file sizes, and
  // ready is false because the store starts empty.
  json listed = json::array();
  for (const models::ModelSpec& spec : models::model_table()) {
    std::uint64_t bytes = 0;
    for (const models::ModelFile& file : spec.files) bytes += file.size;
    listed.push_back({{"name", spec.name}, {"label", spec.label}, {"bytes", bytes}, {"ready", false}});
  }
  EXPECT_EQ(testing::json_of(run("models")), listed);
  ASSERT_EQ(listed.size(), 3u);
  for (json& row : listed) {
    const std::string name = row["name"];
    // Events pile up across the three downloads, so the checks start where this one began.
    // Otherwise they would meet the previous model's name.
    const std::size_t before = h.app->events().size();
    auto fetched = run("fetch_model", {{"name", name}});
    ASSERT_TRUE(fetched) << name << ": " << fetched.error();
    const auto events = h.app->events();
    ASSERT_GT(events.size(), before) << name;
    for (std::size_t i = before; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, "model-progress");
      EXPECT_EQ(events[i].payload["name"], name);
      EXPECT_EQ(events[i].payload["total"], row["bytes"]);
    }
    EXPECT_EQ(events.back().payload["done"], row["bytes"]);
    // Changes only this flag in the expected row, so the last comparison shows that a download
    // leaves name, label and bytes as they were.
    row["ready"] = true;
  }
  EXPECT_EQ(testing::json_of(run("models")), listed);
}

TEST_F(ModelCommands, FetchReportsProgressThenIsReady) {
  // Large enough for the throttle to matter: 3158073 bytes of weights plus the 18-byte manifest
  // make 3158091, a step of 31580.
  const std::size_t weights = 3 * 1024 * 1024 + 12345;
  models::use_model_table({serve("fill", weights)});
  auto fetched = run("fetch_model", {{"name", "fill"}});
  ASSERT_TRUE(fetched) << fetched.error();
  const std::uint64_t total = kTeleaManifest.size() + weights;
  const auto events = h.app->events();
  ASSERT_FALSE(events.empty());
  // At most 100 full steps fit into the total, and the closing call can add one more.
  ASSERT_LE(events.size(), 101u);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "model-progress");
    EXPECT_EQ(events[i].payload["name"], "fill");
    EXPECT_EQ(events[i].payload["total"], total);
    const auto done = events[i].payload["done"].get<std::uint64_t>();
    // The last event is exempt, because it is sent on reaching the total however short the final
    // gap is.
    if (i + 1 < events.size()) {
      EXPECT_GE(done, last + total / 100) << i;
    }
    last = done;
  }
  EXPECT_EQ(last, total);
  EXPECT_EQ(testing::json_of(run("models"))[0]["ready"], true);
  // Once the model is ready, its "source" folder must be gone from the model's directory.
  EXPECT_FALSE(fs::exists(models::model_dir(store.path(), models::model_table()[0]) / "source"));

  // Ready: nothing fetched, nothing sent.
  const std::size_t asked = hub.requests().size();
  EXPECT_EQ(testing::json_of(run("fetch_model", {{"name", "fill"}})), nullptr);
  EXPECT_EQ(h.app->events().size(), events.size());
  EXPECT_EQ(hub.requests().size(), asked);
}

TEST_F(ModelCommands, UnknownNameTakesNoLock) {
  // The test holds the model lock itself while the command runs. If the name were looked up after
  // taking the lock, the job would wait here instead of answering.
  std::lock_guard held(h.library().model_lock());
  auto answer = run("fetch_model", {{"name", "sam9"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "invalid edit: no model called sam9");
}

TEST_F(ModelCommands, RemoveTakesOnlyTheDataFoldersModels) {
  // Nothing has been created yet, so this covers the missing folder: 0 bytes and no error.
  EXPECT_EQ(testing::json_of(run("remove_models")), 0);
  const fs::path data_models = h.library().root() / "models";
  fs::create_directories(data_models / "lama-89abcde" / "compiled");
  // The temporary stream closes at the end of the statement, so the 123 bytes are in the file
  // before they are counted. The ".done" file below is empty and adds nothing.
  std::ofstream(data_models / "lama-89abcde" / "compiled" / "w.bin") << std::string(123, 'w');
  std::ofstream(data_models / "lama-89abcde" / ".done");
  // The store is the folder LUMETTO_MODEL_STORE names, so this file must survive the removal.
  std::ofstream(store.path() / "kept.bin") << "kept";
  EXPECT_EQ(testing::json_of(run("remove_models")), 123);
  EXPECT_FALSE(fs::exists(data_models));
  EXPECT_TRUE(fs::exists(store.path() / "kept.bin"));
}

}  // namespace
}  // namespace lumetto::commands
