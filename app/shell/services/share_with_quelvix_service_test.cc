/*
 * Tests drive the sharing service through fake ports that record every opened web path and every
 * alert, over a temporary tree whose secure folder lies inside the dropbox_ root, with one more
 * folder beside that root. Each share() call builds a fresh service, hands it one path and waits
 * until it is idle, so the recorded vectors hold that call's results only. Cases cover the encoded
 * web path, each refusal's alert, and the link-shared alert.
 */
#include "app/shell/services/share_with_quelvix_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/format/format_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ShareWithQuelvixServiceTest : public ::testing::Test {
 protected:
  ShareWithQuelvixServiceTest() {
    fs::create_directories(secure_ + "/Docs");
    fs::create_directories(dropbox_ + "/Other");
    // "outside" sits next to the dropbox_ root rather than in it, so outside/c.quelvix is a
    // container that lies outside that root.
    fs::create_directories(dir_.file("outside"));
    for (const auto& file : {secure_ + "/Docs/Résumé 100%.docx", secure_ + "/Docs/x.pdf.quelvix",
                             dropbox_ + "/Other/b.pdf.QUELVIX", dropbox_ + "/Other/plain.txt",
                             dir_.file("outside/c.quelvix")}) {
      testing::writeFile(file, testing::patternBytes(10));
    }
  }

  ShareWithQuelvixService::Ports ports() {
    ShareWithQuelvixService::Ports p;
    // Each lambda reads its fixture field when called, so setting online_, locked_, connected_ or
    // user_ before share() changes what the next service sees.
    p.isOnline = [this] { return online_; };
    p.isLockedForFileAccess = [this] { return locked_; };
    p.dropboxFolder = [this] { return std::optional<std::string>(dropbox_); };
    p.secureFolder = [this] { return std::optional<std::string>(secure_); };
    p.isDropboxConnected = [this] { return connected_; };
    p.dropboxUsername = [this] { return user_; };
    p.openWebPath = [this](const std::string& path) { opened_.push_back(path); };
    p.alert = [this](const nlohmann::json& alert) { alerts_.push_back(alert); };
    return p;
  }

  void share(const std::string& path) {
    // opened_ and alerts_ gather across calls; clearing them here leaves only this call's results
    // for the checks.
    opened_.clear();
    alerts_.clear();
    ShareWithQuelvixService service(ports());
    service.shareWithQuelvixForPath(path);
    // shareWithQuelvixForPath returns at once; without this wait the checks could run before the
    // queued work had called any port.
    service.waitUntilIdle();
  }

  TempDir dir_;
  // dir_ is declared first, so it is built before these use dir_.file; secure_ lies inside
  // dropbox_, so its relative path begins with the secure folder's own name.
  const std::string dropbox_ = dir_.file("Dropbox");
  const std::string secure_ = dropbox_ + "/Quelvix";
  bool online_ = true;
  bool locked_ = false;
  bool connected_ = false;
  std::optional<std::string> user_;
  std::vector<std::string> opened_;
  std::vector<nlohmann::json> alerts_;
};

TEST_F(ShareWithQuelvixServiceTest, OpensTheSharingPageWithTheEncodedDropboxPath) {
  struct Case {
    std::string path;
    bool connected;
    std::optional<std::string> user;
    std::string webPath;
  };
  // First case: a plain file of the secure folder gets the container extension appended, "é"
  // becomes %C3%A9, space %20, "%" %25 and "/" %2F, and no cloud_username follows because
  // connected is false. Third: the trailing slash is dropped, a folder uses /share_folder/, and
  // the user follows with "+" as %2B and "@" as %40. Fourth: the upper-case extension is kept and
  // "_-.~" stay unencoded.
  const std::vector<Case> cases = {
      {secure_ + "/Docs/Résumé 100%.docx", false, "ann",
       "/link/show_create/?service_name=Dropbox&path=%2FQuelvix%2FDocs%2FR%C3%A9sum%C3%A9%20100%25.docx.quelvix"},
      {secure_ + "/Docs/x.pdf.quelvix", false, std::nullopt,
       "/link/show_create/?service_name=Dropbox&path=%2FQuelvix%2FDocs%2Fx.pdf.quelvix"},
      {secure_ + "/Docs/", true, "ann+box@example.com",
       "/share_folder/?service_name=Dropbox&path=%2FQuelvix%2FDocs&cloud_username=ann%2Bbox%40example.com"},
      {dropbox_ + "/Other/b.pdf.QUELVIX", true, "a_b-c.d~e f",
       "/link/show_create/?service_name=Dropbox&path=%2FOther%2Fb.pdf.QUELVIX&cloud_username=a_b-c.d~e%20f"},
  };
  for (const auto& c : cases) {
    connected_ = c.connected;
    user_ = c.user;
    share(c.path);
    EXPECT_TRUE(alerts_.empty()) << c.path;
    EXPECT_EQ(opened_, std::vector<std::string>{c.webPath}) << c.path;
  }
}

TEST_F(ShareWithQuelvixServiceTest, RefusesWithTheMatchingAlert) {
  const std::string select = "Please select an encrypted file within Dropbox";
  const std::string offline = "Please make sure you are connected to the internet";
  const std::string unlock = "Please make sure to unlock Quelvix";
  struct Case {
    std::string path;
    bool online;
    bool locked;
    std::string title;
  };
  // A plain file, a container outside the root, the secure folder itself, a missing file and a
  // plain folder all get the select title; the case both offline and locked shows the offline
  // alert, so connectivity is checked first.
  const std::vector<Case> cases = {
      {dropbox_ + "/Other/plain.txt", true, false, select},
      {dir_.file("outside/c.quelvix"), true, false, select},
      {secure_, true, false, select},
      {secure_ + "/Docs/missing.txt", true, false, select},
      {dropbox_ + "/Other", true, false, select},
      {dropbox_ + "/Other/b.pdf.QUELVIX", false, false, offline},
      {secure_ + "/Docs", false, true, offline},
      {secure_ + "/Docs/x.pdf.quelvix", true, true, unlock},
  };
  const std::map<std::string, std::string> texts = {
      {select, "Quelvix can only share encrypted files that are currently inside Dropbox."},
      {offline, "Quelvix can only share files when you are online."},
      {unlock, "Quelvix can only share files when unlocked."},
  };
  for (const auto& c : cases) {
    online_ = c.online;
    locked_ = c.locked;
    share(c.path);
    EXPECT_TRUE(opened_.empty()) << c.path;
    // ASSERT ends the case before alerts_[0] is read when no alert arrived.
    ASSERT_EQ(alerts_.size(), 1u) << c.path;
    EXPECT_EQ(alerts_[0]["title"], c.title) << c.path;
    EXPECT_EQ(alerts_[0]["message"], texts.at(c.title)) << c.path;
  }
}

TEST_F(ShareWithQuelvixServiceTest, LinkSharedAlertShowsTheLinkAndWhoMayUseIt) {
  ShareWithQuelvixService service(ports());
  // No waitUntilIdle: this method calls the alert port on the caller's thread. Only this call,
  // with all three keys, gives an alert; the two below give none.
  service.showSuccessfulLinkShareAlertWithData(
      {{"linkURL", "https://quelvix.example/l/Ab3"}, {"to_user", "bob@example.com"}, {"filename", "a.pdf"}});
  service.showSuccessfulLinkShareAlertWithData({{"to_user", "bob@example.com"}});
  service.showSuccessfulLinkShareAlertWithData("not an object");
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0]["title"], "Shared Link");
  EXPECT_EQ(alerts_[0]["message"],
            "A link to 'a.pdf' has been copied to your clipboard.\n\n* Only bob@example.com can access this link.");
  EXPECT_EQ(alerts_[0]["details"], "https://quelvix.example/l/Ab3");
}

}  // namespace
}  // namespace qx
