/*
 * Drives the runner with small shell scripts in place of the real helper, and checks the strict
 * reading of answers and the cache files built from them. Each test that starts a process or makes
 * a temporary folder first creates a World, which supplies the fake helper and the paths used.
 * Output parsing, argument passing, start failures, stopping and folder clean-up are covered
 * separately.
 */
#include "core/vision/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <limits>

#include "core/vision/answer.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::vision {
namespace {

const CoreError kNoAnswerError = error::Video{std::string(kNoAnswer)};

// What the real helper never prints: the script's output (printf format) and exit status.
struct RunCase {
  const char* name;
  // Placed between single quotes in the script, so it must not contain one. The doubled
  // backslashes leave \n for the shell's printf to expand, and %% prints one percent sign.
  const char* output;
  // Varied to show that it does not matter: the failure line exits with 1 and is still read as an
  // Answer.
  int status;
  std::optional<Answer> want;  // none: the "macOS 14" failure
};

TEST(Runner, ReadsOnlyTheLastLineAsAnAnswer) {
  testing::World world;
  Answer empty_faces;
  // An empty list that is present, as opposed to no faces member at all.
  empty_faces.faces.emplace();
  Answer file_failure;
  file_failure.error = "file";
  file_failure.message = "the image could not be read";
  Answer done;
  done.done = true;
  // The cases that expect none have a last line that is empty, has text after the object, or holds
  // a null or repeated done. Keys the Answer does not know are skipped, and an empty object is a
  // valid Answer with nothing set.
  const RunCase cases[] = {
      {"two lines", "progress 50%%\\n{\"faces\":[]}\\n", 0, empty_faces},
      {"crlf", "{\"faces\":[]}\\r\\n", 0, empty_faces},
      {"no final line feed", "{\"faces\":[]}", 0, empty_faces},
      {"double line feed", "{\"faces\":[]}\\n\\n", 0, std::nullopt},
      {"empty at 0", "", 0, std::nullopt},
      {"empty at 1", "", 1, std::nullopt},
      {"failure line", "{\"error\":\"file\",\"message\":\"the image could not be read\"}\\n", 1,
       file_failure},
      {"skipped keys", "{\"done\":true,\"width\":3,\"height\":2,\"count\":1}\\n", 0, done},
      {"empty object", "{}\\n", 0, Answer{}},
      {"null done", "{\"done\":null}\\n", 0, std::nullopt},
      {"repeated done", "{\"done\":true,\"done\":true}\\n", 0, std::nullopt},
      {"trailing text", "{\"done\":true} x\\n", 0, std::nullopt},
      {"white space around", " \\t{\"done\":true} \\r\\n", 0, done},
      {"invalid utf-8 before", "\\377\\n{\"done\":true}\\n", 0, done},
  };
  for (const RunCase& c : cases) {
    world.fake_helper("printf '" + std::string(c.output) + "'; exit " + std::to_string(c.status));
    auto answer = run_helper({"faces", "x.jpg"});
    if (c.want) {
      ASSERT_TRUE(answer) << c.name << ": " << error::debug_text(answer.error());
      EXPECT_EQ(*answer, *c.want) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), kNoAnswerError) << c.name;
    }
  }
}

TEST(Runner, PassesArgumentsAsTheyAreWithEmptyInput) {
  testing::World world;
  // Brackets around each argument would expose one that was split, joined or dropped. cat ends at
  // end of input, so the run also shows that standard input is closed rather than left waiting.
  world.fake_helper("for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                    world.file("args").string() + "'; cat > '" + world.file("stdin").string() +
                    "'; echo '{\"done\":true}'");
  // The space, the dollar sign and the quotes would come out changed if a shell handled the
  // command line.
  auto line = run_helper_raw({"segment", "a b.jpg", "$HOME", "m.png", "{\"points\":[]}"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"done\":true}");
  std::ifstream args(world.file("args")), in(world.file("stdin"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(args), {}),
            "[segment][a b.jpg][$HOME][m.png][{\"points\":[]}]");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST(Runner, MissingOrUnstartableHelpers) {
  testing::World world;  // LUMETTO_VISION names a path that does not exist
  const CoreError missing = error::Video{std::string(kHelperMissing)};
  EXPECT_EQ(run_helper({"faces", "x"}).error(), missing);
  EXPECT_EQ(run_helper_raw({"faces", "x", "y"}).error(), missing);
  // A regular file that cannot be executed: "macOS 14" for the answer runner, Io for the raw one.
  std::ofstream(world.file("plain")) << "not a program";
  ::setenv("LUMETTO_VISION", world.file("plain").c_str(), 1);
  // The same failed start gives two different errors, one for each StartFailure value.
  EXPECT_EQ(run_helper({"faces", "x"}).error(), kNoAnswerError);
  EXPECT_TRUE(run_helper_raw({"faces", "x", "y"}).error().is<IoError>());
}

TEST(Runner, AStopKillsTheHelper) {
  testing::World world;
  // exec lets sleep replace the shell, so the kill hits the sleeping process itself and no child
  // is left holding the output pipe open.
  world.fake_helper("printf 'x\\n' >&2; exec sleep 30");
  std::stop_source stop;
  std::thread stopper([&] {
    // Gives the helper time to start, so that the stop meets a running process.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = run_helper({"faces", "x"}, stop.get_token());
  stopper.join();
  // The limit lies far above the 200 ms delay and far below the 30 s sleep, so the run can pass
  // only if the stop ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(answer.error(), CoreError(error::Video{"cancelled"}));
}

TEST(Runner, AnswerErrorTexts) {
  EXPECT_EQ(error::core_error_text(answer_error("file", "the image could not be read")),
            "invalid edit: 사진을 분석하지 못했어요: the image could not be read");
  // Without a message the text simply ends after the colon and space.
  EXPECT_EQ(error::core_error_text(answer_error("failed", std::nullopt)),
            "invalid edit: 사진을 분석하지 못했어요: ");
  // This code has a text of its own, and the message passed along with it is dropped.
  EXPECT_EQ(answer_error("no_subject", "ignored"),
            CoreError(error::InvalidEdit{
                "이 사진에서는 배경과 구분되는 사람·물건을 찾지 못했어요. 풍경처럼 앞에 놓인 "
                "대상이 없는 사진은 배경을 지울 수 없어요."}));
  // An Answer with no error code gives the same failure as unreadable output.
  EXPECT_EQ(failed_answer(Answer{}), kNoAnswerError);
}

TEST(Answers, RecordsReadStrictly) {
  struct Line {
    const char* text;
    bool readable;
  };
  // The refused lines lack a bbox, give it three or five numbers, use a negative instance, put
  // null in person, give a landmark point three numbers, repeat a landmark name, or are an array
  // instead of an object. Null is accepted for the top-level subjects, horizon and error.
  const Line lines[] = {
      {R"({"subjects":[{"instance":1,"bbox":[0,0,1,1],"area":0.5}]})", true},
      {R"({"subjects":[{"instance":1,"area":0.5}]})", false},
      {R"({"subjects":[{"instance":1,"bbox":[0,0,1],"area":0.5}]})", false},
      {R"({"subjects":[{"instance":1,"bbox":[0,0,1,1,1],"area":0.5}]})", false},
      {R"({"subjects":[{"instance":-1,"bbox":[0,0,1,1],"area":0.5}]})", false},
      {R"({"subjects":[{"instance":1,"bbox":[0,0,1,1],"area":0.5,"person":null}]})", false},
      {R"({"subjects":null,"horizon":null,"error":null})", true},
      {R"({"faces":[{"bbox":[0,0,1,1],"landmarks":{"nose":[[0.5,0.5,1]]}}]})", false},
      {R"({"faces":[{"bbox":[0,0,1,1],"landmarks":{"a":[],"a":[]}}]})", false},
      {R"({"attention":[{"bbox":[0,0,1,1],"confidence":1}],"horizon":-1.5e0})", true},
      {R"([true])", false},
  };
  for (const Line& line : lines) EXPECT_EQ(read_answer(line.text).has_value(), line.readable) << line.text;
  auto found = read_answer(R"({"subjects":[{"instance":7,"bbox":[0.1,0.2,0.3,0.4],"area":1}]})");
  ASSERT_TRUE(found && found->subjects);
  // The integer 1 is read as an area of 1.0, and the members absent from the line keep their
  // defaults.
  EXPECT_EQ(found->subjects->at(0), (Found{7, {0.1f, 0.2f, 0.3f, 0.4f}, 1.0f, false, false, {}}));
}

TEST(Answers, CacheFilesRoundTripByteExactly) {
  std::vector<FaceShape> faces = {
      {{0.1f, 0.2f, 0.3f, 0.4f}, {{"right_eye", {{0.5f, 0.25f}}}, {"left_eye", {}}}}};
  // right_eye is listed first here but left_eye comes first in the expected text, so landmarks are
  // written in name order. Comparing the exact text also pins the short float form, 0.1 and not a
  // longer expansion.
  const std::string text = faces_file(1, faces);
  EXPECT_EQ(text,
            R"({"format":1,"faces":[{"bbox":[0.1,0.2,0.3,0.4],"landmarks":{"left_eye":[],"right_eye":[[0.5,0.25]]}}]})");
  EXPECT_EQ(read_faces_file(text, 1), faces);
  // A file written under another format number reads as none, so a raised number retires old cache
  // files.
  EXPECT_EQ(read_faces_file(text, 2), std::nullopt);
  std::vector<Subject> subjects = {{1, SubjectKind::animal, "dog", "강아지", {0, 0, 1, 0.5f}, 0.25f}};
  const std::string s = subjects_file(1, subjects);
  EXPECT_EQ(s,
            R"({"format":1,"subjects":[{"index":1,"kind":"animal","label":"dog","name":"강아지","bbox":[0.0,0.0,1.0,0.5],"area":0.25}]})");
  EXPECT_EQ(read_subjects_file(s, 1), subjects);
  // Swaps in a kind that is not known, which must make the file unreadable instead of yielding a
  // default kind.
  std::string other = s;
  other.replace(other.find("animal"), 6, "plant");
  EXPECT_EQ(read_subjects_file(other, 1), std::nullopt);
  // JSON has no number for NaN, so a subject with such an area can be written but must not read
  // back.
  subjects[0].area = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(read_subjects_file(subjects_file(1, subjects), 1), std::nullopt);
}

TEST(TempDir, PrivateAndRemovedWhenDropped) {
  testing::World world;
  std::filesystem::path path;
  {
    auto folder = temp_dir();
    ASSERT_TRUE(folder);
    path = folder->path();
    EXPECT_TRUE(path.filename().string().starts_with("lumetto-vision-"));
    // Shows that the environment is consulted, because the fallback would have put the folder
    // directly under /tmp.
    EXPECT_EQ(path.parent_path(), world.file("tmp"));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Leaves something inside, so the removal has to be recursive to succeed.
    std::ofstream(path / "mask.png") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace lumetto::vision
