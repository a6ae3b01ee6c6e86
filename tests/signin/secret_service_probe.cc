// Drives the credential record through the real secret store, one phase per process, so that the
// calling script can restart the store between phases.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/platform/secret_store.h"
#include "common/server/credentials_manager.h"

using qx::CredentialsManager;

namespace {

// Prints the reason and returns 1, so a failing phase ends the process with a non-zero exit
// status.
int fail(const char* what) {
  std::fprintf(stderr, "secret_service_probe: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: secret_service_probe write|check|signout");
  const std::string phase = argv[1];
  const std::string where = CredentialsManager::secretStore()->description();
  // Any other store is refused, so a fallback store cannot make the phases pass without the real
  // service.
  if (where != "Secret Service") return fail(("expected the Secret Service, got " + where).c_str());

  if (phase == "write") {
    // Stores the e-mail, token and secret, a number setting and the key cache key, which the
    // "check" phase reads back in a later process.
    if (!CredentialsManager::setCredentialsWithEmail("ann@example.com", "tok-1", "sec-1")) return fail("write");
    if (!CredentialsManager::setNumberValue(1700000000, "pwd_changed_time")) return fail("setting");
    if (!CredentialsManager::setKeyCacheEncryptionKey(qx::asBytes("cache-key"))) return fail("cache key");
  } else if (phase == "check") {
    // Every value written by "write" must still be there after the calling script restarted the
    // store.
    if (!CredentialsManager::isLoggedIn()) return fail("not signed in");
    if (CredentialsManager::getToken() != "tok-1" || CredentialsManager::getSecret() != "sec-1") return fail("token");
    if (CredentialsManager::getNumberForKey("pwd_changed_time") != 1700000000) return fail("setting lost");
    if (!CredentialsManager::getKeyCacheEncryptionKey()) return fail("cache key lost");
  } else if (phase == "signout") {
    // Signing out drops the access credentials but keeps the e-mail in the store.
    if (!CredentialsManager::clearAccessCredentials()) return fail("sign-out");
    if (CredentialsManager::isLoggedIn()) return fail("still signed in");
    if (CredentialsManager::getEmail() != "ann@example.com") return fail("e-mail not kept");
  } else {
    return fail("unknown phase");
  }
  return 0;
}
