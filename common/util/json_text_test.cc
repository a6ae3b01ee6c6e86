/*
 * Checks that JsonText accepts valid JSON nested up to the depth limit, refuses deeper or invalid
 * text and ignores brackets inside strings, across a table of named cases and a few direct calls.
 */
#include "common/util/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

// nested(3) is "[[[]]]", three levels deep.
std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonTextTest, DepthBoundAndValidity) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"object", R"({"a":[1,{"b":"c"}]})", true},
      {"scalar", "42", true},
      {"64 arrays", nested(64), true},
      {"65 arrays", nested(65), false},
      {"65 objects", std::string(65, '{') + std::string(65, '}'), false},
      {"100000 arrays", nested(100000), false},
      {"brackets inside a string do not count", "[\"" + nested(500) + "\"]", true},
      {"escaped quote keeps the string open", R"(["\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},
      {"deep after a closed string", "[\"x\"," + nested(64) + "]", false},
      {"not JSON", "{", false},
      {"trailing garbage", "{} x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonText::parse(c.text).has_value(), c.accepted);
  }
  EXPECT_TRUE(JsonText::parse(nested(3), 3));
  // The same three levels plus one exceed an explicit limit of 3.
  EXPECT_FALSE(JsonText::parse(nested(4), 3));
  EXPECT_FALSE(JsonText::parseObject("[1]"));
  // Text nested too deep comes back as a discarded value, not as an exception.
  EXPECT_TRUE(JsonText::parseOrDiscarded(nested(65)).is_discarded());
  EXPECT_EQ(JsonText::parseOrDiscarded(asBytes("[1]")), nlohmann::json::array({1}));
  EXPECT_EQ((*JsonText::parseObject(R"({"k":1})"))["k"], 1);
}

}  // namespace
}  // namespace qx
