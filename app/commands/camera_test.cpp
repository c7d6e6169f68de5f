#include "app/commands/camera.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/commands/http_testing.h"
#include "app/commands/testing.h"
#include "core/media/import_test_support.h"
#include "platform/process/child_process.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;
using testing::Harness;

// Folds success and failure into one string, so that a table needs a single expected column. A
// body that is not text shows as "bytes".
std::string shot_text(const Answer& answer) {
  if (!answer) return "failed: " + answer.error();
  auto* text = std::get_if<std::string>(&answer->body);
  return text ? *text : "bytes";
}

// Takes the handler from a real registration, so a command missing from register_camera would show
// here. The registry is built once, at the first call, and the name has to be one that
// find_command knows.
TaskHandler camera_handler(std::string_view name) {
  static const Registry registry = [] {
    Registry r;
    register_camera(r);
    return r;
  }();
  return registry.entry(*find_command(name)).task_handler;
}

// The bytes are copied out before the temporary folder goes away at the end of the function.
std::vector<std::uint8_t> shot_bytes() {
  library::testing::TempDir dir;
  library::testing::write_jpeg(dir.path() / "shot.jpg", 24, 16);
  const std::string bytes = library::testing::read_bytes(dir.path() / "shot.jpg");
  return {bytes.begin(), bytes.end()};
}

class SaveCapture : public ::testing::Test {
 protected:
  // No value leaves the header out, while an empty string sends it empty. The two differ for
  // camera: a missing one means no operations, an empty one is a parse error.
  Answer save(std::optional<std::string> look, std::optional<std::string> camera,
              app_decode::CallBody body = app_decode::RawBytes{shot_bytes()}) {
    Call call = h_.call("save_capture");
    call.body = std::move(body);
    if (look) call.headers["look"] = *look;
    if (camera) call.headers["camera"] = *camera;
    return h_.run(camera_handler("save_capture"), std::move(call));
  }
  // What a refused capture must leave: no row, no file.
  void expect_nothing_left() {
    // A capture can leave traces in three places: the table of assets, the staging file and the
    // stored original.
    EXPECT_TRUE(library::testing::stored_rows(h_.library()).empty());
    EXPECT_TRUE(library::testing::names_in(h_.data_dir() / "data" / "staging").empty());
    EXPECT_TRUE(library::testing::names_in(h_.data_dir() / "data" / "originals").empty());
  }

  Harness h_;
};

TEST_F(SaveCapture, RefusedHeadersAndBodiesNameTheirReason) {
  struct Case {
    std::string camera;
    std::string message;
  };
  // The column tells how far the reader came: two blanks end at column 2, the x in "[] x" is the
  // fourth character, and the object without op is refused at its closing brace, column 9. The
  // last two cases carry no position because is_header_text turns them away before any JSON is
  // read.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[1]", "invalid type: integer `1`, expected internally tagged enum EditOp at line 1 column 2"},
      {R"([{"ev":1}])", "missing field `op` at line 1 column 9"},
      {R"([{"op":"glow","amount":"x"}])",
       "invalid type: string \"x\", expected f32 at line 1 column 28"},
      {"[{\"op\":\"text\",\"items\":[{\"text\":\"\xed\x95\x9c\"}]}]", "failed to convert header to a str"},
      {"[]\x01", "failed to convert header to a str"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shot_text(save(std::nullopt, c.camera)), "failed: " + c.message) << c.camera;
  }
  // Only the start is compared, since the list of known operations follows it.
  EXPECT_TRUE(shot_text(save(std::nullopt, R"([{"op":"nope"}])"))
                  .starts_with("failed: unknown variant `nope`, expected one of `exposure`, "));
  // Look and camera are both valid here, so the refusal can come only from the body being JSON
  // instead of raw bytes.
  EXPECT_EQ(shot_text(save("clear_day", "[]", nlohmann::json{{"look", "clear_day"}})),
            "failed: 찍은 사진이 오지 않았어요");
  EXPECT_TRUE(shot_text(save("nope", "[]"))
                  .starts_with("failed: invalid edit: there is no preset named nope; available: clear_day, "));
  // The unknown preset was refused by the import itself, after the photo had been staged, so this
  // also proves that the file is removed when an import fails.
  expect_nothing_left();
}

TEST_F(SaveCapture, APhotoBecomesACameraAssetWithItsLook) {
  // No look (empty or unreadable) and no operations: version 0.
  for (auto [look, camera] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"", "[]"},
                              {"\xed\x95\x9c", std::nullopt}}) {
    // The first pair sends an empty look with an empty array, the second a Korean look and no
    // camera header. Both have to end as a plain photo.
    Answer answer = save(look, camera);
    ASSERT_TRUE(answer) << answer.error();
    const auto asset = testing::json_of(answer);
    EXPECT_EQ(asset["source"], "camera");
    EXPECT_EQ(asset["kind"], "photo");
    EXPECT_EQ(asset["version"], 0);
    EXPECT_EQ(asset["width"], 24);
  }
  // Blanks around the array are accepted. The look and the operation go into the same first
  // version, so the number is 1 and not 2.
  Answer looked = save("clear_day", R"( [{"op":"exposure","ev":0.5}] )");
  ASSERT_TRUE(looked) << looked.error();
  EXPECT_EQ(testing::json_of(looked)["version"], 1);
  // Two plain photos from the loop and the one with a look: each save adds a row of its own.
  EXPECT_EQ(library::testing::stored_rows(h_.library()).size(), 3u);
  EXPECT_TRUE(library::testing::names_in(h_.data_dir() / "data" / "staging").empty());
}

struct CameraCase {
  std::string command;
  nlohmann::json args;
  std::string answer;  // "failed: ..." or the JSON text
};

// The phone-only refusal comes from the camera step, which runs after decoding, so in this table
// it marks arguments that were accepted.
TEST(ManualCamera, ArgumentsDecodeBeforeTheDesktopRefuses) {
  const std::string phone = "failed: " + std::string(kPhoneOnly);
  const nlohmann::json frame = {{"x", 1}, {"y", 2.5}, {"width", 300}, {"height", 200}};
  auto bad = [](std::string command, std::string key, std::string message) {
    return "failed: invalid args `" + key + "` for command `" + command + "`: " + message;
  };
  // A braced list becomes a JSON object when each element is a pair starting with a string, and an
  // array otherwise. So {1, 2, 3, 4} tests the array form of a frame, and {{"x", 1}, ...} the
  // object form.
  const CameraCase cases[] = {
      {"manual_camera_open", {{"frame", frame}}, phone},
      {"manual_camera_open", {{"frame", {1, 2, 3, 4}}}, phone},
      {"manual_camera_open", nlohmann::json::object(),
       bad("manual_camera_open", "frame", "command manual_camera_open missing required key frame")},
      {"manual_camera_open", {{"frame", {{"x", 1}, {"y", 2}, {"width", 3}}}},
       bad("manual_camera_open", "frame", "missing field `height`")},
      {"manual_camera_open", {{"frame", {{"height", 1}, {"other", "x"}}}},
       bad("manual_camera_open", "frame", "missing field `x`")},
      {"manual_camera_open", {{"frame", {1, 2, 3}}},
       bad("manual_camera_open", "frame", "invalid length 3, expected struct Frame with 4 elements")},
      {"manual_camera_open", {{"frame", {1, 2, 3, 4, 5}}},
       bad("manual_camera_open", "frame", "invalid length 5, expected fewer elements in array")},
      {"manual_camera_open", {{"frame", {1, "2", 3, 4}}},
       bad("manual_camera_open", "frame", "invalid type: string \"2\", expected f64")},
      {"manual_camera_open", {{"frame", true}},
       bad("manual_camera_open", "frame", "invalid type: boolean `true`, expected struct Frame")},
      {"manual_camera_place", {{"frame", frame}}, phone},
      {"manual_camera_place", {{"frame", nullptr}},
       bad("manual_camera_place", "frame", "invalid type: null, expected struct Frame")},
      {"manual_camera_set", {{"wanted", nlohmann::json::object()}}, phone},
      {"manual_camera_set", {{"wanted", {nullptr, 100, nullptr}}}, phone},
      {"manual_camera_set", {{"wanted", {0.008, 100}}},
       bad("manual_camera_set", "wanted", "invalid length 2, expected struct Wanted with 3 elements")},
      {"manual_camera_set", {{"wanted", {0.008, 100, 0.5, 1}}},
       bad("manual_camera_set", "wanted", "invalid length 4, expected fewer elements in array")},
      {"manual_camera_set", {{"wanted", {{"shutter", "fast"}}}},
       bad("manual_camera_set", "wanted", "invalid type: string \"fast\", expected f64")},
      {"manual_camera_set", {{"wanted", {{"iso", true}}}},
       bad("manual_camera_set", "wanted", "invalid type: boolean `true`, expected f32")},
      {"manual_camera_set", {{"wanted", 5}},
       bad("manual_camera_set", "wanted", "invalid type: integer `5`, expected struct Wanted")},
      {"manual_camera_set", nlohmann::json::object(),
       bad("manual_camera_set", "wanted", "command manual_camera_set missing required key wanted")},
      {"manual_camera_capture", {{"camera", nlohmann::json::array()}}, phone},
      {"manual_camera_capture", {{"look", ""}, {"camera", nlohmann::json::array()}}, phone},
      {"manual_camera_capture", nlohmann::json::object(),
       bad("manual_camera_capture", "camera", "command manual_camera_capture missing required key camera")},
      {"manual_camera_capture", {{"camera", nullptr}},
       bad("manual_camera_capture", "camera", "invalid type: null, expected a sequence")},
      {"manual_camera_capture", {{"look", 3}, {"camera", nullptr}},
       bad("manual_camera_capture", "look", "invalid type: integer `3`, expected a string")},
      {"manual_camera_close", nlohmann::json::object(), "null"},
  };
  // The desktop camera keeps nothing between steps, so one Harness can serve the whole table.
  Harness h;
  for (const CameraCase& c : cases) {
    EXPECT_EQ(shot_text(h.run(camera_handler(c.command), h.call(c.command, c.args))), c.answer)
        << c.command << " " << c.args.dump();
  }
}

// A camera of a phone build, for the shapes of its answers.
class PhoneCamera final : public ManualCamera {
 public:
  bool available() const override { return true; }
  Result<CameraLimits, std::string> open(shell::AppHandle&, const Frame& frame) override {
    // Kept so that the test can compare the decoded frame with what it sent.
    opened = frame;
    return CameraLimits{32, 3200, 1.0 / 8000, 30, true};
  }
  Result<void, std::string> place(shell::AppHandle&, const Frame&) override { return {}; }
  Result<std::optional<AppliedSettings>, std::string> set(shell::AppHandle&, const Wanted& w) override {
    // Without a shutter it reports no settings at all, which gives the null answer; with a shutter
    // but no iso, NAN stands in and has to come out as null inside the object.
    if (!w.shutter) return std::optional<AppliedSettings>();
    return std::optional<AppliedSettings>(AppliedSettings{*w.shutter, w.iso.value_or(NAN)});
  }
  Result<std::vector<std::uint8_t>, std::string> capture(shell::AppHandle&) override { return shot_bytes(); }
  Result<void, std::string> close(shell::AppHandle&) override { return {}; }

  Frame opened;
};

// Shared by the handlers below and the test, since a plain function has nowhere to carry a camera
// of its own. The frame in opened therefore lasts beyond the call.
PhoneCamera& phone() {
  static PhoneCamera camera;
  return camera;
}
// Like the wrappers for the registered commands, but over the phone camera, so the same decoding
// and reply code runs to its successful end.
boost::asio::awaitable<Answer> phone_open(Call call) {
  co_return co_await camera_open(phone(), std::move(call));
}
boost::asio::awaitable<Answer> phone_set(Call call) {
  co_return co_await camera_set(phone(), std::move(call));
}
boost::asio::awaitable<Answer> phone_capture(Call call) {
  co_return co_await camera_capture(phone(), std::move(call));
}

TEST(ManualCamera, APhoneCamerasAnswersAndCaptures) {
  Harness h;
  // Whole numbers keep their ".0", and 1/8000 of a second is written as 0.000125.
  EXPECT_EQ(shot_text(h.run(phone_open, h.call("manual_camera_open", {{"frame", {1, 2.5, 300, 200}}}))),
            R"({"iso":[32.0,3200.0],"shutter":[0.000125,30.0],"focus":true})");
  // The second array element must land in y, which ties the order of the keys to the order of the
  // fields.
  EXPECT_EQ(phone().opened.y, 2.5);
  EXPECT_EQ(shot_text(h.run(phone_set, h.call("manual_camera_set", {{"wanted", {{"shutter", 0.008}, {"iso", 100}}}}))),
            R"({"shutter":0.008,"iso":100.0})");
  EXPECT_EQ(shot_text(h.run(phone_set, h.call("manual_camera_set", {{"wanted", {{"shutter", 0.5}}}}))),
            R"({"shutter":0.5,"iso":null})");
  // In the array form the two nulls leave shutter and iso unset. Only focus is fixed, so this
  // camera has nothing to report.
  EXPECT_EQ(shot_text(h.run(phone_set, h.call("manual_camera_set", {{"wanted", {nullptr, nullptr, 0.5}}}))),
            "null");

  // The empty look is a look here, and no preset has that name.
  EXPECT_TRUE(shot_text(h.run(phone_capture, h.call("manual_camera_capture",
                                                  {{"look", ""}, {"camera", nlohmann::json::array()}})))
                  .starts_with("failed: invalid edit: there is no preset named ; available: "));
  // The camera did take a photo in this case; the refusal came from the import, and no row may
  // remain.
  EXPECT_TRUE(library::testing::stored_rows(h.library()).empty());
  // A null look means none, so version 1 comes from the operation alone.
  Answer shot = h.run(phone_capture, h.call("manual_camera_capture",
                                            {{"look", nullptr},
                                             {"camera", nlohmann::json::array({nlohmann::json{
                                                            {"op", "skin_soften"}, {"amount", 30}}})}}));
  ASSERT_TRUE(shot) << shot.error();
  const auto asset = testing::json_of(shot);
  EXPECT_EQ(asset["source"], "camera");
  EXPECT_EQ(asset["version"], 1);
  EXPECT_TRUE(library::testing::names_in(h.data_dir() / "data" / "staging").empty());
}

// save_capture as the phone layout sends it, by curl through the HTTP mode: the photo as the
// raw body, the look and the operations in headers.
TEST(SaveCaptureOverHttp, HeadersAndBodiesAsCurlSendsThem) {
  Harness h;
  // The server works on the Harness's own state, so what curl stores can be read back directly
  // from h.library().
  testing::HttpModeServer server(h.state);
  const fs::path photo = h.data_dir() / "shot.jpg";
  library::testing::write_jpeg(photo, 24, 16);
  // "<status> <body>" of one call; `headers` as curl's -H arguments.
  auto curl = [&](std::vector<std::string> headers, std::string type = "image/jpeg",
                  std::optional<std::string> data = std::nullopt) {
    process::Command command{.program = "/usr/bin/curl"};
    // The -w format prints a blank and the status after the body on the same output, and the
    // lambda takes them apart again. With --data-binary a leading @ names a file, which is sent
    // byte for byte.
    command.args = {"-sS", "--max-time", "60", "-o", "-", "-w", " %{http_code}", "-X", "POST",
                    "-H", "Cookie: " + server.cookie(), "-H", "Content-Type: " + type,
                    "--data-binary", data.value_or("@" + photo.string())};
    for (std::string& header : headers) {
      command.args.push_back("-H");
      command.args.push_back(std::move(header));
    }
    command.args.push_back(server.base() + "/ipc/save_capture");
    auto run = process::run(command);
    // A failed run is recorded with EXPECT and then returns an empty string, because ASSERT can't
    // leave a lambda that returns a value.
    EXPECT_TRUE(run && run->status.success()) << (run ? run->error_tail : run.error().message);
    if (!run) return std::string();
    // The status last, then the body.
    const std::size_t blank = run->output.rfind(' ');
    // The search runs from the end because the body has blanks of its own; the last one is the
    // blank that -w put before the status.
    return run->output.substr(blank + 1) + " " + run->output.substr(0, blank);
  };
  struct Case {
    std::vector<std::string> headers;
    std::string answer;
  };
  // In curl's syntax "camera;" sends the header with an empty value, whereas "camera:" would leave
  // it out. These are the same refusals as in the direct test, now with the status 400 in front.
  const Case refused[] = {
      {{"camera;"}, "400 EOF while parsing a value at line 1 column 0"},
      {{"camera: {}"}, "400 invalid type: map, expected a sequence at line 1 column 0"},
      {{"camera: [] x"}, "400 trailing characters at line 1 column 4"},
      {{R"(camera: [{"op":"glow","amount":"x"}])"},
       "400 invalid type: string \"x\", expected f32 at line 1 column 28"},
      {{"camera: [{\"op\":\"text\",\"items\":[{\"text\":\"\xec\x95\x88\xeb\x85\x95\"}]}]"},
       "400 failed to convert header to a str"},
  };
  for (const Case& c : refused) EXPECT_EQ(curl(c.headers), c.answer) << c.headers[0];
  // The content type decides how the body is decoded: as JSON it is no photo, even though the look
  // header is valid.
  EXPECT_EQ(curl({"look: clear_day"}, "application/json", R"({"look":"clear_day"})"),
            "400 찍은 사진이 오지 않았어요");
  EXPECT_TRUE(curl({"look: nope", "camera: []"})
                  .starts_with("400 invalid edit: there is no preset named nope; available: "));
  // None of the refused requests may have stored anything, including the one with the unknown
  // preset that reached the import.
  EXPECT_TRUE(library::testing::stored_rows(h.library()).empty());
  EXPECT_TRUE(library::testing::names_in(h.data_dir() / "data" / "staging").empty());
  EXPECT_TRUE(library::testing::names_in(h.data_dir() / "data" / "originals").empty());

  // An empty look with no operations: the photo alone. A look header in Korean is no look.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{"look;", "camera: []"}, {"look: \xeb\xa7\x91\xec\x9d\x8c"}}) {
    const std::string answer = curl(headers);
    ASSERT_TRUE(answer.starts_with("200 ")) << answer;
    // Skips the four characters of "200 " to reach the JSON.
    const auto asset = nlohmann::json::parse(answer.substr(4));
    EXPECT_EQ(asset["source"], "camera");
    EXPECT_EQ(asset["version"], 0);
  }
  // Header names are case-insensitive in HTTP, so LOOK and Camera must work as look and camera do.
  const std::string looked = curl({"LOOK: clear_day", R"(Camera: [{"op":"exposure","ev":0.5}])"});
  ASSERT_TRUE(looked.starts_with("200 ")) << looked;
  EXPECT_EQ(nlohmann::json::parse(looked.substr(4))["version"], 1);
  // Two photos from the loop and the one just sent; the refused requests add nothing to the count.
  EXPECT_EQ(library::testing::stored_rows(h.library()).size(), 3u);
  EXPECT_TRUE(library::testing::names_in(h.data_dir() / "data" / "staging").empty());
}

}  // namespace
}  // namespace lumetto::commands
