// The shooting facts of an asset as stored in the exif_json column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error/core_error.h"

namespace lumetto::exif {

struct ExifSummary {
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<double> focal_length_mm;
  std::optional<std::uint32_t> focal_length_35mm;
  std::optional<double> aperture;
  std::optional<std::string> shutter;
  std::optional<std::uint32_t> iso;
  std::optional<std::string> taken_at;
  friend bool operator==(const ExifSummary&, const ExifSummary&) = default;
};

// Reads an object with the eight keys (any order, each optional, null for absent,
// unknown keys skipped, a repeated key refused) or an array of the eight values.
CoreResult<ExifSummary> read_summary(std::string_view json_text);

// The object with all eight keys in their fixed order; absent and non-finite values null.
nlohmann::ordered_json summary_json(const ExifSummary& summary);

}  // namespace lumetto::exif
