// Runs the real lumetto-transcribe on audio spoken by espeak-ng and converted by sox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include "base/testing/checkout.h"

// POSIX leaves this declaration to the program; run copies the variables into the child's
// environment.
extern char** environ;

namespace {

// The status stays -1 when the program could not be started or was ended by a signal, so a crash
// cannot pass for exit code 1.
struct Ran {
  int status = -1;
  bool killed = false;  // still running at the deadline
  long peak_kib = 0;    // peak resident memory
  std::string out;
  std::string err;
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Starts a program, collects both of its outputs until they close or the deadline passes, then
// reaps it. Start failures are recorded as test failures, and a Ran is returned in either case.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
        int seconds = 60) {
  // The extra variables go first, where getenv finds them before an inherited one of the same
  // name.
  std::vector<std::string> env_texts(extra_env);
  for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
  std::vector<char*> env;
  // Pointers are taken once the vector is complete; adding strings later could move them and leave
  // the pointers dangling.
  for (auto& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_texts(argv);
  std::vector<char*> args;
  for (auto& text : arg_texts) args.push_back(text.data());
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 as
  // descriptors 1 and 2 do not carry the flag and stay open.
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's writing ends must be closed, or the pipes would not report their end and the loop
  // would run until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Ran ran;
  EXPECT_EQ(spawned, 0) << argv[0];
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Both pipes are watched together: a child blocked on a full error pipe would hang if its output
  // were read to the end first.
  for (int open_fds = 2; spawned == 0 && open_fds > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so the limit covers the whole run, not one
    // wait. A failing poll is handled like a timeout, and the kill lets wait4 below return.
    if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
      ran.killed = true;
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, and it still has to be read to get the 0
      // that marks its end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, n);
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on being watched in the same
        // array.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  rusage usage{};
  // wait4 also gives the resource usage of this one child; Linux counts ru_maxrss in KiB.
  if (spawned == 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
    ran.status = WEXITSTATUS(status);
  }
  ran.peak_kib = usage.ru_maxrss;
  return ran;
}

Ran transcribe(std::vector<std::string> args, const std::vector<std::string>& env = {},
               int seconds = 60) {
  args.insert(args.begin(), lumetto::checkout::binary_dir() + "/helpers/transcribe/lumetto-transcribe");
  return run(args, env, seconds);
}

// The JSON library sorts object keys, so "error" comes before "message" and the line can be
// compared as text.
std::string failure(const std::string& code, const std::string& message) {
  return nlohmann::json{{"error", code}, {"message", message}}.dump() + "\n";
}

// One folder serves the whole suite, so tests must choose file names that do not collide.
class TranscribeProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "transcribe-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::string path(const std::string& name) { return (dir_ / name).string(); }

  // espeak-ng speaks at 22.05 kHz; sox adds half a second of quiet around it and,
  // with `sox_args`, converts it. -R keeps sox's dither the same on every run.
  static std::string spoken(const std::string& name, const std::string& sentence,
                            const std::vector<std::string>& sox_args) {
    const auto raw = path(name + ".espeak.wav");
    EXPECT_EQ(run({"espeak-ng", "-w", raw, sentence}).status, 0);
    std::vector<std::string> sox = {"sox", "-R", raw};
    sox.insert(sox.end(), sox_args.begin(), sox_args.end());
    // sox takes the options before the output name as the output's format and what follows it as
    // effects, so pad has to come last.
    sox.insert(sox.end(), {path(name), "pad", "0.5", "0.5"});
    EXPECT_EQ(run(sox).status, 0);
    return path(name);
  }

  static double duration(const std::string& file) {
    const auto ran = run({"soxi", "-D", file});
    EXPECT_EQ(ran.status, 0);
    return std::stod(ran.out);
  }

  // Every line but the last is a heard line inside the audio; returns them.
  static std::vector<nlohmann::json> heard_lines(const Ran& ran, double seconds) {
    std::vector<nlohmann::json> heard;
    const auto lines = ran.lines();
    // Written as i + 1 because size() - 1 would wrap round to a huge number when there is no
    // output.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const auto line = nlohmann::json::parse(lines[i]);
      EXPECT_EQ(line.size(), 3u) << lines[i];
      const double start = line.at("start"), end = line.at("end");
      const std::string text = line.at("text");
      EXPECT_LE(0.0, start) << lines[i];
      EXPECT_LT(start, end) << lines[i];
      EXPECT_LE(end, seconds) << lines[i];
      // Times have at most two decimals: 1.23 survives the rounding, while 1.234 would become 1.23
      // and fail.
      EXPECT_EQ(std::round(start * 100) / 100, start) << lines[i];
      EXPECT_FALSE(text.empty());
      // No white space is allowed in the text, so a heard line holds a single word.
      EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << lines[i];
      heard.push_back(line);
    }
    return heard;
  }

  static inline std::filesystem::path dir_;
};

const std::string kUsageLine = failure("usage", "lumetto-transcribe [--locale ko-KR] <audio file>");

TEST_F(TranscribeProgram, AnswersUsageUnlessExactlyOneAudioFileRemains) {
  // No file, two files, an option without its value, and an option whose value uses up the last
  // argument.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a.wav", "b.wav"}, {"a.wav", "--locale"}, {"--locale", "en-US"}};
  for (const auto& args : cases) {
    const auto ran = transcribe(args);
    EXPECT_EQ(ran.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(ran.out, kUsageLine) << ::testing::PrintToString(args);
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(TranscribeProgram, RefusesLanguagesWithoutAModelBeforeReadingTheAudio) {
  const auto missing = path("missing.wav");
  struct Case {
    std::vector<std::string> args;
    std::string locale;
  };
  // The file does not exist, yet the answer is about the language, so that check comes first. The
  // option is accepted on either side of the file.
  const Case cases[] = {
      {{missing}, "ko-KR"},  // the default
      {{missing, "--locale", "fr-FR"}, "fr-FR"},
      {{"--locale", "en-GB", missing}, "en-GB"},
  };
  for (const auto& c : cases) {
    const auto ran = transcribe(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, failure("locale", c.locale + " is not a language this Mac can write down"));
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(TranscribeProgram, AnswersUnsupportedWithoutTheRecogniserModelAfterTheUsageCheck) {
  const std::vector<std::string> env = {"LUMETTO_SPEECH_MODEL_DIR=" + path("no-model")};
  // With no arguments the usage answer wins over the missing model. The next run uses the default
  // language, which is refused when a model is present, so the model folder is checked before the
  // language.
  EXPECT_EQ(transcribe({}, env).out, kUsageLine);
  const auto ran = transcribe({path("missing.wav")}, env);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(nlohmann::json::parse(ran.out).at("error"), "unsupported_os");
}

TEST_F(TranscribeProgram, AnswersModelWhenTheModelFilesAreDamaged) {
  const auto model = dir_ / "damaged-model";
  std::filesystem::create_directories(model / "en-us");
  // The files are where the program looks for them but hold junk, so loading is what fails. The
  // audio is missing too, which shows that the model is loaded first. The message repeats the
  // locale as typed, en_us.
  for (const auto& file :
       {model / "en-us" / "mdef", model / "en-us.lm.bin", model / "cmudict-en-us.dict"}) {
    std::ofstream(file) << "damaged\n";
  }
  const auto ran = transcribe({"--locale", "en_us", path("missing.wav")},
                              {"LUMETTO_SPEECH_MODEL_DIR=" + model.string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, failure("model",
                             "the en_us speech model could not be downloaded: the model files "
                             "could not be loaded"));
  EXPECT_EQ(ran.err, "");
}

TEST_F(TranscribeProgram, AnswersFileForMissingOrDamagedAudio) {
  const auto damaged = path("damaged.wav");
  std::ofstream(damaged) << "RIFF, but not really a sound";
  struct Case {
    std::string file;
    std::string reason;
  };
  for (const auto& c :
       {Case{path("missing.wav"), "No such file or directory"}, Case{damaged, "not a WAV file"}}) {
    const auto ran = transcribe({"--locale", "en-US", c.file});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, failure("file", "the audio could not be read: " + c.reason));
    EXPECT_EQ(ran.err, "");
  }
}

// The hostile recordings of the shared table (a FIFO, a folder, no bytes, 32767 channels)
// get the file failure at once, in little memory.
TEST_F(TranscribeProgram, AnswersFileForHostileAudioPromptlyInLittleMemory) {
  const auto files = path("hostile");
  ASSERT_EQ(
      run({"python3", lumetto::checkout::source_dir() + "/scripts/make_hostile_files.py", files})
          .status,
      0);
  // This run loads the model and then fails on the audio, so its peak is the baseline and the
  // difference is what a recording adds.
  const long idle_kib = transcribe({"--locale", "en-US", path("missing.wav")}).peak_kib;
  std::ifstream cases(files + "/cases.txt");
  int tried = 0;
  // The table holds pairs of words, a file name and its readers; rows for other readers are passed
  // over.
  for (std::string name, readers; cases >> name >> readers;) {
    if (readers != "audio") continue;
    ++tried;
    const auto ran = transcribe({"--locale", "en-US", files + "/" + name}, {}, 30);
    const long added_kib = ran.peak_kib - idle_kib;
    std::printf("%-20s peak %7ld KiB above an idle run\n", name.c_str(), added_kib);
    SCOPED_TRACE(name);
    EXPECT_FALSE(ran.killed) << "no answer in 30 s";
    EXPECT_EQ(ran.status, 1);
    // Empty output is replaced by an empty object, so a silent program fails the comparison
    // instead of making the parser throw.
    EXPECT_EQ(nlohmann::json::parse(ran.out.empty() ? "{}" : ran.out).value("error", ""), "file")
        << ran.out;
    // Both figures are in KiB, so the limit is 64 MiB.
    EXPECT_LT(added_kib, 64 << 10);
  }
  // Guards against a missing or changed table, with which the loop could check nothing and still
  // pass.
  EXPECT_EQ(tried, 4);
}

TEST_F(TranscribeProgram, WritesDownSpeechAsTimedLinesThenTheClosingLine) {
  // Two sentences with a pause between them, as the application hands them over:
  // 16 kHz mono 16-bit WAV.
  const auto first =
      spoken("first.wav", "the quick brown fox", {"-r", "16000", "-c", "1", "-b", "16"});
  const auto second =
      spoken("second.wav", "open the door please", {"-r", "16000", "-c", "1", "-b", "16"});
  const auto pause = path("pause.wav");
  ASSERT_EQ(
      run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", pause, "trim", "0", "1.5"}).status,
      0);
  const auto both = path("both.wav");
  ASSERT_EQ(run({"sox", first, pause, second, both}).status, 0);
  // The second recording begins after the first and the 1.5 seconds of pause: if the first lasts
  // 2.5 seconds, at 4.0. Its speech starts half a second later because of the padding.
  const double seconds = duration(both), second_starts = duration(first) + 1.5;

  const auto ran = transcribe({"--locale", "en-US", both});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.err, "");
  ASSERT_FALSE(ran.lines().empty());
  EXPECT_EQ(ran.lines().back(), R"({"done":true,"locale":"en-US"})");
  const auto heard = heard_lines(ran, seconds);
  ASSERT_FALSE(heard.empty()) << ran.out;
  // The second sentence is decoded on its own after the pause and keeps its place.
  EXPECT_LT(heard.front().at("start").get<double>(), second_starts) << ran.out;
  // The first heard word must start before that point and the last at or after it. The words
  // themselves are not compared, so a misheard one does not fail the test.
  EXPECT_GE(heard.back().at("start").get<double>(), second_starts) << ran.out;
}

TEST_F(TranscribeProgram, ReadsOtherRatesAndNamesTheMatchedLocale) {
  // espeak-ng's own 22.05 kHz output, as 44.1 kHz stereo float.
  const auto file = spoken("float.wav", "the quick brown fox",
                           {"-r", "44100", "-c", "2", "-e", "float", "-b", "32"});
  const auto ran = transcribe({file, "--locale", "en_us"});
  EXPECT_EQ(ran.status, 0) << ran.out;
  ASSERT_FALSE(ran.lines().empty());
  // The closing line names the matched locale, en-US, not the en_us that was typed.
  EXPECT_EQ(ran.lines().back(), R"({"done":true,"locale":"en-US"})");
  EXPECT_FALSE(heard_lines(ran, duration(file)).empty()) << ran.out;
}

TEST_F(TranscribeProgram, HearsNothingInSilence) {
  const auto silence = path("silence.wav");
  ASSERT_EQ(
      run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", silence, "trim", "0", "1"}).status,
      0);
  const auto ran = transcribe({"--locale", "en-US", silence});
  EXPECT_EQ(ran.status, 0);
  // Silence is a success with no heard lines: the closing line is the whole output.
  EXPECT_EQ(ran.out, "{\"done\":true,\"locale\":\"en-US\"}\n");
  EXPECT_EQ(ran.err, "");
}

}  // namespace
