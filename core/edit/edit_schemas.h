// The JSON schemas of EditOp and its part types. Each builder is handed to
// Generator::reference under the type's definition name, for example
// generator.reference("EditOp", recipe::edit_op_schema).
#pragma once

#include "core/edit/schema.h"

namespace lumetto {

namespace text {
schema::Json anchor_schema(schema::Generator& generator);      // "Anchor"
schema::Json weight_schema(schema::Generator& generator);      // "Weight"
schema::Json text_style_schema(schema::Generator& generator);  // "TextStyle"
schema::Json text_item_schema(schema::Generator& generator);   // "TextItem"
}  // namespace text

namespace local {
schema::Json target_schema(schema::Generator& generator);       // "Target"
schema::Json subject_ref_schema(schema::Generator& generator);  // "SubjectRef"
}  // namespace local

namespace patch {
schema::Json erase_patch_schema(schema::Generator& generator);  // "ErasePatch"
schema::Json redrawn_schema(schema::Generator& generator);      // "Redrawn"
}  // namespace patch

namespace providers {
schema::Json provider_schema(schema::Generator& generator);  // "Provider"
}

namespace hsl {
schema::Json hsl_band_schema(schema::Generator& generator);  // "HslBand"
}

namespace geometry {
schema::Json aspect_ratio_schema(schema::Generator& generator);  // "AspectRatio"
}

namespace overlay {
schema::Json blur_region_schema(schema::Generator& generator);  // "BlurRegion"
schema::Json shape_schema(schema::Generator& generator);        // "Shape"
schema::Json blur_style_schema(schema::Generator& generator);   // "BlurStyle"
}  // namespace overlay

namespace background {
schema::Json background_style_schema(schema::Generator& generator);  // "BackgroundStyle"
}

namespace recipe {
// The tagged union of the 34 operations by "op" ("EditOp").
schema::Json edit_op_schema(schema::Generator& generator);
}  // namespace recipe

}  // namespace lumetto
