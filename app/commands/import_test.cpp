/*
 * Tests both import commands from the call down to the stored rows, the files on disk and the
 * progress events. Folder imports run straight through the harness. Photo imports need two
 * threads, since the command waits for a choice: one runs the command, while the test's own thread
 * waits for the held picker to be shown and then finishes it. One test feeds the channel by hand
 * to reach the timeout quickly, and the last sends both commands through the HTTP server and reads
 * progress from its event stream.
 */
#include "app/commands/import.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/http_testing.h"
#include "app/commands/testing.h"
#include "core/library/trash.h"
#include "core/media/import_test_support.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::testing::read_bytes;
using library::testing::stored_rows;
using library::testing::write_jpeg;
using testing::Harness;

// Flattens an answer to one string, so a test can compare success and failure the same way; an
// error gets the prefix "failed: ".
std::string import_text(const Answer& answer) {
  if (!answer) return "failed: " + answer.error();
  auto* text = std::get_if<std::string>(&answer->body);
  return text ? *text : "bytes";
}

// Keeps the order of emission as (done, total) pairs and leaves out events of other names.
std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_of(const testing::RecordingApp& app) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& event : app.events()) {
    if (event.name == "import-progress") out.emplace_back(event.payload["done"], event.payload["total"]);
  }
  return out;
}

TEST(ImportFolder, AnswersTheSummaryAndReportsProgress) {
  Harness h;
  library::testing::TempDir photos;
  // Covers a subfolder and an upper-case extension as well as the plain case.
  for (const char* name : {"a.jpg", "b.jpg", "c/d.JPG"}) {
    fs::create_directories((photos.path() / name).parent_path());
    write_jpeg(photos.path() / name, 16, 12);
  }
  library::testing::write_bytes(photos.path() / "broken.png", "not a picture");
  // The summary names the resolved path, which differs from the one built here if the temporary
  // directory is reached through a symlink.
  const std::string broken = fs::canonical(photos.path() / "broken.png").string();

  Answer answer = h.run(register_import, "import_folder", {{"path", photos.path().string()}});
  ASSERT_TRUE(answer) << answer.error();
  const nlohmann::json summary = nlohmann::json::parse(import_text(answer));
  // Compared as raw text because the parsed `summary` sorts its keys and could not show their
  // order.
  EXPECT_TRUE(import_text(answer).starts_with(R"({"imported":3,"skipped":0,"failed":[[")")) << import_text(answer);
  ASSERT_EQ(summary["failed"].size(), 1u);
  EXPECT_EQ(summary["failed"][0][0], broken);
  EXPECT_TRUE(summary["failed"][0][1].get<std::string>().starts_with("image error: "));

  const auto progress = progress_of(*h.app);
  // Three photos and the broken file make a total of 4; with the opening (0, 4) that gives five
  // events.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[0], (std::pair<std::uint64_t, std::uint64_t>(0, 4)));
  // The order of the later events is left open; each count from 1 to 4 has to appear exactly once.
  std::multiset<std::uint64_t> done;
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].second, 4u);
    done.insert(progress[i].first);
  }
  EXPECT_EQ(done, (std::multiset<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(stored_rows(h.library()).size(), 3u);
}

TEST(ImportFolder, AMissingFolderImportsNothingAndABadArgumentNothingAtAll) {
  Harness h;
  // A folder that does not exist is an empty import, not an error, and still sends its opening
  // event.
  EXPECT_EQ(import_text(h.run(register_import, "import_folder", {{"path", "/no/such/folder"}})),
            R"({"imported":0,"skipped":0,"failed":[]})");
  EXPECT_EQ(progress_of(*h.app), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  EXPECT_EQ(import_text(h.run(register_import, "import_folder")),
            "failed: invalid args `path` for command `import_folder`: command import_folder "
            "missing required key path");
  EXPECT_EQ(import_text(h.run(register_import, "import_folder", {{"path", 7}})),
            "failed: invalid args `path` for command `import_folder`: invalid type: integer `7`, "
            "expected a string");
  // Still the one event from the first call: a bad `path` is answered before the job is started,
  // so neither later call reports progress.
  EXPECT_EQ(progress_of(*h.app).size(), 1u);
}

// A picker the test finishes from its own thread once the command has shown it.
class HeldPicker final : public gtk::FilePicker {
 public:
  bool on_main_thread() const override { return true; }
  // Only stores the callback and returns, as a dialog does that is answered later. The lock is
  // needed because the command and the test are on different threads.
  Result<void, std::string> show(GtkWindow*, std::function<void(std::vector<gtk::ChosenFile>)> done) override {
    std::lock_guard lock(mutex_);
    pending_ = std::move(done);
    shown_.notify_all();
    return {};
  }
  bool wait_shown() {
    std::unique_lock lock(mutex_);
    // The predicate covers a picker shown before the wait began, and the limit turns a missing
    // picker into a failed test instead of a hang.
    return shown_.wait_for(lock, 10s, [&] { return static_cast<bool>(pending_); });
  }
  void finish(std::vector<gtk::ChosenFile> chosen) {
    std::function<void(std::vector<gtk::ChosenFile>)> done;
    {
      std::unique_lock lock(mutex_);
      EXPECT_TRUE(shown_.wait_for(lock, 10s, [&] { return static_cast<bool>(pending_); }));
      // Taking the callback out leaves `pending_` empty, so a later finish waits for the next show
      // and does not reuse the old callback.
      done = std::exchange(pending_, nullptr);
    }
    // Called after the lock is released, since a callback that led back to show() would block on
    // this mutex. The test for empty matters after a timeout, when calling it would throw.
    if (done) done(std::move(chosen));
  }

 private:
  std::mutex mutex_;
  std::condition_variable shown_;
  std::function<void(std::vector<gtk::ChosenFile>)> pending_;
};

class PhotosImport : public ::testing::Test {
 protected:
  PhotosImport() { h_.app->picker = &picker_; }

  gtk::ChosenFile file(const std::string& name) {
    const fs::path path = photos_.path() / name;
    // Written only once, so asking for the same name again gives the same file and URI, as a
    // repeated pick needs.
    if (!fs::exists(path)) write_jpeg(path, 20, 10);
    return {"file://" + path.string(), path};
  }
  // One call, finished with the choice once the picker shows.
  std::string pick(std::vector<gtk::ChosenFile> chosen) {
    std::string answer;
    // The command returns only after the choice, so it needs its own thread; `answer` may be read
    // only after the join.
    std::thread call([&] { answer = import_text(h_.run(register_import, "import_from_apple_photos")); });
    picker_.finish(std::move(chosen));
    call.join();
    // Checked after every pick, so each test using it also proves that the staging folder is gone,
    // whatever the answer was.
    EXPECT_TRUE(library::testing::names_in(h_.data_dir() / "data" / "staging").empty());
    return answer;
  }

  Harness h_;
  HeldPicker picker_;
  library::testing::TempDir photos_;
};

TEST_F(PhotosImport, CancelImportsNothing) {
  // An empty choice stands for a cancelled dialog: a successful answer with zero counts, not a
  // failure.
  EXPECT_EQ(pick({}), R"({"imported":0,"skipped":0,"failed":[]})");
  EXPECT_EQ(progress_of(*h_.app), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

TEST_F(PhotosImport, CopiesAreImportedOnceAndTheUsersFilesKept) {
  const auto a = file("a.jpg");
  const std::string a_bytes = read_bytes(*a.path);
  EXPECT_EQ(pick({a}), R"({"imported":1,"skipped":0,"failed":[]})");
  auto rows = stored_rows(h_.library());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source, "apple_photos");
  // The reference is the user's URI and not the staged path, which is different on each pick; that
  // lets the second pick below be recognised.
  EXPECT_EQ(rows[0].source_ref, a.uri);
  EXPECT_EQ(rows[0].file_name, "a.jpg");
  EXPECT_EQ(fs::path(rows[0].path).parent_path(), h_.data_dir() / "data" / "originals");
  EXPECT_EQ(read_bytes(rows[0].path), a_bytes);
  EXPECT_EQ(read_bytes(*a.path), a_bytes);

  // Already there: the copy goes, the user's file stays.
  EXPECT_EQ(pick({a}), R"({"imported":0,"skipped":1,"failed":[]})");
  // Still one original, so the skipped pick left no second copy behind.
  EXPECT_EQ(library::testing::names_in(h_.data_dir() / "data" / "originals").size(), 1u);
  EXPECT_EQ(read_bytes(*a.path), a_bytes);

  // In the trash: brought back.
  ASSERT_TRUE(library::move_to_trash(h_.library(), rows[0].id));
  EXPECT_EQ(pick({a}), R"({"imported":1,"skipped":0,"failed":[]})");
  rows = stored_rows(h_.library());
  // The restored photo counts as imported but uses its old row, so there is still just one.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].trashed);
}

TEST_F(PhotosImport, AnItemThatCannotBeCopiedIsListedUnderPhotos) {
  const std::string answer =
      pick({file("a.jpg"), {"file:///no/such.jpg", fs::path("/no/such.jpg")}, file("b.jpg")});
  EXPECT_EQ(answer, R"({"imported":2,"skipped":0,"failed":[["Apple 사진","No such file or directory"]]})");
  const auto progress = progress_of(*h_.app);
  // Three files were chosen and the failed one counts as done, giving (0, 3) to (3, 3). The order
  // is exact here because a single loop sends the events.
  ASSERT_EQ(progress.size(), 4u);
  for (std::uint64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(progress[k], (std::pair<std::uint64_t, std::uint64_t>{k, 3}));
  }
}

TEST_F(PhotosImport, ASecondPickerOrNoWindowIsRefused) {
  std::string first;
  std::thread call([&] { first = import_text(h_.run(register_import, "import_from_apple_photos")); });
  // Without this wait the second call might open its picker first, and then block with nobody to
  // finish it.
  EXPECT_TRUE(picker_.wait_shown());
  EXPECT_EQ(import_text(h_.run(register_import, "import_from_apple_photos")),
            "failed: the photo picker is already open");
  picker_.finish({});
  call.join();
  EXPECT_EQ(first, R"({"imported":0,"skipped":0,"failed":[]})");

  // The staging folder is made before the window is checked, so this refusal also has a folder to
  // remove, which the last line confirms.
  h_.app->main_window = false;
  EXPECT_EQ(import_text(h_.run(register_import, "import_from_apple_photos")),
            "failed: the main window is not open");
  EXPECT_TRUE(library::testing::names_in(h_.data_dir() / "data" / "staging").empty());
}

TEST_F(PhotosImport, AWaitThatRunsOutImportsWhatArrived) {
  // Calling the receiving side directly allows a wait of 30 ms in place of the command's 900
  // seconds.
  auto [sender, receiver] = apple_photos::pick_channel();
  const auto a = file("a.jpg");
  // The item is passed on as owned by the import, so it gets a copy of its own and not the user's
  // file.
  const fs::path copy = h_.data_dir() / "copy.jpg";
  fs::copy_file(*a.path, copy);
  // Three are announced and one is sent. `sender` stays alive in this scope, so the channel is
  // open and the second wait has to run out.
  sender.send(apple_photos::Count{3});
  sender.send(apple_photos::Picked{{a.uri, copy, "a.jpg"}});
  auto report = receive_picked_photos(receiver, h_.library(), *h_.app, 30ms);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->imported, 1u);
  // One entry stands for both missing files, since receiving stops at the first wait that runs
  // out.
  ASSERT_EQ(report->failures.size(), 1u);
  EXPECT_EQ(report->failures[0].path, fs::path("Apple 사진"));
  EXPECT_EQ(report->failures[0].message, kPhotoTooSlow);
  EXPECT_EQ(progress_of(*h_.app), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {1, 3}}));
}

// Both imports through the HTTP mode's dispatcher, progress on its event stream; the mode's
// picker takes the scripted list of paths.
TEST(ImportOverHttp, FolderAndPickedPhotosWithProgressOnTheEventStream) {
  Harness h;
  library::testing::TempDir photos, picked;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_jpeg(photos.path() / name, 16, 12);
  write_jpeg(picked.path() / "p.jpg", 20, 10);
  // The script holds one choice of two paths, the second of which does not exist.
  testing::HttpModeServer server(h.state, nlohmann::json::array({nlohmann::json::array(
                                              {(picked.path() / "p.jpg").string(), "/no/such.jpg"})}));

  EXPECT_EQ(server.ipc("import_folder", {{"path", photos.path().string()}}),
            R"(200 {"imported":3,"skipped":0,"failed":[]})");
  // Waits for the text because the event stream is read separately from the reply and may lag
  // behind it.
  EXPECT_TRUE(server.events().wait_for("event: import-progress\ndata: {\"done\":0,\"total\":3}\n\n"));
  for (int done = 1; done <= 3; ++done) {
    EXPECT_TRUE(server.events().wait_for("data: {\"done\":" + std::to_string(done) + ",\"total\":3}"));
  }

  EXPECT_EQ(server.ipc("import_from_apple_photos", nlohmann::json::object()),
            R"(200 {"imported":1,"skipped":0,"failed":[["Apple 사진","No such file or directory"]]})");
  EXPECT_TRUE(server.events().wait_for("data: {\"done\":2,\"total\":2}"));
  // Three from the folder and one picked; the missing path adds no row.
  EXPECT_EQ(stored_rows(h.library()).size(), 4u);
  EXPECT_TRUE(library::testing::names_in(h.data_dir() / "data" / "staging").empty());
  EXPECT_TRUE(fs::exists(picked.path() / "p.jpg"));
}

}  // namespace
}  // namespace lumetto::commands
