/*
 * Runs picking and saving against real files in temporary folders, with a scripted picker in place
 * of the desktop's chooser. A picking test opens the picker on a fresh channel, finishes it with a
 * list of chosen files, then reads messages until the channel closes, so a sender left alive
 * anywhere shows up as a timeout. Saving tests point HOME and XDG_CONFIG_HOME at a temporary home
 * before the first save, which keeps the copies out of the real Pictures folder.
 */
#include "core/sources/apple_photos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "core/sources/settings_file.h"
#include "core/sources/testing/scripted_picker.h"

namespace lumetto::apple_photos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sources::testing::ScriptedPicker;

// Gives the tests a non-null window pointer without starting GTK. Nothing may dereference it,
// since a single char lies behind it.
char window_stand_in;
GtkWindow* const kWindow = reinterpret_cast<GtkWindow*>(&window_stand_in);

// The process id keeps test runs side by side apart, and remove_all clears what an earlier process
// with the same id left. Asking twice for one name empties the folder again.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("lumetto-photos-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The temporary stream is flushed and closed at the end of the statement, so the bytes are on file
// when the caller goes on. The parent folder must exist.
void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Every message until the channel closes, each within a bounded wait.
std::vector<PickMessage> drain(PickReceiver& receiver) {
  std::vector<PickMessage> out;
  // The cap ends the loop even if messages keep coming. A test that expects more than 1000 of them
  // has to read the channel itself.
  for (int i = 0; i < 1000; ++i) {
    auto next = receiver.receive_for(10s);
    if (auto* ended = std::get_if<PickReceiver::Ended>(&next)) {
      EXPECT_EQ(*ended, PickReceiver::Ended::Closed);
      break;
    }
    out.push_back(std::get<PickMessage>(std::move(next)));
  }
  return out;
}

// Gives each test its own empty originals and staging folders. A test should read its channel to
// the end before it returns, so that no copy is still writing while TearDown removes them.
class Picking : public ::testing::Test {
 protected:
  void SetUp() override {
    originals_ = fresh_dir("originals");
    staging_ = fresh_dir("staging");
  }
  void TearDown() override {
    fs::remove_all(originals_);
    fs::remove_all(staging_);
  }
  // Opens the picker on a fresh channel.
  PickReceiver open(ScriptedPicker& picker, GtkWindow* window = kWindow) {
    auto [sender, receiver] = pick_channel();
    // The sender is moved in, so the test keeps none. One left here would hold the channel open
    // and make drain time out.
    open_picker(picker, window, std::move(sender), staging_);
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
  }
  // The URI and the path name the same file. The URI is joined without percent-encoding, so test
  // names should stay plain.
  gtk::ChosenFile original(const std::string& name, std::string_view bytes) {
    write(originals_ / name, bytes);
    return {"file://" + (originals_ / name).string(), originals_ / name};
  }

  fs::path originals_, staging_;
};

TEST_F(Picking, CancelGivesCountZeroAndCloses) {
  ScriptedPicker picker;
  PickReceiver receiver = open(picker);
  ASSERT_TRUE(picker.showing());
  // An empty list is how a cancelled picker reports.
  picker.finish({});
  EXPECT_THAT(drain(receiver), ::testing::ElementsAre(PickMessage(Count{0})));
}

TEST_F(Picking, CopiesEachChosenFileKeepingItsExtension) {
  ScriptedPicker picker;
  PickReceiver receiver = open(picker);
  const auto photo = original("IMG_0001.JPG", "jpeg bytes");
  // Two dots in the name check that the last extension alone is carried over.
  const auto video = original("clip.final.mov", "movie bytes");
  picker.finish({photo, video});

  const auto messages = drain(receiver);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], PickMessage(Count{2}));
  // Copies may finish in any order, so items are looked up by the URI they were chosen with. The
  // count alone has a fixed place, the first.
  std::map<std::string, PickedFile> picked;
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& file = std::get<Picked>(messages[i]).file;
    picked[file.asset_identifier] = file;
  }
  const PickedFile& p = picked.at(photo.uri);
  EXPECT_EQ(p.file_name, "IMG_0001.JPG");
  EXPECT_EQ(p.path.parent_path(), staging_);
  // A staged name is the process id, a dash and a number, with the extension in its original case.
  EXPECT_THAT(p.path.filename().string(), ::testing::MatchesRegex(std::to_string(::getpid()) + "-[0-9]+\\.JPG"));
  EXPECT_EQ(sources::read_file(p.path), "jpeg bytes");
  const PickedFile& v = picked.at(video.uri);
  EXPECT_THAT(v.path.filename().string(), ::testing::EndsWith(".mov"));
  EXPECT_EQ(sources::read_file(v.path), "movie bytes");
  // Nothing but the two copies in the staging folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging_), fs::directory_iterator()), 2);
}

TEST_F(Picking, FailuresOfThePickerAndOfItems) {
  ScriptedPicker picker;
  PickReceiver first = open(picker);

  // A second open fails by itself; the open picker goes on.
  PickReceiver second = open(picker);
  EXPECT_THAT(drain(second), ::testing::ElementsAre(PickMessage(PickerFailed{"the photo picker is already open"})));
  ASSERT_TRUE(picker.showing());

  const auto good = original("a.png", "png");
  // Four entries fail, each for its own reason: an empty URI, no local path, a file that is not
  // there, and a folder. The first points at a file that exists, so the missing URI alone must
  // cause its failure. The count covers failures too: one Count and five items make six messages.
  picker.finish({{"", originals_ / "a.png"},
                 {"sftp://host/b.jpg", std::nullopt},
                 {"file://" + (originals_ / "gone.jpg").string(), originals_ / "gone.jpg"},
                 {"file://" + originals_.string(), originals_},
                 good});
  const auto messages = drain(first);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], PickMessage(Count{5}));
  // A multiset ignores the order of arrival but still notices a text reported twice.
  std::multiset<std::string> failures;
  int picked = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (auto* f = std::get_if<ItemFailed>(&messages[i])) failures.insert(f->message);
    if (std::holds_alternative<Picked>(messages[i])) ++picked;
  }
  EXPECT_EQ(picked, 1);
  EXPECT_EQ(failures, (std::multiset<std::string>{"the photo has no identifier", "the photo has no file",
                                                  "No such file or directory", "Is a directory"}));

  // Closed again, so the next open works; refusals of the picker itself.
  PickReceiver again = open(picker);
  EXPECT_TRUE(picker.showing());
  picker.finish({});
  EXPECT_THAT(drain(again), ::testing::ElementsAre(PickMessage(Count{0})));

  ScriptedPicker off_main;
  off_main.main_thread = false;
  PickReceiver r1 = open(off_main);
  EXPECT_THAT(drain(r1), ::testing::ElementsAre(PickMessage(PickerFailed{"not on the main thread"})));
  ScriptedPicker no_window;
  PickReceiver r2 = open(no_window, nullptr);
  EXPECT_THAT(drain(r2), ::testing::ElementsAre(PickMessage(PickerFailed{"the window has no native handle"})));
  ScriptedPicker refusing;
  refusing.refusal = "no display";
  PickReceiver r3 = open(refusing);
  EXPECT_THAT(drain(r3), ::testing::ElementsAre(PickMessage(PickerFailed{"no display"})));
  PickReceiver r4 = open(picker);  // a refused show left the state closed
  picker.finish({});
  EXPECT_THAT(drain(r4), ::testing::ElementsAre(PickMessage(Count{0})));
}

TEST_F(Picking, AHundredCopiesAtOnceGetDistinctNames) {
  ScriptedPicker picker;
  PickReceiver receiver = open(picker);
  std::vector<gtk::ChosenFile> chosen;
  // Each file's content is its own index, so a copy that got another file's bytes is noticed.
  for (int i = 0; i < 100; ++i) chosen.push_back(original("p" + std::to_string(i) + ".heic", std::to_string(i)));
  picker.finish(chosen);
  const auto messages = drain(receiver);
  ASSERT_EQ(messages.size(), 101u);
  std::set<fs::path> paths;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const PickedFile& file = std::get<Picked>(messages[i]).file;
    paths.insert(file.path);
    // For p42.heic, 8 characters long, this takes 2 characters from position 1 and gives 42, the
    // expected content. The 6 dropped are the p and .heic.
    EXPECT_EQ(sources::read_file(file.path), file.file_name->substr(1, file.file_name->size() - 6));
  }
  EXPECT_EQ(paths.size(), 100u);
}

// The number of threads of this process.
int threads_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 8 characters long, and stoi skips the blanks after it.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(Picking, FiveThousandPicksAreCopiedByAFewThreads) {
  ScriptedPicker picker;
  PickReceiver receiver = open(picker);
  const gtk::ChosenFile one = original("one.jpg", "bytes");
  // The same file 5000 times over: repeated choices are not merged, and each one gets its own
  // copy.
  std::vector<gtk::ChosenFile> chosen(5000, one);
  // Measured before the copies start, so threads the process already had do not count against the
  // limit.
  const int before = threads_now();
  picker.finish(chosen);
  EXPECT_EQ(std::get<Count>(*receiver.receive()).results, 5000u);
  int most = before;
  std::size_t copies = 0;
  for (std::size_t i = 0; i < 5000; ++i) {
    auto next = receiver.receive_for(10s);
    // A timeout or an early close ends the loop, and the count below then fails in place of a
    // thrown bad_variant_access.
    if (!std::holds_alternative<PickMessage>(next)) break;
    const PickedFile& file = std::get<Picked>(std::get<PickMessage>(next)).file;
    fs::remove(file.path);  // the import takes each copy away as it comes
    ++copies;
    if (copies % 250 == 0) most = std::max(most, threads_now());
  }
  EXPECT_EQ(copies, 5000u);
  EXPECT_LE(most - before, 4);
  EXPECT_FALSE(receiver.receive());  // closed once the last copier ended
  EXPECT_TRUE(fs::is_empty(staging_));
}

TEST(PickChannel, TimedReceiveAndClosing) {
  auto [sender, receiver] = pick_channel();
  // Nothing was sent but the sender is alive, so this must be a timeout and not a close.
  auto timed = receiver.receive_for(20ms);
  EXPECT_EQ(std::get<PickReceiver::Ended>(timed), PickReceiver::Ended::TimedOut);
  {
    // A copy that goes away must not close the channel while the first sender remains.
    PickSender other = sender;
    other.send(Count{1});
  }
  sender.send(ItemFailed{"x"});
  // The moved-from sender stays in scope to the end of the test and must not count as alive, or
  // the last receive would wait forever.
  PickSender moved = std::move(sender);
  EXPECT_EQ(receiver.receive(), PickMessage(Count{1}));
  { PickSender gone = std::move(moved); }
  // Sent before the last sender went, so it is still delivered ahead of the close.
  EXPECT_EQ(receiver.receive(), PickMessage(ItemFailed{"x"}));
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

// The Pictures folder of this process is <temp>/home/Bilder, through user-dirs.dirs.
class Saving : public ::testing::Test {
 protected:
  // The folder is called Bilder so that a save which ignored user-dirs.dirs and assumed Pictures
  // would be caught.
  static void SetUpTestSuite() {
    home_ = fresh_dir("home");
    fs::create_directories(home_ / ".config");
    write(home_ / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(home_); }
  // Each test starts without the folder, so the first save has to create it and numbering starts
  // afresh.
  void SetUp() override { fs::remove_all(pictures()); }
  static fs::path pictures() { return home_ / "Bilder"; }

  static fs::path home_;
};
fs::path Saving::home_;

TEST_F(Saving, CopiesIntoPicturesUnderAFreeName) {
  const fs::path source = home_ / "edited.jpg";
  write(source, "edited");
  ASSERT_TRUE(save_to_photos(source, false));
  ASSERT_TRUE(save_to_photos(source, false));
  // Videos and photos share one run of names, so this third save becomes edited_3.jpg.
  ASSERT_TRUE(save_to_photos(source, true));
  EXPECT_EQ(sources::read_file(pictures() / "edited.jpg"), "edited");
  EXPECT_EQ(sources::read_file(pictures() / "edited_2.jpg"), "edited");
  EXPECT_EQ(sources::read_file(pictures() / "edited_3.jpg"), "edited");
  // Exactly three entries also shows that no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(pictures()), fs::directory_iterator()), 3);
  EXPECT_TRUE(fs::exists(source));

  const fs::path bare = home_ / "README";
  write(bare, "x");
  ASSERT_TRUE(save_to_photos(bare, false));
  ASSERT_TRUE(save_to_photos(bare, false));
  EXPECT_TRUE(fs::exists(pictures() / "README_2"));
}

TEST_F(Saving, RefusalsAndFailures) {
  const fs::path source = home_ / "edited.jpg";
  write(source, "edited");
  // An empty table lacks the usage description, and the refusal must come before the Pictures
  // folder is created.
  auto no_key = save_to_photos(source, false, InfoTable{});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "이 빌드에는 사진 보관함 사용 설명이 들어 있지 않아 저장할 수 없어요.");
  EXPECT_FALSE(fs::exists(pictures()));

  // A plain file in the folder's place makes the save fail, which is reported as missing access.
  write(pictures(), "a file where the folder should be");
  auto blocked = save_to_photos(source, false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "사진 보관함에 추가할 권한이 없어요. 시스템 설정 > 개인정보 보호 및 보안 > 사진에서 Lumetto를 허용해 주세요.");
  fs::remove(pictures());

  auto missing = save_to_photos(home_ / "missing.jpg", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace lumetto::apple_photos
