/*
 * Checks how JSON text is bound to plain variables and how JSON files are read under limits on
 * size and depth. A test registers its variables by key on a Binder, hands it text or a parsed
 * value, and then compares the variables or the exact error text. An error object counts as true
 * when it holds an error, so EXPECT_FALSE around a call means that it succeeded. Binding of nested
 * objects goes through callbacks that build a second Binder. The last test also captures the log,
 * because a badly protected secret file is reported there and not as an error.
 */
#include "pkg/orvConfig/configBinder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "pkg/orvLogger/orvLogger.h"
#include "support/harness.h"
#include "support/testProcess.h"

namespace {

// The initial values play the part of defaults: a key that is absent from the text must leave its
// field as it is here, for example d at 3 seconds.
struct Settings {
  std::string s = "def";
  bool b = false;
  int64_t i = 7;
  uint64_t u = 9;
  double f = 1.5;
  std::vector<std::string> list{"keep"};
  std::vector<std::pair<std::string, std::string>> map;
  orvcore::Duration d{std::chrono::seconds(3)};
  orvconfig::json raw;
};

// The binder writes into s only later, when BindText or Bind runs, so s has to outlive the use of
// b. The tests declare the Settings before the Binder for that reason.
void bindAll(orvconfig::Binder& b, Settings& s) {
  b.String("s", s.s).Bool("b", s.b).Int("i", s.i).Uint("u", s.u).Float("f", s.f);
  b.StringList("list", s.list).StringMap("map", s.map).Duration("d", s.d).Raw("raw", s.raw);
}

// Every kind refuses a value of another kind with the exact text the
// readers have always given, naming the key as the binder states it.
TEST(ConfigBinder, WrongKindMessages) {
  // The type at the end of a message tells which level refused the value. {"list": "a"} fails as a
  // whole, with []string, while {"list": ["a", 2]} fails at its second element, with string. The
  // unsigned kind quotes the value itself, -1 or "x", where the others name its kind.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"s": 1})", "json: cannot unmarshal number into field \"s\" of type string"},
      {R"({"b": "yes"})", "json: cannot unmarshal string into field \"b\" of type bool"},
      {R"({"i": 1.5})", "json: cannot unmarshal number into field \"i\" of type int"},
      {R"({"u": -1})", "json: cannot unmarshal -1 into field \"u\" of type uint"},
      {R"({"u": "x"})", "json: cannot unmarshal \"x\" into field \"u\" of type uint"},
      {R"({"f": true})", "json: cannot unmarshal boolean into field \"f\" of type float64"},
      {R"({"list": "a"})", "json: cannot unmarshal string into field \"list\" of type []string"},
      {R"({"list": ["a", 2]})", "json: cannot unmarshal number into field \"list\" of type string"},
      {R"({"map": []})", "json: cannot unmarshal array into field \"map\" of type map[string]string"},
      {R"({"map": {"a": 1}})", "json: cannot unmarshal number into field \"map\" of type string"},
      {R"({"d": 10})", "json: cannot unmarshal number into field \"d\" of type string"},
      {R"({"d": "10 parsecs"})", "time: invalid duration \"10 parsecs\""},
      {R"({"S": 1})", "json: cannot unmarshal number into field \"s\" of type string"},
  };
  for (const auto& c : cases) {
    Settings s;
    orvconfig::Binder b;
    bindAll(b, s);
    orvcore::Error err = b.BindText(c.text, "config");
    EXPECT_EQ(err.message(), c.error) << c.text;
  }
}

TEST(ConfigBinder, ValuesDefaultsAndKeyCase) {
  Settings s;
  orvconfig::Binder b;
  bindAll(b, s);
  // "S" and "I" differ in case from the bound keys and still match. "unknown" and "b2" match
  // nothing and are passed over, as the default for unknown keys is to ignore them.
  ASSERT_FALSE(b.BindText(R"({"S": "x", "b": true, "I": -3, "u": 4, "f": 2, "list": ["a", "b"],
                              "map": {"k": "v"}, "d": "1m30s", "raw": {"deep": [1]}, "unknown": 1, "b2": null})",
                          "config"));
  EXPECT_EQ(s.s, "x");
  EXPECT_TRUE(s.b);
  EXPECT_EQ(s.i, -3);
  EXPECT_EQ(s.u, 4u);
  // A whole number is good enough for a float field; only the reverse, 1.5 for an integer, is
  // refused.
  EXPECT_EQ(s.f, 2.0);
  // The list from the text replaces the default: "keep" is gone, not put in front of "a" and "b".
  EXPECT_EQ(s.list, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(s.map.size(), 1u);
  EXPECT_EQ(s.map[0].second, "v");
  // "1m30s" is 60 + 30 = 90 seconds.
  EXPECT_EQ(s.d, std::chrono::seconds(90));
  EXPECT_EQ(s.raw.dump(), R"({"deep":[1]})");

  // An exact match wins over one that differs in case; Exact ignores the latter.
  Settings e;
  orvconfig::Binder exact(orvconfig::UnknownKeys::Ignore, orvconfig::KeyCase::Exact);
  exact.String("s", e.s);
  ASSERT_FALSE(exact.BindText(R"({"S": "upper"})", "config"));
  EXPECT_EQ(e.s, "def");
  orvconfig::Binder both;
  both.String("s", e.s);
  ASSERT_FALSE(both.BindText(R"({"S": "upper", "s": "exact"})", "config"));
  EXPECT_EQ(e.s, "exact");

  // Blank text, null and an empty duration leave the defaults.
  for (const char* text : {"", "  \n", "null", R"({"d": ""})"}) {
    // Fresh defaults for each text. In {"d": ""} the key is present, but the empty string counts
    // as not set, so d stays at 3 seconds.
    Settings d;
    orvconfig::Binder db;
    bindAll(db, d);
    EXPECT_FALSE(db.BindText(text, "config")) << text;
    EXPECT_EQ(d.s, "def");
    EXPECT_EQ(d.d, std::chrono::seconds(3));
  }
}

TEST(ConfigBinder, StrictRequiredAndNonObjects) {
  std::string url, name;
  // Each call gets a new binder but writes into the same url, which is not cleared in between.
  // Ignore lets a key pass the refusal of unknown keys without binding it, in another case too, as
  // "Type" shows. The second argument names the whole value in the error for text that is no
  // object.
  auto strict = [&](std::string_view text, std::string_view what) {
    orvconfig::Binder b(orvconfig::UnknownKeys::Refuse);
    b.String("url", url).Required("`url` config option is required").Ignore("type");
    return b.BindText(text, what).message();
  };
  EXPECT_EQ(strict(R"({"url": "x", "Type": "t", "urls": 1})", "cfg"), "json: unknown field \"urls\"");
  // The unknown key is found before a value of the wrong kind is read.
  EXPECT_EQ(strict(R"({"url": 1, "zzz": 1})", "cfg"), "json: unknown field \"zzz\"");
  // Required treats a key that is absent and one with an empty string alike.
  EXPECT_EQ(strict(R"({"type": "t"})", "cfg"), "`url` config option is required");
  EXPECT_EQ(strict(R"({"url": ""})", "cfg"), "`url` config option is required");
  EXPECT_EQ(strict(R"([1])", "the thing"), "json: cannot unmarshal array into the thing");
  EXPECT_EQ(strict(R"("text")", "the thing"), "json: cannot unmarshal string into the thing");
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // parser's message is left open.
  EXPECT_EQ(strict(R"({"url": )", "cfg").rfind("[json.exception.parse_error.101]", 0), 0u);
  // Without a name for the whole, a value that is no object binds nothing.
  orvconfig::Binder lenient;
  lenient.String("name", name);
  EXPECT_FALSE(lenient.BindText("[1, 2]", ""));
}

TEST(ConfigBinder, NestedObjectsAndLists) {
  struct Rule {
    std::string key, cond;
  };
  std::vector<Rule> rules;
  std::string inner;
  orvconfig::Binder b;
  // The two type names serve the messages: the first is used when the value is no list, the second
  // when an element is no object. The callback runs once for each accepted element, and an error
  // it returns comes out of BindText unchanged, so a bad "key" is reported as field "key", not
  // "rules".
  b.ObjectList("rules", "[]ruleConfig", "ruleConfig",
               [&](const orvconfig::json& e) {
                 Rule r;
                 orvconfig::Binder rb;
                 rb.String("key", r.key).String("if", r.cond);
                 // Returning here, before push_back, keeps an entry that failed to bind out of
                 // rules.
                 if (auto err = rb.Bind(e)) return err;
                 rules.push_back(r);
                 return orvcore::Error();
               })
      .Object("sub", "subConfig", [&](const orvconfig::json& o) {
        orvconfig::Binder sb;
        sb.String("inner", inner);
        return sb.Bind(o);
      });
  // The null element is not skipped: it gives a second rule whose key is still empty.
  ASSERT_FALSE(b.BindText(R"({"rules": [{"key": "a", "if": "*"}, null], "sub": {"inner": "x"}})", "cfg"));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].cond, "*");
  EXPECT_EQ(rules[1].key, "");
  EXPECT_EQ(inner, "x");
  EXPECT_EQ(b.BindText(R"({"rules": {}})", "cfg").message(),
            "json: cannot unmarshal object into field \"rules\" of type []ruleConfig");
  EXPECT_EQ(b.BindText(R"({"rules": [3]})", "cfg").message(),
            "json: cannot unmarshal number into field \"rules\" of type ruleConfig");
  EXPECT_EQ(b.BindText(R"({"rules": [{"key": 1}]})", "cfg").message(),
            "json: cannot unmarshal number into field \"key\" of type string");
  EXPECT_EQ(b.BindText(R"({"sub": 1})", "cfg").message(),
            "json: cannot unmarshal number into field \"sub\" of type subConfig");
}

TEST(ConfigFile, ReadsWithinLimits) {
  harness::TempDir dir;
  orvconfig::json j;
  bool openFailed = false;

  // The flag lets a caller tell a file that could not be opened from one whose content is bad.
  EXPECT_EQ(orvconfig::ReadJson(dir.file("absent.json"), j, {}, &openFailed).message(),
            "open " + dir.file("absent.json") + ": no such file or directory");
  EXPECT_TRUE(openFailed);

  dir.Write("first.json", R"({"a": 1} trailing words)");
  // Reading stops after {"a": 1}, so the words behind it do no harm. The flag is still true from
  // the call before and has to be set back to false here.
  EXPECT_FALSE(orvconfig::ReadJson(dir.file("first.json"), j, {.firstValueOnly = true}, &openFailed));
  EXPECT_FALSE(openFailed);
  EXPECT_EQ(j["a"], 1);
  // Without firstValueOnly the same trailing words are an error.
  EXPECT_TRUE(orvconfig::ReadJson(dir.file("first.json"), j));

  // The order of the file is kept for readers that start things in it.
  dir.Write("order.json", R"({"z": 1, "a": 2})");
  orvconfig::ordered_json o;
  ASSERT_FALSE(orvconfig::ReadJson(dir.file("order.json"), o));
  // Sorted keys would give "a" first.
  EXPECT_EQ(o.begin().key(), "z");

  // Brackets inside strings do not count as nesting.
  dir.Write("strings.json", R"({"a": "[[[[{{{{\"[[[["})" );
  EXPECT_FALSE(orvconfig::ReadJson(dir.file("strings.json"), j));

  const std::string deep(50000, '[');
  dir.Write("deep.json", deep + std::string(50000, ']'));
  EXPECT_EQ(orvconfig::ReadJson(dir.file("deep.json"), j).message(),
            dir.file("deep.json") + ": nested deeper than 64 levels");
  // This text has no closing brackets at all, yet the error is about depth: the limit is reported
  // ahead of the syntax error at the end of the text.
  EXPECT_EQ(orvconfig::Binder().BindText(deep, "cfg").message(), "nested deeper than 64 levels");
  // The limit is inclusive: exactly 64 levels still pass.
  dir.Write("ok64.json", std::string(64, '[') + std::string(64, ']'));
  EXPECT_FALSE(orvconfig::ReadJson(dir.file("ok64.json"), j));

  // The device never comes to an end, so the limit has to work on the bytes read, not on a size
  // asked for beforehand.
  EXPECT_EQ(orvconfig::ReadJson("/dev/zero", j).message(), "read /dev/zero: larger than 16 MiB");
  EXPECT_EQ(orvconfig::ReadJson(dir.path(), j).message(), "read " + dir.path() + ": is a directory");
}

}  // namespace

// A secret from its key or from the file its "_file" key names: the file's
// last line feed is no part of it, both keys at once is a mistake, and a file
// others may read works but is reported.
TEST(ConfigBinder, SecretsFromTextOrFile) {
  testsupport::TempDir dir;
  // The mode is set by chmod after writing, so the umask has no influence on it. The returned path
  // goes into the JSON text of the cases.
  auto secretFile = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = dir.file(name);
    testsupport::WriteFile(p, text);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  // One line end is taken off, with its carriage return if there is one: "s3cret\r\n" gives
  // "s3cret", but "s3cret\n\n" gives "s3cret\n". Only the file with mode 0644 is open to group and
  // others, so it alone leads to a warning.
  const std::string lf = secretFile("lf", "s3cret\n", 0600);
  const std::string crlf = secretFile("crlf", "s3cret\r\n", 0400);
  const std::string two = secretFile("two", "s3cret\n\n", 0600);
  const std::string open = secretFile("open", "s3cret", 0644);
  const std::string missing = dir.file("missing");
  struct Case {
    std::string json;
    std::string want, error;
    bool warned;
  } cases[] = {
      {R"({"password": "inline"})", "inline", "", false},
      {R"({"password_file": ")" + lf + "\"}", "s3cret", "", false},
      {R"({"PASSWORD_FILE": ")" + crlf + "\"}", "s3cret", "", false},
      {R"({"password_file": ")" + two + "\"}", "s3cret\n", "", false},
      {R"({"password_file": ")" + open + "\"}", "s3cret", "", true},
      {R"({"password": "", "password_file": ")" + lf + "\"}", "s3cret", "", false},
      {R"({"password": "x", "password_file": ")" + lf + "\"}", "",
       R"("password" and "password_file" are both set: use one of them)", false},
      {R"({"password_file": ")" + missing + "\"}", "", "password_file: open " + missing + ": no such file or directory",
       false},
      {R"({"password_file": 5})", "", R"(json: cannot unmarshal number into field "password_file" of type string)",
       false},
      {R"({})", "", "password required", false},
  };
  for (const auto& c : cases) {
    orvlogger::Capture cap;
    orvlogger::SetCapture(&cap);
    std::string password;
    std::optional<std::string> token;
    orvconfig::Binder b(orvconfig::UnknownKeys::Refuse);
    // Required stands right behind the password and concerns that key: the token may be absent, as
    // it is in all these cases.
    b.Secret("password", password).Required("password required").Secret("token", token);
    orvcore::Error err = b.BindText(c.json, "test");
    // The capture is a local of this loop pass, so the logger must let go of it before it is
    // destroyed. Doing it ahead of the checks also covers the ASSERT below, which leaves the
    // function when it fails.
    orvlogger::SetCapture(nullptr);
    EXPECT_EQ(err.message(), c.error) << c.json;
    if (c.error.empty()) {
      EXPECT_EQ(password, c.want) << c.json;
    }
    EXPECT_FALSE(token) << c.json;
    // This has to be an ASSERT, since warn[0] is read next.
    ASSERT_EQ(cap.warn.size(), c.warned ? 1u : 0u) << c.json;
    if (c.warned) {
      EXPECT_NE(cap.warn[0].find(open + " (\"password_file\") is readable by group or others (mode 0644)"),
                std::string::npos)
          << cap.warn[0];
      // The warning may name the file and the key, but must not repeat the secret.
      EXPECT_EQ(cap.warn[0].find("s3cret"), std::string::npos);
    }
  }
  // The optional form is set by either key.
  std::optional<std::string> token;
  orvconfig::Binder b;
  // Registering "token" is enough for "token_file" to be understood as well.
  b.Secret("token", token);
  EXPECT_FALSE(b.BindText(R"({"token_file": ")" + lf + "\"}", "test"));
  EXPECT_EQ(token.value_or("unset"), "s3cret");
}
