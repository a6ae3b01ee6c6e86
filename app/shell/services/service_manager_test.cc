/*
 * Drives every forwarded command end to end through real services on a temporary tree. A file is
 * moved into a secure folder that lies inside a Dropbox folder, its share link is opened through a
 * recording port, a link-share result produces one alert, and two decrypt requests check the
 * default and the passed type. `waitUntilIdle` after each step makes the queued work finish before
 * the checks.
 */
#include "app/shell/services/service_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/shell/services/qx_secured_file_handler.h"
#include "app/shell/services/recording_secured_file_handler_ui.h"
#include "common/format/format_test_support.h"
#include "common/keys/qx_key_manager.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

TEST(ServiceManagerTest, ForwardsEachCommandToItsService) {
  testing::TempDir dir;
  const std::string dropbox = dir.file("Dropbox");
  // The secure folder lies inside the Dropbox folder, which lets the share service build a path
  // relative to Dropbox.
  const std::string secure = dropbox + "/Quelvix";
  fs::create_directories(secure);
  // The file starts outside the secure folder, so the move has somewhere to take it.
  testing::writeFile(dir.file("a.txt"), testing::patternBytes(64));

  testing::RecordingSecuredFileHandlerUi ui;
  ui.secureFolder = secure;
  QXKeyManager keys(QXKeyManager::Services::standard());
  QXSecuredFileHandler::Options options;
  options.uiLoop = RunLoop::current();
  options.localFileCacheFolder = dir.file("cache");
  options.applicationSupportFolder = dir.file("support");
  QXSecuredFileHandler handler(ui, keys, options);

  std::vector<nlohmann::json> alerts;
  std::vector<std::string> opened;
  MoveToQuelvixService::Ports move;
  move.locations = [&] { return MoveToQuelvixService::Locations{secure, dir.file("storage"), "", ""}; };
  move.isView = [](int) { return true; };
  // The container path is the file's own path, and a container "parses" whenever its size can be
  // read.
  move.containerPathFor = [](const std::string& path) -> std::optional<std::string> { return path; };
  move.containerParses = [](const std::string& path, std::uint64_t* size) {
    std::error_code ec;
    *size = fs::file_size(path, ec);
    return !ec;
  };
  move.alert = [&](const nlohmann::json& alert) { alerts.push_back(alert); };
  ShareWithQuelvixService::Ports share;
  share.isOnline = [] { return true; };
  share.dropboxFolder = [&] { return std::optional<std::string>(dropbox); };
  share.secureFolder = [&] { return std::optional<std::string>(secure); };
  share.openWebPath = [&](const std::string& path) { opened.push_back(path); };
  // Both services share one alert callback, so their alerts land in the same vector.
  share.alert = move.alert;

  ServiceManager services(handler, ui, move, share);
  services.moveToQuelvixServiceForPaths({dir.file("a.txt")});
  services.waitUntilIdle();
  EXPECT_TRUE(fs::exists(secure + "/a.txt"));
  EXPECT_FALSE(fs::exists(dir.file("a.txt")));

  services.shareQuelvixLinkServiceForPath(secure + "/a.txt");
  services.waitUntilIdle();
  // The relative path is the folder name plus "/a.txt"; the file is plain, so ".quelvix" is
  // appended, and percent-encoding turns each '/' into %2F. No Dropbox-connection port is set, so
  // no username is added.
  EXPECT_EQ(opened, std::vector<std::string>{"/link/show_create/?service_name=Dropbox&path=%2FQuelvix%2Fa.txt.quelvix"});

  services.showSuccessfulLinkShareAlertWithData({{"linkURL", "https://l"}, {"to_user", "b"}, {"filename", "a.txt"}});
  ASSERT_EQ(alerts.size(), 1u);
  // A non-empty "linkURL" is what lets the alert through.
  EXPECT_EQ(alerts[0]["title"], "Shared Link");

  // Without a type the batch decrypts in place, which the decrypt service accepts; a type it
  // refuses shows that the given type is passed on. A container inside the secure folder is
  // left to the view, so nothing is decrypted either way.
  EXPECT_TRUE(services.decryptServiceForPaths({secure + "/x.txt.quelvix"}));
  EXPECT_FALSE(services.decryptServiceForPaths({secure + "/x.txt.quelvix"}, SecuredFileDecrypting::DecryptToPath));
  services.cancelAllDecryptOperationsService();
  services.waitUntilIdle();
  // After cancelling and waiting, no decrypt request is left live, and the UI was never asked to
  // alert.
  EXPECT_EQ(handler.batchState().liveRequests, 0u);
  EXPECT_TRUE(ui.alerts.empty());
}

}  // namespace
}  // namespace qx
