#include "engine/agent.h"

#include "vesk/text.h"

namespace lumetto::engine::agent {

Service::Service(Deps deps, std::shared_ptr<Transcript> transcript)
    : deps_(std::move(deps)), transcript_(std::move(transcript)) {
  if (!deps_.Notify) deps_.Notify = [](const std::string&, const vesk::Json&) {};
}

vesk::Expected<std::string> Service::Run(const vesk::Context&, RunRequest request) {
  if (vesk::trim(request.Text).empty()) {
    return fail(provider::as_error({"agent_empty_message", "보낼 말을 적어 주세요."}));
  }
  const std::string& kind = request.Provider.Kind;
  if (kind != "claude-code-cli" && kind != "openai-codex") {
    auto client = deps_.Providers->Client(request.Provider);
    if (!client) return fail(provider::as_error(provider::ClassifyFor(kind, client.error())));
  }
  // The runs themselves come next.
  return fail(vesk::Error::make("not available yet"));
}

vesk::Status Service::Fresh() { return transcript_->archive(); }

void Service::Close() {
  std::shared_ptr<tools::Session> session;
  {
    std::lock_guard lock(mutex_);
    session = std::move(session_);
  }
  if (session) session->Close();
}

vesk::Expected<std::shared_ptr<tools::Session>> Service::tools(const vesk::Context& ctx) {
  std::lock_guard lock(mutex_);
  if (session_) return session_;
  if (!deps_.Connect) return fail(vesk::Error::make("the app's photo tools are not connected"));
  auto session = deps_.Connect(ctx);
  if (!session) return fail(std::move(session).error());
  session_ = *session;
  return session_;
}

}  // namespace lumetto::engine::agent
