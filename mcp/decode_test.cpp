/*
 * Pins down how JSON values become buffered values and then edits. The first tests look at the
 * buffered form itself: kinds, key order and the depth limit. The others decode operations or a
 * target and write them back as JSON, so a whole result can be compared as one string.
 */
#include "mcp/decode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/edit/recipe_writer.h"

namespace lumetto::mcp_decode {
namespace {

// The parsed object sorts its keys, so b, a, b2 comes out as a, b, b2. The last number is the
// largest 64-bit unsigned value and would not fit a signed one.
TEST(ContentFromValue, KindForKindInKeyOrder) {
  auto content = content_from_value(
      nlohmann::json::parse(R"({"b":[null,true,3,-4,0.5,"t"],"a":{},"b2":18446744073709551615})"));
  ASSERT_TRUE(content.has_value());
  const auto& map = std::get<json::Map>(content->data);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].key, "a");
  EXPECT_EQ(map[1].key, "b");
  EXPECT_EQ(map[2].value.kind(), json::Kind::U64);
  const auto& items = std::get<json::Sequence>(map[1].value.data);
  const json::Kind kinds[] = {json::Kind::Unit, json::Kind::Bool, json::Kind::U64,
                              json::Kind::I64,  json::Kind::F64,  json::Kind::Text};
  ASSERT_EQ(items.size(), std::size(kinds));
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].kind(), kinds[i]);
}

TEST(ContentFromValue, DepthOfTheStrictReader) {
  auto nested = [](int depth) {
    return nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  EXPECT_TRUE(content_from_value(nested(127)).has_value());
  EXPECT_EQ(content_from_value(nested(128)).error().message, "recursion limit exceeded");
}

TEST(EditOpsFromValue, RepeatedKeyTakesTheLaterValue) {
  // The JSON parser has already dropped the first ev when decoding starts.
  auto ops = edit_ops_from_value(nlohmann::json::parse(R"([{"op":"exposure","ev":1,"ev":2}])"));
  ASSERT_TRUE(ops.has_value());
  std::string out;
  recipe::write_op(out, ops->front());
  EXPECT_EQ(out, R"({"op":"exposure","ev":2.0})");
}

TEST(NestedContent, IndicesAsTags) {
  // One element carries its tag by position and the other under op, and both use a number in place
  // of a name.
  auto list = content_from_value(nlohmann::json::parse(R"([[32,2],{"op":33}])"));
  ASSERT_TRUE(list.has_value());
  auto ops = edit_ops_from_content(std::move(*list));
  ASSERT_TRUE(ops.has_value());
  std::string out;
  for (const auto& op : *ops) recipe::write_op(out, op);
  EXPECT_EQ(out, R"({"op":"speed","factor":2.0}{"op":"mute","on":true})");

  // Positional form: the tag, then one stroke with one point, then the radius.
  auto target = content_from_value(nlohmann::json::parse(R"([6,[[[0,1]]],4])"));
  ASSERT_TRUE(target.has_value());
  auto brush = target_from_content(std::move(*target));
  ASSERT_TRUE(brush.has_value());
  // The writers append, so the text of the operations has to go first.
  out.clear();
  local::write_target_json(out, *brush);
  EXPECT_EQ(out, R"({"kind":"brush","strokes":[[[0.0,1.0]]],"radius":4.0})");

  auto not_list = content_from_value(nlohmann::json::parse(R"({"op":"mute"})"));
  EXPECT_EQ(edit_ops_from_content(std::move(*not_list)).error().message,
            "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace lumetto::mcp_decode
