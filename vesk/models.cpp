/*
 * Asks an LLM provider over HTTP which models it offers and gives their ids. One fetcher resolves
 * the credential, picks URL, headers and reply shape by provider kind, fetches the body and hands
 * it to a parser. Most kinds end in a sorted list without repeats; the codex branch keeps the
 * reply's priority order instead and may renew a refused credential once. Failed exchanges and
 * undecodable replies travel as provider errors, and the codex branch reads the status inside them
 * to decide on that renewal, so the wrapping matters to control flow as well as to messages.
 */
#include "vesk/models.h"

#include <algorithm>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "vesk/defaults.h"
#include "vesk/factory.h"
#include "vesk/provider_error.h"
#include "vesk/request.h"
#include "vesk/text.h"

namespace lumetto::vesk::llm {
namespace {

namespace urls = boost::urls;

constexpr const char* kCodexClientVersion = "0.160.0";

// Status 0 means that no HTTP status was received. The codex retry relies on it: 0 is neither 401
// nor 403, so a transport or decoding failure does not lead to a renewal.
Error models_error(std::string_view provider, const char* operation, Error cause, int status = 0,
                     std::string message = "") {
  return make_provider_error(ProviderError{std::string(provider), operation, status, std::move(message), std::move(cause)});
}

// A service URL with a scheme and a host, or the listing's error.
Expected<urls::url> service_url(std::string_view base_url) {
  // A reference may be relative, so "host/v1" parses as a mere path; the scheme and host check
  // below is what refuses it.
  auto parsed = urls::parse_uri_reference(trim(base_url));
  if (!parsed) return fail(errorf("invalid llm base url: %w", Error::make(parsed.error().message())));
  // An owning copy, because the parsed view points into the caller's text and cannot be edited.
  urls::url url(*parsed);
  if (!url.has_scheme() || url.encoded_host().empty()) return fail(Error::make("invalid llm base url"));
  url.remove_query();
  return url;
}

// Takes off every slash at the end, so that "/v1//" gives "/v1" and "/" gives "", and a suffix
// starting with a slash can follow without doubling it.
std::string without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

Expected<std::string> fetchModelsBody(const Context& ctx, const http::Client& client, std::string_view provider,
                                      std::string_view url, const Headers& headers) {
  http::Request request;
  request.URL = std::string(trim(url));
  for (const auto& [name, value] : headers) {
    // A header with a blank value is left out rather than sent empty, as happens with a codex
    // account id that could not be found.
    if (blank(name) || blank(value)) continue;
    request.Header.emplace_back(http::CanonicalHeaderKey(trim(name)), std::string(trim(value)));
  }
  auto response = client.Do(ctx, request);
  if (!response) {
    const auto* failure = response.error().find<http::TransportFailure>();
    if (failure && failure->kind == lumetto::http::FailureKind::Invalid) {
      return fail(models_error(provider, "request", errorf("create models request: %w", response.error())));
    }
    return fail(models_error(provider, "request", errorf("request %s models: %w", provider, response.error())));
  }
  if (response->StatusCode < 200 || response->StatusCode > 299) {
    // The status goes into the error along with the trimmed reply text; codex() later looks it up
    // there.
    return fail(models_error(provider, "request", {}, response->StatusCode, std::string(trim(response->Body))));
  }
  return std::move(response->Body);
}

// Trimmed, without "models/", without empty ones and repeats, in byte order.
std::vector<std::string> clean_ids(std::vector<std::string> ids) {
  // The set both sorts and drops repeats. The prefix goes before the insert so that "models/b" and
  // "b" count as one: {" models/b", "a", "b", ""} gives {"a", "b"}.
  std::set<std::string> unique;
  for (const std::string& raw : ids) {
    std::string_view id = trim(raw);
    if (id.starts_with("models/")) id.remove_prefix(7);
    if (!id.empty()) unique.emplace(id);
  }
  return {unique.begin(), unique.end()};
}

// The texts under `key` of each object in the list `list` of the reply.
Expected<std::vector<std::string>> read_ids(std::string_view body, const char* list, const char* key) {
  auto value = parse_json(body);
  // A null reply passes and yields no ids, just like an object without the list; a number, a text
  // or an array fails.
  if (value && !value->is_object() && !value->is_null()) value = fail(Error::make("json: cannot unmarshal a non-object reply"));
  if (!value) return fail(value.error());
  Decoder d;
  std::vector<std::string> ids;
  if (const JsonValue* items = d.array(*value, list)) {
    for (const JsonValue& item : *items) ids.push_back(d.text(item, key));
  }
  // The decoder keeps the first type error while the loop runs on with empty texts, so this check
  // must come after the loop.
  if (d.error()) return fail(d.error());
  return ids;
}

// `what` stands directly before "models" in the message and so brings its own blank: "gemini "
// gives "decode gemini models response".
Expected<std::vector<std::string>> parse_ids(std::string_view provider, std::string_view body, const char* list,
                                             const char* key, const char* what) {
  auto ids = read_ids(body, list, key);
  if (!ids) return fail(models_error(provider, "parse", errorf("decode %smodels response: %w", what, ids.error())));
  return clean_ids(std::move(*ids));
}

Expected<std::vector<std::string>> parse_codex_slugs(std::string_view body) {
  struct Entry {
    std::string slug;
    std::int64_t priority;
  };
  auto value = parse_json(body);
  if (value && !value->is_object() && !value->is_null()) value = fail(Error::make("json: cannot unmarshal a non-object reply"));
  Decoder d;
  std::vector<Entry> entries;
  if (value) {
    if (const JsonValue* models = d.array(*value, "models")) {
      for (const JsonValue& m : *models) {
        // An entry without a priority counts as 0 and so sorts ahead of those with positive ones.
        Entry entry{std::string(trim(d.text(m, "slug"))), d.integer(m, "priority")};
        if (!entry.slug.empty() && trim_lower(d.text(m, "visibility")) == "list") entries.push_back(std::move(entry));
      }
    }
  }
  Error why = value ? d.error() : value.error();
  if (why) return fail(models_error("openai-codex", "parse", errorf("decode codex models response: %w", why)));
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.slug < b.slug;
  });
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Entry& entry : entries) {
    // Repeats are dropped after sorting, so a slug keeps its best place: b with 2, a with 1 and b
    // with 0 give b, a.
    if (seen.insert(entry.slug).second) out.push_back(entry.slug);
  }
  // An empty list is an error here, unlike in parse_ids. It carries no provider error, so it does
  // not cause a renewal either.
  if (out.empty()) return fail(Error::make("codex models response listed no models"));
  return out;
}

class Lister final : public ModelFetcher {
 public:
  Lister(http::Client client, CredentialResolver resolver, CredentialRefresher refresher, std::string codex_url)
      : client_(std::move(client)), resolver_(std::move(resolver)), refresher_(std::move(refresher)),
        codexURL_(std::move(codex_url)) {}

  Expected<std::vector<std::string>> FetchModels(const Context& ctx, const ProviderOptions& options) override {
    const std::string kind = trim_lower(options.Provider);
    std::string base(trim(options.BaseURL));
    if (auto defaults = llmdefaults::DefaultsFor(kind); defaults && base.empty()) base = defaults->BaseURL;
    const bool known = kind == "kimi" || kind == "openai" || kind == "gemini" || kind == "gemini-native" ||
                       kind == "anthropic" || kind == "openai-codex";
    // Checked before the resolver runs, so an unknown provider fails without any credential being
    // looked up.
    if (!known) return fail(errorf("unsupported llm provider: %s", kind));
    const auth::ProviderAuthConfig config = providerAuthConfig(options);
    auto credential = resolver_(config);
    if (!credential) return fail(std::move(credential).error());
    const std::string token(trim(credential->AccessToken));

    if (kind == "kimi" || kind == "openai") {
      auto url = appendURLPath(base, "/models");
      if (!url) return fail(std::move(url).error());
      auto body = fetchModelsBody(ctx, client_, kind, *url, {{"Authorization", "Bearer " + token}});
      if (!body) return fail(std::move(body).error());
      return parse_ids(kind, *body, "data", "id", "");
    }
    if (kind == "anthropic") {
      auto url = appendURLPath(base, "/v1/models");
      if (!url) return fail(std::move(url).error());
      auto body = fetchModelsBody(ctx, client_, kind, *url,
                                  {{"anthropic-version", "2023-06-01"}, {"content-type", "application/json"},
                                   {"x-api-key", token}});
      if (!body) return fail(std::move(body).error());
      return parse_ids(kind, *body, "data", "id", "");
    }
    if (kind == "gemini" || kind == "gemini-native") {
      auto url = service_url(base);
      if (!url) return fail(std::move(url).error());
      // Slashes must go first or the "/openai" ending would not match, and again afterwards:
      // "/v1beta//openai/" becomes "/v1beta//openai", then "/v1beta/", and at last
      // "/v1beta/models".
      std::string path = without_trailing_slashes(url->encoded_path());
      if (path.ends_with("/openai")) path.resize(path.size() - 7);
      url->set_encoded_path(without_trailing_slashes(path) + "/models");
      auto body = fetchModelsBody(ctx, client_, kind, url->buffer(), {{"x-goog-api-key", token}});
      if (!body) return fail(std::move(body).error());
      return parse_ids(kind, *body, "models", "name", "gemini ");
    }
    return codex(ctx, config, *credential, base);
  }

 private:
  // Lists with the given credential, and once more with a renewed one if the service answered 401
  // or 403 and there is a refresh token.
  Expected<std::vector<std::string>> codex(const Context& ctx, const auth::ProviderAuthConfig& config,
                                           const auth::CodexCredential& credential, std::string_view base) {
    std::string url = codexURL_;
    if (url.empty()) {
      url = without_trailing_slashes(trim(base));
      if (url.empty()) url = without_trailing_slashes(llmdefaults::DefaultsFor("openai-codex")->BaseURL);
      // A base ending in "/codex" gains "/models", one ending in "/codex/models" stays, and any
      // other gains "/codex/models". A configured codex URL skips all this.
      if (url.ends_with("/codex")) {
        url += "/models";
      } else if (!url.ends_with("/codex/models")) {
        url += "/codex/models";
      }
    }
    // A configured URL may already have a query, which the version must then join with "&".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += std::string("client_version=") + kCodexClientVersion;
    // Token and account are worked out anew on each call, so the retry sends those of the renewed
    // credential.
    auto list = [&](const auth::CodexCredential& c) -> Expected<std::vector<std::string>> {
      const std::string token(trim(c.AccessToken));
      const std::string account = blank(c.AccountID) ? auth::ParseCodexAccountIDFromJWT(token) : c.AccountID;
      auto body = fetchModelsBody(ctx, client_, "openai-codex", url,
                                  {{"originator", "vesk"}, {"Authorization", "Bearer " + token},
                                   {"chatgpt-account-id", account}});
      if (!body) return fail(std::move(body).error());
      return parse_codex_slugs(*body);
    };
    auto first = list(credential);
    if (first) return first;
    const ProviderError* refused = first.error().find<ProviderError>();
    const int status = refused ? refused->StatusCode : 0;
    if ((status != 401 && status != 403) || blank(credential.RefreshToken)) return first;
    auto renewed = refresher_(ctx, config, credential, {.TokenURL = "", .HTTPClient = nullptr, .PersistSource = true});
    if (!renewed) {
      // Reports the status of the refused listing, with the refresh failure as the cause.
      return fail(models_error("openai-codex", "refresh", std::move(renewed).error(), status, "sign-in refresh failed"));
    }
    // This second result is final, even if it is refused again, so there is no loop.
    return list(*renewed);
  }

  http::Client client_;
  CredentialResolver resolver_;
  CredentialRefresher refresher_;
  std::string codexURL_;
};

}  // namespace

Expected<std::string> appendURLPath(std::string_view base_url, std::string_view suffix) {
  auto url = service_url(base_url);
  if (!url) return fail(std::move(url).error());
  url->set_encoded_path(without_trailing_slashes(url->encoded_path()) + std::string(suffix));
  return std::string(url->buffer());
}

// Empty functions are replaced by the auth ones, so the lister can call both unchecked. A blank
// codex URL is trimmed to empty, which makes codex() derive the address from the base.
std::unique_ptr<ModelFetcher> newModelFetcherWithDeps(std::optional<http::Client> client, CredentialResolver resolver,
                                                      CredentialRefresher refresher, std::string_view codex_models_url) {
  if (!resolver) resolver = auth::ResolveProviderCredential;
  if (!refresher) refresher = auth::RefreshProviderCredential;
  return std::make_unique<Lister>(client ? *client : http::Client(std::chrono::seconds(20)), std::move(resolver),
                                  std::move(refresher), std::string(trim(codex_models_url)));
}

}  // namespace lumetto::vesk::llm
