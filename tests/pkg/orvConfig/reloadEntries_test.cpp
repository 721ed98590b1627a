#include "pkg/orvConfig/reloadEntries.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// What runs: "same" (unchanged in the new file, however it is spelled),
// "changed" and "gone"; the new file adds "new". Of the entries made anew,
// a changed one whose component cannot be made is left out, not replaced.
TEST(ReloadEntries, RunningEntriesAreKeptReplacedOrRemovedAndTheRestMade) {
  const std::map<std::string, orvconfig::json> running = {
      {"changed", orvconfig::json::parse(R"({"type": "a", "port": 1})")},
      {"gone", orvconfig::json::parse(R"({"type": "a"})")},
      {"same", orvconfig::json::parse(R"({"type": "a", "tags": {"x": 1, "y": 2}})")},
  };
  const auto doc = orvconfig::json::parse(R"({"same": {"tags": {"y": 2, "x": 1}, "type": "a"},
                                               "changed": {"type": "a", "port": 2}, "new": {"type": "b"}})");
  struct Case {
    const char* what;
    bool changedMade, newMade;
    Names replaced, added, leftOut;
  };
  const Case cases[] = {
      {"all made", true, true, {"changed"}, {"new"}, {}},
      {"the changed one not made", false, true, {}, {"new"}, {"changed"}},
      {"the new one not made", true, false, {"changed"}, {}, {"new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orvcore::ReloadOutcome out;
    const Names closing = orvconfig::SortRunning(running, doc, out);
    EXPECT_EQ(closing, (Names{"changed", "gone"}));
    EXPECT_EQ(out.kept, Names{"same"});
    EXPECT_EQ(out.removed, Names{"gone"});
    EXPECT_EQ(out.replaced, Names{"changed"});
    out.Made("changed", c.changedMade);
    out.Made("new", c.newMade);
    EXPECT_EQ(out.replaced, c.replaced);
    EXPECT_EQ(out.added, c.added);
    EXPECT_EQ(out.leftOut, c.leftOut);
  }
}

}  // namespace
