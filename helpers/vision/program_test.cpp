// The command line and the line protocol, through the real program.
#include <gtest/gtest.h>

#include <fstream>

#include "helpers/vision/command_line.h"
#include "helpers/vision/test_support.h"

namespace lumetto::vision_helper {
namespace {

using testing::jqHolds;
using testing::runVision;
using testing::TempFolder;
using testing::testdata;

std::string usageLine() {
  return R"({"error":"usage","message":")" + std::string(usageText()) + "\"}\n";
}

TEST(ProgramTest, UsageFailuresPrintTheUsageTextAndExitOne) {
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
  const std::string filter = R"(.error == "usage" and .message == ")" + std::string(usageText()) +
                             R"(" and (keys | length) == 2)";
  for (const auto& args : cases) {
    testing::Run run = runVision(args);
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, usageLine());
    EXPECT_TRUE(jqHolds(run.out, filter));
    EXPECT_EQ(run.err, "");
  }
}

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
  EXPECT_FALSE(std::filesystem::exists(folder.file("m.png")));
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

}  // namespace
}  // namespace lumetto::vision_helper
