/*
 * Turns each kind of window notice into an event name and a JSON payload and passes both to the
 * application's sink. Payloads are written straight into strings, so member order is fixed by the
 * order of the writes. deliver() swallows the sink's answer, while the emit functions under it
 * return that answer to their caller.
 */
#include "mcp/notifier.h"

#include <utility>

#include "base/error/overloaded.h"
#include "base/json/write.h"
#include "core/edit/names.h"
#include "core/edit/recipe_writer.h"

namespace lumetto {

namespace notifier {
namespace {

// Precondition: out is not empty and its object is still open, because back() on an empty string
// is undefined. A last character of '{' means this is the first member and needs no comma; after a
// member the last character is a quote, a brace or part of a value, so a comma goes in.
void write_string_field(std::string& out, std::string_view key, std::string_view value) {
  if (out.back() != '{') out += ',';
  json::write_string(out, key);
  out += ':';
  json::write_string(out, value);
}

}  // namespace

std::string redraw_request_payload(const RedrawRequest& request) {
  std::string out;
  out.reserve(128);
  out += '{';
  write_string_field(out, "request_id", request.request_id);
  write_string_field(out, "asset_id", request.asset_id);
  write_string_field(out, "prompt", request.prompt);
  // Writes null when there is no target, so the receiver finds the member either way.
  recipe::write_optional_target_field(out, "target", request.target);
  write_string_field(out, "provider", edit::name_of(request.provider));
  write_string_field(out, "model", request.model);
  write_string_field(out, "model_label", request.model_label);
  // The comma is written by hand because the value is a number, which write_string_field would put
  // in quotes.
  out += ",\"estimate_usd\":";
  json::write_f32(out, request.estimate_usd);
  out += '}';
  return out;
}

void deliver(const WindowNotifier& notifier, WindowNotice notice) {
  const EventSink& app = notifier.app();
  // Calling an empty std::function throws bad_function_call, so without a sink the notice is
  // dropped here. The visit below has one handler per alternative, and a new kind of notice does
  // not compile until it gets its own.
  if (!app) return;
  // Whatever the emission answers is dropped.
  std::visit(Overloaded{[&](const AssetChanged& changed) {
                          (void)commands::emit_asset_changed(app, changed.asset_id,
                                                             changed.version);
                        },
                        [&](const AlbumsChanged&) { (void)app("albums-changed", "null"); },
                        [&](const PostsChanged&) { (void)app("posts-changed", "null"); },
                        [&](const RedrawRequest& request) {
                          (void)app("redraw-request", redraw_request_payload(request));
                        }},
             notice);
}

}  // namespace notifier

namespace commands {

// Unlike deliver(), this does not test the sink, so app must hold a callable. The id goes through
// the JSON writer because a quote in it would otherwise end the string early.
Result<void, std::string> emit_asset_changed(const notifier::EventSink& app,
                                             std::string_view asset_id, std::uint32_t version) {
  std::string payload = "{\"asset_id\":";
  json::write_string(payload, asset_id);
  payload += ",\"version\":";
  json::write_uint(payload, version);
  payload += '}';
  return app("asset-changed", payload);
}

// The same precondition on app holds here. Both counts are written as bare integers, with no check
// that done stays within total.
Result<void, std::string> emit_model_progress(const notifier::EventSink& app, std::string_view name,
                                              std::uint64_t done, std::uint64_t total) {
  std::string payload = "{\"name\":";
  json::write_string(payload, name);
  payload += ",\"done\":";
  json::write_uint(payload, done);
  payload += ",\"total\":";
  json::write_uint(payload, total);
  payload += '}';
  return app("model-progress", payload);
}

}  // namespace commands

}  // namespace lumetto
