#include "vesk/provider_error.h"

#include "vesk/text.h"

namespace lumetto::vesk::llm {

Error make_provider_error(ProviderError error) {
  std::string text;
  if (error.StatusCode > 0) {
    text = format("%s status %d: %s", error.Provider, error.StatusCode, error.Message);
  } else if (error.Cause) {
    text = format("%s %s: %v", error.Provider, error.Operation, error.Cause);
  } else {
    text = format("%s %s: %v", error.Provider, error.Operation, error.Message);
  }
  Error cause = error.Cause;
  return Error::with(std::move(error), std::move(text), std::move(cause));
}

const Error& ErrUpstreamSessionNotFound() {
  static const Error e = Error::make("upstream session not found");
  return e;
}

Error withUpstreamSession(Error error, std::string_view session_id) {
  const std::string_view id = trim(session_id);
  if (!error || id.empty()) return error;
  // Only a wrapper that names a session counts.
  for (Error e = error; e; e = e.cause()) {
    if (auto* s = e.payload<UpstreamSessionError>(); s && !blank(s->SessionID)) return error;
  }
  std::string text = error.text();
  return Error::with(UpstreamSessionError{std::string(id)}, std::move(text), std::move(error));
}

std::string UpstreamSessionIDFromError(const Error& error) {
  if (auto* s = error.find<UpstreamSessionError>()) return std::string(trim(s->SessionID));
  return {};
}

Error withPartialUsage(Error error, const Usage& usage, const std::map<std::string, Usage>& by_model) {
  if (!error || usage.empty() || error.find<PartialUsageError>()) return error;
  std::string text = error.text();
  return Error::with(PartialUsageError{usage, by_model}, std::move(text), std::move(error));
}

}  // namespace lumetto::vesk::llm
