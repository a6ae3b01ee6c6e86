/*
 * Table-driven test of Utf8::isValid, in which each case pairs a byte string with the expected
 * verdict. Accepted cases cover one sequence of each length plus the highest code point. Rejected
 * cases cover truncation, bad and stray continuation bytes, overlong forms of each length, a
 * surrogate, a value past the limit, and lead bytes no valid form uses.
 */
#include "common/util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL; a plain literal would stop at it.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"nul \0 inside"s, true},
      {"\xc3\xa9t\xc3\xa9", true},              // two-byte
      {"\xe2\x82\xac", true},                   // three-byte
      {"\xf0\x9f\x94\x91", true},               // four-byte
      {"\xf4\x8f\xbf\xbf", true},               // U+10FFFF
      {"\xc3", false},                          // cut short
      {"\xe2\x82", false},                      // cut short
      {"\xc3(", false},                         // bad continuation
      {"\x80", false},                          // lone continuation
      {"\xc0\xaf", false},                      // overlong '/'
      {"\xe0\x80\xaf", false},                  // overlong '/'
      {"\xf0\x80\x80\xaf", false},              // overlong '/'
      {"\xed\xa0\x80", false},                  // surrogate
      {"\xf4\x90\x80\x80", false},              // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},          // five-byte form
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8::isValid(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace qx
