/*
 * Pins the exact text of command results, starting from one sample list read through
 * recipe_from_json. One test wraps the op array and compares it with the stored recipe, as text
 * and after reading it back; the other takes single parts of the sample and checks their writers
 * one by one.
 */
#include "app/encode.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/edit/recipe_reader.h"
#include "core/edit/recipe_writer.h"

namespace lumetto::app_encode {
namespace {

using edit::EditOp;

// Compared byte for byte with the output, so it is spelled as the writer spells it, with defaults
// such as "feather":30.0 written out. NumbersAndParts picks ops by position: 0 is exposure, 3 is
// erase, 4 is text.
constexpr std::string_view kOps =
    R"([{"op":"exposure","ev":0.06},{"op":"crop","x":0.1,"y":0.0,"width":1.0,"height":1.0,)"
    R"("aspect":"1.91:1"},{"op":"local","target":{"kind":"subjects","items":[{"index":1,)"
    R"("bbox":[0.1,0.2,0.3,0.4],"name":"개"}]},"ops":[],"feather":30.0},{"op":"erase",)"
    R"("patches":[{"file":"a.png","rect":[0.0,0.0,0.5,0.5],"redrawn":{"prompt":"sky",)"
    R"("provider":"gemini","model":"m"}}]},{"op":"text","items":[{"text":"\"안녕\"\n",)"
    R"("x":0.5,"y":0.5,"anchor":"center","size":0.1,"color":"#FFFFFF","style":"box",)"
    R"("weight":"bold","end":2.0}]},{"op":"trim","start":1.5}])";

std::vector<EditOp> sample_ops() {
  auto recipe = recipe::recipe_from_json(R"({"ops":)" + std::string(kOps) + "}");
  EXPECT_TRUE(recipe.has_value()) << recipe.error().text();
  return recipe ? std::move(recipe->ops) : std::vector<EditOp>{};
}

TEST(CommandResult, WrappedOpArrayIsTheStoredRecipe) {
  std::vector<EditOp> ops = sample_ops();
  // Copies ops into the recipe, because the next line moves them away.
  const std::string stored = recipe::recipe_to_json(edit::Recipe{ops});
  const std::string body = edit_ops_to_json_string(std::move(ops));
  EXPECT_EQ(body, kOps);
  EXPECT_EQ(R"({"ops":)" + body + "}", stored);
  auto back = recipe::recipe_from_json(R"({"ops":)" + body + "}");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ops, sample_ops());
  EXPECT_EQ(edit_ops_to_json_string({}), "[]");
}

TEST(CommandResult, NumbersAndParts) {
  std::vector<EditOp> ops = sample_ops();
  auto& exposure = std::get<EditOp::Exposure>(ops[0].kind);
  // JSON has no infinity; the writer is expected to put null.
  exposure.ev = std::numeric_limits<float>::infinity();
  std::string out;
  write_edit_ops_json(out, {ops[0]});
  EXPECT_EQ(out, R"([{"op":"exposure","ev":null}])");

  const auto& text = std::get<EditOp::Text>(ops[4].kind);
  out.clear();
  write_text_item_json(text.items, out);
  EXPECT_EQ(out, R"([{"text":"\"안녕\"\n","x":0.5,"y":0.5,"anchor":"center","size":0.1,)"
                 R"("color":"#FFFFFF","style":"box","weight":"bold","end":2.0}])");

  out.clear();
  write_subject_refs_json({edit::SubjectRef{3, std::nullopt, std::nullopt}}, out);
  EXPECT_EQ(out, R"([{"index":3}])");

  auto patch = std::get<EditOp::Erase>(ops[3].kind).patches.front();
  out.clear();
  write_erase_patch_json(patch, out);
  EXPECT_EQ(out, R"({"file":"a.png","rect":[0.0,0.0,0.5,0.5],"redrawn":{"prompt":"sky",)"
                 R"("provider":"gemini","model":"m"}})");
  // Without a value the key is left out, not written as null.
  patch.redrawn.reset();
  out.clear();
  write_erase_patch_json(patch, out);
  EXPECT_EQ(out, R"({"file":"a.png","rect":[0.0,0.0,0.5,0.5]})");
}

}  // namespace
}  // namespace lumetto::app_encode
