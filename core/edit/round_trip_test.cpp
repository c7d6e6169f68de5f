// Stored recipes must always read back: random recipes over every kind, written and read.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include "core/edit/names.h"
#include "core/edit/recipe_reader.h"
#include "core/edit/recipe_writer.h"
#include "core/edit/records.h"

namespace lumetto::edit {
namespace {

namespace rec = records;

// Values are built by overload: `fill` on a record calls `fill` on its fields, down to leaves that
// draw from `rng_`. The draws depend only on the seed and their order, so the seed printed by a
// failed test brings its recipe back.
class RandomRecipes {
 public:
  explicit RandomRecipes(unsigned seed) : rng_(seed) {}

  EditOp op(std::size_t kind) { return make<EditOp, EditOp::Kind>(kind); }

  Recipe recipe() {
    Recipe recipe;
    // One operation of every kind first, so no recipe misses any; then up to seven more, which
    // bring duplicates.
    for (std::size_t kind = 0; kind < EditOp::kind_count; ++kind) recipe.ops.push_back(op(kind));
    const std::size_t extra = pick(8);
    for (std::size_t i = 0; i < extra; ++i) recipe.ops.push_back(op(pick(EditOp::kind_count)));
    std::shuffle(recipe.ops.begin(), recipe.ops.end(), rng_);
    return recipe;
  }

 private:
  // Gives 0 to n - 1. The distribution's bounds are inclusive, so n must be at least 1: for 0, n -
  // 1 would wrap to the largest size.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Turns a run-time index into a type: the fold compares `kind` with every I, and only the match
  // is filled and draws numbers. `kind` must be below the variant's size, or `made` stays empty
  // when it is dereferenced.
  template <class Variant, class Kinds>
  Variant make(std::size_t kind) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::optional<Variant> made;
      ((kind == I ? (void)made.emplace(Variant{filled<std::variant_alternative_t<I, Kinds>>()}) : void()),
       ...);
      return std::move(*made);
    }
    (std::make_index_sequence<std::variant_size_v<Kinds>>{});
  }

  template <class T>
  T filled() {
    T value{};
    fill(value);
    return value;
  }

  void fill(float& x) {
    switch (pick(6)) {
      case 0:
        // Whole numbers from -100 to 100: a pick of 30 gives -70. The cast to int comes before the
        // subtraction, which would wrap in an unsigned type.
        x = static_cast<float>(static_cast<int>(pick(201)) - 100);
        break;
      case 1:
        x = std::uniform_real_distribution<float>(0, 1)(rng_);
        break;
      case 2:
        // -0.0f == 0.0f, so comparing floats cannot show a lost sign.
        x = -0.0f;
        break;
      case 3:
        x = static_cast<float>(pick(1000)) * 1e-9f;
        break;
      default:
        do {
          // Any finite bit pattern, subnormals and extremes included. NaN is drawn again because
          // it would fail the equality check even after a perfect round trip.
          x = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
        } while (!std::isfinite(x));
    }
  }
  void fill(std::uint8_t& n) { n = static_cast<std::uint8_t>(pick(256)); }
  void fill(std::uint32_t& n) { n = static_cast<std::uint32_t>(rng_()); }
  void fill(bool& b) { b = pick(2) == 1; }
  void fill(std::string& text) {
    static constexpr std::string_view pieces[] = {"a",  "Z",  "0",    " ",    "\"",   "\\",
                                                  "\n", "\t", "\x01", "\x1b", "\x7f", "/",
                                                  "한", "글", "😀",    "#"};
    text.clear();
    const std::size_t n = pick(8);
    for (std::size_t i = 0; i < n; ++i) text += pieces[pick(std::size(pieces))];
  }
  template <std::size_t N>
  void fill(std::array<float, N>& numbers) {
    for (float& x : numbers) fill(x);
  }
  template <rec::IsEnum E>
  void fill(E& value) {
    // Relies on the enumerators running from 0 without gaps, one for each name.
    value = static_cast<E>(pick(rec::EnumNames<E>::names.size()));
  }
  template <class T>
  void fill(std::optional<T>& value) {
    if (pick(2) == 0) {
      value.reset();
    } else {
      value.emplace();
      fill(*value);
    }
  }
  template <class T>
  void fill(std::vector<T>& list) {
    list.resize(pick(4));
    for (T& item : list) fill(item);
  }
  // Chosen over the vector template for nested operations, which can hold lists themselves.
  // `depth_` counts the lists being filled on the call path; at three, a further list stays empty,
  // which ends the recursion.
  void fill(std::vector<EditOp>& ops) {
    ops.clear();
    if (depth_ >= 3) return;
    ++depth_;
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) ops.push_back(op(pick(EditOp::kind_count)));
    --depth_;
  }
  // Draws indexes 0 to 6 only: an alternative added after those is not covered until this number
  // grows.
  void fill(Target& target) { target = make<Target, Target::Kind>(pick(7)); }
  template <rec::IsRecord T>
  void fill(T& record) {
    rec::for_each_field<T>([&](const auto& f) { fill(record.*(f.member)); });
  }

  std::mt19937 rng_;
  int depth_ = 0;
};

TEST(RoundTrip, RandomRecipesReadBackEqualWithStableBytes) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    RandomRecipes random(seed);
    const Recipe recipe = random.recipe();
    const std::string text = recipe::recipe_to_json(recipe);
    auto read = recipe::recipe_from_json(text);
    ASSERT_TRUE(read) << "seed " << seed << ": " << read.error().text() << "\n" << text;
    ASSERT_EQ(*read, recipe) << "seed " << seed << "\n" << text;
    // Equal recipes must also give equal text, which catches differences that == overlooks.
    ASSERT_EQ(recipe::recipe_to_json(*read), text) << "seed " << seed;
    ASSERT_EQ(recipe::recipe_to_json(recipe), text) << "seed " << seed;
  }
}

TEST(RoundTrip, CopiesAreDeep) {
  RandomRecipes random(7);
  Recipe first{{EditOp::Local{Target{Target::Faces{}}, {EditOp::Exposure{1}}, 30}}};
  Recipe copy = first;
  EXPECT_EQ(copy, first);
  // Changes a value two lists down, so storage shared at either level would show up in `first`.
  copy.ops[0].get_if<EditOp::Local>()->ops[0].get_if<EditOp::Exposure>()->ev = 2;
  EXPECT_NE(copy, first);
  EXPECT_EQ(first.ops[0].get_if<EditOp::Local>()->ops[0].get_if<EditOp::Exposure>()->ev, 1);
  // A NaN is not equal to itself, so neither is an operation holding one.
  const EditOp nan_op = EditOp::Exposure{std::nanf("")};
  EXPECT_NE(nan_op, nan_op);
}

}  // namespace
}  // namespace lumetto::edit
