/*
 * Runs the post draft commands by name on a harness library and checks their replies, errors and
 * events. Each test builds its own Posts, whose clock stands still until advance moves it, so the
 * times in an answer can be written down beforehand. save and run both end in the harness, and
 * posts_changed reads back the events that the commands sent to the window. Trash marks and edit
 * recipes are written straight into the library, because these commands only react to them.
 */
#include "app/commands/posts.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/testing.h"
#include "base/testing/checkout.h"

namespace lumetto::commands::post_tests {
namespace {

namespace fs = std::filesystem;
using library::testing::AssetRow;
using nlohmann::json;

// Folds an answer into one string: a failure gets the prefix "error: ", a text body stays as it is
// and any other body becomes "bytes". The prefix is what the tests look for to tell a refusal from
// a draft.
std::string reply_text(const Answer& answer) {
  if (!answer) return "error: " + answer.error();
  const auto* text = std::get_if<std::string>(&answer->body);
  return text ? *text : "bytes";
}

// A library whose clock the test moves by hand.
struct Posts {
  // The mutex and the time are shared with the clock lambda by copies of their pointers. Both must
  // stay declared above harness, because members are built in this order and the harness
  // initializer copies them.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<library::TimePoint> time = std::make_shared<library::TimePoint>(
      std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{12});
  // The lambda takes the same mutex as advance, so a read of the time cannot overlap a move of the
  // clock, whichever thread asks.
  testing::Harness harness{[m = mutex, t = time] {
    std::lock_guard guard(*m);
    return *t;
  }};

  // The video's 10000 ms and 1920 x 1080 are set by hand because the clip and length cases build
  // on them; the photo needs no more than its id.
  Posts() {
    library::testing::insert_asset(harness.library(), AssetRow{.id = "p"});
    library::testing::insert_asset(harness.library(), AssetRow{.id = "v",
                                                               .kind = "video",
                                                               .width = 1920,
                                                               .height = 1080,
                                                               .duration_ms = 10000});
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard guard(*mutex);
    *time += by;
  }
  Answer run(std::string_view name, json args = json::object()) {
    return harness.run(register_posts, name, std::move(args));
  }
  // The words are raw JSON and not a typed struct, so that a case can send an array, a string or
  // null where an object is usual.
  Answer save(std::string asset, std::string platform, std::string placement, json words) {
    return run("save_post", {{"assetId", std::move(asset)},
                             {"platform", std::move(platform)},
                             {"placement", std::move(placement)},
                             {"words", std::move(words)}});
  }
  // Gives the running total since the harness was made, as reading the events does not clear them;
  // a test that cares about one step compares with an earlier count. An event with another name or
  // with a payload fails the test here.
  std::size_t posts_changed() const {
    std::size_t n = 0;
    for (const auto& event : harness.app->events()) {
      EXPECT_EQ(event.name, "posts-changed");
      EXPECT_TRUE(event.payload.is_null());
      ++n;
    }
    return n;
  }
};

constexpr std::string_view kWordsError = "error: invalid args `words` for command `save_post`: ";

// The id is new for each draft, so it is read from the answer and put into the expected text. The
// rest must match byte for byte, which pins the order of the members, the form of the numbers and
// the fit's "focus" lying flat after "fit".
TEST(SavePost, NewPhotoDraftIsTheGoldenPostJson) {
  Posts posts;
  const std::string text = reply_text(posts.save("p", "instagram", "feed", json::object()));
  const std::string id = json::parse(text).value("id", "");
  EXPECT_EQ(text, "{\"id\":\"" + id +
                      "\",\"asset_id\":\"p\",\"platform\":\"instagram\",\"placement\":\"feed\","
                      "\"aspect\":\"4:5\",\"fit\":\"crop\",\"focus\":[0.5,0.5],\"caption\":\"\","
                      "\"hashtags\":[],\"alt_text\":\"\",\"clip\":null,\"cover_at\":null,"
                      "\"created_at\":\"2025-03-01 12:00:00\",\"updated_at\":\"2025-03-01 "
                      "12:00:00\",\"prepared_at\":null}");
  EXPECT_EQ(posts.posts_changed(), 1u);
}

// Covers how the `words` argument is decoded. A refusal must match its whole text, while a success
// is checked only for the members that the case names.
TEST(SavePost, WordsTable) {
  struct Case {
    std::string asset, platform, placement;
    json words;
    std::string expected;  // members of the answer as JSON text, or "error: ..." text
  };
  // Names are matched by exact case: "Instagram" is refused although "instagram" is known, and the
  // same holds for "Feed" below.
  const std::string bad_platform =
      "error: invalid args `platform` for command `save_post`: unknown variant `Instagram`, "
      "expected one of `instagram`, `x`, `threads`, `youtube`";
  // A fit is an object tagged by its "fit" member or an array that starts with the tag. Blur
  // without an amount gets 60, crop without a focus is refused, and pad ignores an "amount" even
  // of the wrong type, since that member is not its own. The words themselves may also be an
  // array, read by position: caption is second, hashtags third and fit fifth. Such an array needs
  // all 7 elements, with null for those left out, so 6 are refused.
  const Case cases[] = {
      {"p", "instagram", "feed", {{"fit", {{"fit", "blur"}}}}, R"({"fit":"blur","amount":60.0})"},
      {"p", "instagram", "feed", {{"fit", {{"fit", "crop"}}}},
       std::string(kWordsError) + "missing field `focus`"},
      {"p", "instagram", "feed", {{"fit", {{"fit", "pad"}, {"color", {0, 0, 0}}, {"amount", "x"}}}},
       R"({"fit":"pad","color":[0,0,0]})"},
      {"p", "instagram", "feed", {{"fit", {{"color", {0, 0, 0}}}}},
       std::string(kWordsError) + "missing field `fit`"},
      {"p", "instagram", "feed", {{"fit", {{"fit", "zoom"}}}},
       std::string(kWordsError) + "unknown variant `zoom`, expected one of `crop`, `pad`, `blur`"},
      {"p", "instagram", "feed", {{"fit", json::array({"crop", {0.25, 0.75}})}},
       R"({"fit":"crop","focus":[0.25,0.75]})"},
      {"p", "instagram", "feed", {{"fit", json::array({"blur"})}},
       R"({"fit":"blur","amount":60.0})"},
      {"p", "instagram", "feed", {{"fit", "blur"}},
       std::string(kWordsError) +
           "invalid type: string \"blur\", expected internally tagged enum Fit"},
      {"v", "instagram", "reel", {{"clip", {{"start", 1}}}},
       std::string(kWordsError) + "missing field `end`"},
      {"v", "instagram", "reel", {{"clip", json::array({1, 4})}, {"cover_at", 2}},
       R"({"clip":{"start":1.0,"end":4.0},"cover_at":2.0})"},
      {"p", "Instagram", "feed", json::object(), bad_platform},
      {"p", "instagram", "Feed", json::object(),
       "error: invalid args `placement` for command `save_post`: unknown variant `Feed`, expected "
       "one of `feed`, `story`, `reel`, `short`"},
      {"p", "instagram", "feed", {{"aspect", "1.91:1"}}, R"({"aspect":"1.91:1"})"},
      {"p", "instagram", "feed", {{"aspect", "1.9:1"}},
       std::string(kWordsError) +
           "unknown variant `1.9:1`, expected one of `original`, `1:1`, `4:5`, `5:4`, `2:3`, "
           "`3:2`, `9:16`, `16:9`, `3:4`, `4:3`, `1.91:1`"},
      {"p", "instagram", "feed", {{"hashtags", "spring"}},
       std::string(kWordsError) + "invalid type: string \"spring\", expected a sequence"},
      {"p", "x", "feed",
       json::array({"1:1", "cap", {"a"}, nullptr, json::array({"pad", {1, 2, 3}}), nullptr,
                    nullptr}),
       R"({"aspect":"1:1","fit":"pad","color":[1,2,3],"caption":"cap","hashtags":["a"]})"},
      {"p", "x", "feed", json::array({"1:1", "cap", {"a"}, nullptr, nullptr, nullptr}),
       std::string(kWordsError) + "invalid length 6, expected struct PostWords with 7 elements"},
      {"p", "instagram", "feed", nullptr,
       std::string(kWordsError) + "invalid type: null, expected struct PostWords"},
      // The core's own checks come after decoding.
      {"p", "instagram", "reel", json::object(), "error: invalid post: instagram reel takes videos only"},
  };
  // A new library for each case keeps a draft saved by one case from lending its words to the
  // next, as most cases share the same asset and placement.
  for (const Case& c : cases) {
    Posts posts;
    const std::string got = reply_text(posts.save(c.asset, c.platform, c.placement, c.words));
    // A refused save must leave the window untold, so the event count has to stay at 0.
    if (c.expected.starts_with("error: ")) {
      EXPECT_EQ(got, c.expected) << c.words;
      EXPECT_EQ(posts.posts_changed(), 0u);
      continue;
    }
    ASSERT_FALSE(got.starts_with("error")) << got << " for " << c.words;
    const json answer = json::parse(got);
    const json expected = json::parse(c.expected);
    // Parsed JSON compares numbers by value, so 60 and 60.0 are equal here; only the golden test
    // above fixes how a number is written.
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(answer[key], value) << key << " for " << c.words;
    }
  }
}

// A second save for the same asset, platform and placement updates the draft that is there. A null
// caption keeps the old one and the unknown "mood" is skipped, yet the save still counts as a
// change.
TEST(SavePost, NullAndUnknownMembersLeaveTheWordsAndMoveTheChangeTime) {
  Posts posts;
  const json first = json::parse(reply_text(posts.save(
      "p", "threads", "feed",
      {{"caption", "봄"}, {"hashtags", {"꽃"}}, {"alt_text", "a tree"}, {"aspect", "1:1"}})));
  posts.advance(std::chrono::seconds(90));
  const json second =
      json::parse(reply_text(posts.save("p", "threads", "feed", {{"caption", nullptr}, {"mood", 3}})));
  // Starting from the whole first answer shows that the id, the creation time and the words stayed
  // as they were. Only the change time moves, by 90 seconds from 12:00:00 to 12:01:30.
  json expected = first;
  expected["updated_at"] = "2025-03-01 12:01:30";
  EXPECT_EQ(second, expected);
  EXPECT_EQ(posts.posts_changed(), 2u);
}

TEST(PublishSpecs, IsTheTableOfTheCore) {
  Posts posts;
  // The file's closing newlines are cut off below because the reply has none. The rest is compared
  // as text, so order and spacing count too.
  std::ifstream file(fs::path(lumetto::checkout::source_dir()) / "core/publish/testdata/specs.json");
  std::stringstream golden;
  golden << file.rdbuf();
  std::string expected = golden.str();
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(reply_text(posts.run("publish_specs")), expected);
}

TEST(ListAndDeletePosts, TrashHidesDraftsAndASecondDeleteFails) {
  Posts posts;
  const std::string id = json::parse(reply_text(posts.save("p", "x", "feed", json::object())))["id"];
  // Without this second both drafts would carry the same change time, and the newest-first check
  // below would have nothing to go by.
  posts.advance(std::chrono::seconds(1));
  ASSERT_FALSE(reply_text(posts.save("v", "x", "feed", json::object())).starts_with("error"));
  const json all = json::parse(reply_text(posts.run("list_posts")));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["asset_id"], "v");  // newest change first
  // A null assetId means the same as none: the list is not narrowed to one asset.
  EXPECT_EQ(json::parse(reply_text(posts.run("list_posts", {{"assetId", nullptr}}))), all);
  EXPECT_EQ(json::parse(reply_text(posts.run("list_posts", {{"assetId", "p"}})))[0]["id"], id);

  // The mark is set in the database itself. While the photo is in the trash its draft can be
  // neither listed nor deleted, but the draft is kept: once the mark is cleared below, the delete
  // succeeds.
  library::testing::sqlite3_tool(posts.harness.data_dir() / "data" / "library.db",
                                 "UPDATE assets SET deleted_at = '2025-03-01 12:00:00' WHERE id = 'p';");
  EXPECT_EQ(reply_text(posts.run("list_posts", {{"assetId", "p"}})), "[]");
  EXPECT_EQ(reply_text(posts.run("delete_post", {{"id", id}})),
            "error: invalid post: there is no post draft " + id);
  library::testing::sqlite3_tool(posts.harness.data_dir() / "data" / "library.db",
                                 "UPDATE assets SET deleted_at = NULL WHERE id = 'p';");

  // Counted after the refused delete, so the check below covers one good and one refused delete;
  // only the good one may add an event.
  const std::size_t before = posts.posts_changed();
  EXPECT_EQ(reply_text(posts.run("delete_post", {{"id", id}})), "null");
  EXPECT_EQ(reply_text(posts.run("delete_post", {{"id", id}})),
            "error: invalid post: there is no post draft " + id);
  EXPECT_EQ(posts.posts_changed(), before + 1);
  EXPECT_EQ(json::parse(reply_text(posts.run("list_posts"))).size(), 1u);
  // A missing id fails while the arguments are read, with another text than an id that has no
  // draft.
  EXPECT_EQ(reply_text(posts.run("delete_post")),
            "error: invalid args `id` for command `delete_post`: command delete_post missing "
            "required key id");
}

// A draft without warnings gives an empty list, so "[]" means nothing to warn of, while an unknown
// id is an error.
TEST(PostWarnings, AnswersTheCoresList) {
  Posts posts;
  const std::string id = json::parse(reply_text(posts.save("p", "x", "feed", json::object())))["id"];
  EXPECT_EQ(reply_text(posts.run("post_warnings", {{"id", id}})), "[]");
  EXPECT_EQ(reply_text(posts.run("post_warnings", {{"id", "none"}})),
            "error: invalid post: there is no post draft none");
}

// The trim keeps seconds 2 to 8 and the speed halves what is left. For the 10 second video that is
// 6 / 2 = 3. The 5 second one ends before 8, so the trim stops at its end and gives (5 - 2) / 2 =
// 1.5. A photo has length 0 whatever its recipe holds.
TEST(EditedLength, PhotoIsZeroAndVideosFollowTrimAndSpeed) {
  Posts posts;
  library::Library& library = posts.harness.library();
  library::testing::insert_asset(library,
                                 AssetRow{.id = "short", .kind = "video", .duration_ms = 5000});
  const std::string recipe =
      R"({"ops":[{"op":"trim","start":2.0,"end":8.0},{"op":"speed","factor":2.0}]})";
  library::testing::insert_edit(library, "v", 1, recipe);
  library::testing::insert_edit(library, "short", 1, recipe);
  library::testing::insert_edit(library, "p", 1, R"({"ops":[{"op":"exposure","ev":0.5}]})");
  const std::pair<std::string, double> cases[] = {{"p", 0}, {"v", 3}, {"short", 1.5}};
  for (const auto& [id, seconds] : cases) {
    const Answer answer = posts.run("edited_length", {{"id", id}});
    EXPECT_EQ(testing::json_of(answer), seconds) << id;
  }
  EXPECT_EQ(reply_text(posts.run("edited_length", {{"id", "gone"}})), "error: photo not found: gone");
}

}  // namespace
}  // namespace lumetto::commands::post_tests
