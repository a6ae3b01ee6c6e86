/*
 * Backs SecretStore with the desktop Secret Service through libsecret, and decides whether that
 * service can be used at all. isUsable runs from the cheapest check to the most involved: a
 * session bus, the org.freedesktop.secrets name being owned or activatable, an open Secret Service
 * session, and a default collection that needs no prompt unless a graphical session can show one.
 * find, store and remove share one schema keyed by service and account. Each turns a GError into
 * an Error in kDomain and frees it on the way.
 */
#include "common/platform/secret_service_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/util/paths.h"

namespace qx {
namespace {

constexpr const char* kDomain = "QuelvixSecretService";

// Items are matched by service and account only, like a generic password, so an item made by
// hand with secret-tool is found as well.
const SecretSchema* schema() {
  // Static, so the pointer handed to libsecret stays valid for the whole process; the entry with a
  // null name ends the attribute list.
  static const SecretSchema s = {
      "com.quelvix.Quelvix",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

// Takes ownership of err. Its code and message win when it is present; otherwise fallbackCode and
// the bare text are used, so a null err with fallbackCode 2 gives code 2 and just what.
Error takeError(GError* err, long fallbackCode, const char* what) {
  Error e = Error::make(kDomain, err != nullptr ? err->code : fallbackCode,
                        std::string(what) + (err != nullptr ? std::string(": ") + err->message : ""));
  if (err != nullptr) g_error_free(err);
  return e;
}

bool hasSessionBus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && addr[0] != '\0') return true;
  // GLib also finds the per-user bus socket; anything else would be an autolaunch.
  auto runtime = Paths::runtimeDir();
  struct stat st {};
  // Only an existing socket counts; a regular file, a missing path or an unknown runtime directory
  // gives false.
  return runtime && ::stat((*runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool busNameAvailable(GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  // Asks the bus daemon whether the name is owned now, waiting at most 2000 ms; any failure of the
  // call is treated as absent.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (reply == nullptr) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (owned) return true;
  // An unowned name still counts if the bus can start it on demand, so the full list of
  // activatable names is scanned.
  reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (reply == nullptr) {
    g_clear_error(&err);
    return false;
  }
  bool found = false;
  GVariantIter* iter = nullptr;
  const gchar* each = nullptr;
  g_variant_get(reply, "(as)", &iter);
  // The &s format borrows each string from the variant, so nothing is freed per element; the loop
  // runs to the end of the list even after a match.
  while (g_variant_iter_loop(iter, "&s", &each)) {
    if (g_strcmp0(each, name) == 0) found = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

}  // namespace

bool SecretServiceStore::isUsable(std::string* why) {
  auto fail = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  // Checked before g_bus_get_sync, so no bus gets started when none exists.
  if (!hasSessionBus()) return fail("no session bus");
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::string reason = std::string("session bus: ") + (err != nullptr ? err->message : "unknown");
    g_clear_error(&err);
    return fail(reason);
  }
  const bool present = busNameAvailable(bus, "org.freedesktop.secrets");
  // The plain connection serves only the name check and is released here; everything after it goes
  // through libsecret.
  g_object_unref(bus);
  if (!present) return fail("no Secret Service on the session bus");

  // OPEN_SESSION sets up the session for transferring secrets now, so a failure to do so surfaces
  // here rather than at the first lookup.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (service == nullptr) {
    std::string reason = std::string("Secret Service: ") + (err != nullptr ? err->message : "unknown");
    g_clear_error(&err);
    return fail(reason);
  }
  // Creating or unlocking the default collection needs a prompt, which only a graphical
  // session can show; headless, such a store would hang or refuse every write.
  const bool graphical = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  // A failed alias lookup is not fatal: its error is dropped, and only whether a collection came
  // back is judged.
  g_clear_error(&err);
  bool usable = true;
  std::string reason;
  // Headless with no default collection, the result is false; with DISPLAY set, it is true,
  // because the collection can then be created through a prompt.
  if (collection == nullptr) {
    usable = graphical;
    reason = "no default collection and no graphical session to create one";
  } else {
    if (secret_collection_get_locked(collection) && !graphical) {
      usable = false;
      reason = "the default collection is locked and no graphical session can unlock it";
    }
    g_object_unref(collection);
  }
  g_object_unref(service);
  return usable ? true : fail(reason);
}

// libsecret reports a read failure through err and an absent item as a null result with no error;
// the default SecretLookup already means NotFound.
SecretLookup SecretServiceStore::find(const std::string& service, const std::string& account) {
  SecretLookup out;
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(),
                                              "account", account.c_str(), nullptr);
  if (err != nullptr) {
    out.status = SecretLookup::Status::Failed;
    out.error = takeError(err, 1, "Cannot read from the Secret Service");
    if (secret != nullptr) secret_password_free(secret);
    return out;
  }
  if (secret == nullptr) return out;
  out.status = SecretLookup::Status::Found;
  // Copied into the std::string before secret_password_free releases libsecret's buffer.
  out.secret = secret;
  secret_password_free(secret);
  return out;
}

bool SecretServiceStore::store(const std::string& service, const std::string& account,
                               const std::string& secret, Error* error) {
  GError* err = nullptr;
  const std::string label = "Quelvix (" + account + ")";
  // Items are keyed by the service and account attributes in the default collection, so storing
  // again for the same pair replaces the earlier item; the label only names it for the user.
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 secret.c_str(), nullptr, &err, "service", service.c_str(),
                                                 "account", account.c_str(), nullptr);
  // Either signal counts as failure; with no GError, fallback code 2 is used.
  if (!ok || err != nullptr) {
    Error e = takeError(err, 2, "Cannot write to the Secret Service");
    if (error) *error = std::move(e);
    return false;
  }
  return true;
}

bool SecretServiceStore::remove(const std::string& service, const std::string& account, Error* error) {
  GError* err = nullptr;
  // Clears every matching item; false without an error means there was none.
  secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  // The gboolean result is ignored because removing an absent item must succeed; only a GError
  // fails.
  if (err != nullptr) {
    Error e = takeError(err, 3, "Cannot remove from the Secret Service");
    if (error) *error = std::move(e);
    return false;
  }
  return true;
}

}  // namespace qx
