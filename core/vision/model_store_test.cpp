// The model store against a fake model hub on 127.0.0.1 and the real lumetto-vision compile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "core/http/testing/fake_server.h"
#include "core/vision/models.h"
#include "core/vision/runner.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::models {
namespace {
namespace fs = std::filesystem;
using http::testing::FakeReply;
using http::testing::FakeServer;

// Forty lowercase hex digits, the one revision form download_model accepts. The first seven,
// 0123456, become part of the install folder's name.
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
// The download and compile errors checked below begin with this label, so the expected texts are
// built from it.
constexpr std::string_view kLabel = "테스트 모델";

// The stream is a temporary that closes at the semicolon, so the bytes are in the file before the
// caller's next statement reads it.
void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that does not exist reads as an empty string, so comparing with non-empty content also
// checks that the file is there.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stands in for the real compile where only the install's bookkeeping is under test.
constexpr std::string_view kFakeCompile = "mkdir -p \"$3/Telea.mlmodelc\"";

std::string text_of(const CoreError& error) { return error::core_error_text(error); }

// A telea package of two files on a fake hub; the second is larger than one read.
struct Store {
  vision::testing::World world;
  FakeServer server;
  std::string manifest = R"({"engine":"telea"})";
  std::string notes;
  ModelSpec spec;

  // The digests and sizes are taken from the same strings the hub serves, so spec and hub agree
  // until a test changes one of them. The two variables lead install_model to this world's folder
  // and this hub, and the destructor unsets them again.
  Store() {
    // 1,572,871 bytes, one and a half times the 1 MiB download buffer. A fetch therefore writes
    // one full buffer and then a rest of 524,295 bytes.
    notes.resize((std::size_t{3} << 19) + 7);
    // The pattern repeats every 23 bytes, which does not divide a 1 MiB chunk, so a chunk written
    // twice or in the wrong place changes the digest.
    for (std::size_t i = 0; i < notes.size(); ++i) notes[i] = static_cast<char>('a' + i % 23);
    spec = ModelSpec{.name = "telea",
                     .label = std::string(kLabel),
                     .repository = "owner/telea",
                     .revision = std::string(kRevision),
                     .package = "Telea.mlpackage",
                     .files = {{"Telea.mlpackage/manifest.json", digest_of(manifest),
                                manifest.size()},
                               {"Telea.mlpackage/notes.txt", digest_of(notes), notes.size()}}};
    ::setenv("LUMETTO_MODEL_STORE", world.file("store").c_str(), 1);
    ::setenv("LUMETTO_MODEL_BASE", server.base_url().c_str(), 1);
    // Routes come last because path_of reads the file paths from spec.
    serve(0, manifest);
    serve(1, notes);
  }
  ~Store() {
    ::unsetenv("LUMETTO_MODEL_STORE");
    ::unsetenv("LUMETTO_MODEL_BASE");
  }

  // Hashes through file_sha256 itself, which needs a file. FileDigestMatchesSha256sum checks that
  // function against an outside tool.
  std::string digest_of(std::string_view bytes) {
    const fs::path scratch = world.file("scratch");
    write_bytes(scratch, bytes);
    return *file_sha256(scratch);
  }
  // Must match the address fetch_file builds after the base: repository, "resolve", revision, then
  // the file's path.
  std::string path_of(std::size_t file) const {
    return "/owner/telea/resolve/" + std::string(kRevision) + "/" + spec.files[file].path;
  }
  // The handler keeps its own copy of the reply, so the caller's may go away. Tests call this
  // again for a routed path to change what the hub sends.
  void answer(std::size_t file, FakeReply reply) {
    server.route("GET", path_of(file), [reply](const auto&) { return reply; });
  }
  void serve(std::size_t file, std::string body) {
    FakeReply reply;
    reply.body = std::move(body);
    answer(file, std::move(reply));
  }
  // Counts requests, not successes: a fetch that was refused or cut off is in the number too.
  int fetches(std::size_t file) const {
    auto log = server.requests();
    return static_cast<int>(std::count_if(log.begin(), log.end(),
                                          [&](const auto& r) { return r.path == path_of(file); }));
  }
  fs::path dir() const { return model_dir(world.file("store"), spec); }
  fs::path source(std::size_t file) const { return dir() / "source" / spec.files[file].path; }
  // Searches the whole install folder, since a partial lies beside its target deep under source. A
  // folder that does not exist sets ec and counts as having none.
  bool partial_left() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir(), ec); !ec && it != decltype(it)();
         it.increment(ec)) {
      if (it->path().extension() == ".partial") return true;
    }
    return false;
  }
};

// Each break spoils one field that download_set_up checks: an empty repository, a 39-digit
// revision, a capital in the revision, a 63-digit digest, a capital in a digest. The refusal must
// come before any request reaches the hub.
TEST(ModelTable, RowsWithoutADownloadSetUpAreRefused) {
  const std::function<void(ModelSpec&)> breaks[] = {
      [](ModelSpec& s) { s.repository.clear(); },
      [](ModelSpec& s) { s.revision.pop_back(); },
      [](ModelSpec& s) { s.revision[0] = 'A'; },
      [](ModelSpec& s) { s.files[1].sha256.pop_back(); },
      [](ModelSpec& s) { s.files[1].sha256[3] = 'F'; },
  };
  Store store;
  for (const auto& broken : breaks) {
    // A fresh copy each turn, so that one break is tested at a time.
    ModelSpec spec = store.spec;
    broken(spec);
    auto done = download_model(spec, store.dir(), store.server.base_url(), {});
    ASSERT_FALSE(done);
    EXPECT_EQ(text_of(done.error()), std::string(kLabel) +
                                         "을(를) 받지 못했어요: no download is set up for this "
                                         "model in this build");
    EXPECT_TRUE(store.server.requests().empty());
  }
}

TEST(ModelTable, ReadsRowsAndRefusesPathsOutsideThePackage) {
  // Puts the path under test into an otherwise readable row. "r" and "d" will do as revision and
  // digest because read_model_table does not check their form; download_model does that later.
  auto row = [](std::string_view path) {
    return R"([{"name":"m","label":"L","repository":"o/r","revision":"r","package":"P.mlpackage",
               "files":[{"path":")" +
           std::string(path) + R"(","sha256":"d","size":5}]}])";
  };
  auto table = read_model_table(row("P.mlpackage/a/b.bin"));
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ((*table)[0].files[0].path, "P.mlpackage/a/b.bin");
  EXPECT_EQ((*table)[0].files[0].size, 5u);
  // The first path starts in the right package but climbs out with "..", the second is absolute,
  // the third starts in another package and the last is empty.
  for (std::string_view bad : {"P.mlpackage/../../x", "/etc/passwd", "Other.mlpackage/a", ""}) {
    auto refused = read_model_table(row(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().is<error::InvalidEdit>()) << bad;
  }
  // The text is valid JSON, but the row lacks its other keys, and that must also come back as a
  // JsonError.
  auto broken = read_model_table(R"([{"name":"m"}])");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<JsonError>());
}

TEST(ModelTable, AnEnvironmentTableFileReplacesTheBuiltOneOnlyWhenItReads) {
  vision::testing::World world;
  // A copy, because model_table returns a view of rows that use_model_table replaces.
  const std::vector<ModelSpec> built(model_table().begin(), model_table().end());
  const fs::path good = world.file("good.json");
  write_bytes(good, R"([{"name":"m","label":"L","repository":"o/r","revision":"r",
                         "package":"P.mlpackage","files":[]}])");
  const fs::path broken = world.file("broken.json");
  write_bytes(broken, R"([{"name":"m"}])");
  enum class Outcome { kRead, kIo, kJson };
  struct Case {
    std::optional<fs::path> file;
    Outcome outcome;
    std::string_view first;  // the first row's name afterwards
  };
  // The missing file fails at open. The folder can be opened for reading but fails at the first
  // read, so both give an IoError. After each failure the built table, with "lama" first, must
  // still be in use.
  for (const Case& c : {Case{std::nullopt, Outcome::kRead, "lama"},
                        Case{world.file("none.json"), Outcome::kIo, "lama"},
                        Case{world.dir.path(), Outcome::kIo, "lama"},
                        Case{broken, Outcome::kJson, "lama"}, Case{good, Outcome::kRead, "m"}}) {
    const std::string what = c.file ? c.file->string() : "unset";
    // Puts the built rows back, so a table left by the turn before cannot pass for this one's
    // result.
    use_model_table(built);
    if (c.file) {
      ::setenv("LUMETTO_MODEL_TABLE", c.file->c_str(), 1);
    } else {
      ::unsetenv("LUMETTO_MODEL_TABLE");
    }
    auto used = use_model_table_from_environment();
    EXPECT_EQ(used.has_value(), c.outcome == Outcome::kRead) << what;
    if (!used) {
      // Both kinds are compared each time, so an error of the wrong kind fails as well as a
      // missing one.
      EXPECT_EQ(used.error().is<IoError>(), c.outcome == Outcome::kIo) << what;
      EXPECT_EQ(used.error().is<JsonError>(), c.outcome == Outcome::kJson) << what;
    }
    ASSERT_FALSE(model_table().empty()) << what;
    EXPECT_EQ(model_table()[0].name, c.first) << what;
  }
  ::unsetenv("LUMETTO_MODEL_TABLE");
  // The table belongs to the whole process; later tests in this program expect the built one.
  use_model_table(built);
}

TEST(ModelStore, FileDigestMatchesSha256sum) {
  vision::testing::World world;
  const fs::path empty = world.file("empty");
  write_bytes(empty, "");
  // An empty file ends the read loop at its first read, so the digest is finished without any
  // update.
  EXPECT_EQ(*file_sha256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Over two reads, against the system's own tool.
  std::string bytes((std::size_t{5} << 19) + 3, '\0');
  // The 2,621,443 bytes fill two chunks of 1 MiB and leave 524,291 for a third. The pattern
  // repeats every 251 bytes, so the full chunks differ and swapping them would change the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const fs::path big = world.file("big");
  write_bytes(big, bytes);
  FILE* pipe = ::popen(("sha256sum '" + big.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Only the 64 hex digits at the start of the tool's line are read; the file name after them is
  // left in the pipe.
  char line[65] = {};
  ASSERT_EQ(std::fread(line, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_EQ(*file_sha256(big), std::string(line, 64));

  auto missing = file_sha256(world.file("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<IoError>());
}

TEST(ModelStore, InstallsWithTheRealHelperAndReinstallsWhenTheCompiledFolderIsGone) {
  Store store;
  store.world.counted_real_helper();
  library::Library& library = *store.world.library;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto progress = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };

  // The folder is the row's name, a dash and the first seven digits of the revision.
  EXPECT_EQ(store.dir(), store.world.file("store") / "telea-0123456");
  auto installed = install_model(library, store.spec, progress);
  ASSERT_TRUE(installed) << text_of(installed.error());
  EXPECT_EQ(*installed, store.dir() / "compiled" / "Telea.mlmodelc");
  EXPECT_TRUE(fs::is_regular_file(*installed / "manifest.json"));
  EXPECT_TRUE(fs::exists(store.dir() / ".done"));
  // The downloaded package is deleted once .done is written, so a later reinstall has to fetch it
  // again.
  EXPECT_FALSE(fs::exists(store.dir() / "source"));
  EXPECT_EQ(*installed_model(library, store.spec), *installed);

  const std::uint64_t total = store.manifest.size() + store.notes.size();
  // Traced for the 18-byte manifest: 18 after the first file, 1,048,594 after one full buffer of
  // the second, 1,572,889 after its rest.
  ASSERT_GE(reports.size(), 3u);  // the larger file comes in more than one write
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // The total covers both files from the first report on, and the count carries over from one
    // file to the next without going back.
    EXPECT_EQ(reports[i].second, total);
    EXPECT_LE(reports[i].first, total);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
  }
  EXPECT_EQ(reports.back().first, total);

  // Installed: nothing fetched, nothing compiled.
  ASSERT_TRUE(install_model(library, store.spec, {}));
  // One fetch for each file, both from the first install; the second call returned as soon as
  // installed_model found the folder.
  EXPECT_EQ(store.fetches(0) + store.fetches(1), 2);
  EXPECT_EQ(store.world.starts(), 1);

  // .done without the compiled folder is not installed, and the next install starts over.
  store.world.fake_helper(std::string(kFakeCompile));
  fs::remove_all(*installed);
  EXPECT_FALSE(*installed_model(library, store.spec));
  ASSERT_TRUE(install_model(library, store.spec, {}));
  // The first install removed source, so no verified file is left to skip and both counts go from
  // 1 to 2.
  EXPECT_EQ(store.fetches(0), 2);
  EXPECT_EQ(store.fetches(1), 2);
  EXPECT_EQ(store.world.starts(), 2);
  EXPECT_TRUE(fs::is_directory(*installed));
}

TEST(ModelStore, VerifiedFilesAreSkippedAndWrongOnesFetchedAgain) {
  Store store;
  // The first file is already right. The second has its final name but the wrong content, so its
  // presence alone must not count.
  write_bytes(store.source(0), store.manifest);
  write_bytes(store.source(1), "stale");
  std::vector<std::uint64_t> done;
  // Called without install_model, so no helper is needed and the source files stay in place to be
  // checked.
  auto fetched = download_model(store.spec, store.dir(), store.server.base_url(),
                                [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
  ASSERT_TRUE(fetched) << text_of(fetched.error());
  EXPECT_EQ(store.fetches(0), 0);
  EXPECT_EQ(store.fetches(1), 1);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.front(), store.manifest.size());  // the verified file counts whole at once
  // The rename at the end of the fetch put the new file over the stale one.
  EXPECT_EQ(read_bytes(store.source(1)), store.notes);
  EXPECT_FALSE(store.partial_left());
}

TEST(ModelStore, AFailedFileLeavesNoPartialAndKeepsTheVerifiedOnes) {
  const std::string label(kLabel);
  // The reply is made from the store when the case runs, because several cases are built out of
  // its notes.
  struct Case {
    std::string_view name;
    std::function<FakeReply(const Store&)> reply;
    std::string text_start;  // empty: the download succeeds
  };
  // The first two cases fail on the status and the third on a body that stops after 70,000 bytes.
  // The tripled body is stopped by the size in the table, before any digest is taken.
  const Case cases[] = {
      {"not found",
       [](const Store&) { return FakeReply{.status = 404, .body = "no such file"}; },
       label + "을(를) 받지 못했어요: HTTP status 404 for "},
      {"server error", [](const Store&) { return FakeReply{.status = 503}; },
       label + "을(를) 받지 못했어요: HTTP status 503 for "},
      {"cut body",
       [](const Store& s) { return FakeReply{.body = s.notes, .cut_after = 70000}; },
       label + "을(를) 받다가 끊겼어요: "},
      {"other content",
       [](const Store& s) {
         // One flipped bit leaves the length as it was, so only the digest can tell the two apart.
         std::string other = s.notes;
         other[other.size() / 2] ^= 1;
         return FakeReply{.body = other};
       },
       label + "이(가) 원래 파일과 달라요. 다시 시도해 주세요."},
      {"longer than the table says",
       [](const Store& s) { return FakeReply{.body = s.notes + s.notes + s.notes}; },
       label + "이(가) 원래 파일과 달라요. 다시 시도해 주세요."},
      {"redirect off the web",
       [](const Store&) {
         // The download request allows file addresses for the shipped hub, yet a web reply must
         // not be able to redirect to one.
         return FakeReply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
       },
       label + "을(를) 받지 못했어요: "},
      {"redirect to a mirror",
       [](const Store&) {
         // A redirect to another path on the same hub is followed, and the content is still
         // checked against the table's digest.
         return FakeReply{.status = 302, .headers = {{"Location", "/mirror/notes.txt"}}};
       },
       ""},
  };
  Store store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, files verified in an earlier case would be skipped and the hub not asked.
    fs::remove_all(store.dir());
    store.answer(1, c.reply(store));
    store.server.route("GET", "/mirror/notes.txt",
                       [&](const auto&) { return FakeReply{.body = store.notes}; });
    auto installed = install_model(*store.world.library, store.spec, {});
    EXPECT_FALSE(store.partial_left());
    // The manifest is fetched first, so it is complete before the second file goes wrong and must
    // survive that failure.
    EXPECT_EQ(read_bytes(store.source(0)), store.manifest);
    if (c.text_start.empty()) {
      // The helper is missing in this world, so the install stops after the download.
      ASSERT_FALSE(installed);
      EXPECT_EQ(text_of(installed.error()), vision::kHelperMissing);
      EXPECT_EQ(read_bytes(store.source(1)), store.notes);
      continue;
    }
    ASSERT_FALSE(installed);
    // Only the start is compared, because the rest holds the hub's address or the client's own
    // message.
    EXPECT_TRUE(text_of(installed.error()).starts_with(c.text_start)) << text_of(installed.error());
    // A file gets its final name only after its digest matched, so a failed one must not be found
    // under it.
    EXPECT_FALSE(fs::exists(store.source(1)));
    EXPECT_FALSE(fs::exists(store.dir() / ".done"));
  }
}

TEST(ModelStore, TwoInstallsAtOnceDownloadOnce) {
  Store store;
  store.world.fake_helper(std::string(kFakeCompile));
  // Both start as failures, so a thread that stored nothing would fail the checks below.
  CoreResult<fs::path> first = fail(error::Video{"not run"});
  CoreResult<fs::path> second = fail(error::Video{"not run"});
  {
    // The jthreads join at the closing brace, so both results are final before they are read.
    std::jthread a([&] { first = install_model(*store.world.library, store.spec, {}); });
    std::jthread b([&] { second = install_model(*store.world.library, store.spec, {}); });
  }
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Whichever install takes the model lock second finds the finished folder and neither fetches
  // nor compiles.
  EXPECT_EQ(store.fetches(0), 1);
  EXPECT_EQ(store.fetches(1), 1);
  EXPECT_EQ(store.world.starts(), 1);
}

TEST(ModelStore, CompileFailuresKeepTheDownloadForTheNextAttempt) {
  const std::string label(kLabel);
  struct Case {
    std::string_view helper;  // the fake helper's script; empty: no helper at all
    std::string text;
  };
  // The first script fails with padded output, which must arrive trimmed. The second exits with 0
  // but makes no compiled folder, which still counts as a failure, with its output as the reason.
  const Case cases[] = {
      {"echo '  {\"error\":\"failed\",\"message\":\"bad model\"}  '; exit 3",
       label + "을(를) 이 Mac에 맞게 준비하지 못했어요: {\"error\":\"failed\",\"message\":\"bad "
               "model\"}"},
      {"echo done; exit 0", label + "을(를) 이 Mac에 맞게 준비하지 못했어요: done"},
      {"", std::string(vision::kHelperMissing)},
  };
  Store store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(store.dir());
    // An empty script means that LUMETTO_VISION names a file nobody made, which the install
    // reports as a missing helper.
    if (c.helper.empty()) {
      ::setenv("LUMETTO_VISION", store.world.file("missing-helper").c_str(), 1);
    } else {
      store.world.fake_helper(std::string(c.helper));
    }
    auto installed = install_model(*store.world.library, store.spec, {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(text_of(installed.error()), c.text);
    EXPECT_FALSE(fs::exists(store.dir() / ".done"));
    // The source is deleted only after a finished install, so the next attempt checks these files
    // by digest and need not fetch them.
    EXPECT_EQ(read_bytes(store.source(1)), store.notes);
  }
}

TEST(ModelStore, AnInstallKilledMidDownloadResumesWithTheMissingFile) {
  Store store;
  // The second file stalls after its first part, long enough for the kill.
  store.answer(1, FakeReply{.parts = {{std::chrono::milliseconds(0), store.notes.substr(0, 4096)},
                                      {std::chrono::milliseconds(20000), store.notes.substr(4096)}}});
  // The hub's threads stay in the parent, since fork copies only the calling thread; the child
  // reaches the hub over its socket.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the destructors and the test framework's own exit,
  // as both belong to the parent.
  if (child == 0) {
    auto ignored = download_model(store.spec, store.dir(), store.server.base_url(), {});
    ::_exit(ignored ? 0 : 1);
  }
  // Waits up to 5 seconds, 500 turns of 10 ms, until the hub has logged the request for the second
  // file. The manifest is in place by then, since files are fetched in order.
  for (int i = 0; i < 500 && store.fetches(1) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves time for the first 4,096 bytes to arrive, long before the 20-second pause ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(store.fetches(1), 1);
  EXPECT_EQ(read_bytes(store.source(0)), store.manifest);
  // The kill can leave a partial file behind but not the target, because the rename is the last
  // step of a fetch.
  EXPECT_FALSE(fs::exists(store.source(1)));
  EXPECT_FALSE(fs::exists(store.dir() / ".done"));

  store.serve(1, store.notes);
  auto fetched = download_model(store.spec, store.dir(), store.server.base_url(), {});
  ASSERT_TRUE(fetched) << text_of(fetched.error());
  EXPECT_EQ(read_bytes(store.source(1)), store.notes);
  // Resuming works by whole files: the manifest passes its digest check and is not asked for
  // again, while the second file is fetched from its start.
  EXPECT_EQ(store.fetches(0), 1);
  EXPECT_EQ(store.fetches(1), 2);
}

TEST(ModelStore, FolderBytesCountsRegularFilesOnly) {
  vision::testing::World world;
  const fs::path root = world.file("models");
  write_bytes(root / "a" / "one", std::string(10, 'x'));
  write_bytes(root / "a" / "b" / "two", std::string(300, 'x'));
  write_bytes(root / "three", "abc");
  // Both this file and the link to it must stay out of the sum; following the link would give
  // 5,313.
  write_bytes(world.file("outside"), std::string(5000, 'x'));
  fs::create_symlink(world.file("outside"), root / "link");
  fs::create_directory_symlink(world.file("tmp"), root / "dirlink");
  // 10 + 300 + 3 bytes from the three regular files.
  EXPECT_EQ(folder_bytes(root), 313u);
  EXPECT_EQ(folder_bytes(world.file("none")), 0u);
}

}  // namespace
}  // namespace lumetto::models
