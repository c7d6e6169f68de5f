// What every tool body shares: the asset facts and shooting settings records, the warning
// about characters the fonts cannot draw, and the turning of a job's outcome into a reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/result.h"
#include "core/library/assets.h"
#include "core/library/exif_summary.h"
#include "mcp/result.h"

namespace lumetto::tools {

// The twelve keys by which a tool describes one photo or video.
nlohmann::json asset_facts(const library::Asset& asset);
// The eight shooting keys, each null when the fact is missing.
nlohmann::json shooting_settings(const exif::ExifSummary& summary);
// None for an empty list; else one sentence naming each character once, by code point.
std::optional<std::string> glyph_warning(std::vector<char32_t> characters);

// A single-precision value widened to double; a non-finite one as null.
nlohmann::json widened(float value);

// A job's JSON written compactly as the one text block, or its failure text as an error.
ToolResult json_reply(Result<nlohmann::json, std::string> outcome);

}  // namespace lumetto::tools
