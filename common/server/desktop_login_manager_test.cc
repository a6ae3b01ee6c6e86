/*
 * Tests DesktopLoginManager in two ways. The first checks the pure page builder directly: the
 * shares in the HTML and in the fragment XOR back to the challenge and the device id. The fixture
 * tests drive openURL against a temporary folder, with CredentialsManager wired to prefs and
 * secrets inside it and an opener that only records URLs. They cover these cases: the plain site
 * when signed out or locked, a 0600 page file removed once the clock passes the delay, an empty
 * page when the template is missing, and a shipped template that carries every placeholder.
 */
#include "common/server/desktop_login_manager.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/platform/file_secret_store.h"
#include "common/runtime/manual_clock.h"
#include "common/runtime/run_loop.h"
#include "common/server/credentials_manager.h"
#include "common/server/qxuuid_manager.h"
#include "common/server/server_settings.h"
#include "common/util/base64.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

// Decodes both Base64 shares and XORs them byte by byte; the shares must have equal length, since
// each byte of the secret is split into one byte per share.
Bytes joined(const std::string& a64, const std::string& b64) {
  auto a = Base64::decode(a64);
  auto b = Base64::decode(b64);
  EXPECT_TRUE(a && b && a->size() == b->size());
  Bytes out(a->size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*a)[i] ^ (*b)[i];
  return out;
}

// The page with every placeholder on a line of its own: "name=value".
const char* kTemplate = "action={action}\nchallenge={challenge}\ndevice={device}\nusername={username}\nnext={next}\nversion={version}\n";

// A line without '=' maps to itself, because npos + 1 wraps to 0; the template puts each field on
// its own line, so every value comes back whole.
std::map<std::string, std::string> fieldsOf(const std::string& html) {
  std::map<std::string, std::string> out;
  std::istringstream in(html);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Splits "#" + B + "3" + D, B being as long as the challenge field.
std::pair<std::string, std::string> fragmentShares(const std::string& fragment, std::size_t firstLength) {
  // The length of the first share is needed because '3' is itself a Base64 character. For a
  // 20-byte challenge the share is 28 characters: '#' at 0, B at 1..28, '3' at 29, D from 30 on.
  EXPECT_EQ(fragment[0], '#');
  EXPECT_EQ(fragment[1 + firstLength], '3');
  return {fragment.substr(1, firstLength), fragment.substr(2 + firstLength)};
}

// 1700000010 / 30 = 56666667 exactly, so t and t + 29 fall in one step and t + 30 starts the next.
TEST(DesktopLoginPageTest, SharesJoinToChallengeAndDevice) {
  const std::int64_t t = 1700000010;  // the first second of a 30-second step
  const auto p1 = DesktopLoginManager::buildPage(kTemplate, "https://web/accounts/desktop_login", "a&b\"c@x.io",
                                                 "token-secret", "device-id-1", "/myaccount", "Linux 1.2", t);
  const auto p2 = DesktopLoginManager::buildPage(kTemplate, "https://web/accounts/desktop_login", "a&b\"c@x.io",
                                                 "token-secret", "device-id-1", "/myaccount", "Linux 1.2", t + 29);
  const auto p3 = DesktopLoginManager::buildPage(kTemplate, "https://web/accounts/desktop_login", "a&b\"c@x.io",
                                                 "token-secret", "device-id-1", "/myaccount", "Linux 1.2", t + 30);
  auto f1 = fieldsOf(p1.html);
  auto f2 = fieldsOf(p2.html);
  auto f3 = fieldsOf(p3.html);
  EXPECT_EQ(f1["action"], "https://web/accounts/desktop_login");
  EXPECT_EQ(f1["username"], "a&amp;b&quot;c@x.io");
  EXPECT_EQ(f1["next"], Base64::encode(asBytes("/myaccount")));
  EXPECT_EQ(f1["version"], "Linux 1.2");
  // Same step, yet different page shares: the split is random on each build, while the joined
  // challenge stays equal.
  EXPECT_NE(f1["challenge"], f2["challenge"]) << "fresh shares every time";

  auto [b1, d1] = fragmentShares(p1.fragment, f1["challenge"].size());
  auto [b2, d2] = fragmentShares(p2.fragment, f2["challenge"].size());
  auto [b3, d3] = fragmentShares(p3.fragment, f3["challenge"].size());
  const Bytes c1 = joined(f1["challenge"], b1);
  EXPECT_EQ(c1.size(), 20u) << "the whole HMAC, untruncated";
  EXPECT_EQ(c1, DesktopLoginManager::challengeFor("token-secret", t));
  EXPECT_EQ(joined(f2["challenge"], b2), c1) << "same 30-second step";
  EXPECT_NE(joined(f3["challenge"], b3), c1) << "next step";
  EXPECT_EQ(toString(joined(f1["device"], d1)), "device-id-1");
  EXPECT_EQ(p1.html.find("device-id-1"), std::string::npos) << "the device id is never whole in the page";
}

// SetUp points the static CredentialsManager at prefs and secrets inside a fresh mkdtemp folder.
// TearDown detaches them before deleting that folder, so no later test reaches files or objects
// that are gone.
class DesktopLoginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-dlm-XXXXXX";
    root_ = mkdtemp(tmpl);
    prefs_ = std::make_unique<Preferences>(root_ + "/prefs.plist");
    CredentialsManager::setPreferences(prefs_.get());
    CredentialsManager::setSecretStore(std::make_shared<FileSecretStore>(root_ + "/secrets"), root_ + "/lock");
    Deployment d = Deployment::builtIn();
    d.webHost = "https://web.example";
    settings_ = std::make_unique<ServerSettings>(d, false);
    std::ofstream(root_ + "/page.html") << kTemplate;
    manager_.setServerSettings(settings_.get());
    manager_.setTemplatePath(root_ + "/page.html");
    std::filesystem::create_directory(root_ + "/pages");
    manager_.setPageFolder(root_ + "/pages");
    manager_.setOpener([this](const std::string& url) {
      opened_.push_back(url);
      return true;
    });
  }
  void TearDown() override {
    CredentialsManager::setSecretStore(nullptr, "");
    CredentialsManager::setPreferences(nullptr);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<ServerSettings> settings_;
  DesktopLoginManager manager_;
  std::vector<std::string> opened_;
};

// With no credentials the manager opens the plain site. Once credentials exist, a locked check
// still forces the plain site, and the empty pages folder shows that neither call wrote a page.
TEST_F(DesktopLoginManagerTest, SignedOutOrLockedOpensThePlainSite) {
  ASSERT_TRUE(manager_.openURL(std::nullopt));
  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("ann@x.io", "t", "s"));
  manager_.setLockedCheck([] { return true; });
  ASSERT_TRUE(manager_.openURL("/help"));
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://web.example/", "https://web.example/help"}));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/pages"));
}

// The manual clock holds time still, so the removal timer cannot fire until the clock is advanced,
// and challengeFor here sees the same second as openURL.
TEST_F(DesktopLoginManagerTest, SignedInWritesAPrivatePageRemovedAfterFiveSeconds) {
  ManualClock clock;
  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("ann@x.io", "t", "secret"));
  ASSERT_TRUE(manager_.openURL("/myaccount"));
  ASSERT_EQ(opened_.size(), 1u);
  const std::string prefix = "file://localhost" + root_ + "/pages/";
  ASSERT_EQ(opened_[0].compare(0, prefix.size(), prefix), 0) << opened_[0];
  const std::string file = opened_[0].substr(std::string("file://localhost").size(), opened_[0].find('#') - 16);
  ASSERT_EQ(file.substr(file.size() - 5), ".html");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(file);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fields = fieldsOf(html);
  EXPECT_EQ(fields["action"], "https://web.example/accounts/desktop_login");
  auto [b, d] = fragmentShares(opened_[0].substr(opened_[0].find('#')), fields["challenge"].size());
  EXPECT_EQ(joined(fields["challenge"], b), DesktopLoginManager::challengeFor("secret", Clock::unixSeconds()));
  EXPECT_EQ(toString(joined(fields["device"], d)), QXUUIDManager::getUUID());

  // Running the pending tasks without advancing the clock proves the removal waits for the delay,
  // not merely for the loop to run.
  RunLoop::main().runPending();
  EXPECT_TRUE(std::filesystem::exists(file)) << "kept until the browser had time to read it";
  clock.advance(std::chrono::seconds(DesktopLoginManager::kRemovalDelaySeconds));
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !std::filesystem::exists(file); }, std::chrono::seconds(10)));
}

// A template that cannot be read still leads to a page being opened; the written file is simply
// empty.
TEST_F(DesktopLoginManagerTest, MissingTemplateOpensAnEmptyPage) {
  ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("ann@x.io", "t", "secret"));
  manager_.setTemplatePath(root_ + "/absent.html");
  ASSERT_TRUE(manager_.openURL("/"));
  ASSERT_EQ(opened_.size(), 1u);
  const std::string file = opened_[0].substr(16, opened_[0].find('#') - 16);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// Finds the real resource through the same lookup the manager uses, so a renamed placeholder in
// the shipped page fails here.
TEST(DesktopLoginResourceTest, ShippedTemplateHasEveryPlaceholder) {
  const std::string path = DesktopLoginManager::resourcePath("desktop_login.html");
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* p : {"{action}", "{challenge}", "{device}", "{username}", "{next}", "{version}"}) {
    EXPECT_NE(text.find(p), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace qx
