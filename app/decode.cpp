/*
 * Turns one argument of a window command into a recipe, an op list, a target or post words, or
 * into the text the command fails with. The *_command_arg functions go through command_arg, which
 * moves the value out of the call and hands it to the matching *_from_value decoder. The decoders
 * turn the JSON into buffered content and read it with the command wording; ops and targets go on
 * to the core readers, while post words are read here field by field. Because an argument is moved
 * out of the CallBody, a key is meant to be read once per call.
 */
#include "app/decode.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/json/fields.h"
#include "mcp/decode.h"

namespace lumetto::app_decode {
namespace {

const json::Wording& kWords = json::kCommand;

// ---- post words ----

constexpr std::string_view kFitEnum = "internally tagged enum Fit";
// Three tables in step: the index read_variant finds here also picks the variant name, the member
// key and the case in read_fit_member, so a reorder must touch them all. read_fit also tests for
// blur by its number, 2.
constexpr std::array<std::string_view, 3> kFitTags = {"crop", "pad", "blur"};
constexpr std::array<std::string_view, 3> kFitVariants = {
    "struct variant Fit::Crop", "struct variant Fit::Pad", "struct variant Fit::Blur"};
constexpr std::array<std::string_view, 3> kFitMembers = {"focus", "color", "amount"};
// Taken when a blur comes without its amount; crop and pad have no default and fail instead.
constexpr float kDefaultBlur = 60;

// The one member of the fit `tag`.
json::Status read_fit_member(std::size_t tag, json::BufferedValue&& v, library::Fit& out) {
  // out is assigned only after the member was read whole, so a failed read leaves it as it was.
  switch (tag) {
    case 0: {
      std::array<float, 2> focus{};
      LUMETTO_TRY(json::read_f32_array(v, kWords, focus));
      out = library::CropFit{focus};
      return {};
    }
    case 1: {
      // The list is read at whatever length it has and counted afterwards, so a bad component is
      // reported before a wrong count: [1,"x"] fails on the string, [1,2] with length 2.
      std::vector<std::uint8_t> rgb;
      LUMETTO_TRY(json::read_list(std::move(v), kWords, rgb,
                                  [](json::BufferedValue&& c, std::uint8_t& component) {
                                    return json::read_u8(c, kWords, component);
                                  }));
      if (rgb.size() != 3) return fail(json::invalid_length(rgb.size(), "an array of length 3"));
      out = library::PadFit{{rgb[0], rgb[1], rgb[2]}};
      return {};
    }
    default: {
      float amount = 0;
      LUMETTO_TRY(json::read_f32(v, kWords, amount));
      out = library::BlurFit{amount};
      return {};
    }
  }
}

// {"fit": tag, <its member>} with the other members ignored, or [tag, member].
json::Status read_fit(json::BufferedValue&& v, library::Fit& out) {
  std::size_t tag = 0;
  json::BufferedValue* member = nullptr;
  if (auto* members = std::get_if<json::Map>(&v.data)) {
    json::BufferedValue* tag_value = nullptr;
    // The tag needs a pass of its own, because it decides which member to look for and may come
    // after it: in {"amount":20,"fit":"blur"} the amount is met first.
    for (json::Member& m : *members) {
      if (m.key == "fit") {
        if (tag_value != nullptr) return fail(json::duplicate_field("fit"));
        tag_value = &m.value;
      }
    }
    if (tag_value == nullptr) return fail(json::missing_field("fit"));
    LUMETTO_TRY(json::read_variant(*tag_value, kFitTags, kWords, tag));
    // Only the tag's own member is looked at, so {"fit":"blur","focus":"x"} passes with focus
    // unread.
    for (json::Member& m : *members) {
      if (m.key != kFitMembers[tag]) continue;
      if (member != nullptr) return fail(json::duplicate_field(m.key));
      member = &m.value;
    }
  } else if (auto* items = std::get_if<json::Sequence>(&v.data)) {
    if (items->empty()) return fail(json::invalid_length(0, json::with_elements(kFitEnum, 1)));
    LUMETTO_TRY(json::read_variant(items->front(), kFitTags, kWords, tag));
    // The tag is item 0 and is left out of the reported length: ["crop"] reports 0,
    // ["crop",[0.5,0.5],1] reports 2.
    if (items->size() > 2) {
      return fail(json::invalid_length(items->size() - 1, json::elements_in_sequence(1)));
    }
    // ["blur"] alone matches neither branch and goes on with no member, to take the default at the
    // end.
    if (items->size() == 2) {
      member = &(*items)[1];
    } else if (tag != 2) {
      return fail(json::invalid_length(0, json::with_elements(kFitVariants[tag], 1)));
    }
  } else {
    return fail(json::invalid_type(json::describe(v, kWords), kFitEnum));
  }
  // A member given as null still counts as present and goes to its reader, not to the default.
  if (member != nullptr) return read_fit_member(tag, std::move(*member), out);
  // Only the object form gets here without a member for crop or pad; the array form has already
  // failed with a length error.
  if (tag != 2) return fail(json::missing_field(kFitMembers[tag]));
  out = library::BlurFit{kDefaultBlur};
  return {};
}

// The flag marks a field that must be present, so a clip needs both ends.
constexpr std::array<json::Field, 2> kClipFields = {{{"start", true}, {"end", true}}};

json::Status read_clip(json::BufferedValue&& v, publish::Clip& clip) {
  return json::read_record(std::move(v), {"struct Clip", kClipFields}, kWords,
                           [&](std::size_t index, json::BufferedValue&& end) {
                             // index counts along kClipFields: 0 is start, 1 is end.
                             return json::read_f32(end, kWords, index == 0 ? clip.start : clip.end);
                           });
}

json::Status read_strings(json::BufferedValue&& v, std::vector<std::string>& out) {
  return json::read_list(std::move(v), kWords, out, [](json::BufferedValue&& item, std::string& s) {
    return json::read_string(std::move(item), kWords, s);
  });
}

// Positions in kWordsMembers and kWordsElements. read_words_field switches on them, so the enum
// and both tables must keep one order.
enum WordsField : std::size_t { kAspect, kCaption, kHashtags, kAltText, kFit, kClip, kCoverAt };
constexpr std::string_view kWordsName = "struct PostWords";
// Every member may be left out of the object; the array form holds all seven.
constexpr std::array<json::Field, 7> kWordsMembers = {{{"aspect", false},
                                                       {"caption", false},
                                                       {"hashtags", false},
                                                       {"alt_text", false},
                                                       {"fit", false},
                                                       {"clip", false},
                                                       {"cover_at", false}}};
// Same names and order, but each place must be filled. Null can fill one without setting it:
// [null,"hi",null,null,null,null,null] sets only the caption.
constexpr std::array<json::Field, 7> kWordsElements = {{{"aspect", true},
                                                        {"caption", true},
                                                        {"hashtags", true},
                                                        {"alt_text", true},
                                                        {"fit", true},
                                                        {"clip", true},
                                                        {"cover_at", true}}};

json::Status read_words_field(std::size_t index, json::BufferedValue&& v,
                              publish::PostWords& words) {
  // Tested before any emplace(), so null keeps an optional empty while "" or [] makes it present.
  if (v.is_unit()) return {};  // null leaves the stored value
  switch (index) {
    case kAspect: {
      std::string name;
      LUMETTO_TRY(json::read_string(std::move(v), kWords, name));
      auto aspect = edit::aspect_ratio_from_name(name);
      if (!aspect) return fail(std::move(aspect).error());
      words.aspect = *aspect;
      return {};
    }
    case kCaption:
      // emplace() makes the optional present before the read, so a failed read leaves a started
      // value in words. post_words_from_value then returns only the error and drops words.
      return json::read_string(std::move(v), kWords, words.caption.emplace());
    case kHashtags:
      return read_strings(std::move(v), words.hashtags.emplace());
    case kAltText:
      return json::read_string(std::move(v), kWords, words.alt_text.emplace());
    case kFit:
      return read_fit(std::move(v), words.fit.emplace());
    case kClip:
      return read_clip(std::move(v), words.clip.emplace());
    default:
      return json::read_f32(v, kWords, words.cover_at.emplace());
  }
}

// The argument `key` of the call, taken out of it.
Result<nlohmann::json, json::Error> take_arg(std::string_view command, std::string_view key,
                                             CallBody& call) {
  auto* args = std::get_if<nlohmann::json>(&call);
  if (args == nullptr) {
    return fail(json::Error{"command " + std::string(command) + " expected a value for key " +
                                std::string(key) + " but the IPC call used a bytes payload",
                            {}});
  }
  // A body that is no object is treated as one without the key, so [1] is reported as a missing
  // key and not as a wrong type.
  auto found = args->is_object() ? args->find(key) : args->end();
  if (found == args->end()) {
    return fail(json::Error{
        "command " + std::string(command) + " missing required key " + std::string(key), {}});
  }
  // The key stays in the object with a moved-from value, which nlohmann leaves as null; a second
  // read of the same key would find null, not a missing key.
  return std::move(*found);
}

// Taking and decoding are joined in one lambda so that a missing key and a bad value get the same
// wrapper. The decoder runs only when the key was found. With key "recipe", command "save_draft"
// and the value {}, the text is "invalid args `recipe` for command `save_draft`: missing field
// `ops`".
template <class T, class Decode>
CommandResult<T> command_arg(std::string_view command, std::string_view key, CallBody& call,
                             Decode decode) {
  auto decoded = [&]() -> ReadResult<T> {
    auto value = take_arg(command, key, call);
    if (!value) return fail(std::move(value).error());
    return decode(std::move(*value));
  }();
  if (!decoded) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: " + decoded.error().message);
  }
  return std::move(*decoded);
}

}  // namespace

CommandResult<edit::Recipe> recipe_command_arg(std::string_view command, std::string_view key,
                                               CallBody& call) {
  return command_arg<edit::Recipe>(command, key, call, recipe_from_value);
}

CommandResult<edit::Target> target_command_arg(std::string_view command, std::string_view key,
                                               CallBody& call) {
  return command_arg<edit::Target>(command, key, call, target_from_value);
}

CommandResult<std::vector<edit::EditOp>> edit_ops_command_arg(std::string_view command,
                                                              std::string_view key,
                                                              CallBody& call) {
  return command_arg<std::vector<edit::EditOp>>(command, key, call, edit_ops_from_value);
}

CommandResult<publish::PostWords> post_words_command_arg(std::string_view command,
                                                         std::string_view key, CallBody& call) {
  return command_arg<publish::PostWords>(command, key, call, post_words_from_value);
}

ReadResult<publish::PostWords> post_words_from_value(nlohmann::json&& value) {
  auto content = mcp_decode::content_from_value(std::move(value));
  if (!content) return fail(std::move(content).error());
  // Must be asked before content is moved into read_record. It picks the table: an object may
  // leave members out, an array may not.
  const bool array = content->kind() == json::Kind::Sequence;
  publish::PostWords words;
  auto read = json::read_record(
      std::move(*content), {kWordsName, array ? kWordsElements : kWordsMembers}, kWords,
      [&](std::size_t index, json::BufferedValue&& v) {
        return read_words_field(index, std::move(v), words);
      });
  if (!read) return fail(std::move(read).error());
  return words;
}

ReadResult<edit::Recipe> recipe_from_value(nlohmann::json&& value) {
  // The outer shape is taken apart on the JSON value itself, so only the ops list is turned into
  // content and the other members of an object are never converted.
  if (value.is_array()) {
    if (value.empty()) return fail(json::invalid_length(0, "struct Recipe with 1 element"));
    // The list is read first, so its error wins over the length.
    auto ops = edit_ops_from_value(std::move(value.front()));
    if (!ops) return fail(std::move(ops).error());
    // Moving the first element out left its place in the array, so size() still counts it: [[],[]]
    // reports 2.
    if (value.size() > 1)
      return fail(json::invalid_length(value.size(), "fewer elements in array"));
    return edit::Recipe{std::move(*ops)};
  }
  if (value.is_object()) {
    auto found = value.find("ops");
    if (found == value.end()) return fail(json::missing_field("ops"));
    auto ops = edit_ops_from_value(std::move(*found));
    if (!ops) return fail(std::move(ops).error());
    return edit::Recipe{std::move(*ops)};
  }
  // Neither array nor object: the value is converted only so that describe can word it, as in
  // "invalid type: null, expected struct Recipe".
  auto content = mcp_decode::content_from_value(std::move(value));
  if (!content) return fail(std::move(content).error());
  return fail(json::invalid_type(json::describe(*content, json::kCommand), "struct Recipe"));
}

ReadResult<std::vector<edit::EditOp>> edit_ops_from_value(nlohmann::json&& value) {
  // The whole value is converted before the first op is read, so a conversion error wins over one
  // in the ops.
  auto content = mcp_decode::content_from_value(std::move(value));
  if (!content) return fail(std::move(content).error());
  // The command wording takes every tag, nested ones too, as text only.
  return recipe::ops_from_content(std::move(*content), json::kCommand);
}

ReadResult<edit::Target> target_from_value(nlohmann::json&& value) {
  auto content = mcp_decode::content_from_value(std::move(value));
  if (!content) return fail(std::move(content).error());
  return local::target_from_content(std::move(*content), json::kCommand);
}

}  // namespace lumetto::app_decode
