// The four inline bodies that live in the dispatcher itself: the Google sign-in and import
// starts, the import's cancel, and the manual camera's absence on the desktop.
#pragma once

#include "app/commands/registry.h"

namespace lumetto::commands {

inline constexpr std::string_view kNoGoogleClient =
    "클라이언트 ID와 보안 비밀을 모두 넣어 주세요.";

// connect_google, import_from_google_photos, cancel_google_import, manual_camera_available.
void register_google_inline(Registry& registry);

}  // namespace lumetto::commands
