/*
 * Reads, writes and deletes keyring items through libsecret's blocking password calls. Each
 * function copies its views into strings, calls the service with the shared schema and the two
 * attributes, and turns a GError into an Error through `take`. No state is kept between calls
 * besides the constant schema.
 */
#include "platform/secrets/secrets.h"

#include <libsecret/secret.h>

#include <memory>

namespace lumetto::secrets {
namespace {

// Items are matched by their two attributes only, so items that other tools made with
// the same attributes (secret-tool, for one) are the same items.
const SecretSchema* schema() {
  // Static because callers get a pointer to it; the entry with the null name ends the attribute
  // list.
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

Error take(GError* raw) {
  // Takes ownership, so the GError is freed once its message has been copied. Null is allowed and
  // gives the fixed text.
  std::unique_ptr<GError, ErrorFree> error(raw);
  return Error{error ? error->message : "unknown Secret Service failure"};
}

}  // namespace

Result<std::optional<std::string>, Error> lookup(std::string_view service,
                                                 std::string_view account) {
  // A string_view need not end in NUL, but the C calls read up to one, hence the copies.
  const std::string s(service), a(account);
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
      schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr));
  if (error) return fail(take(error));
  // No value and no error means that nothing matched, which is an answer and not a failure.
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built with the length, so NUL bytes inside the secret do not cut it short.
  return std::optional<std::string>(std::string(bytes, length));
}

Result<void, Error> store(std::string_view service, std::string_view account,
                          std::string_view secret) {
  const std::string s(service), a(account);
  const std::string label = a + " (" + s + ")";
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;
  const bool stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error,
      "service", s.c_str(), "account", a.c_str(), nullptr);
  // A false result without a GError is a failure as well; `take` copes with the null.
  if (!stored || error) return fail(take(error));
  return {};
}

Result<void, Error> remove(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                             a.c_str(), nullptr);
  // The call's boolean is ignored, as it is also false when nothing matched; only the error
  // counts.
  if (error) return fail(take(error));
  return {};
}

}  // namespace lumetto::secrets
