// The one white-space trim, at both ends and at the end only.
#include "pkg/orvCore/numparse.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace std::string_view_literals;

namespace {

TEST(TrimSpace, StripsEveryKindOfWhiteSpaceAtTheEndsAndNothingInside) {
  struct Case {
    std::string_view in, both, right;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"abc", "abc", "abc"},
      {"  a b\n", "a b", "  a b"},
      {"\tline one\nline two\r\n", "line one\nline two", "\tline one\nline two"},
      {"x\0y "sv, "x\0y"sv, "x\0y"sv},  // a NUL is no white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(orvcore::TrimSpace(c.in), c.both);
    EXPECT_EQ(orvcore::TrimSpaceRight(c.in), c.right);
  }
}

}  // namespace
