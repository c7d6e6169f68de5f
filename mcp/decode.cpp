/*
 * Decodes tool arguments into edit operations and targets by way of a buffered value. The
 * functions taking a raw JSON value check its depth and buffer it, then pass it to their argument
 * counterparts, which refuse a top-level tag that is not a text. The content functions skip that
 * tag check and go straight to the shared readers. Values are moved along the whole path, so a
 * caller's argument is used up.
 */
#include "mcp/decode.h"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/fields.h"

namespace lumetto::mcp_decode {
namespace {

using json::BufferedValue;

// Nesting the strict JSON reader accepts.
constexpr int kMaxDepth = 127;

// Walks the tree with its own stack instead of recursion, so deep input cannot exhaust the call
// stack. The root counts as depth 1: 127 nested arrays pass and 128 are refused.
bool within_depth(const nlohmann::json& root) {
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    // Scalars are skipped before the depth test, so one inside the deepest allowed array is fine.
    if (!value->is_structured()) continue;
    if (depth > kMaxDepth) return false;
    for (const nlohmann::json& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

// A top-level tag (the `op` of an object, the first element of an array) that is present but
// not a text: the nested readers would take an integer as an index, which only nested tags may.
json::Status refuse_index_tag(const BufferedValue& item, std::string_view tag_key) {
  const BufferedValue* tag = nullptr;
  if (const auto* members = std::get_if<json::Map>(&item.data)) {
    for (const json::Member& member : *members) {
      // The search goes on after a match, so with repeated keys the last one is judged.
      if (member.key == tag_key) tag = &member.value;
    }
  } else if (const auto* items = std::get_if<json::Sequence>(&item.data);
             items && !items->empty()) {
    tag = &items->front();
  }
  // A missing tag passes here and is left to the reader that follows.
  if (tag == nullptr || tag->kind() == json::Kind::Text) return {};
  return fail(json::invalid_type(json::describe(*tag, json::kTool), "variant identifier"));
}

}  // namespace

ReadResult<BufferedValue> content_from_value(nlohmann::json&& value) {
  // Must come before the conversion, which is handed the tree only once its depth is known to be
  // bounded.
  if (!within_depth(value)) return fail(json::Error{"recursion limit exceeded", {}});
  return json::from_nlohmann(std::move(value));
}

ReadResult<std::vector<edit::EditOp>> edit_ops_from_value(nlohmann::json&& value) {
  auto content = content_from_value(std::move(value));
  if (!content) return fail(std::move(content).error());
  return edit_ops_from_argument(std::move(*content));
}

ReadResult<std::vector<edit::EditOp>> edit_ops_from_argument(BufferedValue&& value) {
  auto* items = std::get_if<json::Sequence>(&value.data);
  if (items == nullptr)
    return fail(json::invalid_type(json::describe(value, json::kTool), "a sequence"));
  std::vector<edit::EditOp> ops;
  json::reserve_capped(ops, items->size());
  for (BufferedValue& item : *items) {
    LUMETTO_TRY(refuse_index_tag(item, "op"));
    // One element at a time, so the first bad element is the error, in list order.
    json::Sequence one;
    one.push_back(std::move(item));
    auto op = recipe::ops_from_content(BufferedValue{std::move(one)}, json::kTool);
    if (!op) return fail(std::move(op).error());
    // The list passed in held a single element, so its op is the front one.
    ops.push_back(std::move(op->front()));
  }
  return ops;
}

// Takes integer tags too: [32,2] as an element is read here, but edit_ops_from_argument refuses
// it.
ReadResult<std::vector<edit::EditOp>> edit_ops_from_content(BufferedValue&& list) {
  return recipe::ops_from_content(std::move(list), json::kTool);
}

ReadResult<edit::Target> target_from_value(nlohmann::json&& value) {
  auto content = content_from_value(std::move(value));
  if (!content) return fail(std::move(content).error());
  return target_from_argument(std::move(*content));
}

ReadResult<edit::Target> target_from_argument(BufferedValue&& value) {
  LUMETTO_TRY(refuse_index_tag(value, "kind"));
  return local::target_from_content(std::move(value), json::kTool);
}

ReadResult<edit::Target> target_from_content(BufferedValue&& value) {
  return local::target_from_content(std::move(value), json::kTool);
}

}  // namespace lumetto::mcp_decode
