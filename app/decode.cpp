#include "app/decode.h"

#include <utility>

#include "mcp/decode.h"

namespace lumetto::app_decode {
namespace {

// The argument `key` of the call, taken out of it.
Result<nlohmann::json, json::Error> take_arg(std::string_view command, std::string_view key,
                                             CallBody& call) {
  auto* args = std::get_if<nlohmann::json>(&call);
  if (args == nullptr) {
    return fail(json::Error{"command " + std::string(command) + " expected a value for key " +
                                std::string(key) + " but the IPC call used a bytes payload",
                            {}});
  }
  auto found = args->is_object() ? args->find(key) : args->end();
  if (found == args->end()) {
    return fail(json::Error{
        "command " + std::string(command) + " missing required key " + std::string(key), {}});
  }
  return std::move(*found);
}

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

ReadResult<edit::Recipe> recipe_from_value(nlohmann::json&& value) {
  if (value.is_array()) {
    if (value.empty()) return fail(json::invalid_length(0, "struct Recipe with 1 element"));
    // The list is read first, so its error wins over the length.
    auto ops = edit_ops_from_value(std::move(value.front()));
    if (!ops) return fail(std::move(ops).error());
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
  auto content = mcp_decode::content_from_value(std::move(value));
  if (!content) return fail(std::move(content).error());
  return fail(json::invalid_type(json::describe(*content, json::kCommand), "struct Recipe"));
}

ReadResult<std::vector<edit::EditOp>> edit_ops_from_value(nlohmann::json&& value) {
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
