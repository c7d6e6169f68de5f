/*
 * Tests post drafts from their JSON text up to saves that race each other. The body tests turn a
 * draft's content into text and back, and the rest save drafts into a temporary library and check
 * what is returned, listed or refused. The fixture joins an asset store with a clock that moves
 * only when told, so timestamps can be compared as exact strings. Where a test needs a state that
 * the draft functions do not produce, it edits the same database file through the sqlite3 tool.
 * The last two tests run saves on two threads and check that no change and no row is lost or
 * doubled.
 */
#include "core/publish/drafts/drafts.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/library/test_support.h"
#include "core/vision/vision_test_support.h"

namespace lumetto::publish {
namespace {

using edit::AspectRatio;
using library::BlurFit;
using library::CropFit;
using library::PadFit;
namespace lt = library::testing;

// Gives the plain message of a refused post, and the debug text for other kinds of error, so a
// comparison that meets the wrong kind fails with that error spelled out.
std::string message_of(const CoreError& e) {
  if (const auto* post = e.get_if<error::InvalidPost>()) return post->message;
  return error::debug_text(e);
}

// A library whose clock the test moves by hand.
struct Fixture {
  // The order of the members matters. The directory comes first, so it is removed only after the
  // library in it is closed, and the mutex and the time must exist before the library's
  // initializer copies them into its clock.
  lt::TempDir dir;
  std::shared_ptr<std::mutex> clock_mutex = std::make_shared<std::mutex>();
  // Noon on 1 March 2025, which the tests expect back as "2025-03-01 12:00:00".
  std::shared_ptr<library::TimePoint> time = std::make_shared<library::TimePoint>(
      std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{12});
  // The clock holds its own shared pointers instead of a reference to the fixture, so it stays
  // valid for as long as the library keeps it. It takes the lock because a save on another thread
  // may ask for the time.
  std::shared_ptr<library::Library> lib = lt::open_library(dir.path(), [m = clock_mutex, t = time] {
    std::lock_guard guard(*m);
    return *t;
  });

  void advance(std::chrono::seconds by) {
    std::lock_guard guard(*clock_mutex);
    *time += by;
  }
  void photo(const std::string& id, std::uint32_t width = 4000, std::uint32_t height = 3000) {
    lt::insert_asset(*lib, {.id = id, .width = width, .height = height});
  }
  // The length is in milliseconds while clips and covers are in seconds: the default 10000 is a
  // video of 10 seconds.
  void video(const std::string& id, std::int64_t duration_ms = 10000) {
    lt::insert_asset(
        *lib,
        {.id = id, .kind = "video", .width = 1920, .height = 1080, .duration_ms = duration_ms});
  }
  // Saves a draft that is expected to be accepted. A refusal marks the test as failed but does not
  // stop it: the caller gets an empty SavedDraft and goes on.
  SavedDraft save(const std::string& asset, Platform platform, Placement placement,
                  const PostWords& words = {}) {
    auto saved = save_draft(*lib, asset, platform, placement, words);
    EXPECT_TRUE(saved) << error::debug_text(saved.error());
    return saved ? std::move(*saved) : SavedDraft{};
  }
  // Reads the column with the sqlite3 tool and not through the library, so the test sees the
  // stored text itself and not a body parsed and written again. The tool ends its output with a
  // newline, which the expected text must include.
  std::string stored_json(const std::string& id) {
    return lt::sqlite3_tool(dir.path() / "library.db",
                            "SELECT draft_json FROM posts WHERE id = '" + id + "';");
  }
};

TEST(BodyJson, NewPhotoDraftIsStoredByteForByte) {
  Fixture f;
  f.photo("p");
  const SavedDraft saved = f.save("p", Platform::instagram, Placement::feed);
  EXPECT_EQ(f.stored_json(saved.draft.id),
            "{\"aspect\":\"4:5\",\"fit\":\"crop\",\"focus\":[0.5,0.5],\"caption\":\"\","
            "\"hashtags\":[],\"alt_text\":\"\"}\n");
  EXPECT_EQ(saved.draft.created_at, "2025-03-01 12:00:00");
  EXPECT_EQ(saved.draft.created_at, saved.draft.updated_at);
  EXPECT_FALSE(saved.draft.prepared_at);
  EXPECT_FALSE(saved.replaced_caption);
}

// One body for each kind of fit, with quotes and a newline to escape. Clip and cover_at are
// written only when set, and whole numbers in float fields keep a decimal, so an end of 4 becomes
// 4.0.
TEST(BodyJson, WritesEachFitAndReadsItBack) {
  const Body bodies[] = {
      {.aspect = AspectRatio::R1x1,
       .fit = PadFit{{255, 0, 7}},
       .caption = "a \"q\"\n",
       .hashtags = {"x", "y"},
       .alt_text = "alt"},
      {.aspect = AspectRatio::R9x16, .fit = BlurFit{60}, .clip = Clip{1.5f, 4}, .cover_at = 2.25f},
      {.aspect = AspectRatio::Original, .fit = CropFit{{0.25f, 0.75f}}},
  };
  const std::string texts[] = {
      R"({"aspect":"1:1","fit":"pad","color":[255,0,7],"caption":"a \"q\"\n","hashtags":["x","y"],"alt_text":"alt"})",
      R"({"aspect":"9:16","fit":"blur","amount":60.0,"caption":"","hashtags":[],"alt_text":"","clip":{"start":1.5,"end":4.0},"cover_at":2.25})",
      R"({"aspect":"original","fit":"crop","focus":[0.25,0.75],"caption":"","hashtags":[],"alt_text":""})",
  };
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    const std::string text = body_to_json(bodies[i]);
    EXPECT_EQ(text, texts[i]);
    auto back = body_from_json(text);
    ASSERT_TRUE(back) << back.error().text();
    // The body read back is compared by writing it again, so a field lost or altered on the way in
    // shows up as different text.
    EXPECT_EQ(body_to_json(*back), text);
  }
}

TEST(BodyJson, ReadingRules) {
  const std::string rest = R"("caption":"","hashtags":[],"alt_text":"")";
  struct Case {
    std::string text;
    std::string written_back;  // empty: the read fails with `error`
    std::string error;
  };
  // The accepted cases come first. A blur without an amount gets 60, a clip may also be a plain
  // pair, null means absent, and an unknown key such as "x" is skipped. The fit has no default,
  // nor has the focus of a crop, and a colour part must fit in a byte, so 256 fails.
  const Case cases[] = {
      {R"({"aspect":"9:16","fit":"blur",)" + rest + "}",
       R"({"aspect":"9:16","fit":"blur","amount":60.0,)" + rest + "}"},
      {R"({"aspect":"9:16","fit":"blur","amount":5,)" + rest +
           R"(,"clip":[1,2],"cover_at":null,"x":[{}]})",
       R"({"aspect":"9:16","fit":"blur","amount":5.0,)" + rest +
           R"(,"clip":{"start":1.0,"end":2.0}})"},
      {R"({"aspect":"1:1","fit":"pad","color":[0,0,0],)" + rest + R"(,"clip":null})",
       R"({"aspect":"1:1","fit":"pad","color":[0,0,0],)" + rest + "}"},
      {R"({"aspect":"1:1",)" + rest + "}", "", "missing field `fit`"},
      {R"({"aspect":"1:1","fit":"crop",)" + rest + "}", "", "missing field `focus`"},
      {R"({"aspect":"1:1","fit":"zoom",)" + rest + "}", "",
       "unknown variant `zoom`, expected one of `crop`, `pad`, `blur`"},
      {R"({"aspect":"1:1","fit":"pad","color":[0,256,0],)" + rest + "}", "",
       "invalid value: integer `256`, expected u8"},
      {R"({"aspect":"1:1","fit":"blur","caption":"a",)" + rest + "}", "",
       "duplicate field `caption`"},
      {R"({"aspect":"1:1","fit":"blur",)" + rest + R"(,"clip":{"start":1}})", "",
       "missing field `end`"},
      {R"({"aspect":"7:1","fit":"blur",)" + rest + "}", "", "unknown variant `7:1`"},
      {"[]", "", "invalid type: sequence, expected struct Body"},
  };
  for (const Case& c : cases) {
    auto body = body_from_json(c.text);
    if (c.written_back.empty()) {
      ASSERT_FALSE(body) << c.text;
      // Looks for the reason anywhere in the error text, so other details around it do not matter.
      EXPECT_NE(body.error().text().find(c.error), std::string::npos)
          << c.text << " -> " << body.error().text();
    } else {
      ASSERT_TRUE(body) << c.text << " -> " << body.error().text();
      EXPECT_EQ(body_to_json(*body), c.written_back);
    }
  }
}

// The empty line stands only between two parts that are both there: without a caption the text
// starts at the first hashtag, and without hashtags nothing follows the caption.
TEST(TextAsPosted, JoinsCaptionAndTags) {
  EXPECT_EQ(text_as_posted("Hi", {"a", "b"}), "Hi\n\n#a #b");
  EXPECT_EQ(text_as_posted("", {"a"}), "#a");
  EXPECT_EQ(text_as_posted("Hi", {}), "Hi");
}

TEST(SaveDraft, RefusesWhatThePlaceDoesNotTake) {
  Fixture f;
  f.photo("p");
  f.video("v");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string asset;
    Platform platform;
    Placement placement;
    PostWords words;
    std::string message;
  };
  // The length limit is on the text as posted. In the second of the x cases 277 letters, the two
  // newlines and "#b" make 277 + 2 + 2 = 281, one over, although the caption alone would fit. A
  // no-break space inside a hashtag counts as a space too, and the message shows the tag already
  // without its "#".
  const Case cases[] = {
      {"p",
       Platform::instagram,
       Placement::feed,
       {.hashtags = std::vector<std::string>{"#new york"}},
       "a hashtag cannot contain spaces: new york"},
      {"p",
       Platform::instagram,
       Placement::feed,
       {.hashtags = std::vector<std::string>{"new\u00a0york"}},
       "a hashtag cannot contain spaces: new\u00a0york"},
      {"p",
       Platform::x,
       Placement::feed,
       {.caption = std::string(281, 'a')},
       "the caption with its hashtags is 281 characters; x allows 280"},
      {"p",
       Platform::x,
       Placement::feed,
       {.caption = std::string(277, 'a'), .hashtags = std::vector<std::string>{"b"}},
       "the caption with its hashtags is 281 characters; x allows 280"},
      {"p",
       Platform::threads,
       Placement::feed,
       {.hashtags = std::vector<std::string>{"a", "b"}},
       "2 hashtags is too many; threads allows 1"},
      {"p",
       Platform::instagram,
       Placement::feed,
       {.alt_text = std::string(1001, 'a')},
       "alt text can be at most 1000 characters"},
      {"p",
       Platform::instagram,
       Placement::feed,
       {.clip = Clip{0, 1}},
       "clip and cover_at are for videos; this is a photo"},
      {"p", Platform::instagram, Placement::reel, {}, "instagram reel takes videos only"},
      {"v",
       Platform::instagram,
       Placement::feed,
       {},
       "instagram feed takes photos only; a video goes to Instagram as a reel"},
      {"v",
       Platform::instagram,
       Placement::reel,
       {.cover_at = 9.2f},
       "cover_at 9.2 is outside the clip (0.0 to 9.0 seconds)"},
      {"v",
       Platform::instagram,
       Placement::reel,
       {.clip = Clip{1, 5}, .cover_at = 0.9f},
       "cover_at 0.9 is outside the clip (1.0 to 5.0 seconds)"},
      {"v",
       Platform::instagram,
       Placement::reel,
       {.cover_at = nan},
       "cover_at nan is outside the clip (0.0 to 9.0 seconds)"},
      {"p",
       Platform::instagram,
       Placement::feed,
       {.aspect = AspectRatio::R16x9},
       "instagram feed does not take that shape"},
  };
  // Stands in for "v" in the cases with a cover. It lasts 9 seconds, so a cover at 9.2 lies past
  // its end, though it would be inside the 10 seconds of "v". When a clip is given, its own ends
  // are the bounds, so 0.9 is refused for a clip from 1 to 5.
  f.video("v9", 9000);
  for (const Case& c : cases) {
    const std::string asset = c.asset == "v" && c.words.cover_at ? "v9" : c.asset;
    auto saved = save_draft(*f.lib, asset, c.platform, c.placement, c.words);
    ASSERT_FALSE(saved) << c.message;
    // Compares only the start of the message, as long as the expected text, so a message may go on
    // with further detail.
    EXPECT_EQ(message_of(saved.error()).substr(0, c.message.size()), c.message);
  }
  auto listed = list_posts(*f.lib, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "a refused save stores nothing";
  // x takes any number of hashtags.
  f.save("p", Platform::x, Placement::feed,
         {.hashtags = std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}});
  // An asset that does not exist has its own kind of error and is not reported as an invalid post.
  auto missing = save_draft(*f.lib, "nope", Platform::x, Placement::feed, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::AssetNotFound>());
}

// Each hashtag loses its outer spaces and leading "#" before duplicates are looked for, so "seoul"
// repeats "#Seoul" and the first spelling stays. "##" and "" have nothing left and are dropped.
// Trimming also covers the wide space U+3000 in front of the caption.
TEST(SaveDraft, CleansHashtagsAndTrimsTexts) {
  Fixture f;
  f.photo("p");
  const SavedDraft saved = f.save(
      "p", Platform::instagram, Placement::feed,
      {.caption = std::string("\u3000 hello \n"),
       .hashtags = std::vector<std::string>{"#Seoul", "seoul", " #cafe ", "##", "", "ÉTÉ", "été"},
       .alt_text = std::string(" alt ")});
  EXPECT_EQ(saved.draft.body.caption, "hello");
  EXPECT_EQ(saved.draft.body.alt_text, "alt");
  // Only A to Z fold: "été" differs from "ÉTÉ".
  EXPECT_EQ(saved.draft.body.hashtags, (std::vector<std::string>{"Seoul", "cafe", "ÉTÉ", "été"}));
}

// Saves with no words at all, so shape and fit come from the place and the kind of asset: a reel
// is 9:16 with a blurred surround, a photo on x is a 16:9 crop.
TEST(SaveDraft, NewDraftsStartFromThePlace) {
  Fixture f;
  f.photo("p");
  f.video("v");
  const PostDraft reel = f.save("v", Platform::instagram, Placement::reel).draft;
  EXPECT_EQ(reel.body.aspect, AspectRatio::R9x16);
  ASSERT_TRUE(std::holds_alternative<BlurFit>(reel.body.fit));
  EXPECT_EQ(std::get<BlurFit>(reel.body.fit).amount, 60);
  EXPECT_FALSE(reel.body.clip);
  EXPECT_FALSE(reel.body.cover_at);
  const PostDraft x = f.save("p", Platform::x, Placement::feed).draft;
  EXPECT_EQ(x.body.aspect, AspectRatio::R16x9);
  ASSERT_TRUE(std::holds_alternative<CropFit>(x.body.fit));
  EXPECT_EQ(x.platform, Platform::x);
  EXPECT_EQ(x.placement, Placement::feed);
  EXPECT_EQ(x.asset_id, "p");
}

TEST(SaveDraft, ANewPhotoDraftLooksAtWhatFramingKeeps) {
  vision::testing::World world;
  world.add_photo("p", 800, 600);
  // One face near the top: a 16:9 window of the 4:3 photo moves up to hold it.
  world.fake_helper(
      "case \"$1\" in\n"
      "framing) echo '{\"horizon\":null,\"attention\":[]}';;\n"
      "faces) echo '{\"faces\":[{\"bbox\":[0.45,0.05,0.1,0.1]}]}';;\n"
      "subjects) echo '{\"subjects\":[]}';;\n"
      "esac");
  auto x = save_draft(*world.library, "p", Platform::x, Placement::feed, {});
  ASSERT_TRUE(x) << error::debug_text(x.error());
  const auto focus = std::get<CropFit>(x->draft.body.fit).focus;
  // The window of an 800 by 600 photo is 800 by 450, the full width, so its centre cannot move
  // sideways. Its height is 0.75 of the photo. Centred, it would start at 0.125 and cut the face,
  // which starts at 0.05; to hold the face its centre must be at 0.05 + 0.375 = 0.425 or above,
  // hence the bound of 0.45.
  EXPECT_FLOAT_EQ(focus[0], 0.5f);
  EXPECT_LT(focus[1], 0.45f);

  // A helper that fails leaves the focus in the centre, and a draft given its fit keeps it.
  world.fake_helper("exit 3");
  // Another placement makes this a new draft, so its focus is worked out afresh and does not come
  // from the draft on x. The save must succeed even though the helper fails.
  auto feed = save_draft(*world.library, "p", Platform::instagram, Placement::feed, {});
  ASSERT_TRUE(feed) << error::debug_text(feed.error());
  EXPECT_EQ(std::get<CropFit>(feed->draft.body.fit).focus, (std::array<float, 2>{0.5f, 0.5f}));
  auto given = save_draft(*world.library, "p", Platform::threads, Placement::feed,
                          {.fit = library::Fit{CropFit{{0.2f, 0.8f}}}});
  ASSERT_TRUE(given) << error::debug_text(given.error());
  EXPECT_EQ(std::get<CropFit>(given->draft.body.fit).focus, (std::array<float, 2>{0.2f, 0.8f}));
}

TEST(SaveDraft, ClipsOfVideos) {
  Fixture f;
  f.video("v", 10000);
  struct Case {
    PostWords words;
    std::optional<std::pair<float, float>> stored;
  };
  // The video lasts 10 seconds. A clip that covers it, or stops just short of its end as 9.97
  // does, is stored as no clip, which means the whole video. At 9.9 the gap is big enough to keep
  // the clip, and an end slightly past the video, 10.05, is pulled back to 10.
  const Case cases[] = {
      {{.clip = Clip{0, 10}}, std::nullopt},
      {{.clip = Clip{0, 9.97f}}, std::nullopt},
      {{.clip = Clip{0, 9.9f}}, std::pair{0.0f, 9.9f}},
      {{.clip = Clip{0.5f, 10}}, std::pair{0.5f, 10.0f}},
      {{.clip = Clip{2, 10.05f}}, std::pair{2.0f, 10.0f}},
  };
  for (const Case& c : cases) {
    // Every case saves to the same draft, so each clip replaces the result of the case before.
    const PostDraft draft = f.save("v", Platform::x, Placement::feed, c.words).draft;
    ASSERT_EQ(draft.body.clip.has_value(), c.stored.has_value()) << c.words.clip->end;
    if (c.stored) {
      EXPECT_EQ(draft.body.clip->start, c.stored->first);
      EXPECT_EQ(draft.body.clip->end, c.stored->second);
    }
  }
}

TEST(SaveDraft, ASaveWithoutWordsMovesOnlyUpdatedAt) {
  Fixture f;
  f.video("v", 10000);
  const SavedDraft first =
      f.save("v", Platform::instagram, Placement::reel,
             {.caption = std::string("one"), .clip = Clip{1, 6}, .cover_at = 2.0f});
  f.advance(std::chrono::seconds{5});
  // Preparing sets its own timestamp and leaves updated_at alone, so it does not count as a change
  // to the draft.
  auto prepared = mark_prepared(*f.lib, first.draft.id);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->prepared_at, "2025-03-01 12:00:05");
  EXPECT_EQ(prepared->updated_at, "2025-03-01 12:00:00");

  f.advance(std::chrono::seconds{5});
  // Saving again for the same asset, platform and placement updates the existing row: the id,
  // creation time and prepared time stay, and only updated_at moves on to 12:00:10.
  const SavedDraft again = f.save("v", Platform::instagram, Placement::reel);
  EXPECT_EQ(again.draft.id, first.draft.id);
  EXPECT_EQ(again.draft.created_at, "2025-03-01 12:00:00");
  EXPECT_EQ(again.draft.updated_at, "2025-03-01 12:00:10");
  EXPECT_EQ(again.draft.prepared_at, "2025-03-01 12:00:05");
  EXPECT_EQ(body_to_json(again.draft.body), body_to_json(first.draft.body));
  EXPECT_FALSE(again.replaced_caption) << "the caption did not change";

  const SavedDraft changed =
      f.save("v", Platform::instagram, Placement::reel, {.caption = std::string("two")});
  EXPECT_EQ(changed.replaced_caption, "one");

  // The video is trimmed below the clip's end: the kept clip gives way to the whole video.
  lt::insert_edit(*f.lib, "v", 1, R"({"ops":[{"op":"trim","start":0.0,"end":4.0}]})");
  auto trimmed = save_draft(*f.lib, "v", Platform::instagram, Placement::reel, {.cover_at = 1.0f});
  ASSERT_TRUE(trimmed) << error::debug_text(trimmed.error());
  EXPECT_FALSE(trimmed->draft.body.clip);
  EXPECT_EQ(trimmed->draft.body.cover_at, 1.0f);
  auto listed = list_posts(*f.lib, std::string_view("v"));
  ASSERT_TRUE(listed);
  // All the saves above went to one row.
  EXPECT_EQ(listed->size(), 1u);
}

TEST(ReadDrafts, ListsLiveDraftsNewestFirstAndFailsOnABrokenRow) {
  Fixture f;
  f.photo("a");
  f.photo("b");
  f.photo("gone");
  const std::string first = f.save("a", Platform::instagram, Placement::feed).draft.id;
  f.advance(std::chrono::seconds{1});
  const std::string second = f.save("b", Platform::x, Placement::feed).draft.id;
  const std::string hidden = f.save("gone", Platform::x, Placement::feed).draft.id;
  // Marks the asset as deleted but leaves its draft row in place, so the checks below show that
  // reads filter by the state of the asset.
  lt::sqlite3_tool(f.dir.path() / "library.db",
                   "UPDATE assets SET deleted_at = '2025-03-02 00:00:00' WHERE id = 'gone';");

  auto all = list_posts(*f.lib, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, second);
  EXPECT_EQ((*all)[1].id, first);
  auto of_a = list_posts(*f.lib, std::string_view("a"));
  ASSERT_TRUE(of_a);
  ASSERT_EQ(of_a->size(), 1u);
  EXPECT_EQ((*of_a)[0].id, first);
  auto trashed = get_post(*f.lib, hidden);
  ASSERT_FALSE(trashed);
  // A draft of a deleted asset is reported just like an id that was never there.
  EXPECT_EQ(message_of(trashed.error()), "there is no post draft " + hidden);
  EXPECT_FALSE(mark_prepared(*f.lib, hidden));

  // Replaces the body with JSON that is well formed but has no "fit". One such row fails the whole
  // list; it is not skipped, so a caller never takes a shortened list for a complete one.
  lt::sqlite3_tool(f.dir.path() / "library.db",
                   "UPDATE posts SET draft_json = '{\"aspect\":\"1:1\",\"caption\":\"\","
                   "\"hashtags\":[],\"alt_text\":\"\"}' WHERE id = '" +
                       first + "';");
  auto broken = list_posts(*f.lib, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<DbError>());
  EXPECT_TRUE(get_post(*f.lib, first).error().is<DbError>());
  // This row could be read until now; a platform name the code does not know is enough to make it
  // fail.
  lt::sqlite3_tool(f.dir.path() / "library.db",
                   "UPDATE posts SET platform = 'tiktok' WHERE id = '" + second + "';");
  auto unknown = get_post(*f.lib, second);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<DbError>());
}

// Two threads change different fields of one draft. A save has to read the stored body, merge its
// words and write the result without another save coming in between; otherwise it would put back
// an old value of the field it was not asked to change.
TEST(SaveDraft, ConcurrentSavesOfOneDraftKeepEveryChange) {
  Fixture f;
  f.photo("p");
  constexpr int kRounds = 100;
  auto save_many = [&](bool captions) {
    for (int i = 0; i < kRounds; ++i) {
      PostWords words;
      (captions ? words.caption : words.alt_text) = (captions ? "c" : "a") + std::to_string(i);
      auto saved = save_draft(*f.lib, "p", Platform::instagram, Placement::feed, words);
      ASSERT_TRUE(saved) << error::debug_text(saved.error());
      // Checks only the field this thread sets, since the other one depends on how far the other
      // thread has got.
      const std::string& mine = captions ? saved->draft.body.caption : saved->draft.body.alt_text;
      ASSERT_EQ(mine, (captions ? "c" : "a") + std::to_string(i));
    }
  };
  std::thread captions(save_many, true);
  std::thread alt_texts(save_many, false);
  captions.join();
  alt_texts.join();
  auto draft = list_posts(*f.lib, std::nullopt);
  ASSERT_TRUE(draft);
  ASSERT_EQ(draft->size(), 1u);
  // Each thread's last round is number 99. An older number here would mean that a save of one
  // field had overwritten a newer value of the other.
  EXPECT_EQ((*draft)[0].body.caption, "c99");
  EXPECT_EQ((*draft)[0].body.alt_text, "a99");
}

// Only the first save of a draft can race to insert its row, so each round takes a fresh asset to
// get another chance at that race.
TEST(SaveDraft, TwoFirstSavesMakeOneDraft) {
  Fixture f;
  constexpr int kAssets = 10;
  for (int i = 0; i < kAssets; ++i) f.photo("p" + std::to_string(i));
  for (int i = 0; i < kAssets; ++i) {
    const std::string asset = "p" + std::to_string(i);
    // Both slots start as errors, so one that its thread never filled would fail the checks below.
    // Each thread writes only its own slot and both are joined before the slots are read, so no
    // lock is needed.
    CoreResult<SavedDraft> results[2] = {fail(DbError{}), fail(DbError{})};
    std::thread one(
        [&] { results[0] = save_draft(*f.lib, asset, Platform::x, Placement::feed, {}); });
    std::thread two(
        [&] { results[1] = save_draft(*f.lib, asset, Platform::x, Placement::feed, {}); });
    one.join();
    two.join();
    ASSERT_TRUE(results[0]) << error::debug_text(results[0].error());
    ASSERT_TRUE(results[1]) << error::debug_text(results[1].error());
    // Whichever save comes second must find the row of the first and return its id, not fail or
    // add a second draft.
    EXPECT_EQ(results[0]->draft.id, results[1]->draft.id);
  }
  auto all = list_posts(*f.lib, std::nullopt);
  ASSERT_TRUE(all);
  // One draft for each asset: 20 saves leave 10 rows.
  EXPECT_EQ(all->size(), std::size_t{kAssets});
}

}  // namespace
}  // namespace lumetto::publish
