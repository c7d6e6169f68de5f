// Recipes and their edit operations: plain values, copied deeply, compared member by member.
// Float members compare as floats, so an operation holding a NaN is not equal to itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumetto::edit {

// Each enumeration's order is its stored index; the names are in core/edit/names.h.
enum class HslBand : std::uint8_t { Red, Orange, Yellow, Green, Aqua, Blue, Purple, Magenta };
// Runs in the same order as the texts in aspect_ratio_schema, where R191x100 is written "1.91:1".
// A value inserted in the middle would shift the stored index of those after it.
enum class AspectRatio : std::uint8_t {
  Original,
  R1x1,
  R4x5,
  R5x4,
  R2x3,
  R3x2,
  R9x16,
  R16x9,
  R3x4,
  R4x3,
  R191x100
};
// Row by row, left to right, so index / 3 is the row and index % 3 the column: Right is 5, row 1,
// column 2.
enum class Anchor : std::uint8_t {
  TopLeft,
  Top,
  TopRight,
  Left,
  Center,
  Right,
  BottomLeft,
  Bottom,
  BottomRight
};
// Value 0 is not the default here: TextItem starts at Bold and, for its style, at Shadow.
enum class Weight : std::uint8_t { Regular, Bold };
enum class TextStyle : std::uint8_t { Plain, Shadow, Outline, Box };
enum class Shape : std::uint8_t { Rect, Ellipse };
enum class BlurStyle : std::uint8_t { Blur, Pixelate };
enum class BackgroundStyle : std::uint8_t { Color, Blur, Original };
enum class Provider : std::uint8_t { Gemini, Openai };

using Point2 = std::array<float, 2>;  // x, y (or input, output of a tone curve)
using Point3 = std::array<float, 3>;  // x, y, label of an area point
using Rect = std::array<float, 4>;    // x, y, width, height

// The optionals keep "not given" apart from "given but empty": an absent name is not equal to a
// name holding "".
struct SubjectRef {
  std::uint32_t index = 0;
  std::optional<Rect> bbox;
  std::optional<std::string> name;
  friend bool operator==(const SubjectRef&, const SubjectRef&) = default;
};

// What an edit applies to, as one of seven alternatives. A default-constructed Target holds the
// first one, Subjects, with no items.
struct Target {
  struct Subjects {
    std::vector<SubjectRef> items;
    friend bool operator==(const Subjects&, const Subjects&) = default;
  };
  // Has no members: the variant's index carries the whole meaning, so two Background targets are
  // equal. People, Faces and Skin work the same way.
  struct Background {
    friend bool operator==(const Background&, const Background&) = default;
  };
  struct People {
    friend bool operator==(const People&, const People&) = default;
  };
  struct Faces {
    friend bool operator==(const Faces&, const Faces&) = default;
  };
  struct Skin {
    friend bool operator==(const Skin&, const Skin&) = default;
  };
  // An absent lasso and an empty one are different values and compare unequal.
  struct Area {
    std::vector<Point3> points;
    std::optional<std::vector<Point2>> lasso;
    friend bool operator==(const Area&, const Area&) = default;
  };
  struct Brush {
    std::vector<std::vector<Point2>> strokes;
    float radius = 0;
    friend bool operator==(const Brush&, const Brush&) = default;
  };
  // Alternatives in kind-index order: subjects 0 .. brush 6.
  using Kind = std::variant<Subjects, Background, People, Faces, Skin, Area, Brush>;
  Kind kind;

  std::size_t kind_index() const { return kind.index(); }
  friend bool operator==(const Target&, const Target&) = default;
};

// The initial values repeat the defaults in text_item_schema, so change both together. The colour
// is kept as text and is not parsed here; "#ffffff" and "#FFFFFF" therefore compare unequal
// although they name the same colour.
struct TextItem {
  std::string text;
  float x = 0.5f;
  float y = 0.5f;
  Anchor anchor = Anchor::Center;
  float size = 0.06f;
  std::string color = "#FFFFFF";
  TextStyle style = TextStyle::Shadow;
  Weight weight = Weight::Bold;
  std::optional<float> start;
  std::optional<float> end;
  friend bool operator==(const TextItem&, const TextItem&) = default;
};

// The zeros of x, y, width and height are only initial values: blur_region_schema requires these
// four, while shape, style and strength have the defaults shown here.
struct BlurRegion {
  Shape shape = Shape::Rect;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  BlurStyle style = BlurStyle::Blur;
  float strength = 60;
  std::optional<float> start;
  std::optional<float> end;
  friend bool operator==(const BlurRegion&, const BlurRegion&) = default;
};

struct Redrawn {
  std::string prompt;
  Provider provider = Provider::Gemini;
  std::string model;
  friend bool operator==(const Redrawn&, const Redrawn&) = default;
};

// The braces on rect set its four floats to zero; a plain std::array member would be left
// uninitialised.
struct ErasePatch {
  std::string file;
  Rect rect{};
  std::optional<Redrawn> redrawn;
  friend bool operator==(const ErasePatch&, const ErasePatch&) = default;
};

// One edit operation. The kinds are nested so that they read as EditOp::Exposure and so on;
// their order in Kind is the catalogue index (exposure 0 .. mute 33).
struct EditOp {
// Makes one distinct type for each name although the members are identical, which is what lets the
// variant and get_if tell Contrast from Tint. The closing semicolon comes from the place of use.
#define LUMETTO_AMOUNT_OP(Name)                                 \
  struct Name {                                                 \
    float amount = 0;                                           \
    friend bool operator==(const Name&, const Name&) = default; \
  }
  // Written out because its field is ev, where the macro's types have amount.
  struct Exposure {
    float ev = 0;
    friend bool operator==(const Exposure&, const Exposure&) = default;
  };
  LUMETTO_AMOUNT_OP(Contrast);
  LUMETTO_AMOUNT_OP(Saturation);
  LUMETTO_AMOUNT_OP(Vibrance);
  LUMETTO_AMOUNT_OP(Temperature);
  LUMETTO_AMOUNT_OP(Tint);
  LUMETTO_AMOUNT_OP(Highlights);
  LUMETTO_AMOUNT_OP(Shadows);
  LUMETTO_AMOUNT_OP(Whites);
  LUMETTO_AMOUNT_OP(Blacks);
  struct ToneCurve {
    std::vector<Point2> points;
    friend bool operator==(const ToneCurve&, const ToneCurve&) = default;
  };
  struct Hsl {
    HslBand band = HslBand::Red;
    float hue = 0;
    float saturation = 0;
    float luminance = 0;
    friend bool operator==(const Hsl&, const Hsl&) = default;
  };
  struct Vignette {
    float amount = 0;
    float midpoint = 50;
    friend bool operator==(const Vignette&, const Vignette&) = default;
  };
  struct Sharpen {
    float amount = 0;
    float radius = 1;
    friend bool operator==(const Sharpen&, const Sharpen&) = default;
  };
  LUMETTO_AMOUNT_OP(Denoise);
  LUMETTO_AMOUNT_OP(Glow);
  LUMETTO_AMOUNT_OP(SkinSoften);
  LUMETTO_AMOUNT_OP(Fade);
#undef LUMETTO_AMOUNT_OP
  struct SplitTone {
    float highlight_hue = 0;
    float highlight_amount = 0;
    float shadow_hue = 0;
    float shadow_amount = 0;
    float balance = 0;
    friend bool operator==(const SplitTone&, const SplitTone&) = default;
  };
  struct Grain {
    float amount = 0;
    float size = 1.5f;
    friend bool operator==(const Grain&, const Grain&) = default;
  };
  // The count is stored as given: 0 and 4 quarter turns are unequal values here.
  struct Rotate {
    std::uint8_t quarter_turns = 0;
    friend bool operator==(const Rotate&, const Rotate&) = default;
  };
  struct Flip {
    bool horizontal = false;
    bool vertical = false;
    friend bool operator==(const Flip&, const Flip&) = default;
  };
  struct Straighten {
    float degrees = 0;
    friend bool operator==(const Straighten&, const Straighten&) = default;
  };
  struct Crop {
    float x = 0;
    float y = 0;
    float width = 1;
    float height = 1;
    std::optional<AspectRatio> aspect;
    friend bool operator==(const Crop&, const Crop&) = default;
  };
  struct Blur {
    std::vector<BlurRegion> regions;
    friend bool operator==(const Blur&, const Blur&) = default;
  };
  // A different type from Target::Background: this one is an operation with settings, the other
  // only names what is selected. Its optional keep can itself hold any Target.
  struct Background {
    BackgroundStyle style = BackgroundStyle::Color;
    std::string color = "#FFFFFF";
    float amount = 60;
    std::optional<Target> keep;
    float edge = 0;
    friend bool operator==(const Background&, const Background&) = default;
  };
  struct DepthBlur {
    float amount = 0;
    std::optional<Target> focus;
    float edge = 0;
    friend bool operator==(const DepthBlur&, const DepthBlur&) = default;
  };
  struct Retouch {
    float smooth = 0;
    float brighten = 0;
    float even_tone = 0;
    float eyes = 0;
    std::optional<std::vector<SubjectRef>> faces;  // absent: every face; empty: none
    friend bool operator==(const Retouch&, const Retouch&) = default;
  };
  struct Erase {
    std::vector<ErasePatch> patches;
    friend bool operator==(const Erase&, const Erase&) = default;
  };
  // Makes recipes recursive: ops is a vector of the still incomplete EditOp, which std::vector
  // allows, while a direct EditOp member would not compile. Copying and comparing descend through
  // the nested operations, and the type sets no limit on depth.
  struct Local {
    Target target;
    std::vector<EditOp> ops;
    float feather = 30;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Text {
    std::vector<TextItem> items;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Trim {
    float start = 0;
    std::optional<float> end;
    friend bool operator==(const Trim&, const Trim&) = default;
  };
  // The 0 is an initial value, not a schema default: the schema requires factor.
  struct Speed {
    float factor = 0;
    friend bool operator==(const Speed&, const Speed&) = default;
  };
  struct Mute {
    bool on = true;
    friend bool operator==(const Mute&, const Mute&) = default;
  };

  using Kind =
      std::variant<Exposure, Contrast, Saturation, Vibrance, Temperature, Tint, Highlights, Shadows,
                   Whites, Blacks, ToneCurve, Hsl, Vignette, Sharpen, Denoise, Glow, SkinSoften,
                   Fade, SplitTone, Grain, Rotate, Flip, Straighten, Crop, Blur, Background,
                   DepthBlur, Retouch, Erase, Local, Text, Trim, Speed, Mute>;
  // Written as a number of its own and checked against Kind after the struct.
  static constexpr std::size_t kind_count = 34;
  Kind kind;

  // Converts implicitly from a kind, so EditOp::Exposure{1} can be put straight into a vector of
  // operations. Without the constraint, copying a non-const EditOp would choose this template over
  // the copy constructor and fail to compile. Declaring it also removes the default constructor:
  // an EditOp must be made from some kind.
  template <class K>
  requires std::is_constructible_v<Kind, K&&> EditOp(K&& value) : kind(std::forward<K>(value)) {}

  // Follows the order of Kind, so ToneCurve gives 10. It would be std::variant_npos if an
  // assignment that threw had left the variant without a value.
  std::size_t kind_index() const { return kind.index(); }
  // Null when the operation is of another kind. The pointer leads into this object and must not be
  // used after the operation is destroyed or given another kind.
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind);
  }
  // Lets a caller change the fields in place; the kind stays as it is.
  template <class K>
  K* get_if() {
    return std::get_if<K>(&kind);
  }

  friend bool operator==(const EditOp&, const EditOp&) = default;
};
// Stops the build when a kind is added or removed without changing kind_count. It compares the
// count alone, so a changed order passes.
static_assert(std::variant_size_v<EditOp::Kind> == EditOp::kind_count);

// The order of the operations is part of the value: the same operations in another order make an
// unequal recipe.
struct Recipe {
  std::vector<EditOp> ops;
  friend bool operator==(const Recipe&, const Recipe&) = default;
};

}  // namespace lumetto::edit
