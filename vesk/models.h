// Model lists of the services, with the credentials a client would use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/auth.h"
#include "vesk/transport.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

using CredentialResolver = std::function<Expected<auth::CodexCredential>(const auth::ProviderAuthConfig&)>;
using CredentialRefresher = std::function<Expected<auth::CodexCredential>(
    const Context&, const auth::ProviderAuthConfig&, const auth::CodexCredential&,
    const auth::ProviderRefreshOptions&)>;

// Absent parts take their defaults: a client with a 20 s time-out,
// ResolveProviderCredential, RefreshProviderCredential, and the Codex list URL
// derived from the base URL.
std::unique_ptr<ModelFetcher> newModelFetcherWithDeps(std::optional<http::Client> client = std::nullopt,
                                                      CredentialResolver resolver = {},
                                                      CredentialRefresher refresher = {},
                                                      std::string_view codex_models_url = "");

// The base URL with its trailing slashes dropped and `suffix` added to the path,
// the query dropped; "invalid llm base url" without a scheme and a host.
Expected<std::string> appendURLPath(std::string_view base_url, std::string_view suffix);

}  // namespace lumetto::vesk::llm
