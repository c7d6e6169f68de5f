/*
 * Builds the application's configuration from constants and answers two permission questions about
 * it. generate() copies the build settings, turns the command list into grants, sets the opener's
 * URL patterns and draws the window icon in memory. granted() and in_opener_scope() then only read
 * the finished Config they are given, and both refuse whatever is not listed.
 */
#include "app/shell/context.h"

#include <algorithm>
#include <cmath>

#include "app/shell/build_settings.h"

namespace lumetto::context {

namespace {

// The whole allow-list: a command left out is refused by granted(). Entries must match the
// command's full text, as nothing here is a pattern.
constexpr std::string_view kGranted[] = {
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows", "plugin:app|shell_version", "plugin:app|version",
    // dialog
    "plugin:dialog|open",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // opener
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
    "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // web view
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    // window
    "plugin:window|activity_name", "plugin:window|available_monitors",
    "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme",
    "plugin:window|title",
};
// Adding or removing a command stops the build until this count is changed too, and the test of
// the generated grants expects the same number.
static_assert(std::size(kGranted) == 95);

// Channels stay fractional while the gradient is blended and are rounded only when a pixel is
// stored.
struct Rgb {
  double r, g, b;
};

// The window icon: a rounded square with an orange to pink-red diagonal and a white
// six-bladed aperture around a pink-red centre.
std::vector<std::uint8_t> draw_icon() {
  constexpr int kSide = 32;
  const Rgb top_left{0xFE, 0xAC, 0x5D}, bottom_right{0xF1, 0x5E, 0x69}, centre{0xE8, 0x56, 0x6A};
  // Zero filled, so the pixels skipped below stay fully transparent.
  std::vector<std::uint8_t> rgba(kSide * kSide * 4, 0);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      if (x < 2 || x > 29 || y < 2 || y > 29) continue;
      // Corners of radius 6 inside pixels 2..29.
      const double cx = std::clamp(double(x), 8.0, 23.0), cy = std::clamp(double(y), 8.0, 23.0);
      // The clamp gives the nearest point of the inner square 8..23, so only corner pixels can be
      // farther than 6 from it. Pixel (2, 2) is 8.49 from (8, 8) and is cut; pixel (3, 16) is 5
      // from (8, 16) and stays.
      if (std::hypot(x - cx, y - cy) > 6.0) continue;
      // x + y runs from 4 at (2, 2) to 58 at (29, 29), so t goes from 0 to 1 along the diagonal
      // and the blend stays between the two end colours.
      const double t = (x + y - 4) / 54.0;
      Rgb colour{top_left.r + (bottom_right.r - top_left.r) * t,
                 top_left.g + (bottom_right.g - top_left.g) * t,
                 top_left.b + (bottom_right.b - top_left.b) * t};
      // 15.5 is the middle of 0..31, so the aperture is centred between pixels 15 and 16.
      const double dx = x - 15.5, dy = y - 15.5, radius = std::hypot(dx, dy);
      if (radius <= 9.5) {
        // Six blades: white between the hexagonal opening and the ring, split by thin seams.
        const double angle = std::atan2(dy, dx);
        // atan2 gives -pi..pi; the shift makes the operand positive, so fmod yields the angle
        // within one of six 60-degree sectors, from 0 up to pi / 3.
        const double sector = std::fmod(angle + M_PI + 2 * M_PI, M_PI / 3);
        // The first 0.12 radians of a sector keep the gradient colour. Pixel (24, 16) has angle
        // 0.059 and is seam; (24, 17) has angle 0.175 and turns white.
        const bool seam = sector < 0.12 && radius > 4.0;
        if (radius <= 4.0) {
          colour = centre;
        } else if (!seam) {
          colour = Rgb{255, 255, 255};
        }
      }
      std::uint8_t* px = &rgba[(y * kSide + x) * 4];
      // The colours lie within 0..255, so the rounded values fit a byte without wrapping.
      px[0] = static_cast<std::uint8_t>(std::lround(colour.r));
      px[1] = static_cast<std::uint8_t>(std::lround(colour.g));
      px[2] = static_cast<std::uint8_t>(std::lround(colour.b));
      px[3] = 255;
    }
  }
  return rgba;
}

}  // namespace

Result<Config, std::string> generate() {
  Config config;
  // With no endpoint set in the build the list stays empty, rather than holding an empty URL.
  if (!build::kUpdateEndpoint.empty()) config.updater.endpoints.push_back(std::string(build::kUpdateEndpoint));
  config.updater.pubkey = std::string(build::kUpdatePubkey);
  // Only the command is given, so each grant takes the default window, "main".
  for (auto command : kGranted) config.grants.push_back(Grant{command});
  config.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                  "icons/icon.icns", "icons/icon.ico"};
  config.helpers = {"lumetto-mcp", "ffmpeg", "ffprobe", "lumetto-transcribe", "lumetto-vision"};
  config.window_icon = draw_icon();
  return config;
}

bool granted(const Config& config, std::string_view window, std::string_view command) {
  return std::any_of(config.grants.begin(), config.grants.end(), [&](const Grant& grant) {
    // Both must be equal byte for byte; a grant to one window says nothing about another.
    return grant.window == window && grant.command == command;
  });
}

bool in_opener_scope(const Config& config, std::string_view url) {
  return std::any_of(config.opener_scope.begin(), config.opener_scope.end(),
                     [&](std::string_view pattern) {
                       // The last character is dropped without being looked at, so a pattern has
                       // to end in "*"; one without it would lose a real character and match more
                       // widely.
                       auto prefix = pattern.substr(0, pattern.size() - 1);  // "…*"
                       return url.size() > prefix.size() && url.starts_with(prefix);
                     });
}

}  // namespace lumetto::context
