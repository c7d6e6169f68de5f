/*
 * Checks the name lookup, the registry's refusals and the argument error texts. The lookup is held
 * against a plain linear search over the same table, so new commands are covered without touching
 * the tests. The registry and argument tests compare exact strings, so rewording a message in
 * registry.cpp means changing it here as well.
 */
#include "app/commands/registry.h"

#include <set>

#include <gtest/gtest.h>

#include "app/commands/testing.h"

namespace lumetto::commands {
namespace {

TEST(CommandTable, HoldsEachNameOnceWithSixteenInline) {
  std::set<std::string_view> names;
  int inline_count = 0;
  for (const auto& command : kCommandNames) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    if (command.run == Run::Inline) ++inline_count;
  }
  EXPECT_EQ(inline_count, 16);
  // The empty name tries the wrapping length test, and "get_asse" has exactly eight bytes, where
  // all four words start at offset 0.
  for (std::string_view miss : {"Get_asset", "get_asset ", "get_asse", "", "plugin:app|version"})
    EXPECT_FALSE(find_command(miss)) << miss;
  EXPECT_TRUE(find_command("get_asset"));
}

// The plain search the name match must agree with.
std::optional<std::size_t> linear_find(std::string_view name) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i].name == name) return i;
  }
  return std::nullopt;
}

// Asks for each command by its exact name and then by close variants, to show that the hash alone
// never decides a match.
TEST(CommandTable, FindsEachNameAtItsIndexAndNoNeighbour) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    std::string name(kCommandNames[i].name);
    ASSERT_EQ(find_command(name), i) << name;
    // Every byte changed misses; the name cut short or lengthened is found only when it is
    // a command of its own ("share_post" and "share_posts").
    for (std::size_t at = 0; at < name.size(); ++at) {
      std::string changed = name;
      // Flips the case of a letter and turns an underscore into a control character. Command names
      // hold only lower-case letters and underscores, so the result can't be another command.
      changed[at] ^= 0x20;
      EXPECT_FALSE(find_command(changed)) << changed;
    }
    // Cutting "faces" gives four bytes and lengthening the 26-byte name gives 27, so both ends of
    // the length range are crossed.
    for (std::string other : {name.substr(0, name.size() - 1), name + "s", name + " ", " " + name}) {
      EXPECT_EQ(find_command(other), linear_find(other)) << other;
    }
  }
}

Answer answer_null(Call&) { return null_reply(); }
boost::asio::awaitable<Answer> task_null(Call) { co_return null_reply(); }

// The order of the calls matters: the repeated "capabilities" is the first refusal, and failure()
// must still report it after three later ones.
TEST(Registry, RefusesUnknownTwiceAndWrongKind) {
  Registry registry;
  EXPECT_TRUE(registry.add("capabilities", answer_null));
  EXPECT_EQ(registry.add("capabilities", answer_null).error(), "command capabilities registered twice");
  EXPECT_FALSE(registry.add("list_assets", answer_null));
  // A spawned handler for an inline name; the call above is the reverse case.
  EXPECT_FALSE(registry.add("get_selection", task_null));
  EXPECT_EQ(registry.add("no_such", task_null).error(), "no command named \"no_such\"");
  ASSERT_TRUE(registry.failure());
  EXPECT_EQ(*registry.failure(), "command capabilities registered twice");
}

// Covers a missing key, a wrong type, null and a bytes body for a required string, then null and
// absence for an optional one.
TEST(CommandArgs, FailureTextsNameCommandAndKey) {
  testing::Harness harness;
  struct Row {
    nlohmann::json args;
    std::string expected;
  };
  const Row rows[] = {
      {nlohmann::json::object(),
       "invalid args `id` for command `get_asset`: command get_asset missing required key id"},
      {{{"id", 5}}, "invalid args `id` for command `get_asset`: invalid type: integer `5`, expected a string"},
      {{{"id", nullptr}}, "invalid args `id` for command `get_asset`: invalid type: null, expected a string"},
  };
  for (const auto& row : rows) {
    auto call = harness.call("get_asset", row.args);
    EXPECT_EQ(string_arg(call, "id").error(), row.expected) << row.args;
  }
  auto raw = harness.call("save_capture");
  raw.body = app_decode::RawBytes{};
  EXPECT_EQ(string_arg(raw, "look").error(),
            "invalid args `look` for command `save_capture`: command save_capture expected a value "
            "for key look but the IPC call used a bytes payload");

  auto optional = harness.call("list_posts", {{"assetId", nullptr}});
  EXPECT_EQ(optional_string_arg(optional, "assetId").value(), std::nullopt);
  auto absent = harness.call("list_posts");
  EXPECT_EQ(optional_string_arg(absent, "assetId").value(), std::nullopt);
  // The inner braces become a JSON array, since their elements are plain strings and not key-value
  // pairs.
  auto ids = harness.call("delete_assets", {{"ids", {"a", "b"}}});
  EXPECT_EQ(strings_arg(ids, "ids").value(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace lumetto::commands
