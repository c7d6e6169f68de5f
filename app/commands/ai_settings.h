// The settings view's AI services: the chat services (chat_settings, choose_chat_service,
// choose_chat_model, chat_models, connect_chat_service, disconnect_chat_service,
// set_chat_consent) and the image services (choose_image_model, connect_image_service,
// disconnect_image_service). Every file and keychain change runs in a blocking job.
#pragma once

#include <string_view>

#include "app/commands/registry.h"
#include "core/edit/edit_op.h"
#include "core/sources/ai_settings.h"

namespace lumetto::commands {

void register_ai_settings(Registry& registry);

// The argument naming a chat service or an image service: its name, or an object whose only
// key is the name.
ArgResult<ai_settings::ChatService> chat_service_arg(Call& call, std::string_view key);
ArgResult<edit::Provider> provider_arg(Call& call, std::string_view key);

}  // namespace lumetto::commands
