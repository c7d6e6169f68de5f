/*
 * Runs run_helper against small shell scripts written for each case and compares the heard
 * segments, or the exact error text, with what is expected. Each test points LUMETTO_TRANSCRIBE at
 * a script, or at a path with nothing there, before it calls run_helper. No audio file is created,
 * so only the launch, the arguments and the reading of the output are tested.
 */
#include "core/video/transcribe.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/video/test_support.h"

namespace lumetto::transcribe {
namespace {

namespace fs = std::filesystem;

// A stand-in helper that records its arguments, prints `output` and exits.
struct FakeHelper {
  video::test::TempDir dir;
  // Must stay below `dir`: members are initialized in declaration order and this one reads
  // dir.path().
  fs::path script = dir.path() / "lumetto-transcribe";

  // `before` is raw shell, run after the arguments are recorded and before the output is printed.
  explicit FakeHelper(const std::string& output, const std::string& before = "") {
    // The output goes through a file and cat, so quotes, carriage returns and the 0xff byte need
    // no shell quoting.
    std::ofstream(dir.path() / "out", std::ios::binary) << output;
    // printf repeats its format for each argument, giving one per line. The temporary stream
    // closes at the end of the statement, so the script is complete before it is started.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir.path() / "args").string()
                          << "'\n" << before << "\ncat '" << (dir.path() / "out").string()
                          << "'\n";
    ::chmod(script.c_str(), 0700);
  }
  std::string args() const {
    // If the script never ran there is no such file, and the result is an empty string.
    std::ifstream in(dir.path() / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

const std::string kNoAnswer = "받아 적지 못했어요: no answer from the helper";

TEST(RunHelper, TheLastDoneOrFailedLineDecides) {
  struct Case {
    std::string name, output;
    std::vector<Heard> heard;  // on success
    // Empty means success is expected, even with no segments: "failure then done" must give an
    // empty list.
    std::string failure;       // else its text
  };
  const std::vector<Case> cases{
      {"heard then done",
       "{\"start\":0.5,\"end\":1.25,\"text\":\"hello\"}\n[2,3,\"world\"]\n"
       "{\"done\":true,\"locale\":\"en-US\"}\n",
       {{"hello", 0.5f, 1.25f}, {"world", 2, 3}}, ""},
      {"done then model failure",
       "{\"done\":true}\n{\"error\":\"model\",\"message\":\"offline\"}\n", {},
       "받아쓰기 언어 모델을 내려받지 못했어요. 인터넷에 연결된 상태에서 다시 해 주세요. (offline)"},
      {"failure then done", "{\"error\":\"file\",\"message\":\"x\"}\r\n{\"done\":true}\r\n", {}, ""},
      {"heard lines then the end", "[0,1,\"words\"]\n{\"done\":false}\n", {}, kNoAnswer},
      {"nothing at all", "", {}, kNoAnswer},
      {"punctuation dropped, Hangul and digits kept",
       "[0,1,\" ... \"]\n[1,2,\"안녕\"]\n[2,3,\"?!\"]\n[3,4,\"42\"]\n{\"done\":true}",
       {{"안녕", 1, 2}, {"42", 3, 4}}, ""},
      {"not JSON or other keys skipped",
       "hello\n{\"other\":1}\n[1,2]\n{\"start\":\"0\",\"end\":1,\"text\":\"a\"}\n[0,1,\"a\"] x\n"
       "{\"done\":true}\n",
       {}, ""},
      {"unsupported os", "{\"error\":\"unsupported_os\",\"message\":\"ignored\"}\n", {},
       "말소리 받아쓰기는 macOS 26 이상에서만 돼요."},
      {"locale", "{\"error\":\"locale\",\"message\":\"fr-FR\"}\n", {},
       "이 언어는 받아 적을 수 없어요 (fr-FR)."},
      {"other code", "{\"error\":\"busy\",\"message\":\"later\"}\n", {}, "받아 적지 못했어요: later"},
      {"invalid UTF-8", "[0,1,\"a\"]\n[1,2,\"\xff\"]\n{\"done\":true}\n", {},
       "io error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper helper(c.output);
    video::test::ScopedEnv env("LUMETTO_TRANSCRIBE", helper.script.c_str());
    auto heard = run_helper(helper.dir.path() / "speech.wav", "en-US");
    if (c.failure.empty()) {
      ASSERT_TRUE(heard) << error::core_error_text(heard.error());
      // Fatal, so the loop below can't index past a shorter result; it also ends the test before
      // the later cases.
      ASSERT_EQ(heard->size(), c.heard.size());
      for (std::size_t i = 0; i < c.heard.size(); ++i) {
        EXPECT_EQ((*heard)[i].text, c.heard[i].text);
        // Exact comparison works because times such as 0.5 and 1.25 have exact binary values.
        EXPECT_EQ((*heard)[i].start, c.heard[i].start);
        EXPECT_EQ((*heard)[i].end, c.heard[i].end);
      }
    } else {
      ASSERT_FALSE(heard);
      EXPECT_EQ(error::core_error_text(heard.error()), c.failure);
    }
  }
}

TEST(RunHelper, PassesLocaleAndPathAndDrainsAFloodOnStandardError) {
  // Four MiB on standard error before a word on standard output: a helper blocked on a
  // full pipe would never print it.
  FakeHelper helper("[0,1,\"hi\"]\n{\"done\":true}\n",
                    "head -c 4194304 /dev/zero | tr '\\0' x >&2");
  video::test::ScopedEnv env("LUMETTO_TRANSCRIBE", helper.script.c_str());
  // The space shows that the path arrives as one argument: split, it would fill two lines of
  // args().
  const fs::path wav = helper.dir.path() / "speech one.wav";
  auto heard = run_helper(wav, "ko-KR");
  ASSERT_TRUE(heard) << error::core_error_text(heard.error());
  EXPECT_EQ(heard->size(), 1u);
  EXPECT_EQ(helper.args(), "--locale\nko-KR\n" + wav.string() + "\n");
}

TEST(RunHelper, AMissingHelperIsNamed) {
  video::test::TempDir dir;
  video::test::ScopedEnv env("LUMETTO_TRANSCRIBE", (dir.path() / "none").c_str());
  auto heard = run_helper(dir.path() / "speech.wav", "en-US");
  ASSERT_FALSE(heard);
  EXPECT_EQ(error::core_error_text(heard.error()),
            "받아쓰기 도우미(lumetto-transcribe)를 찾지 못했어요. 앱을 다시 설치해 주세요.");
}

}  // namespace
}  // namespace lumetto::transcribe
