#include "pkg/orvCore/initContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/orvConfig/configBinder.h"

namespace {

using Notes = std::vector<std::string>;

// A lenient reader notes the keys it ignores only when the context it is
// built in is the check's, under the innermost scope's name; strict readers
// refuse them either way, and a running daemon's readers stay silent.
TEST(InitContext, UnknownKeysAreNotedOnlyInTheCheck) {
  const auto entry = orvconfig::json::parse(R"({"exclude_metric": ["x"], "interval": "1s"})");
  struct Case {
    const char* what;
    bool checkOnly, withNotes;
    Notes notes;
  };
  const Case cases[] = {
      {"the check", true, true,
       {R"(collector x: unknown key "exclude_metric" ignored (did you mean "exclude_metrics"?))",
        R"(collector x: unknown key "interval" ignored)"}},
      {"a running daemon", false, true, {}},
      {"the check without notes", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orvcore::CheckNotes notes;
    const orvcore::InitContext ctx{.checkOnly = c.checkOnly, .notes = c.withNotes ? &notes : nullptr};
    std::vector<std::string> exclude;
    {
      orvcore::CheckKeyScope scope("collector x", ctx);
      orvconfig::Binder b;
      b.StringList("exclude_metrics", exclude);
      ASSERT_FALSE(b.Bind(entry, "config"));
      orvconfig::Binder strict(orvconfig::UnknownKeys::Refuse);
      strict.StringList("exclude_metrics", exclude);
      EXPECT_EQ(strict.Bind(entry, "config").message(), "json: unknown field \"exclude_metric\"");
    }
    EXPECT_EQ(notes.Take(), c.notes);
    // Outside a scope nothing is noted.
    orvconfig::Binder b;
    ASSERT_FALSE(b.Bind(entry, "config"));
    EXPECT_TRUE(notes.Take().empty());
  }
}

}  // namespace
