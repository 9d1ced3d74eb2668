/*
 * Stores, reads and deletes one secret per entry through libsecret's synchronous calls. Every call
 * passes the same schema and the same two attributes, so what set_secret writes is what the other
 * two find. Failures arrive as a GError, which take_error converts and frees.
 */
#include "platform/keyring.hpp"

#include <libsecret/secret.h>

namespace platform::keyring {
namespace {

// Entries are addressed by the two attributes a generic password carries.
const SecretSchema* schema() {
  // The row with a null name ends the attribute list.
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of `error`, which must not be used afterwards; null gives the generic text.
KeyringError take_error(GError* error) {
  KeyringError e{error && error->message ? error->message : "unknown keyring error"};
  if (error) g_error_free(error);
  return e;
}

}  // namespace

common::Result<Entry, KeyringError> entry(const std::string& service, const std::string& user) {
  if (service.empty() || user.empty())
    return common::Err(KeyringError{"keyring entry needs a service and a user name"});
  return Entry{service, user};
}

common::Result<std::optional<std::string>, KeyringError> get_secret(const Entry& e) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                              e.service.c_str(), "username", e.user.c_str(),
                                              nullptr);
  if (error) return common::Err(take_error(error));
  // Null without an error means that no entry matched.
  if (!secret) return std::optional<std::string>();
  std::string value(secret);
  // The secret is copied first, then libsecret's own free function wipes its buffer.
  secret_password_free(secret);
  return std::optional<std::string>(std::move(value));
}

common::Result<void, KeyringError> set_secret(const Entry& e, const std::string& secret) {
  GError* error = nullptr;
  // The label is for display in keyring managers; lookups go by the attributes.
  std::string label = e.service + " " + e.user;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &error, "service",
                                           e.service.c_str(), "username", e.user.c_str(), nullptr);
  if (error || !ok) return common::Err(take_error(error));
  return {};
}

common::Result<void, KeyringError> delete_secret(const Entry& e) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", e.service.c_str(), "username",
                             e.user.c_str(), nullptr);
  // The call's return value is not used: it is false when nothing matched, so deleting an absent
  // entry succeeds.
  if (error) return common::Err(take_error(error));
  return {};
}

}  // namespace platform::keyring
