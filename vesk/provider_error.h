// The failures of the services and CLIs as the engine sees them.
#pragma once

#include <map>
#include <string>

#include "vesk/error.h"
#include "vesk/types.h"

namespace lumetto::vesk::llm {

struct ProviderError {
  std::string Provider;   // the kind or label of the client
  std::string Operation;  // "request", "parse", "stream", "build_request", "auth", ...
  int StatusCode = 0;     // the failure status the service answered, else 0
  std::string Message;    // the trimmed reply body of a failure status, or a short text
  Error Cause;
};

// The message of a client whose service reads no PDF document blocks.
inline constexpr const char* kPdfRefused =
    "pdf_unsupported_by_provider: this provider does not support PDF document blocks; convert to text or images "
    "before sending";

// "%s status %d: %s" for a status, else "%s %s: %v" with the cause (or the message).
Error make_provider_error(ProviderError error);

struct UpstreamSessionError {
  std::string SessionID;
};
struct PartialUsageError {
  llm::Usage Usage;
  std::map<std::string, llm::Usage> ByModel;
};

// "upstream session not found".
const Error& ErrUpstreamSessionNotFound();

// Wraps the error with the CLI session id, unless there is no error, the id is
// blank or the chain already names a session.
Error withUpstreamSession(Error error, std::string_view session_id);
// The trimmed id of the first session wrapper in the chain, else empty.
std::string UpstreamSessionIDFromError(const Error& error);
// Wraps the error with what the failed call had spent, unless there is no error,
// the usage is all zero or the chain already carries one.
Error withPartialUsage(Error error, const Usage& usage,
                       const std::map<std::string, Usage>& by_model);

}  // namespace lumetto::vesk::llm
