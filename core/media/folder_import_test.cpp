/*
 * Runs the folder import on real files in temporary folders, from the bare scan up to whole runs
 * against a library. Scan cases make do with one byte per file, as names and file types decide
 * there, while import cases need JPEGs that can be decoded. Results are read from the scanned
 * list, the counts in the report and the stored rows. Rows outlast a run, so several cases import
 * the same folder again and expect known files to be skipped.
 */
#include "core/media/folder_import.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error/utf8.h"
#include "core/library/test_support.h"
#include "core/library/trash.h"
#include "core/media/import_test_support.h"
#include "core/video/test_support.h"

namespace lumetto::import {
namespace {

namespace fs = std::filesystem;
using library::ImportReport;
namespace testing = library::testing;

// The scan's paths in its order; each item is a file referenced where it lies, named by its path.
std::vector<fs::path> paths_of(const library::ImportList& items) {
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const library::ImportItemView item = items[i];
    EXPECT_EQ(item.source_ref, error::lossy_utf8(item.path));
    EXPECT_FALSE(item.owned);
    EXPECT_FALSE(item.file_name);
    paths.emplace_back(item.path);
  }
  return paths;
}

// Sets, because the scan follows the file system's order, which a test cannot foresee.
std::set<fs::path> as_set(const std::vector<fs::path>& paths) { return {paths.begin(), paths.end()}; }
std::set<fs::path> as_set(const library::ImportList& items) { return as_set(paths_of(items)); }

// Every file under the folder with its bytes, links as their targets.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // Asked first, since is_regular_file follows links and would record a linked photo by its
    // target's bytes.
    if (it->is_symlink()) {
      out[it->path().string()] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[it->path().string()] = testing::read_bytes(it->path());
    }
  }
  return out;
}

// scan_folder in a child that has dropped to the user and group nobody (65534); the paths
// come back through a pipe, each ended by a NUL.
std::vector<fs::path> scan_as_nobody(const fs::path& path, const fs::path& data_folder) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // A separate process, because dropping root for good would also affect the tests that follow.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The user goes last: once it is no longer root, the groups could not be changed. The exit
    // codes 3 and 4 tell a failed drop from a failed write, and _exit skips the exit handlers
    // inherited from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string out;
    const library::ImportList found = scan_folder(path, data_folder);
    for (std::size_t i = 0; i < found.size(); ++i) (out += found[i].path) += '\0';
    // write may take only part of the data, so each round goes on from what was sent.
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + sent, out.size() - sent);
      if (n <= 0) ::_exit(4);
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end, or read would never see the end. It reads before it
  // waits, because a child with more output than the pipe holds would otherwise block for ever.
  std::string in;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    in.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(child > 0 ? ::waitpid(child, &status, 0) : -1, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<fs::path> paths;
  // A path cannot contain a NUL, so the split is exact even for names with line breaks.
  for (std::size_t start = 0, end; (end = in.find('\0', start)) != std::string::npos;
       start = end + 1) {
    paths.emplace_back(in.substr(start, end - start));
  }
  return paths;
}

class FolderImport : public ::testing::Test {
 protected:
  // The scan reports canonical paths, and the temporary folder may itself lie behind a link. Only
  // the root is resolved, as the rest may not exist yet or may be a link that the test wants to
  // name.
  fs::path in(const std::string& relative) const { return fs::canonical(photos_.path()) / relative; }
  fs::path jpeg(const std::string& relative, std::uint32_t w = 16, std::uint32_t h = 12) {
    fs::create_directories(in(relative).parent_path());
    testing::write_jpeg(in(relative), w, h);
    return in(relative);
  }
  fs::path bytes(const std::string& relative, std::string_view content) {
    fs::create_directories(in(relative).parent_path());
    testing::write_bytes(in(relative), content);
    return in(relative);
  }
  // A failed import is recorded and gives an empty report, so the caller can go on reading counts.
  ImportReport import(const fs::path& path) {
    auto report = import_folder(*library_, path, {});
    EXPECT_TRUE(report) << error::debug_text(report.error());
    return report ? *std::move(report) : ImportReport{};
  }

  // The library lies apart from the photos. It is declared after its folder, so it is destroyed
  // before the folder object is.
  testing::TempDir root_;
  testing::TempDir photos_;
  std::shared_ptr<library::Library> library_ = testing::open_library(root_.path());
};

TEST_F(FolderImport, ScanKeepsSupportedRegularFilesAndNothingElse) {
  // The file in .dotdir is kept while .hidden.jpg below is not: a leading dot bars a file, not a
  // folder.
  const std::set<fs::path> kept = {
      bytes("a.jpg", "x"),          bytes("B.JPG", "x"),          bytes("c.HEIC", "x"),
      bytes("d.NEF", "x"),          bytes("v.MOV", "x"),          bytes("e.jpeg", "x"),
      bytes(".dotdir/inside.png", "x"), bytes("sub/deeper/f.mp4", "x"), bytes("g.m4v", "x")};
  bytes("notes.txt", "x");
  bytes("noext", "x");
  bytes(".hidden.jpg", "x");
  bytes("pic.webp", "x");
  fs::create_symlink(in("a.jpg"), in("link.jpg"));
  fs::create_symlink(in("sub"), in("linked-folder"));
  // The name passes as a photo, so only the file type can bar it; opening a fifo to read would
  // wait for a writer.
  ASSERT_EQ(::mkfifo(in("fifo.jpg").c_str(), 0600), 0);
  // The library's own data folder below the chosen one is never entered.
  const fs::path data = in("Library Data");
  auto inner = testing::open_library(data);
  bytes("Library Data/renders/x/v0_400.jpg", "x");

  const auto scanned = scan_folder(photos_.path(), data);
  // The set would hide a file listed twice; the count does not.
  EXPECT_EQ(scanned.size(), kept.size());
  EXPECT_EQ(as_set(scanned), kept);

  // A link as the root is followed; one file is its own scan; a missing path scans nothing.
  const fs::path root_link = root_.path() / "photos-link";
  fs::create_symlink(photos_.path(), root_link);
  EXPECT_EQ(as_set(scan_folder(root_link, data)), kept);
  EXPECT_EQ(paths_of(scan_folder(in("B.JPG"), data)), std::vector<fs::path>{in("B.JPG")});
  EXPECT_TRUE(scan_folder(in("notes.txt"), data).empty());
  EXPECT_TRUE(scan_folder(in("nothing-here"), data).empty());
  // Here the data folder is the root and is recognised by device and inode. In the next check no
  // folder is opened, so the path comparison has to catch the file.
  EXPECT_TRUE(scan_folder(data, data).empty());
  EXPECT_TRUE(scan_folder(in("Library Data/renders/x/v0_400.jpg"), data).empty());
}

TEST_F(FolderImport, AnUnreadableFolderSkipsOnlyItself) {
  // The good files lie in folders of their own on both sides of the locked one, so that a scan
  // which gave up there would be likely to miss one.
  const fs::path before = bytes("a/ok.jpg", "x");
  bytes("locked/hidden.jpg", "x");
  const fs::path after = bytes("z/ok.jpg", "x");
  fs::permissions(in("locked"), fs::perms::none);
  // Root reads every folder: the scan then runs as an unprivileged user, to whom the rest of
  // the tree is open.
  const bool root = ::geteuid() == 0;
  if (root) fs::permissions(photos_.path(), fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
  const std::vector<fs::path> found =
      root ? scan_as_nobody(photos_.path(), root_.path()) : paths_of(scan_folder(photos_.path(), root_.path()));
  EXPECT_EQ(as_set(found), (std::set<fs::path>{before, after}));
  // Given back so that the folder can be emptied when the test is over.
  fs::permissions(in("locked"), fs::perms::owner_all);
}

TEST_F(FolderImport, RawAndStillOfOneNameImportOnce) {
  const fs::path still = jpeg("IMG_1.JPG");
  // The names differ in case and still count as one stem. The still was never imported, so the RAW
  // file is the one kept, and it then fails on these bytes.
  const fs::path raw = bytes("img_1.cr2", "not really a raw file");
  const fs::path other = jpeg("sub/img_1.jpg");  // another folder: no pair
  ImportReport first = import(photos_.path());
  EXPECT_EQ(first.imported, 1u);
  ASSERT_EQ(first.failures.size(), 1u);
  EXPECT_EQ(first.failures[0].path, raw);
  const auto rows = testing::stored_rows(*library_);
  // The failed RAW file does not bring IMG_1.JPG back; only the photo in sub is stored.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, other.string());

  // The still photo imported before keeps its place: the RAW partner is left out, the still
  // is skipped while live and brought back from the trash.
  const fs::path second_still = jpeg("IMG_2.JPG");
  // Imported alone, before its RAW partner exists, so its row is there when the pair is first
  // seen.
  ASSERT_EQ(import(second_still).imported, 1u);
  bytes("img_2.dng", "not a dng either");
  ImportReport again = import(photos_.path());
  EXPECT_EQ(again.imported, 0u);
  // These are sub/img_1.jpg and IMG_2.JPG. The bad img_2.dng does not even appear as a failure,
  // since pairing left it out.
  EXPECT_EQ(again.skipped, 2u);
  ASSERT_EQ(again.failures.size(), 1u);  // the first RAW, retried
  EXPECT_EQ(again.failures[0].path, raw);

  for (const auto& row : testing::stored_rows(*library_)) {
    if (row.path == second_still.string()) {
      ASSERT_TRUE(library::move_to_trash(*library_, row.id));
    }
  }
  ImportReport restored = import(photos_.path());
  // The trashed row still makes the still photo known, so it is kept over the RAW file. Its return
  // counts as imported, and the number of rows stays at two.
  EXPECT_EQ(restored.imported, 1u);
  EXPECT_EQ(restored.skipped, 1u);
  EXPECT_EQ(testing::stored_rows(*library_).size(), 2u);
}

TEST_F(FolderImport, BadFilesAmongGoodOnesFailWithTheirReasons) {
  video::test::ScopedEnv tools("LUMETTO_FFMPEG_DIR", "/usr/bin");
  jpeg("good.jpg", 32, 24);
  jpeg("nested/good2.jpg", 24, 32);
  // Serves only as bytes to cut in half, and is removed before the scan.
  const std::string whole = testing::read_bytes(jpeg("whole.jpg", 64, 64));
  fs::remove(in("whole.jpg"));
  struct Bad {
    fs::path path;
    std::string message_start;
  };
  // Filling the array also writes the files. gone.jpg is a good photo that is deleted only after
  // the scan.
  const Bad bad[] = {
      {bytes("truncated.jpg", whole.substr(0, whole.size() / 2)), "image error: "},
      {bytes("empty.jpg", ""), "image error: "},
      {bytes("text.png", "this is not a picture\n"), "image error: "},
      {bytes("huge.png", testing::png_header(40000, 40000)), "image error: "},
      {bytes("noise.mp4", std::string(4096, '\x5a')), "ffprobe failed: "},
      {jpeg(std::string("name-\xff.jpg")), std::string(kNotUtf8)},
      {jpeg("gone.jpg"), "io error: "},
  };
  // Taken while gone.jpg is still there, so it has to be erased from the expectation below.
  const auto before = contents(photos_.path());

  // The scan's list, with one file removed before it is prepared.
  auto items = pair_raw_with_stills(*library_, scan_folder(photos_.path(), root_.path()));
  ASSERT_TRUE(items);
  fs::remove(in("gone.jpg"));
  // import_items is called directly here, so the name that import_folder would set aside is taken
  // out by hand.
  items->keep_if([](const auto& item) { return fs::path(item.path).filename() != std::string("name-\xff.jpg"); });
  auto report = library::import_items(*library_, library::Source::local, *items);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->imported, 2u);
  std::map<fs::path, std::string> failed;
  for (const auto& f : report->failures) failed[f.path] = f.message;
  // The name that is not UTF-8 is refused by the folder import as a whole.
  ImportReport whole_run = import(photos_.path());
  EXPECT_EQ(whole_run.skipped, 2u);
  ASSERT_FALSE(whole_run.failures.empty());
  EXPECT_EQ(whole_run.failures.front().path, in(std::string("name-\xff.jpg")));
  // emplace keeps the first run's message for a file that failed twice, so only the name that is
  // not UTF-8 is added.
  for (const auto& f : whole_run.failures) failed.emplace(f.path, f.message);

  for (const Bad& b : bad) {
    ASSERT_TRUE(failed.contains(b.path)) << b.path;
    EXPECT_TRUE(failed[b.path].starts_with(b.message_start)) << b.path << ": " << failed[b.path];
  }
  EXPECT_EQ(failed.size(), std::size(bad));
  auto after_run = contents(photos_.path());
  auto expected = before;
  expected.erase(in("gone.jpg").string());
  // Apart from the file the test removed, names, bytes and links must be as they were: the import
  // writes nothing here.
  EXPECT_EQ(after_run, expected);
  EXPECT_EQ(testing::stored_rows(*library_).size(), 2u);
}

TEST_F(FolderImport, TwoImportsOfOneFolderAtOnceTakeEachFileOnce) {
  for (int i = 0; i < 6; ++i) jpeg("p" + std::to_string(i) + ".jpg");
  ImportReport a, b;
  std::thread other([&] { a = import(photos_.path()); });
  b = import(photos_.path());
  // The other thread writes `a`, so it must have ended before the sums are read.
  other.join();
  // Which run gets a file is open, so only the sums are fixed: six files offered twice make six
  // imported and six skipped.
  EXPECT_EQ(a.imported + b.imported, 6u);
  EXPECT_EQ(a.skipped + b.skipped, 6u);
  EXPECT_EQ(testing::stored_rows(*library_).size(), 6u);
  // One entry per stored photo, so the run that lost a file must leave no renders behind.
  EXPECT_EQ(testing::names_in(root_.path() / "renders").size(), 6u);

  // A second run of an unchanged folder skips what the first imported.
  ImportReport again = import(photos_.path());
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.skipped, 6u);
}

}  // namespace
}  // namespace lumetto::import
