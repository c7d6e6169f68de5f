/*
 * Turns a pick on a picture into a mask in two independent ways. segment_area finds the model
 * folder, hands the points to a helper process as JSON text and reads back the mask file that
 * process wrote, while lasso_mask fills a closed polygon itself and softens its edge. unmap_points
 * and box_prompt carry points from the edited picture back to fractions of the original, and
 * box_prompt's pair has the form prompt_text writes out. No state is kept between calls.
 */
#include "core/vision/segment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/json/write.h"
#include "core/edit/render/box_blur.h"
#include "core/library/picture_file.h"
#include "core/vision/fractions.h"
#include "core/vision/runner.h"

namespace lumetto::vision {
namespace fs = std::filesystem;

std::optional<fs::path> segment_model(const char* models_variable,
                                      const std::optional<fs::path>& executable) {
  // Passing an error code keeps is_directory from throwing, so a path that cannot be examined
  // counts as no folder.
  std::error_code ec;
  auto folder = [&](const fs::path& p) -> std::optional<fs::path> {
    if (fs::is_directory(p, ec)) return p;
    return std::nullopt;
  };
  if (models_variable) return folder(fs::path(models_variable) / "sam2.1-tiny");
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  // For /opt/app/bin/lumetto the tries are /opt/app/bin/../Resources/models, /opt/app/bin/models
  // and /opt/app/models, and the first that holds the model folder wins.
  const fs::path here = executable->parent_path();
  for (const fs::path& candidate :
       {here / ".." / "Resources" / "models" / "sam2.1-tiny", here / "models" / "sam2.1-tiny",
        here.parent_path() / "models" / "sam2.1-tiny"}) {
    if (auto found = folder(candidate)) return found;
  }
  return std::nullopt;
}

std::string prompt_text(std::span<const edit::Point3> points) {
  std::string out = "{\"points\":[";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (int k = 0; k < 3; ++k) {
      if (k) out += ',';
      json::write_widened(out, points[i][k]);
    }
    out += ']';
  }
  out += "]}";
  return out;
}

CoreResult<render::Mask> segment_area(const fs::path& picture,
                                      std::span<const edit::Point3> points) {
  std::error_code ec;
  // When the link cannot be read, only LUMETTO_MODELS can still lead to a model.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  auto model = segment_model(std::getenv("LUMETTO_MODELS"),
                             ec ? std::nullopt : std::optional<fs::path>(exe));
  if (!model) {
    return fail(error::Video{
        "영역을 고르는 모델(sam2.1-tiny)을 찾지 못했어요. 앱을 다시 설치해 주세요."});
  }
  auto temp = temp_dir();
  if (!temp) return fail(std::move(temp).error());
  // The mask lives in the temporary folder, so temp has to stay in scope until the decode below
  // has read it.
  const fs::path mask = temp->path() / "mask.png";
  auto answer = run_helper(
      {"segment", picture.string(), model->string(), mask.string(), prompt_text(points)});
  if (!answer) return fail(std::move(answer).error());
  // The helper ran but reported a failure of its own; its answer becomes the error.
  if (!answer->done) return fail(failed_answer(std::move(*answer)));
  auto raster = image_io::decode_with_limits(mask);
  if (!raster) return fail(std::move(raster).error());
  return image_io::to_gray(*raster);
}

}  // namespace lumetto::vision

namespace lumetto::subjects {

render::Mask lasso_mask(std::span<const edit::Point2> points, std::uint32_t width,
                        std::uint32_t height) {
  render::Mask mask(width, height);
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  std::vector<edit::Point2> px;
  px.reserve(points.size());
  for (const edit::Point2& p : points) px.push_back({p[0] * w, p[1] * h});
  std::vector<float> crossings;
  for (std::uint32_t j = 0; j < height && !px.empty(); ++j) {
    const float yc = static_cast<float>(j) + 0.5f;
    crossings.clear();
    for (std::size_t i = 0; i < px.size(); ++i) {
      const edit::Point2& a = px[i];
      const edit::Point2& b = px[(i + 1) % px.size()];
      // The half-open test counts a corner lying exactly on yc for just one side, which keeps the
      // crossings in pairs. It also skips level edges, so the division below never has a zero
      // divisor.
      if ((yc >= b[1]) != (yc >= a[1])) {
        crossings.push_back(a[0] + (yc - a[1]) / (b[1] - a[1]) * (b[0] - a[0]));
      }
    }
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
      // Rounding selects pixels whose centres lie inside: crossings 2.4 and 5.6 fill columns 2 to
      // 5. The clamps keep both ends within the row.
      const long start = std::max(std::lround(std::max(crossings[k], 0.0f)), 0L);
      const long end = std::min(std::max(std::lround(crossings[k + 1]), 0L), long{width});
      if (start < end) std::fill(mask.row(j) + start, mask.row(j) + end, std::uint8_t{255});
    }
  }
  // One percent of the shorter side, at least 1: 2048 x 1536 gives 15, 64 x 48 gives 1.
  const std::uint32_t radius = std::max<std::uint32_t>(std::min(width, height) / 100, 1);
  mask = overlay::blur_mask(mask, radius);
  // The blur leaves about half strength on a straight outline, so doubling brings the inside back
  // to 255 and leaves the fade outside. The cap comes before the cast, or 200 would wrap to 144
  // instead of becoming 255.
  for (std::uint8_t& v : mask.values) v = static_cast<std::uint8_t>(std::min(2 * v, 255));
  return mask;
}

namespace {

render::Point to_original(const GeometryContext& context, const edit::Point2& p) {
  return geometry::to_original_point(context.geometry, context.width, context.height,
                                     {p[0], p[1]});
}

}  // namespace

std::vector<edit::Point2> unmap_points(std::span<const edit::Point2> points,
                                       const GeometryContext& context) {
  std::vector<edit::Point2> out;
  out.reserve(points.size());
  for (const edit::Point2& p : points) {
    const render::Point q = to_original(context, p);
    out.push_back({vision::round4(q.x), vision::round4(q.y)});
  }
  return out;
}

std::array<edit::Point3, 2> box_prompt(std::span<const edit::Point2> points,
                                       const GeometryContext& context) {
  // Starts inside out so that the first mapped point sets all four sides; with no points it stays
  // (1, 1) to (0, 0). Points mapped to (0.2, 0.6) and (0.7, 0.3) give (0.2, 0.3, 2) and (0.7, 0.6,
  // 3).
  float left = 1, top = 1, right = 0, bottom = 0;
  for (const edit::Point2& p : points) {
    const render::Point q = to_original(context, p);
    // fmin and fmax pass over a coordinate that is not a number.
    left = std::fmin(left, q.x);
    top = std::fmin(top, q.y);
    right = std::fmax(right, q.x);
    bottom = std::fmax(bottom, q.y);
  }
  return {{{vision::round4(left), vision::round4(top), 2.0f},
           {vision::round4(right), vision::round4(bottom), 3.0f}}};
}

}  // namespace lumetto::subjects
