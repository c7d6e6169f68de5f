// The argument records of the tools. One field list per record (args.cpp) gives both its
// published input schema and its decoder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "core/edit/edit_op.h"
#include "core/edit/schema.h"
#include "mcp/handler.h"

namespace lumetto {

namespace tools {

enum class Kind : std::uint8_t { Photo, Video };
enum class Platform : std::uint8_t { Instagram, X, Threads, Youtube };
enum class Placement : std::uint8_t { Feed, Story, Reel, Short };
enum class FitKind : std::uint8_t { Crop, Pad, Blur };

struct SubtitleLine {
  float start = 0;
  float end = 0;
  std::string text;
};

struct ListPhotosArgs {
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
  std::optional<bool> edited_only;
  std::optional<bool> camera_only;
  std::optional<std::string> album;
  std::optional<Kind> kind;
};
struct CreateAlbumArgs {
  std::string name;
};
struct AlbumPhotosArgs {
  std::string album;
  std::vector<std::string> asset_ids;
};
struct GetPhotoArgs {
  std::string asset_id;
  std::optional<bool> include_image;
  std::optional<bool> grid;
};
struct FindSubjectsArgs {
  std::string asset_id;
};
struct EraseArgs {
  std::string asset_id;
  edit::Target target;
  std::optional<float> spread;
  std::string note;
};
struct RedrawArgs {
  std::string asset_id;
  std::string prompt;
  std::optional<edit::Target> target;
  std::optional<edit::Provider> provider;
  std::string note;
};
struct GetVideoArgs {
  std::string asset_id;
  std::optional<std::uint32_t> frames;
};
struct GetVideoFrameArgs {
  std::string asset_id;
  float at = 0;
};
struct ApplyEditsArgs {
  std::string asset_id;
  std::vector<edit::EditOp> ops;
  std::optional<std::string> preset;
  std::optional<float> strength;
  std::string note;
};
struct BatchEditArgs {
  std::vector<std::string> asset_ids;
  std::optional<std::string> album;
  std::vector<edit::EditOp> ops;
  std::optional<std::string> preset;
  std::optional<float> strength;
  std::string note;
};
struct TranscribeVideoArgs {
  std::string asset_id;
  std::optional<std::string> language;
};
struct SetSubtitlesArgs {
  std::string asset_id;
  std::vector<SubtitleLine> lines;
  std::optional<edit::TextStyle> style;
  std::string note;
};
struct CopyEditsArgs {
  std::string from_asset_id;
  std::vector<std::string> to_asset_ids;
  std::string note;
};
struct DraftPostArgs {
  std::string asset_id;
  Platform platform = Platform::Instagram;
  std::optional<Placement> placement;
  std::optional<edit::AspectRatio> aspect;
  std::optional<FitKind> fit;
  std::optional<std::array<float, 2>> focus;
  std::optional<std::array<std::uint8_t, 3>> pad_color;
  std::optional<std::array<float, 2>> clip;
  std::optional<float> cover_at;
  std::optional<std::string> caption;
  std::optional<std::vector<std::string>> hashtags;
  std::optional<std::string> alt_text;
};
struct ListPostDraftsArgs {
  std::optional<std::string> asset_id;
};
struct AssetArgs {
  std::string asset_id;
};
struct RevertArgs {
  std::string asset_id;
  std::uint32_t version = 0;
  std::string note;
};
struct ExportVideoArgs {
  std::string asset_id;
  std::optional<bool> full_size;
};
struct ExportPhotoArgs {
  std::string asset_id;
  std::optional<std::uint8_t> quality;
  std::optional<bool> cutout;
  std::optional<std::uint32_t> upscale;
};

// The call's arguments (none reads as {}) as the record. Unknown keys are ignored, null is
// an absent optional field; a refusal is -32602 "failed to deserialize parameters: " and
// the decoder's message.
template <class Args>
Result<Args, server::RpcError> decode_arguments(std::optional<nlohmann::json> arguments);

// The record's published input schema, built once per process.
template <class Args>
std::shared_ptr<const nlohmann::json> input_schema();

// The record's schema as generated, with its `title` (the record's name).
template <class Args>
nlohmann::json generated_schema();

// The shared schema of tools without arguments: {"properties":{},"type":"object"}.
std::shared_ptr<const nlohmann::json> no_arguments_schema();

// The published form of a generated schema: without root `title` and `description`, or the
// reason it is no tool input schema.
Result<nlohmann::json, std::string> publish_input_schema(nlohmann::json generated);

}  // namespace tools

// Builders of the argument types' schemas; each adds its `$defs` entry on first use.
namespace mcp_schema {
schema::Json kind(schema::Generator& generator);             // optional Kind
schema::Json target(schema::Generator& generator);           // Target
schema::Json optional_target(schema::Generator& generator);  // Target or null
schema::Json provider(schema::Generator& generator);         // optional Provider
schema::Json text_style(schema::Generator& generator);       // optional TextStyle
schema::Json subtitle_line(schema::Generator& generator);    // list of SubtitleLine
schema::Json platform(schema::Generator& generator);         // Platform
schema::Json placement(schema::Generator& generator);        // optional Placement
schema::Json aspect_ratio(schema::Generator& generator);     // optional AspectRatio
schema::Json fit_kind(schema::Generator& generator);         // optional FitKind
}  // namespace mcp_schema

}  // namespace lumetto
