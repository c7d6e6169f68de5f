// The asset and its shooting facts as compact JSON text, written straight into a reply:
// byte for byte the dump of their value forms (library::asset_json, exif::summary_json),
// without building the values first.
#pragma once

#include <string>

#include "core/library/assets.h"
#include "core/library/exif_summary.h"

namespace lumetto::exif {

void write_summary_json(std::string& out, const ExifSummary& summary);

}  // namespace lumetto::exif

namespace lumetto::library {

void write_asset_json(std::string& out, const Asset& asset);

}  // namespace lumetto::library
