// The redraw commands on real photos of a temporary library, a fake Gemini service on
// 127.0.0.1 and a real approval waiter of the redraw tool.
#include "app/commands/redraw.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands/testing.h"
#include "core/http/testing/fake_server.h"
#include "core/library/jpeg_encode.h"
#include "core/library/picture_file.h"
#include "core/library/test_support.h"
#include "core/redraw/providers.h"

namespace lumetto::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An even gray is enough, as the tests look at sizes and never at the picture's content.
render::RgbImage gray_picture(std::uint32_t width, std::uint32_t height) {
  render::RgbImage picture(width, height);
  std::fill(picture.pixels.begin(), picture.pixels.end(), std::uint8_t{120});
  return picture;
}

struct RedrawCommands : ::testing::Test {
  testing::Harness h;

  // Writes a real PNG and a row that points to it, since the commands read the pixels and not only
  // the row. The same width and height go into both so that they agree.
  std::string photo(const std::string& id, std::uint32_t width, std::uint32_t height) {
    const fs::path path = h.data_dir() / (id + ".png");
    EXPECT_TRUE(image_io::save_png(path, gray_picture(width, height)));
    library::testing::insert_asset(h.library(), {.id = id, .path = path.string(), .width = width, .height = height});
    return id;
  }
  Answer run(std::string_view name, json args = json::object()) {
    return h.run(&register_redraw, name, std::move(args));
  }
};

// The pairs cover shrinking, enlarging, upright and square pictures, and a strip whose short side
// would vanish without the lower limit.
TEST(RedrawPreview, FitsInto640EnlargingSmallPictures) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  const std::vector<std::pair<Size, Size>> cases = {
      {{2048, 1536}, {640, 480}}, {{1200, 900}, {640, 480}}, {{300, 200}, {640, 427}},
      {{200, 300}, {427, 640}},   {{640, 640}, {640, 640}},  {{5000, 1}, {640, 1}}};
  for (const auto& [in, out] : cases) EXPECT_EQ(redraw_preview_size(in.first, in.second), out) << in.first;
}

// Keeps apart the size that is sent and the size that is shown. The 4000 x 3000 photo is sent
// reduced to 2048 x 1536, while the 300 x 200 one is sent as it is although its preview is
// enlarged to 640 x 427.
TEST_F(RedrawCommands, PlanShowsWhatWouldBeSent) {
  struct Case {
    std::uint32_t width, height, sent_width, sent_height, preview_width, preview_height;
  };
  const std::vector<Case> cases = {{4000, 3000, 2048, 1536, 640, 480},
                                   {1200, 900, 1200, 900, 640, 480},
                                   {300, 200, 300, 200, 640, 427}};
  for (const Case& c : cases) {
    const std::string id = photo("p" + std::to_string(c.width), c.width, c.height);
    // The null recipe asks for the saved one; these photos have no edits, so the sizes come from
    // the plain files.
    const json plan = testing::json_of(run("redraw_plan", {{"id", id}, {"recipe", nullptr}}));
    EXPECT_EQ(plan["width"], c.sent_width);
    EXPECT_EQ(plan["height"], c.sent_height);
    const std::string preview = plan["preview"];
    const std::string head = "data:image/jpeg;base64,";
    ASSERT_TRUE(preview.starts_with(head));
    // The preview is decoded back into a picture, because the answer itself does not state the
    // preview's size.
    auto jpeg = redraw_providers::base64_decode(preview.substr(head.size()));
    ASSERT_TRUE(jpeg);
    auto decoded = image_io::decode_bytes(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.preview_width) << c.width;
    EXPECT_EQ(decoded->height, c.preview_height) << c.width;
  }
}

// No service is needed here, as each call is refused before anything is sent. The order of the
// checks shows too: no key is stored for either provider, yet the blank prompt for openai is
// refused for its words, so the prompt is checked before the key.
TEST_F(RedrawCommands, RefusalsNameTheirCause) {
  photo("small", 64, 48);
  // This row has no picture behind it; the refusal has to come from its kind alone.
  library::testing::insert_asset(h.library(), {.id = "clip", .kind = "video"});
  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  const json no_ops = {{"ops", json::array()}};
  const std::vector<Case> cases = {
      {"redraw_plan", {{"id", "nope"}}, "photo not found: nope"},
      {"redraw_plan", {{"id", "clip"}}, "invalid edit: only a photo can be redrawn"},
      {"redraw_plan", {{"id", "small"}, {"recipe", 7}},
       "invalid args `recipe` for command `redraw_plan`: invalid type: integer `7`, expected struct Recipe"},
      {"redraw_patch", {{"id", "small"}, {"recipe", no_ops}, {"prompt", "make it blue"}, {"provider", "gemini"}},
       "Google Gemini 키가 없어요. 위쪽 AI 서비스에서 키를 넣어 주세요."},
      {"redraw_patch",
       {{"id", "small"}, {"recipe", no_ops}, {"prompt", "  "}, {"target", nullptr}, {"provider", "openai"}},
       "invalid edit: say what to change, e.g. \"make the shirt white\""},
      {"redraw_patch", {{"id", "small"}, {"recipe", no_ops}, {"prompt", "x"}, {"provider", "dalle"}},
       "invalid args `provider` for command `redraw_patch`: unknown variant `dalle`, expected `gemini` or `openai`"},
  };
  for (const Case& c : cases) {
    auto answer = run(c.name, c.args);
    // Must stop the test on a success, because error() may only be read from a failed answer.
    ASSERT_FALSE(answer) << c.args;
    EXPECT_EQ(answer.error(), c.text);
  }
}

TEST_F(RedrawCommands, WholePhotoPatchWithoutTarget) {
  // The environment variable set below sends the Gemini calls to this server. It has to be set
  // before the command runs and is cleared right after it, so that later tests do not inherit the
  // address.
  http::testing::FakeServer gemini;
  ::setenv("LUMETTO_GEMINI_BASE", gemini.base_url().c_str(), 1);
  // The returned picture has the photo's own 160 x 120, which is why the answer below must say
  // that the result is not smaller.
  const std::string drawn = redraw_providers::base64_encode(library::encode_jpeg(gray_picture(160, 120), 90).value());
  gemini.route("POST", "/v1beta/interactions", [&](const auto&) {
    return http::testing::FakeReply::json(
        200, R"({"id":"i1","outputs":[{"type":"image","mime_type":"image/jpeg","data":")" + drawn + "\"}]}");
  });
  // The account name must be the one that provider_account gives for Gemini, or the job would go
  // on with an empty key.
  ASSERT_TRUE(h.state->redraw_settings->secrets().set("redraw.gemini", "AIza-k"));
  const std::string id = photo("whole", 160, 120);
  const json outcome = testing::json_of(run(
      "redraw_patch", {{"id", id}, {"recipe", {{"ops", json::array()}}}, {"prompt", " 하늘을 파랗게 "}, {"provider", "gemini"}}));
  ::unsetenv("LUMETTO_GEMINI_BASE");
  // Without a target the patch covers the whole photo; the rect is in fractions of its sides, not
  // in pixels.
  EXPECT_EQ(outcome["patch"]["rect"], json::parse("[0,0,1,1]"));
  // The prompt went in with a space at each end and is recorded without them, next to the model
  // that was used.
  EXPECT_EQ(outcome["patch"]["redrawn"],
            json({{"prompt", "하늘을 파랗게"}, {"provider", "gemini"}, {"model", "gemini-nano-banana-2.1"}}));
  EXPECT_EQ(outcome["result_width"], 160);
  EXPECT_EQ(outcome["result_height"], 120);
  EXPECT_EQ(outcome["smaller"], false);
  EXPECT_TRUE(fs::exists(h.library().patches_dir() / id / outcome["patch"]["file"].get<std::string>()));
  // One redraw makes exactly one request, and the stored key travels in its header.
  ASSERT_EQ(gemini.requests().size(), 1u);
  EXPECT_EQ(gemini.requests()[0].header("x-goog-api-key"), "AIza-k");
  EXPECT_TRUE(h.app->events().empty());  // a redraw patch saves nothing and tells nothing
}

// With no key a service is still listed, as not connected and without a key hint, and its model is
// the first in its own list. The order of the services is fixed, since the checks go by index.
TEST_F(RedrawCommands, ServicesWithoutKeysStillNameTheirModel) {
  const json services = testing::json_of(run("image_services"));
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0]["provider"], "gemini");
  EXPECT_EQ(services[1]["provider"], "openai");
  for (const json& s : services) {
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["key_hint"], nullptr);
    EXPECT_EQ(s["model"], s["models"][0]["id"]);
  }
  EXPECT_EQ(services[1]["takes_mask"], true);
}

// The outer optional tells whether the wait has ended, the inner one what came of it: yes, no, or
// nothing when the time ran out. pending is taken by value so that the coroutine owns it, while
// out must outlive the wait.
boost::asio::awaitable<void> wait_for_answer(approvals::Pending pending, std::chrono::milliseconds wait,
                                             std::optional<std::optional<bool>>* out) {
  *out = co_await pending.wait(wait);
}

// A waiter of the redraw tool on a run time of its own, as the tool server holds one.
struct Waiter {
  boost::asio::io_context io;
  std::optional<std::optional<bool>> answer;
  std::thread thread;

  // expect runs here on the test's own thread, before the new thread starts. The id is therefore
  // known once the constructor returns, and an answer sent right away finds its waiter.
  Waiter(approvals::Approvals& approvals, const std::string& id, std::chrono::milliseconds wait) {
    boost::asio::co_spawn(io, wait_for_answer(approvals.expect(id, io.get_executor()), wait, &answer),
                          boost::asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  // Joining first makes it sound to read answer, which the other thread writes. Call it exactly
  // once for each Waiter: a second join fails, and a thread that is still joinable when destroyed
  // ends the program.
  std::optional<bool> result() {
    thread.join();
    return answer.value_or(std::nullopt);
  }
};

TEST_F(RedrawCommands, AnswersReachOnlyAWaitingTool) {
  const auto answer = [&](const std::string& id, bool yes) {
    return testing::json_of(run("answer_redraw", {{"requestId", id}, {"yes", yes}}));
  };
  {
    // The 20 seconds are only an upper limit, as an answer ends the wait early.
    Waiter waiter(*h.state->approvals, "r-yes", std::chrono::seconds(20));
    EXPECT_EQ(answer("r-yes", true), true);
    EXPECT_EQ(answer("r-yes", true), false);  // the second answer finds nothing
    EXPECT_EQ(waiter.result(), true);
  }
  {
    Waiter waiter(*h.state->approvals, "r-no", std::chrono::seconds(20));
    EXPECT_EQ(answer("r-no", false), true);
    // A no arrives as an optional that holds false, which is not the same as the empty one after a
    // timeout.
    EXPECT_EQ(waiter.result(), false);
  }
  {
    Waiter waiter(*h.state->approvals, "r-late", std::chrono::milliseconds(10));
    // result() returns only once the 10 ms have run out, so the answer below is certain to come
    // too late.
    EXPECT_EQ(waiter.result(), std::nullopt);
    EXPECT_EQ(answer("r-late", true), false);
  }
  EXPECT_EQ(answer("never-asked", true), false);
  // Nothing may stay behind: answered and timed-out requests are gone, and an answer to an unknown
  // id adds none.
  EXPECT_EQ(h.state->approvals->pending(), 0u);
}

}  // namespace
}  // namespace lumetto::commands
