// Error texts from the built-in list, server codes from reply bodies, and device blocking.
#include "common/server/qx_error_handler.h"

#include <gtest/gtest.h>

#include "common/runtime/notification_center.h"
#include "common/server/quelvix_request.h"
#include "common/server/qx_device_blocking.h"

namespace qx {
namespace {

// The reply body carries a single "errors" entry with `code`, so getCodeFromErrorString finds it
// and the lookup goes by status, then code: serverError(403, 21) ends in "[403/21]".
Error serverError(long status, int code) {
  return Error{nlohmann::json{{"errors", {{{"code", code}, {"message", "m"}}}}}.dump(), status,
               nlohmann::json::object()};
}

// An error in the transport domain, which the handler files under status 666 and code 69; its
// description is what getErrorMessageFor returns.
Error transportError() {
  return Error::make(QuelvixRequest::kTransportErrorDomain, 7, "Couldn't connect to server");
}

// The cases show that the first "errors" body wins, that the first array key as written is used,
// that a code counts only as a number inside an object inside an array, and that only the bare
// xAuth text maps to 8.
TEST(ErrorHandlerTest, CodeFromReplyBody) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {R"({"errors":[{"code":21,"message":"This device is blocked."}]})", 21},
      {R"(garbage before {"errors":[{"code":22}]} and after)", 22},
      {R"({"errors":[{"code":14}]}{"errors":[{"code":99}]})", 14},  // two bodies: the first
      {R"({"later":[{"code":1}],"earlier":[{"code":2}]})", 1},      // first key as written
      {R"({"errors":[]})", -1},
      {R"({"errors":{"code":21}})", -1},
      {R"({"errors":[{"code":"21"}]})", -1},
      {R"({"errors":[{"message":"no code"}]})", -1},
      {R"({"errors":[{"code":21}])", -1},  // malformed
      {"} before {", -1},  // braces in the wrong order, no xAuth
      {"Invalid xAuth credentials", 8},
      {"Internal Server Error", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    // The input text goes into the failure message, so a failing case names itself.
    EXPECT_EQ(QXErrorHandler::getCodeFromErrorString(c.text), c.code) << c.text;
  }
}

TEST(ErrorHandlerTest, TitleAndMessageLookup) {
  auto blocked = QXErrorHandler::getTitleAndMessage(serverError(403, 21));
  EXPECT_EQ(blocked["title"], "Device Blocked");
  EXPECT_EQ(blocked["message"],
            "This device has been blocked from further access to Quelvix files. Please sign in "
            "to regain access. [403/21]");

  // Transport errors have their own entry; their message still ends in the fixed status/code
  // suffix.
  auto offline = QXErrorHandler::getTitleAndMessage(transportError());
  EXPECT_EQ(offline["title"], "Cannot Reach Quelvix");
  EXPECT_TRUE(offline["message"].get<std::string>().ends_with(" [666/69]"));

  // Unknown status or unparsable body: the list's defaults.
  auto unknown = QXErrorHandler::getTitleAndMessage(Error{"<html>Bad Gateway</html>", 502, {}});
  // An HTML body yields no code (-1) and there is no entry for 502, so the list's defaults apply,
  // and the suffix reads "[502/-1]".
  EXPECT_EQ(unknown["title"], "Quelvix Error");
  EXPECT_TRUE(unknown["message"].get<std::string>().ends_with(" [502/-1]"));

  // Without a usable list: the fixed texts, never an empty alert.
  QXErrorHandler::setErrorList(nlohmann::json::array());
  // An empty array is not a usable list, so the fixed "Oops" texts are used while the status/code
  // suffix is kept.
  auto fixed = QXErrorHandler::getTitleAndMessage(serverError(403, 21));
  // Restored straight after the call, so the built-in list is back for the checks below and for
  // later tests.
  QXErrorHandler::setErrorList(std::nullopt);
  EXPECT_EQ(fixed["title"], "Oops");
  EXPECT_EQ(fixed["message"], "An error occurred. [403/21]");
}

// Every error this client can get from its server has its own text.
TEST(ErrorHandlerTest, ListCoversServerCodes) {
  // Code 17 appears under both 400 and 415: entries are keyed by status first, so each pair needs
  // its own entry.
  const std::pair<long, int> known[] = {
      {401, 8},  {401, 10}, {401, 11}, {401, 12}, {401, 13}, {401, 14}, {403, 15},
      {404, 16}, {400, 17}, {415, 17}, {413, 18}, {400, 19}, {400, 20}, {403, 21},
      {403, 22}, {400, 23}, {409, 24}, {500, 99}};
  for (auto [status, code] : known) {
    auto texts = QXErrorHandler::getTitleAndMessage(serverError(status, code));
    // A missing entry falls back to the default title, so "Quelvix Error" here marks a pair
    // without its own text.
    EXPECT_NE(texts["title"], "Quelvix Error") << status << "/" << code;
  }
  // An xAuth failure without a body still has its sign-in text.
  EXPECT_EQ(QXErrorHandler::getTitleAndMessage(Error{"xAuth failed", 401, {}})["title"],
            "Sign In Failed");
}

TEST(ErrorHandlerTest, AlertAndMessage) {
  EXPECT_FALSE(QXErrorHandler::getAlertForError(std::nullopt));
  auto alert = QXErrorHandler::getAlertForError(serverError(403, 22));
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "Account Exists");
  EXPECT_EQ(alert->buttons, std::vector<std::string>{"Dismiss"});
  EXPECT_EQ(alert->toJson()["message"], alert->message);
  // For a transport error the message is its own description; for a server error it is the
  // looked-up message.
  EXPECT_EQ(QXErrorHandler::getErrorMessageFor(transportError()), "Couldn't connect to server");
  EXPECT_EQ(QXErrorHandler::getErrorMessageFor(serverError(403, 22)), alert->message);
}

// Only 403 with code 21 blocks; the same code under 401, another 403 code, a transport error or no
// error at all do not. Counting the events before and after each case checks exactly one post per
// blocking reply.
TEST(DeviceBlockingTest, OnlyBlockedReplyPostsEvent) {
  int events = 0;
  auto token = NotificationCenter::defaultCenter().addObserver(
      QXDeviceBlocking::kDeviceBlockedEvent, [&](const Notification& n) {
        // Each event must carry QXDeviceBlocking::sender() as its sender.
        EXPECT_EQ(n.sender, QXDeviceBlocking::sender());
        ++events;
      });
  struct Case {
    std::optional<Error> error;
    bool blocked;
  } cases[] = {
      {serverError(403, 21), true}, {serverError(403, 22), false}, {serverError(401, 21), false},
      {transportError(), false},    {std::nullopt, false},
  };
  for (const auto& c : cases) {
    const int before = events;
    // blockIfNecessary takes a pointer, so the case without an error passes nullptr.
    EXPECT_EQ(QXDeviceBlocking::blockIfNecessary(c.error ? &*c.error : nullptr), c.blocked);
    EXPECT_EQ(events - before, c.blocked ? 1 : 0);
  }
}

}  // namespace
}  // namespace qx
