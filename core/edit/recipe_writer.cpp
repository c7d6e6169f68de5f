/*
 * Appends edit values as JSON text to a string the caller owns. The write_value overloads pick the
 * form by member type, and records are walked field by field, so an operation holding a target and
 * further operations recurses through the same overloads. Operations and targets are variants,
 * written as objects that open with their tag. target_key hashes the written text of area and
 * brush targets, so a change to that text also changes their keys.
 */
#include "core/edit/recipe_writer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/json/write.h"
#include "core/edit/names.h"
#include "core/edit/records.h"

namespace lumetto {
namespace {

using edit::EditOp;
using edit::Target;
namespace records = edit::records;

// One value of a member, by the member's type; all declared before the templates.
void write_value(std::string& out, float x);
// For built-in and std types, a template finds only the overloads visible at its definition,
// because argument-dependent lookup does not search this namespace. An overload declared later
// would be missed or replaced by a conversion.
void write_value(std::string& out, std::uint8_t n);
void write_value(std::string& out, std::uint32_t n);
void write_value(std::string& out, bool b);
void write_value(std::string& out, const std::string& text);
void write_value(std::string& out, const Target& target);
// As a non-template it wins over the vector<T> overload on an equal match, which sends each
// element through write_op and so gives it a tag.
void write_value(std::string& out, const std::vector<EditOp>& ops);
template <std::size_t N>
void write_value(std::string& out, const std::array<float, N>& numbers);
template <records::IsEnum E>
void write_value(std::string& out, E value);
template <class T>
void write_value(std::string& out, const std::vector<T>& list);
template <records::IsRecord T>
void write_value(std::string& out, const T& record);

void write_key(std::string& out, std::string_view key) {
  json::write_string(out, key);
  out += ':';
}

// The members of a record after a first member the caller has written (or none).
template <class T>
void write_members(std::string& out, const T& record, bool first) {
  // The lambda shares `first` by reference across fields. After a tag it starts false, so
  // Trim{1.5} adds `,"start":1.5`.
  records::for_each_field<T>([&](const auto& f) {
    const auto& value = record.*(f.member);
    if constexpr (records::IsOptional<std::decay_t<decltype(value)>>::value) {
      // Leaves only the lambda, so the walk goes on with the next field. It must come before the
      // comma, or an absent member would leave a stray separator.
      if (!value) return;
    }
    if (!first) out += ',';
    first = false;
    write_key(out, f.name);
    // The choice has to be made at compile time, since `*value` does not compile for a plain float
    // or bool.
    if constexpr (records::IsOptional<std::decay_t<decltype(value)>>::value) {
      write_value(out, *value);
    } else {
      write_value(out, value);
    }
  });
}

// The tag counts as the first member, so a record with no members still gives a whole object, such
// as {"kind":"skin"}.
template <class T>
void write_tagged(std::string& out, std::string_view tag_key, std::string_view tag,
                  const T& record) {
  out += '{';
  write_key(out, tag_key);
  json::write_string(out, tag);
  write_members(out, record, false);
  out += '}';
}

void write_value(std::string& out, float x) { json::write_f32(out, x); }
void write_value(std::string& out, std::uint8_t n) { json::write_uint(out, n); }
void write_value(std::string& out, std::uint32_t n) { json::write_uint(out, n); }
void write_value(std::string& out, bool b) { out += b ? "true" : "false"; }
void write_value(std::string& out, const std::string& text) { json::write_string(out, text); }
void write_value(std::string& out, const Target& target) { local::write_target_json(out, target); }
void write_value(std::string& out, const std::vector<EditOp>& ops) {
  out += '[';
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ',';
    recipe::write_op(out, ops[i]);
  }
  out += ']';
}
template <std::size_t N>
void write_value(std::string& out, const std::array<float, N>& numbers) {
  out += '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    json::write_f32(out, numbers[i]);
  }
  out += ']';
}
template <records::IsEnum E>
void write_value(std::string& out, E value) {
  json::write_string(out, edit::name_of(value));
}
template <class T>
void write_value(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    write_value(out, list[i]);
  }
  out += ']';
}
template <records::IsRecord T>
void write_value(std::string& out, const T& record) {
  out += '{';
  write_members(out, record, true);
  out += '}';
}

}  // namespace

namespace recipe {

std::string recipe_to_json(const edit::Recipe& recipe) {
  std::string out = "{";
  write_ops_field(out, recipe.ops);
  out += '}';
  return out;
}

void write_ops_field(std::string& out, const std::vector<EditOp>& ops) {
  // The last byte decides: `{"asset":1` gets a comma, `{` does not. The text must therefore end
  // just after the opening brace or after a complete member; closing the object is left to the
  // caller.
  if (!out.empty() && out.back() != '{') out += ',';
  write_key(out, "ops");
  write_value(out, ops);
}

void write_op(std::string& out, const EditOp& op) {
  std::visit([&](const auto& kind) { write_tagged(out, "op", edit::op_tag(op), kind); }, op.kind);
}

void write_optional_target_field(std::string& out, std::string_view key,
                                 const std::optional<Target>& target) {
  if (!out.empty() && out.back() != '{') out += ',';
  write_key(out, key);
  // Unlike an optional member of a record, an absent target keeps its key and is written as null.
  if (target) {
    local::write_target_json(out, *target);
  } else {
    out += "null";
  }
}

}  // namespace recipe

namespace local {

void write_target_json(std::string& out, const Target& target) {
  std::visit(
      [&](const auto& kind) {
        // The word is looked up by index, so target_kinds must keep the same order as
        // kind_index().
        write_tagged(out, "kind", edit::target_kinds[target.kind_index()], kind);
      },
      target.kind);
}

void write_subject_refs_json(std::string& out, const std::vector<edit::SubjectRef>& refs) {
  write_value(out, refs);
}

std::string target_key(const Target& target) {
  std::string key(edit::target_kinds[target.kind_index()]);
  if (const auto* subjects = std::get_if<Target::Subjects>(&target.kind)) {
    std::vector<std::uint32_t> numbers;
    // Only the index enters the key; box and name are ignored.
    for (const auto& item : subjects->items) numbers.push_back(item.index);
    // std::unique drops only neighbouring duplicates, so the sort comes first: 3,1,3 becomes 1,3,3
    // and then 1,3.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    key += ':';
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (i > 0) key += ',';
      key += std::to_string(numbers[i]);
    }
    return key;
  }
  if (!std::holds_alternative<Target::Area>(target.kind) &&
      !std::holds_alternative<Target::Brush>(target.kind)) {
    return key;
  }
  // Hashing the written form rather than any input text gives equal targets equal keys, however
  // their numbers were spelled.
  std::string text;
  write_target_json(text, target);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // SHA-256 of a memory buffer only fails when libcrypto itself is broken.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  static constexpr char hex[] = "0123456789abcdef";
  key += ':';
  // Six bytes give twelve digits, high half first: 0x9f becomes "9f".
  for (std::size_t i = 0; i < 6; ++i) {
    key += hex[digest[i] >> 4];
    key += hex[digest[i] & 15];
  }
  return key;
}

}  // namespace local

namespace patch {
void write_erase_patch_json(std::string& out, const edit::ErasePatch& patch) {
  write_value(out, patch);
}
}  // namespace patch

namespace text {
void write_text_items_json(std::string& out, const std::vector<edit::TextItem>& items) {
  write_value(out, items);
}
}  // namespace text

namespace geometry {
void write_aspect_ratio_json(std::string& out, edit::AspectRatio ratio) {
  json::write_string(out, edit::name_of(ratio));
}
}  // namespace geometry

}  // namespace lumetto
