/*
 * Opens the web site in the desktop browser, signed in when the app holds credentials. `openURL`
 * falls back to the plain URL when there are no usable credentials or `locked_` reports true.
 * Otherwise `buildPage` fills an HTML template with a time-stepped HMAC challenge and the device
 * id, each split into two XOR shares. One share of each goes into the page and the other into the
 * URL fragment. The page is written to an owner-only file, opened through the injectable opener
 * (by default `xdg-open` via `openWithDesktop`), and deleted by a one-shot timer on the main run
 * loop.
 */
#include "common/server/desktop_login_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/runtime/clock.h"
#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/quelvix_request.h"
#include "common/server/qxuuid_manager.h"
#include "common/server/server_settings.h"
#include "common/util/base64.h"
#include "common/util/digest.h"
#include "common/util/file_util.h"
#include "common/util/log.h"

extern char** environ;

#ifndef QX_APP_VERSION
// Empty unless the build defines it, so the version field becomes just "Linux ".
#define QX_APP_VERSION ""
#endif
#ifndef QX_RESOURCE_DIR
#define QX_RESOURCE_DIR ""
#endif

namespace qx {
namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so replacing "&" with "&amp;" does not find its
  // own "&" again. For example "a&b" becomes "a&amp;b".
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Two random shares whose XOR is `secret`: (secret ^ r, r).
std::pair<Bytes, Bytes> split(ByteView secret) {
  // Both shares are as long as the secret, and XOR-ing them byte by byte gives it back.
  Bytes r = Digest::randomBytes(secret.size());
  Bytes a(secret.size());
  for (std::size_t i = 0; i < secret.size(); ++i) a[i] = secret[i] ^ r[i];
  return {std::move(a), std::move(r)};
}

std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path.
  return t != nullptr && t[0] == '/' ? t : "/tmp";
}

}  // namespace

DesktopLoginManager& DesktopLoginManager::defaultManager() {
  // Allocated once and never freed, so the instance stays valid until the process exits.
  static DesktopLoginManager* m = new DesktopLoginManager;
  return *m;
}

Bytes DesktopLoginManager::challengeFor(const std::string& tokenSecret, std::int64_t unixTime) {
  // The time is cut into 30-second steps and written as an 8-byte big-endian counter, for example
  // unixTime 95 gives step 3 and bytes 00…03. Calls within the same step therefore give the same
  // HMAC-SHA1.
  const auto step = static_cast<std::uint64_t>(unixTime / 30);
  std::uint8_t counter[8];
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<std::uint8_t>(step >> (56 - 8 * i));
  return Digest::hmacSha1(asBytes(tokenSecret), ByteView(counter, 8));
}

std::string DesktopLoginManager::escapeHtml(const std::string& text) {
  std::string out = text;
  // Only "&" and the double quote are replaced, and "&" goes first so the "&" of "&quot;" is not
  // escaped again.
  replaceAll(out, "&", "&amp;");
  replaceAll(out, "\"", "&quot;");
  return out;
}

DesktopLoginManager::Page DesktopLoginManager::buildPage(const std::string& templateText,
                                                         const std::string& actionUrl,
                                                         const std::string& email,
                                                         const std::string& tokenSecret,
                                                         const std::string& deviceId,
                                                         const std::string& path,
                                                         const std::string& version,
                                                         std::int64_t unixTime) {
  const Bytes challenge = challengeFor(tokenSecret, unixTime);
  // Shares `a` and `c` go into the page fields, while `b` and `d` go into the fragment.
  auto [a, b] = split(challenge);
  auto [c, d] = split(asBytes(deviceId));
  const std::pair<const char*, std::string> fields[] = {
      {"challenge", Base64::encode(a)},
      {"device", Base64::encode(c)},
      {"username", email},
      {"next", Base64::encode(asBytes(path))},
      {"version", version},
  };
  Page page;
  page.html = templateText;
  replaceAll(page.html, "{action}", escapeHtml(actionUrl));
  // Each {name} placeholder gets its value with HTML escaping applied.
  for (const auto& [name, value] : fields) replaceAll(page.html, std::string("{") + name + "}", escapeHtml(value));
  // The fragment is "#", the base64 of share b, the literal "3", then the base64 of share d.
  page.fragment = "#" + Base64::encode(b) + "3" + Base64::encode(d);
  return page;
}

std::string DesktopLoginManager::resourcePath(const std::string& name) {
  std::vector<std::string> candidates;
  if (const char* dir = std::getenv("QUELVIX_RESOURCE_DIR"); dir != nullptr && dir[0] == '/') {
    candidates.push_back(std::string(dir) + "/" + name);
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Looks beside the executable, for example /usr/bin/app gives /usr/share/quelvix/<name>.
  if (!ec) candidates.push_back((exe.parent_path().parent_path() / "share/quelvix" / name).string());
  if (QX_RESOURCE_DIR[0] != '\0') candidates.push_back(std::string(QX_RESOURCE_DIR) + "/" + name);
  for (const auto& c : candidates) {
    if (std::filesystem::is_regular_file(c, ec)) return c;
  }
  // When no candidate exists the last one is returned, so the later read fails and logs that path.
  // With no candidates at all, the bare name is returned.
  return candidates.empty() ? name : candidates.back();
}

bool DesktopLoginManager::openWithDesktop(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams of the child go to /dev/null, so its output never mixes with this
  // process's.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number instead of setting errno, hence
  // strerror(rc).
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    Log::write(Log::Level::Error, "Cannot start xdg-open: %s", std::strerror(rc));
    return false;
  }
  // xdg-open may wait for the browser; its status is collected off the caller's thread.
  std::thread([pid] {
    int status = 0;
    // Retries on EINTR. Waiting reaps the child so it does not stay behind as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Log::write(Log::Level::Error, "xdg-open failed (status %d)", status);
    }
  }).detach();
  return true;
}

std::string DesktopLoginManager::webUrl(const std::string& path) const {
  const ServerSettings& settings = settings_ != nullptr ? *settings_ : ServerSettings::defaultSettings();
  std::string base = settings.urlFor("");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

bool DesktopLoginManager::openURL(const std::optional<std::string>& requested) {
  // A missing or empty path opens the site root.
  const std::string path = requested && !requested->empty() ? *requested : "/";
  const Opener open = opener_ ? opener_ : Opener(&DesktopLoginManager::openWithDesktop);
  auto secret = CredentialsManager::getSecret();
  auto email = CredentialsManager::getEmail();
  if (!CredentialsManager::isLoggedIn() || !secret || !email || (locked_ && locked_())) {
    return open(webUrl(path));
  }
  const ServerSettings& settings = settings_ != nullptr ? *settings_ : ServerSettings::defaultSettings();
  const std::string templateFile = templatePath_.empty() ? resourcePath("desktop_login.html") : templatePath_;
  auto templateBytes = FileUtil::readAll(templateFile, 1u << 20);
  if (!templateBytes) Log::write(Log::Level::Error, "Desktop sign-in page %s is missing", templateFile.c_str());
  // A missing template is logged but still gives a page, built from empty text.
  const std::string templateText = templateBytes ? toString(*templateBytes) : std::string();

  const Page page = buildPage(templateText, settings.urlFor("accounts/desktop_login"), *email, *secret,
                              QXUUIDManager::getUUID(), path, std::string("Linux ") + QX_APP_VERSION,
                              Clock::unixSeconds());
  const std::string folder = pageFolder_.empty() ? tempFolder() : pageFolder_;
  // A random nonce in the name keeps each page in its own file.
  const std::string file = folder + "/" + QuelvixRequest::makeNonce() + ".html";
  // Mode 0600 limits the page, which holds challenge and device shares, to its owner.
  if (!FileUtil::writeAtomically(file, asBytes(page.html), 0600)) {
    Log::write(Log::Level::Error, "Cannot write the desktop sign-in page");
    return false;
  }
  const bool opened = open("file://localhost" + file + page.fragment);
  // The page holds a live challenge share: it must not outlive its use.
  RunLoop::main().addTimer(std::chrono::seconds(kRemovalDelaySeconds), false, [file] { ::unlink(file.c_str()); });
  return opened;
}

}  // namespace qx
