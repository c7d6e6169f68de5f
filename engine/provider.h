// Which LLM client serves a run, and every failure as a reason code with a short
// Korean message for the user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "vesk/context.h"
#include "vesk/error.h"
#include "vesk/types.h"

namespace lumetto::engine::provider {

// A failure meant for the user; as an error its text is `Message`.
struct Failure {
  std::string Reason;
  std::string Message;
};
vesk::Error as_error(Failure failure);

// The `provider` member of agent.run. `WorkDir` never comes from JSON.
struct Request {
  std::string Kind;
  std::string Model;
  std::string Key;
  std::string WorkDir;
  std::string String() const { return Kind + "/" + Model; }  // never the key
};

using Factory =
    std::function<vesk::Expected<std::unique_ptr<vesk::llm::Client>>(const vesk::llm::ProviderOptions&)>;
// The pause before retrying after the given attempt.
using Wait = std::function<std::chrono::nanoseconds(int attempt)>;

// Wraps a client: Chat tries up to `tries` times on 429, 529 and 5xx, never after
// streamed text, pausing wait(attempt) between tries (a cancel ends the pause).
class Retrying : public vesk::llm::Client {
 public:
  Retrying(std::unique_ptr<vesk::llm::Client> inner, int tries, Wait wait)
      : inner_(std::move(inner)), tries_(tries), wait_(std::move(wait)) {}
  vesk::Expected<vesk::llm::ChatResponse> Chat(const vesk::Context& ctx,
                                               const std::vector<vesk::llm::ChatMessage>& messages,
                                               const vesk::llm::ChatOptions& options) override;

 private:
  std::unique_ptr<vesk::llm::Client> inner_;
  int tries_;
  Wait wait_;
};

struct Source {
  Factory factory;  // the library's NewProvider
  Wait wait;        // attempt x 2 s

  // The client of a run; every error is a Failure.
  vesk::Expected<std::unique_ptr<vesk::llm::Client>> Client(const Request& request) const;
};
Source New();

bool retryable(const vesk::Error& error);
Failure Classify(const vesk::Error& error);
// Classify, with the subscription kinds' sign-in failures told apart.
Failure ClassifyFor(std::string_view kind, const vesk::Error& error);
bool signInExpired(const vesk::Error& error);

}  // namespace lumetto::engine::provider
