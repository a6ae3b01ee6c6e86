// The server calls' reply handling, fed with reply bodies as the transport hands them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/platform/secret_store.h"
#include "common/runtime/notification_center.h"
#include "common/server/credentials_manager.h"
#include "common/server/quelvix_device_api_request.h"
#include "common/server/quelvix_link_share_request.h"
#include "common/server/quelvix_reply_decoder.h"
#include "common/server/quelvix_user_data_request.h"
#include "common/util/preferences.h"

namespace qx {
namespace {

// A mutex-guarded in-memory SecretStore keyed "service/account". Setting failWrites makes store()
// return false, to imitate a store that rejects writes.
class MemoryStore : public SecretStore {
 public:
  SecretLookup find(const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex);
    SecretLookup out;
    auto it = items.find(service + "/" + account);
    // On a miss the lookup keeps SecretLookup's default status and secret.
    if (it != items.end()) {
      out.status = SecretLookup::Status::Found;
      out.secret = it->second;
    }
    return out;
  }
  bool store(const std::string& service, const std::string& account, const std::string& secret,
             Error*) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (failWrites) return false;
    items[service + "/" + account] = secret;
    return true;
  }
  bool remove(const std::string& service, const std::string& account, Error*) override {
    std::lock_guard<std::mutex> lock(mutex);
    items.erase(service + "/" + account);
    return true;
  }
  std::string description() const override { return "memory"; }

  std::mutex mutex;
  std::map<std::string, std::string> items;
  bool failWrites = false;
};

// Copies the bytes unchanged, so bodies that are not UTF-8 reach the decoder as they are.
Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Success and failure go into the same events vector as the policy callbacks and notifications, so
// tests can check their relative order.
class Recorder : public QuelvixUserDataRequestDelegate {
 public:
  void quelvixUserDataRequestDidSucceedWithData(QuelvixUserDataRequest&,
                                                const nlohmann::json&) override {
    events.push_back("success");
  }
  void quelvixUserDataRequestDidFailWithError(QuelvixUserDataRequest&, const Error& e) override {
    events.push_back("failure");
    error = e;
  }
  std::vector<std::string> events;
  Error error;
};

class UserDataReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the directory unique, so tests and parallel runs do not
    // share preferences or the lock file.
    dir_ = std::filesystem::temp_directory_path() /
           ("qx-userdata-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    prefs_ = std::make_unique<Preferences>((dir_ / "prefs.plist").string());
    store_ = std::make_shared<MemoryStore>();
    // The store and preferences must be installed before setCredentialsWithEmail, whose success is
    // asserted.
    CredentialsManager::setSecretStore(store_, (dir_ / "lock").string());
    CredentialsManager::setPreferences(prefs_.get());
    ASSERT_TRUE(CredentialsManager::setCredentialsWithEmail("u@example.com", "tok", "sec"));
    // The access receiver records offline and logoff times, the lock receiver adds "isLocked" to
    // the events, and the last receiver keeps the poll frequency.
    QuelvixUserDataRequest::setPolicyReceivers(
        {[this](long long offline, long long logoff) {
           access_ = {offline, logoff};
         },
         [this] { recorder_.events.push_back("isLocked"); },
         [this](const nlohmann::json& f) { pollFrequency_ = f; }});
    // Each of the three events appends its name to the same event list; only UserCallEvent also
    // keeps its userInfo.
    for (const char* name :
         {QuelvixUserDataRequest::kUserCallEvent, QuelvixUserDataRequest::kPwdChangeEvent,
          QuelvixUserDataRequest::kCloudAccountChangeEvent}) {
      tokens_.push_back(
          NotificationCenter::defaultCenter().addObserver(name, [this](const Notification& n) {
            recorder_.events.push_back(n.name);
            if (n.name == QuelvixUserDataRequest::kUserCallEvent) userCallInfo_ = n.userInfo;
          }));
    }
    call_.setDelegate(&recorder_);
  }
  void TearDown() override {
    tokens_.clear();
    // Undoes SetUp's global registrations so the next test starts without this fixture's receivers
    // or preferences.
    QuelvixUserDataRequest::setPolicyReceivers({});
    CredentialsManager::setPreferences(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // Hands `body` to the call as a finished 200 reply; returns the events it caused.
  std::vector<std::string> reply(const nlohmann::json& body) { return replyText(body.dump()); }
  // Calls the delegate method directly with a throwaway QuelvixRequest, so no network is involved.
  // Clearing first makes the result hold only this reply's events.
  std::vector<std::string> replyText(std::string_view body) {
    recorder_.events.clear();
    QuelvixRequest transport;
    call_.quelvixRequestDidFinishLoadingData(transport, bytes(body), true);
    return recorder_.events;
  }
  // Adds the three key-material fields, so a reply passes the key check unless a test removes one.
  static nlohmann::json withKeys(nlohmann::json j) {
    j["user_salt"] = "salt";
    j["public_key"] = "PUBKEY";
    j["public_key_id"] = 7;
    return j;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Preferences> prefs_;
  std::shared_ptr<MemoryStore> store_;
  std::vector<ObserverToken> tokens_;
  Recorder recorder_;
  QuelvixUserDataRequest call_;
  std::pair<long long, long long> access_{-1, -1};
  nlohmann::json pollFrequency_;
  nlohmann::json userCallInfo_;
};

using Events = std::vector<std::string>;

TEST_F(UserDataReplyTest, CompleteReplyStoresEverythingAndReportsInOrder) {
  const nlohmann::json body = withKeys({{"cache_lifetime", 3600},
                                        {"auto_logoff_timeout", "300"},
                                        {"team", {{"id", 4}, {"name", "T"}}},
                                        {"secure_folder_name", {{"dropbox", "Quelvix"}}},
                                        {"auto_update_appcast", {{"mac", "https://feed"}}},
                                        {"alert_poll_frequency", 120}});
  // Policy is applied ("isLocked") before the delegate's success, and UserCallEvent comes last.
  EXPECT_EQ(reply(body), (Events{"isLocked", "success", "UserCallEvent"}));
  EXPECT_EQ(access_, (std::pair<long long, long long>{3600, 300}));
  EXPECT_EQ(pollFrequency_, 120);
  // JSON values are stored as their dumped text.
  EXPECT_EQ(CredentialsManager::getStringForKey("team_id"), R"({"id":4,"name":"T"})");
  EXPECT_EQ(CredentialsManager::getStringForKey("secure_folder_names"), R"({"dropbox":"Quelvix"})");
  EXPECT_EQ(CredentialsManager::getStringForKey("mac_appcast"), "https://feed");
  EXPECT_EQ(CredentialsManager::getEncryptionKeySalt(), "salt");
  EXPECT_EQ(CredentialsManager::getPublicKey(), "PUBKEY");
  // The numeric public_key_id 7 reads back as the string "7".
  EXPECT_EQ(CredentialsManager::getPublicKeyId(), "7");
  EXPECT_EQ(userCallInfo_, (nlohmann::json{{"didCloudAccountChange", false}}));

  // Absent policy values fall back to 86400 and 0; an empty feed removes the stored one.
  reply(withKeys({{"auto_update_appcast", {{"mac", ""}}}}));
  EXPECT_EQ(access_, (std::pair<long long, long long>{86400, 0}));
  EXPECT_EQ(CredentialsManager::getStringForKey("mac_appcast"), std::nullopt);
}

TEST_F(UserDataReplyTest, PasswordChangeOnlyWhenTimeGrows) {
  const struct {
    long long time;
    bool posts;
  } steps[] = {{100, false}, {100, false}, {200, true}, {150, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.time);
    const Events events = reply(withKeys({{"pwd_changed_time", s.time}}));
    EXPECT_EQ(std::count(events.begin(), events.end(), "PwdChangeEvent"), s.posts ? 1 : 0);
    EXPECT_EQ(CredentialsManager::getNumberForKey("pwd_changed_time"), s.time);
  }
}

TEST_F(UserDataReplyTest, CloudAccountChanges) {
  const nlohmann::json account = {{"service", "dropbox"}, {"username", "a"}};
  // A change is a difference in dumped text. An emptied list removes the stored key and counts as
  // a change once.
  const struct {
    nlohmann::json list;
    bool changes;
    std::optional<std::string> stored;
  } steps[] = {
      {nlohmann::json::array({account}), true, account.dump()},
      {nlohmann::json::array({account}), false, account.dump()},  // same text
      {nlohmann::json::array(), true, std::nullopt},              // emptied
      {nlohmann::json::array(), false, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.list.dump());
    const Events events = reply(withKeys({{"cloud_accounts", s.list}}));
    EXPECT_EQ(std::count(events.begin(), events.end(), "CloudAccountChangeEvent"),
              s.changes ? 1 : 0);
    EXPECT_EQ(userCallInfo_["didCloudAccountChange"], s.changes);
    EXPECT_EQ(CredentialsManager::getStringForKey("cloud_account"), s.stored);
  }
}

TEST_F(UserDataReplyTest, FailuresStillPostUserCallEvent) {
  // Missing key material fails with -1 after the other settings were applied.
  nlohmann::json partial = withKeys({{"team", "x"}});
  // Removing one key field is enough to make the reply fail as missing key material.
  partial.erase("public_key_id");
  EXPECT_EQ(reply(partial), (Events{"isLocked", "failure", "UserCallEvent"}));
  EXPECT_EQ(recorder_.error.domain, QuelvixUserDataRequest::kMissingKeyMaterialDomain);
  EXPECT_EQ(recorder_.error.code, -1);
  // The error's userInfo is the whole reply as received.
  EXPECT_EQ(recorder_.error.userInfo, partial);
  // The team value was stored before the key check failed, so earlier settings persist on failure.
  EXPECT_EQ(CredentialsManager::getStringForKey("team_id"), "\"x\"");

  const struct {
    std::string body;
    long code;
  } undecodable[] = {{"\xff\xfe", -1}, {"{broken", -2}, {"\"text\"", -2}, {"[1,2]", -2}};
  for (const auto& c : undecodable) {
    SCOPED_TRACE(c.body);
    // Undecodable replies apply no policy, so no "isLocked", yet UserCallEvent still follows the
    // failure.
    EXPECT_EQ(replyText(c.body), (Events{"failure", "UserCallEvent"}));
    EXPECT_EQ(recorder_.error.code, c.code);
    EXPECT_EQ(userCallInfo_["didCloudAccountChange"], false);
  }

  // A transport failure is passed on unchanged, then the event.
  recorder_.events.clear();
  QuelvixRequest transport;
  // A transport error reaches the call's delegate with its domain and code unchanged.
  call_.quelvixRequestDidFailWithError(transport, Error{"QuelvixURLErrorDomain", 7, {}});
  EXPECT_EQ(recorder_.events, (Events{"failure", "UserCallEvent"}));
  EXPECT_EQ(recorder_.error.code, 7);
}

TEST_F(UserDataReplyTest, UnstoredKeyMaterialIsNotSuccess) {
  // With writes failing, the key material cannot be stored, so the reply is a failure and no
  // public key is readable afterwards.
  store_->failWrites = true;
  EXPECT_EQ(reply(withKeys({})), (Events{"isLocked", "failure", "UserCallEvent"}));
  EXPECT_EQ(recorder_.error.domain, QuelvixUserDataRequest::kKeyMaterialNotStoredDomain);
  EXPECT_EQ(CredentialsManager::getPublicKey(), std::nullopt);
}

TEST_F(UserDataReplyTest, ReleasedDelegateIsNotCalled) {
  auto gone = std::make_unique<Recorder>();
  call_.setDelegate(gone.get());
  // The delegate is destroyed before the reply, so no success or failure is recorded, while the
  // policy callback and UserCallEvent still run.
  gone.reset();
  EXPECT_EQ(reply(withKeys({})), (Events{"isLocked", "UserCallEvent"}));
}

class DeviceRecorder : public QuelvixDeviceAPIRequestDelegate {
 public:
  void quelvixDeviceAPIRequestDidSucceedWithData(QuelvixDeviceAPIRequest&,
                                                 const nlohmann::json& d) override {
    data = d;
    error.reset();
  }
  void quelvixDeviceAPIRequestDidFailWithError(QuelvixDeviceAPIRequest&, const Error& e) override {
    error = e;
  }
  nlohmann::json data;
  std::optional<Error> error;
};

// Every body goes through the same decoder. Code 0 means success with data equal to the parsed
// body; otherwise the code picks the expected error domain.
TEST(JsonReplyTest, DecodingOfGenericCalls) {
  const struct {
    std::string body;
    long code;  // 0: success
  } cases[] = {
      {R"({"ok":true})", 0},
      {"[1,2]", 0},
      {"\xc3\x28", -1},
      {"", -2},
      {"42", -2},
      {"{]", -2},
      {"{\"a\":\"\xed\xa0\x80\"}", -1},  // surrogate
  };
  DeviceRecorder recorder;
  QuelvixDeviceAPIRequest call;
  call.setDelegate(&recorder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    QuelvixRequest transport;
    call.quelvixRequestDidFinishLoadingData(transport, bytes(c.body), true);
    if (c.code == 0) {
      EXPECT_FALSE(recorder.error);
      // The recorder clears its error on success, so a stale error from an earlier case cannot
      // pass this check.
      EXPECT_EQ(recorder.data, nlohmann::json::parse(c.body));
    } else {
      ASSERT_TRUE(recorder.error);
      EXPECT_EQ(recorder.error->code, c.code);
      EXPECT_EQ(recorder.error->domain, c.code == -1 ? QuelvixReplyDecoder::kNotTextDomain
                                                     : QuelvixReplyDecoder::kNotJsonDomain);
    }
  }
}

}  // namespace
}  // namespace qx
