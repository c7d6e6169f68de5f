#include "core/vision/people.h"

#include <algorithm>

#include "core/edit/render/composite.h"
#include "core/library/picture_file.h"
#include "core/vision/runner.h"

namespace lumetto::vision {

std::optional<render::Mask> people_mask(const std::filesystem::path& picture) {
  auto size = image_io::image_file_size(picture);
  if (!size) return std::nullopt;
  auto temp = temp_dir();
  if (!temp) return std::nullopt;
  auto answer = run_helper({"subjects", picture.string(), temp->path().string()});
  if (!answer || !answer->subjects) return std::nullopt;
  render::Mask people(size->width, size->height);
  for (const Found& found : *answer->subjects) {
    if (!found.person) continue;
    auto raster =
        image_io::decode_with_limits(temp->path() / ("mask_" + std::to_string(found.instance) + ".png"));
    if (!raster) return std::nullopt;
    const render::Mask mask =
        render::mask_at_size(image_io::to_gray(*raster), size->width, size->height);
    for (std::size_t i = 0; i < people.values.size(); ++i) {
      people.values[i] = std::max(people.values[i], mask.values[i]);
    }
  }
  return people;
}

}  // namespace lumetto::vision
