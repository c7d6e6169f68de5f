// The command line and the line protocol, through the real program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testing/checkout.h"
#include "helpers/vision/command_line.h"
#include "helpers/vision/test_support.h"

namespace lumetto::vision_helper {
namespace {

using testing::jqHolds;
using testing::runProgram;
using testing::runVision;
using testing::TempFolder;
using testing::testdata;

// The usage text goes in without JSON escaping, so this matches only while that text has no quote,
// backslash or control character. The closing newline counts, because callers compare the whole
// output.
std::string usageLine() {
  return R"({"error":"usage","message":")" + std::string(usageText()) + "\"}\n";
}

TEST(ProgramTest, UsageFailuresPrintTheUsageTextAndExitOne) {
  // Covers no arguments, a wrongly capitalised and an unknown job, too few and too many arguments,
  // and scales that must be turned down: 3 is a plain number and still fails, as do x, 4.0 and -4.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"Cutout", "a.png", "b.png"},
      {"unknown"},
      {"cutout", "a.png"},
      {"faces", "a.png", "b.png"},
      {"framing"},
      {"subjects", "a.png", "b", "c"},
      {"segment", "a.png", "m", "o.png"},
      {"upscale", "a.png", "m", "4"},
      {"upscale", "a.png", "m", "3", "o.png"},
      {"upscale", "a.png", "m", "x", "o.png"},
      {"upscale", "a.png", "m", "4.0", "o.png"},
      {"upscale", "a.png", "m", "-4", "o.png"},
  };
  // The byte comparison below already fixes the text; this has jq parse it too, so the line must
  // be real JSON, and the key count rules out a third field.
  const std::string filter = R"(.error == "usage" and .message == ")" + std::string(usageText()) +
                             R"(" and (keys | length) == 2)";
  for (const auto& args : cases) {
    testing::Run run = runVision(args);
    // The first case is empty, so args[0] may be read only after this check.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, usageLine());
    EXPECT_TRUE(jqHolds(run.out, filter));
    EXPECT_EQ(run.err, "");
  }
}

// The other tests build their expectation from usageText() itself and would follow any change to
// it; only this literal pins the wording.
TEST(ProgramTest, UsageTextIsTheFullList) {
  EXPECT_EQ(usageText(),
            "lumetto-vision cutout <image> <mask.png> | subjects <image> <outdir> | faces <image> "
            "| framing <image> | compile <model.mlpackage> <outdir> | inpaint <image> <mask> "
            "<model.mlmodelc> <out.png> | portrait <original> <outdir> | depth <image> "
            "<model.mlmodelc> <out.png> | upscale <image> <model.mlmodelc> <scale> <out.png> | "
            "segment <image> <model dir> <mask.png> <prompt json>");
}

TEST(ProgramTest, UnreadableImagesAnswerTheFileFailure) {
  TempFolder folder;
  std::string damaged = folder.file("damaged.jpg");
  {
    std::ifstream in(testdata("chelsea.jpg"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Keeps the first 600 bytes, so the file starts as a real JPEG and then breaks off. The
    // unnamed stream closes at the end of the statement, which puts the bytes on disk before the
    // program runs.
    std::ofstream(damaged, std::ios::binary) << bytes.substr(0, 600);
  }
  std::string text = folder.file("notes.png");
  std::ofstream(text) << "not a picture";
  const std::string line = R"({"error":"file","message":"the image could not be read"})"
                           "\n";
  for (const std::string& path : {folder.file("missing.png"), damaged, text}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"faces", path}, {"cutout", path, folder.file("m.png")}}) {
      testing::Run run = runVision(args);
      SCOPED_TRACE(args[0] + " " + path);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, line);
      EXPECT_EQ(run.err, "");
    }
  }
  // A cutout that fails on its input must not leave a mask behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(folder.file("m.png")));
  // The other two jobs get one bad file each, enough to show that they give the same line.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"framing", damaged}, {"subjects", text, folder.file("out")}}) {
    EXPECT_EQ(runVision(args).out, line) << args[0];
  }
}

TEST(ProgramTest, ModelJobsAnswerThatNoModelCanBeLoaded) {
  TempFolder folder;
  std::string image = testdata("chelsea.jpg");
  struct Case {
    std::vector<std::string> args;
    std::string filter;
  };
  // The picture is a good one and the model paths lie in a fresh folder where nothing was made, so
  // each run gets past its arguments and its picture and fails at the model. "+4" therefore has to
  // pass as a scale, or the answer would be a usage error. The last case has a missing picture as
  // well, and the picture's message must win.
  const std::vector<Case> cases = {
      {{"segment", image, folder.file("models"), folder.file("m.png"),
        R"({"points":[[0.5,0.5,1]]})"},
       R"(.error == "file" and (.message | startswith("the ImageEncoder model could not be loaded: ")))"},
      {{"upscale", image, folder.file("x.mlmodelc"), "+4", folder.file("o.png")},
       R"(.error == "file" and (.message | startswith("the model could not be loaded: ")))"},
      {{"depth", image, folder.file("x.mlmodelc"), folder.file("d.png")}, R"(.error == "failed")"},
      {{"inpaint", image, image, folder.file("x.mlmodelc"), folder.file("o.png")},
       R"(.error == "failed")"},
      {{"compile", folder.file("LaMa.mlpackage"), folder.file("models")}, R"(.error == "failed")"},
      {{"depth", folder.file("missing.png"), "m", "d.png"},
       R"(.error == "file" and .message == "the image could not be read")"},
  };
  for (const Case& c : cases) {
    testing::Run run = runVision(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(jqHolds(run.out, c.filter)) << run.out;
  }
}

// Lacking depth is a normal answer with status 0, while a photo that cannot be opened is a failure
// with status 1 and its own wording, "photo" instead of "image".
TEST(ProgramTest, PortraitOfAnOrdinaryPhotoHasNoDepth) {
  TempFolder folder;
  testing::Run run = runVision({"portrait", testdata("chelsea.jpg"), folder.file("out")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"depth\":false}\n");
  testing::Run missing = runVision({"portrait", folder.file("none.jpg"), folder.file("out")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, R"({"error":"file","message":"the photo could not be read"})"
                         "\n");
}

// Every hostile picture of the shared table gets its failure line from every job at once,
// without the helper's memory growing towards what the file claims.
TEST(ProgramTest, HostileFilesAnswerPromptlyInLittleMemory) {
  TempFolder folder;
  const std::string files = folder.file("hostile");
  // Stops the test here on failure, since everything after it reads the files this script writes.
  ASSERT_EQ(runProgram({"python3",
                        lumetto::checkout::source_dir() + "/scripts/make_hostile_files.py", files})
                .status,
            0);
  const std::string model = folder.file("x.mlmodelc");
  // Every job opens its input; the decoders behind them are shared, so files that reach
  // a decoder go through one job that reads a picture, inpaint (two) and portrait.
  auto jobs = [&](const std::string& p, bool all) {
    std::vector<std::vector<std::string>> list{{"faces", p},
                                               {"inpaint", p, p, model, folder.file("o.png")},
                                               {"portrait", p, folder.file("out")}};
    if (!all) return list;
    for (std::vector<std::string> more : std::vector<std::vector<std::string>>{
             {"framing", p},
             {"cutout", p, folder.file("m.png")},
             {"subjects", p, folder.file("out")},
             {"segment", p, folder.file("models"), folder.file("m.png"),
              R"({"points":[[0.5,0.5,1]]})"},
             {"depth", p, model, folder.file("o.png")},
             {"upscale", p, model, "2", folder.file("o.png")}}) {
      list.push_back(std::move(more));
    }
    return list;
  };
  // A run without arguments ends at the usage answer, so its peak is the cost of the bare program.
  // Subtracting it leaves what a job adds.
  const long idleKib = runVision({}).peakKib;
  // `refused`: the answer comes before any picture is decoded, so memory stays small.
  auto expectAnswer = [&](const std::vector<std::string>& args, const std::string& filter,
                          bool refused) {
    // Generous: a damaged JPEG still decodes to a full picture that a loaded machine may
    // take a while to search; a hang is what this catches.
    testing::Run run = runVision(args, 120);
    const long addedKib = run.peakKib - idleKib;
    std::printf("%-26s %-9s peak %7ld KiB above an idle run\n",
                std::filesystem::path(args[1]).filename().c_str(), args[0].c_str(), addedKib);
    SCOPED_TRACE(args[0] + " " + args[1]);
    EXPECT_FALSE(run.killed) << "no answer in 120 s";
    EXPECT_TRUE(jqHolds(run.out, filter)) << run.out;
    if (refused) {
      // The measure is in KiB, so 128 << 10 is 131072 KiB, or 128 MiB.
      EXPECT_LT(addedKib, 128 << 10);  // far below the 512 MiB decode limit
    }
  };
  std::ifstream cases(files + "/cases.txt");
  int tried = 0;
  // Each row is a file name and the kind of reader it is meant for, parted by white space, so
  // names cannot contain spaces. If the list fails to open, the loop does nothing and the count at
  // the end fails the test.
  for (std::string name, readers; cases >> name >> readers;) {
    const std::string path = files + "/" + name;
    // The model does not exist here either, yet the size limit is the expected answer, so the
    // limit has to be checked before the model is loaded.
    if (readers == "upscale") {
      expectAnswer(
          {"upscale", path, model, "4", folder.file("o.png")},
          R"(.error == "failed" and .message == "the bigger picture would pass the 512 MiB limit")",
          true);
      ++tried;
    }
    if (readers != "photo" && readers != "vision") continue;
    // OpenCV's PNG reader skips oversized text and profile chunks and reads the 2 x 2
    // picture under them; its JPEG reader fills what a file lacks with grey, within the
    // pixel cap. A photo without depth data may have no depth, decodable or not.
    const bool readable = name.find("bomb") != std::string::npos ||
                          (name.ends_with(".jpg") && std::filesystem::is_regular_file(path) &&
                           std::filesystem::file_size(path) > 0);
    const bool container = name.starts_with("grid") || readers == "vision";
    // The job list is built once per file, so the count cannot change it midway. Without upscale
    // rows first, files starting at 0, 9 and 18 get all nine jobs; from 27 on, each gets three.
    for (const std::vector<std::string>& args : jobs(path, tried < 27)) {
      const bool portrait = args[0] == "portrait";
      // A readable file may succeed or fail as long as it answers with a JSON object, and its
      // memory is not limited. The rest must give a file error, except that portrait may also
      // report no depth for a container.
      expectAnswer(args,
                   readable                ? R"(type == "object")"
                   : container && portrait ? R"(.depth == false or .error == "file")"
                                           : R"(.error == "file")",
                   !readable);
      ++tried;
    }
  }
  // Guards against a short or empty list passing unnoticed: three files with nine jobs and eleven
  // with three make 27 + 33 = 60.
  EXPECT_GE(tried, 60);
  EXPECT_FALSE(std::filesystem::exists(folder.file("o.png")));
}

}  // namespace
}  // namespace lumetto::vision_helper
