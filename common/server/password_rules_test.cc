/*
 * Table tests for PasswordRules and EmailCheck::isValid. The password cases build their rules
 * through fromJson, so each case also exercises parsing. They cover class counting, length in
 * characters, plural wording and rejected replies.
 */
#include "common/server/password_rules.h"

#include <gtest/gtest.h>

#include "common/server/email_check.h"

namespace qx {
namespace {

PasswordRules rules(long minLength, long digits, long punctuation, long upper) {
  auto r = PasswordRules::fromJson({{"min_length", minLength},
                                    {"complexity", {{"DIGITS", digits}, {"PUNCTUATION", punctuation}, {"UPPER", upper}}}});
  // If the fixture JSON is rejected, the test fails here, and the default rules returned instead
  // pass every password.
  EXPECT_TRUE(r);
  return r.value_or(PasswordRules{});
}

TEST(PasswordRulesTest, PassesTable) {
  struct Case {
    PasswordRules rules;
    const char* password;
    bool passes;
  };
  const Case cases[] = {
      {rules(8, 1, 0, 0), "abcdefgh", false},   // no digit
      {rules(8, 1, 0, 0), "abcdefg1", true},
      {rules(8, 0, 0, 0), "abcdefg", false},    // too short
      {rules(0, 0, 0, 1), "12345", false},      // digits never count as upper case
      {rules(0, 0, 1, 0), "a$+<=>^`|~", false}, // symbols are not punctuation
      {rules(0, 0, 2, 0), "a!_", true},
      {rules(0, 0, 0, 1), "aÉ", true},          // non-ASCII capital
      {rules(4, 0, 0, 0), "äöüß", true},        // length in characters, not bytes
      {rules(5, 0, 0, 0), "äöüß", false},
      {PasswordRules{}, "", true},              // no rules received: anything passes
      {PasswordRules{}, "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rules.passes(c.password), c.passes) << c.password;
}

TEST(PasswordRulesTest, EachCharacterCountsInOneClass) {
  // Traced: A upper, b none, 1 digit, ! punctuation, É upper, . punctuation, x none, which gives
  // 7, 1, 2 and 2.
  const auto c = PasswordRules::count("Ab1!É.x");
  EXPECT_EQ(c.length, 7u);
  EXPECT_EQ(c.digits, 1u);
  EXPECT_EQ(c.punctuation, 2u);
  EXPECT_EQ(c.upper, 2u);
}

TEST(PasswordRulesTest, LinesWithPluralsAndMarks) {
  // "Abcdefg1" has 8 characters, 1 digit and 1 capital. So the first two lines are met and the
  // third (2 capitals) is not, and the 3 required punctuation marks get no line.
  const auto lines = rules(8, 1, 3, 2).lines("Abcdefg1");
  ASSERT_EQ(lines.size(), 3u) << "no line for punctuation";
  EXPECT_EQ(lines[0].text, "At least 8 characters");
  EXPECT_TRUE(lines[0].met);
  EXPECT_EQ(lines[1].text, "At least 1 digit");
  EXPECT_TRUE(lines[1].met);
  EXPECT_EQ(lines[2].text, "At least 2 capital letters");
  EXPECT_FALSE(lines[2].met);
  EXPECT_TRUE(PasswordRules{}.lines("x").empty());
}

TEST(PasswordRulesTest, MalformedRulesAreUnknown) {
  // Rejected in turn: no complexity map, min_length given as a string, a negative count, and a
  // top-level array.
  for (const char* text : {R"({"min_length":8})", R"({"min_length":"8","complexity":{"DIGITS":1,"PUNCTUATION":0,"UPPER":0}})",
                           R"({"min_length":8,"complexity":{"DIGITS":-1,"PUNCTUATION":0,"UPPER":0}})", R"([1])"}) {
    EXPECT_FALSE(PasswordRules::fromJson(nlohmann::json::parse(text))) << text;
  }
}

TEST(EmailCheckTest, Table) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"ann.lee@mail.example.com", true},
      {"ANN@EXAMPLE.COM", true},
      {"x+tag@a.io", true},
      {"ann@localhost", false},  // no dot in the domain
      {"ann.example.com", false},
      {"@example.com", false},
      {"name <ann@example.com>", true},  // a match anywhere is enough
      {"", false},
  };
  // The expectations include a match found inside surrounding text and a domain without a dot
  // being refused.
  for (const auto& c : cases) EXPECT_EQ(EmailCheck::isValid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace qx
