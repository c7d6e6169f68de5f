/*
 * Tests Transcript on real files and priorMessages on entries in memory. The fixture gives each
 * test a fresh temporary folder, and chat() names a folder two levels below it that does not exist
 * at first, so append has to create the whole path. Tests of reading put prepared bytes in place
 * with write(); the others let append produce the file and then inspect it directly or through
 * read().
 */
#include "engine/transcript.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lumetto::engine::agent {
namespace {

namespace fs = std::filesystem;

// A private folder for one test, removed at its end.
class TranscriptFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
    // the real name.
    std::string dir = (fs::temp_directory_path() / "engine-transcript-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root_ = dir;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path chat() const { return root_ / "a" / "chat"; }
  // Replaces the whole file. The temporary stream closes at the end of its statement, so the bytes
  // are on disk before a test reads them; binary mode keeps "\r\n" as given.
  void write(const std::string& text) {
    fs::create_directories(chat());
    std::ofstream(chat() / "current.jsonl", std::ios::binary) << text;
  }
  fs::path root_;
};

std::string chars(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "가";  // three bytes, one code point
  return out;
}

TEST_F(TranscriptFolder, AppendWritesOneCompactLineAnEntryWithPrivateModes) {
  Transcript transcript(chat().string());
  transcript.append("user", "안녕 <b>", "", false, "run-1");
  transcript.append("tool", "", "get_photo", true, "run-1");
  transcript.append("cancelled", "", "", false, "");

  struct stat dir_stat {}, file_stat {};
  ASSERT_EQ(::stat(chat().c_str(), &dir_stat), 0);
  ASSERT_EQ(::stat((chat() / "current.jsonl").c_str(), &file_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);

  std::ifstream in(chat() / "current.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // The time is not known in advance, so the tail from `,"at":` is taken from the line itself and
  // the comparison covers what stands before it.
  const auto at = [](const std::string& line) { return line.substr(line.find(",\"at\":")); };
  EXPECT_EQ(lines[0], R"({"role":"user","text":"안녕 \u003cb\u003e","run_id":"run-1")" + at(lines[0]));
  EXPECT_EQ(lines[1], R"({"role":"tool","tool":"get_photo","error":true,"run_id":"run-1")" + at(lines[1]));
  EXPECT_EQ(lines[2], R"({"role":"cancelled")" + at(lines[2]));

  auto read = transcript.read();
  EXPECT_FALSE(read.error);
  ASSERT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.entries[0].Text, "안녕 <b>");
  EXPECT_EQ(read.entries[1].Tool, "get_photo");
  EXPECT_TRUE(read.entries[1].Error);
  EXPECT_GT(read.entries[2].At, 1700000000);
}

TEST_F(TranscriptFolder, ReadsNothingFromMissingEmptyAndBlankFiles) {
  Transcript transcript(chat().string());
  // "missing" stands for no file at all and must come first, because the later cases leave a file
  // behind.
  for (const char* text : {"missing", "", "\n\n  \n", "\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    if (std::string_view(text) != "missing") write(text);
    auto read = transcript.read();
    EXPECT_FALSE(read.error);
    EXPECT_TRUE(read.entries.empty());
  }
  auto off = Transcript("").read();
  EXPECT_FALSE(off.error);
  EXPECT_TRUE(off.entries.empty());
}

TEST_F(TranscriptFolder, SkipsBadLinesAndStopsAtALineOverFourMebibytes) {
  const std::string good = R"({"role":"user","text":"a","at":1})";
  // The upper-case ROLE is deliberate: the entry is still expected to have its role, so member
  // names match regardless of case.
  const std::string head = R"({"ROLE":"assistant","text":")", tail = R"(","at":2})";
  const std::string fits = head + std::string(kMaxLine - head.size() - tail.size(), 'b') + tail;
  ASSERT_EQ(fits.size(), kMaxLine);
  // Three lines are skipped: one is not JSON, one is no object and one has a role of the wrong
  // type. The line of exactly kMaxLine bytes is accepted, one byte more stops the reading, and the
  // good line after it is not returned, which leaves three entries.
  write(good + "\nnot json\n[1]\n{\"role\":5}\n" + fits + "\n" + good + "\n" + std::string(kMaxLine + 1, 'x') +
        "\n" + good + "\n");
  auto read = Transcript(chat().string()).read();
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error.text(), "bufio.Scanner: token too long");
  ASSERT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.entries[1].Role, "assistant");
  EXPECT_EQ(read.entries[1].At, 2);
}

TEST_F(TranscriptFolder, ArchiveMovesTheConversationAsideUnderANanosecondName) {
  Transcript transcript(chat().string());
  EXPECT_FALSE(transcript.archive());  // nothing yet
  transcript.append("user", "old", "", false, "run-1");
  ASSERT_FALSE(transcript.archive());
  EXPECT_TRUE(transcript.read().entries.empty());
  std::vector<fs::path> archived;
  for (const auto& file : fs::directory_iterator(chat())) archived.push_back(file.path());
  ASSERT_EQ(archived.size(), 1u);
  const std::string stem = archived[0].stem().string();
  EXPECT_EQ(archived[0].extension(), ".jsonl");
  // Nanoseconds since 1970 have 19 digits: ten for the seconds and nine for the fraction.
  EXPECT_GE(stem.size(), 19u);
  EXPECT_EQ(stem.find_first_not_of("0123456789"), std::string::npos);
  std::ifstream in(archived[0]);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("\"old\""), std::string::npos);
  transcript.append("user", "new", "", false, "run-2");
  EXPECT_EQ(transcript.read().entries.size(), 1u);
}

TEST(PriorMessages, KeepsTheNewestTurnsWithinTheBudgetStartingWithAUser) {
  std::vector<Entry> entries = {
      {.Role = "user", .Text = chars(15000)},      {.Role = "assistant", .Text = chars(15000)},
      {.Role = "user", .Text = chars(9000)},       {.Role = "tool", .Text = chars(30000), .Tool = "get_photo"},
      {.Role = "error", .Text = chars(30000)},     {.Role = "assistant", .Text = chars(9000)},
      {.Role = "cancelled"},                       {.Role = "user", .Text = chars(1000)},
      {.Role = "assistant", .Text = chars(1000)},
  };
  // From the newest, the sums are 1000, 2000, 11000, 20000 and 35000; the oldest user turn would
  // make 50000. The 15000 assistant turn fits but is dropped for leading the list, so four remain.
  // Tool and error texts do not count, and counting bytes, three to a character, would stop
  // sooner.
  auto messages = priorMessages(entries, 40000);
  ASSERT_EQ(messages.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"user", chars(9000)}, {"assistant", chars(9000)}, {"user", chars(1000)}, {"assistant", chars(1000)}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(messages[i].Role, want[i].first);
    EXPECT_EQ(messages[i].Content, want[i].second);
    EXPECT_TRUE(messages[i].ContentBlocks.empty());
  }
  EXPECT_TRUE(priorMessages({}, 40000).empty());
  EXPECT_TRUE(priorMessages({{.Role = "assistant", .Text = "x"}}, 40000).empty());
}

}  // namespace
}  // namespace lumetto::engine::agent
