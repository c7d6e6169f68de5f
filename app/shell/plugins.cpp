/*
 * Answers the window's "plugin:" calls. The prefix decides whether the call belongs here, then the
 * window's grant is checked before the arguments are looked at, and a chain of name comparisons
 * picks the command. Identity texts come straight from the config, while choosing, opening and
 * revealing go through Desktop, so a transport only has to supply those three. Results and errors
 * alike leave through respond.
 */
#include "app/shell/plugins.h"

#include <optional>
#include <string>
#include <vector>

#include "base/json/write.h"

namespace lumetto::shell {

namespace {

commands::Answer json_answer(const nlohmann::json& value) { return commands::json_reply(value); }

// Arguments that are no object, a missing key and a value of another type all give none, so the
// caller has a single case to report.
std::optional<std::string> text_member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The page's `paths`: a non-empty list of absolute paths (one path is a one-element list).
std::optional<std::vector<std::string>> absolute_paths(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find("paths");
  if (found == args.end() || !found->is_array() || found->empty()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& path : *found) {
    // One bad entry rejects the whole list, so nothing is revealed from a list that is only partly
    // valid.
    if (!path.is_string() || !path.get_ref<const std::string&>().starts_with('/')) return std::nullopt;
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

}  // namespace

bool invoke_plugin(const context::Config& config, std::string_view window, std::string_view name,
                   nlohmann::json args, Desktop& desktop, const Responder& respond) {
  // False means respond was not called and the caller still has to answer; every later return is
  // true.
  if (!name.starts_with("plugin:")) return false;
  if (!context::granted(config, window, name)) {
    respond(fail(std::string(name) + " not allowed on window \"" + std::string(window) + "\""));
    return true;
  }
  if (name == "plugin:app|version") {
    respond(json_answer(nlohmann::json(std::string(config.identity.version))));
  } else if (name == "plugin:app|name") {
    respond(json_answer(nlohmann::json(std::string(config.identity.product_name))));
  } else if (name == "plugin:app|identifier") {
    respond(json_answer(nlohmann::json(std::string(config.identity.identifier))));
  } else if (name == "plugin:dialog|open") {
    // Missing options become an empty object, so the chooser gets a JSON value either way.
    nlohmann::json options = args.is_object() && args.contains("options") ? args["options"]
                                                                          : nlohmann::json::object();
    // The callback may run after this function has returned, so it holds its own copy of respond
    // instead of the reference.
    desktop.choose(std::move(options), [respond](Result<nlohmann::json, std::string> chosen) {
      if (!chosen) {
        respond(fail(std::move(chosen).error()));
      } else {
        respond(json_answer(*chosen));
      }
    });
  } else if (name == "plugin:opener|open_url") {
    auto url = text_member(args, "url");
    if (!url) {
      respond(fail(std::string("invalid args `url` for command `open_url`: a text is needed")));
    } else if (!context::in_opener_scope(config, *url)) {
      respond(fail("Not allowed to open url " + *url));
    } else {
      // Desktop expects a URL that has passed the scope check, so this call must stay behind it.
      auto opened = desktop.open_url(*url);
      respond(opened ? commands::Answer(commands::null_reply()) : fail(std::move(opened).error()));
    }
  } else if (name == "plugin:opener|reveal_item_in_dir") {
    auto paths = absolute_paths(args);
    if (!paths) {
      respond(fail(std::string("invalid args `paths` for command `reveal_item_in_dir`: a list "
                               "of absolute paths is needed")));
      return true;
    }
    // The first failure ends the loop and is the only answer: if the second of three paths fails,
    // the first has already been shown and the third is not tried.
    for (const auto& path : *paths) {
      auto shown = desktop.reveal(path);
      if (!shown) {
        respond(fail(std::move(shown).error()));
        return true;
      }
    }
    respond(commands::Answer(commands::null_reply()));
  } else {
    // A granted name that matches no branch still gets an answer, so the page is not left waiting.
    respond(fail(std::string(kNotOnDesktop)));
  }
  return true;
}

}  // namespace lumetto::shell
