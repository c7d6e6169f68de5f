// Command arguments to edit values. The window sends each command's arguments as one JSON
// object; a failure becomes the one text the command fails with, shown unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/edit/edit_op.h"
#include "core/edit/recipe_reader.h"
#include "core/publish/drafts/drafts.h"

namespace lumetto::app_decode {

// What a command call carries: its argument object, or a raw-bytes body without arguments.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using CallBody = std::variant<nlohmann::json, RawBytes>;

// Failure text: "invalid args `{key}` for command `{command}`: {message}".
template <class T>
using CommandResult = Result<T, std::string>;

CommandResult<edit::Recipe> recipe_command_arg(std::string_view command, std::string_view key,
                                               CallBody& call);
CommandResult<edit::Target> target_command_arg(std::string_view command, std::string_view key,
                                               CallBody& call);
// The `camera` argument: a bare list of ops.
CommandResult<std::vector<edit::EditOp>> edit_ops_command_arg(std::string_view command,
                                                              std::string_view key, CallBody& call);

// The `words` of save_post: an object (or an array of seven) whose members may be missing or
// null; `fit` tagged by its member "fit", `clip` with both ends.
CommandResult<publish::PostWords> post_words_command_arg(std::string_view command,
                                                         std::string_view key, CallBody& call);

// {"ops":[...]} or [[...]].
ReadResult<edit::Recipe> recipe_from_value(nlohmann::json&& value);
ReadResult<std::vector<edit::EditOp>> edit_ops_from_value(nlohmann::json&& value);
ReadResult<edit::Target> target_from_value(nlohmann::json&& value);
ReadResult<publish::PostWords> post_words_from_value(nlohmann::json&& value);

}  // namespace lumetto::app_decode
