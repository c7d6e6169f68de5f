// The camera commands: save_capture (the phone layout's photo as the raw request body, its
// look and camera operations in headers) and the manual camera, which only phone builds
// have; on the desktop its steps answer kPhoneOnly once their arguments decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/commands/registry.h"
#include "core/edit/edit_op.h"
#include "core/library/assets.h"

namespace lumetto::commands {

inline constexpr std::string_view kNoPhotoBody = "찍은 사진이 오지 않았어요";
inline constexpr std::string_view kPhoneOnly = "수동 카메라는 아이폰에서만 쓸 수 있어요";
inline constexpr std::string_view kHeaderNotText = "failed to convert header to a str";

// The picture frame on the page, in CSS pixels from its top-left corner.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};
// What the user fixed; none is left to the camera.
struct Wanted {
  std::optional<double> shutter;  // seconds
  std::optional<float> iso;
  std::optional<float> focus;  // 0..1
};
struct CameraLimits {
  float iso_min = 0, iso_max = 0;
  double shutter_min = 0, shutter_max = 0;
  bool focus = false;
};
struct AppliedSettings {
  double shutter = 0;
  float iso = 0;
};

// The platform's native camera. Every step but available() runs on the blocking pool.
class ManualCamera {
 public:
  virtual ~ManualCamera() = default;
  virtual bool available() const = 0;
  virtual Result<CameraLimits, std::string> open(shell::AppHandle& app, const Frame& frame) = 0;
  virtual Result<void, std::string> place(shell::AppHandle& app, const Frame& frame) = 0;
  virtual Result<std::optional<AppliedSettings>, std::string> set(shell::AppHandle& app,
                                                                  const Wanted& wanted) = 0;
  virtual Result<std::vector<std::uint8_t>, std::string> capture(shell::AppHandle& app) = 0;  // JPEG
  virtual Result<void, std::string> close(shell::AppHandle& app) = 0;
};

// This build's camera: none.
ManualCamera& desktop_camera();

// The argument readers, messages as the window shows them after "invalid args ...".
Result<Frame, std::string> frame_from_value(const nlohmann::json& value);
Result<Wanted, std::string> wanted_from_value(const nlohmann::json& value);
std::string limits_json(const CameraLimits& limits);
std::string applied_json(const std::optional<AppliedSettings>& applied);

// The `camera` header: one JSON array of operations; reader messages end in the position.
Result<std::vector<edit::EditOp>, std::string> camera_header_ops(std::string_view header);

// Writes the photo under "<prefix><nanoseconds>.jpg" in a private staging folder, imports
// it as a camera photo with the look and operations as its first version, and removes the
// file whatever happened.
boost::asio::awaitable<Result<library::Asset, std::string>> import_shot(
    Call& call, std::vector<std::uint8_t> photo, std::string_view prefix,
    std::optional<std::string> look, std::vector<edit::EditOp> ops);

// The manual camera commands over a given camera; the registered ones use desktop_camera().
boost::asio::awaitable<Answer> camera_open(ManualCamera& camera, Call call);
boost::asio::awaitable<Answer> camera_place(ManualCamera& camera, Call call);
boost::asio::awaitable<Answer> camera_set(ManualCamera& camera, Call call);
boost::asio::awaitable<Answer> camera_capture(ManualCamera& camera, Call call);
boost::asio::awaitable<Answer> camera_close(ManualCamera& camera, Call call);

// save_capture and the five asynchronous manual_camera_* commands.
void register_camera(Registry& registry);

}  // namespace lumetto::commands
